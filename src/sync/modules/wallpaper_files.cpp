#include "sync/modules/wallpaper_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "common/crypto.h"
#include "common/log.h"
#include "common/sys_error.h"
#include "common/text.h"
#include "sync/storage/content_type.h"

namespace korvel::sync::modules {

namespace {

constexpr std::string_view kFileScheme = "file://";
// The links a path may pass through, as the kernel allows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// Names of its own a fetched picture may take when its own is another picture's.
constexpr int kMaxOwnNames = 16;
constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kNameMax = 255;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kPictureMode = 0644;
constexpr mode_t kFallbackMode = 0600;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }
  // Closes now and answers the outcome.
  int Close() {
    const int rc = close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A file name that stays in its directory.
bool PlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kNameMax &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A picture opened for reading, with its size. Opening never blocks on a FIFO or a device, and
// only regular files are taken.
struct OpenPicture {
  Fd fd;
  std::int64_t size = 0;
  struct stat st {};
};

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> elements;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    elements.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return elements;
}

// Opens the picture at the absolute `path` element by element from "/", so that no element is
// taken on trust: a symbolic link is followed only when the user or root owns it (another user's
// link could lead to any file the user may read), and the file must be a regular file the user or
// root owns. Opening never blocks on a FIFO or a device. `missing` tells a path that names nothing.
Result<OpenPicture> OpenOwnPicture(const std::string& path, bool* missing = nullptr) {
  if (missing != nullptr) *missing = false;
  if (!path.starts_with('/')) return Fail(fmt::format("not an absolute path: {}", path));
  std::vector<Fd> dirs;
  dirs.emplace_back(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirs.back().Get() < 0) return Fail(SysError("open", "/", errno));
  std::deque<std::string> rest;
  for (std::string& element : Elements(path)) rest.push_back(std::move(element));
  int links = 0;
  while (!rest.empty()) {
    const std::string element = std::move(rest.front());
    rest.pop_front();
    if (element.empty() || element == ".") {
      if (rest.empty()) return Fail("not a regular file: " + path);
      continue;
    }
    if (element == "..") {
      if (dirs.size() > 1) dirs.pop_back();
      if (rest.empty()) return Fail("not a regular file: " + path);
      continue;
    }
    Fd node(openat(dirs.back().Get(), element.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (node.Get() < 0) {
      const int err = errno;
      if (missing != nullptr) *missing = err == ENOENT || err == ENOTDIR;
      return Fail(SysError("open", path, err));
    }
    struct stat st {};
    if (fstat(node.Get(), &st) != 0) return Fail(SysError("stat", path, errno));
    if (S_ISLNK(st.st_mode)) {
      if (!TrustedOwner(st.st_uid)) {
        return Fail(fmt::format("{} leads through a link of another user", path));
      }
      if (++links > kMaxLinks) return Fail(SysError("open", path, ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = readlinkat(node.Get(), "", target.data(), target.size());
      if (n < 0) return Fail(SysError("readlink", path, errno));
      if (static_cast<size_t>(n) >= target.size())
        return Fail(SysError("readlink", path, ENAMETOOLONG));
      target.resize(static_cast<size_t>(n));
      if (target.starts_with('/')) dirs.resize(1);
      const std::vector<std::string> inside = Elements(target);
      rest.insert(rest.begin(), inside.begin(), inside.end());
      continue;
    }
    if (!rest.empty()) {
      if (!S_ISDIR(st.st_mode)) {
        if (missing != nullptr) *missing = true;
        return Fail(SysError("open", path, ENOTDIR));
      }
      dirs.push_back(std::move(node));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Fail("not a regular file: " + path);
    if (!TrustedOwner(st.st_uid)) return Fail(fmt::format("{} belongs to another user", path));
    Fd fd(openat(dirs.back().Get(), element.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0) return Fail(SysError("open", path, errno));
    struct stat opened {};
    if (fstat(fd.Get(), &opened) != 0) return Fail(SysError("stat", path, errno));
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      return Fail(fmt::format("{} was replaced while being opened", path));
    }
    return OpenPicture{std::move(fd), static_cast<std::int64_t>(opened.st_size), opened};
  }
  return Fail("not a regular file: " + path);
}

// Reads up to `capacity` bytes, retrying on interruption.
Result<size_t> ReadSome(int fd, char* buffer, size_t capacity, const std::string& path) {
  for (;;) {
    const ssize_t n = read(fd, buffer, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SysError("read", path, errno));
  }
}

// Whatever size the file states (files of /proc state none, and files grow), no more than a
// picture's limit is read.
Result<std::string> ReadMD5(int fd, const std::string& path) {
  Md5Stream md5;
  std::vector<char> buffer(kReadPiece);
  std::int64_t total = 0;
  for (;;) {
    auto n = ReadSome(fd, buffer.data(), buffer.size(), path);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    if (total > kPictureSizeLimit) return Fail(fmt::format("file is too large: {}", path));
    md5.Update(std::string_view(buffer.data(), *n));
  }
  return md5.Raw();
}

// The raw MD5s of pictures read before, by path, for as long as the file is the same one unchanged
// (device, inode, size, modification and change times): a pass reads each picture once for its
// MD5, however many steps ask.
class KnownMD5s {
 public:
  Result<std::string> Of(const OpenPicture& picture, const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      const auto it = known_.find(path);
      if (it != known_.end() && Same(it->second.st, picture.st)) return it->second.md5;
    }
    auto md5 = ReadMD5(picture.fd.Get(), path);
    if (!md5) return Fail(md5.error());
    std::lock_guard lock(mutex_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_[path] = {picture.st, *md5};
    return *md5;
  }

 private:
  static constexpr size_t kMaxKnown = 256;
  struct Entry {
    struct stat st;
    std::string md5;
  };
  static bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  std::mutex mutex_;
  std::map<std::string, Entry> known_;
};

Result<std::string> MD5Of(const OpenPicture& picture, const std::string& path) {
  static KnownMD5s* known = new KnownMD5s();
  return known->Of(picture, path);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool IsMD5(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The longest start of `text` of at most `size` bytes that does not end inside a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// The names a picture whose own name `path` holds another picture may take, in the same
// directory: "<stem>-<the first 8 digits of its MD5, or its cloud name><extension>", then with
// "-2", "-3" and so on before the extension; the stem is shortened so that each fits in a name.
std::vector<std::string> OwnNames(const std::string& path, const File& file) {
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash + 1);
  const std::string name = path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const bool extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 32;
  const std::string_view stem = std::string_view(name).substr(0, extension ? dot : name.size());
  const std::string_view suffix = extension ? std::string_view(name).substr(dot) : "";
  const std::string tag = IsMD5(file.Md5) ? AsciiLower(file.Md5.substr(0, 8))
                                          : std::string(Utf8Prefix(file.CloudName, 64));
  std::vector<std::string> names;
  for (int n = 1; n <= kMaxOwnNames; ++n) {
    const std::string ending =
        "-" + tag + (n > 1 ? fmt::format("-{}", n) : std::string()) + std::string(suffix);
    names.push_back(dir + std::string(Utf8Prefix(stem, kNameMax - ending.size())) + ending);
  }
  return names;
}

std::string PictureKey(const std::string& cloudName) {
  return fmt::format("{}/files/{}", Background::kName, cloudName);
}

Status CheckCloudName(const File& file) {
  if (PlainFileName(file.CloudName)) return {};
  return Fail(fmt::format("wallpaper cloud name \"{}\" is not a plain name", file.CloudName));
}

// Opens the directory `name` inside `parent`, creating it first when it is missing; a symbolic
// link is refused unless `followLink`. On failure `err` is the errno value.
Result<Fd> OpenChildDir(int parent, const std::string& name, const std::string& shown,
                        bool followLink, int& err) {
  if (mkdirat(parent, name.c_str(), kDirMode) != 0 && errno != EEXIST) {
    err = errno;
    return Fail(SysError("mkdir", shown, err));
  }
  Fd dir(openat(parent, name.c_str(),
                O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  if (dir.Get() < 0) {
    err = errno;
    if (err == ELOOP || err == ENOTDIR) return Fail(shown + " is not a directory");
    return Fail(SysError("open", shown, err));
  }
  return dir;
}

std::string TemporaryName(const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.{:016x}.part", name.substr(0, 200), random());
}

// A name TemporaryName makes: ".<name>.<16 hex digits>.part".
bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  constexpr size_t kRandom = 16;
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  if (name.size() < 1 + 1 + 1 + kRandom + kSuffix.size()) return false;
  const std::string_view random = name.substr(name.size() - kSuffix.size() - kRandom, kRandom);
  if (name[name.size() - kSuffix.size() - kRandom - 1] != '.') return false;
  return std::ranges::all_of(
      random, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Moves `from` to `to` in `dir`, never over an existing `to`. NFS and eCryptfs know no
// RENAME_NOREPLACE (EINVAL); a hard link refuses an existing name just as well.
int RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return -1;
  unlinkat(dir, from.c_str(), 0);
  return 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && AsciiLower(text.substr(0, start.size())) == start;
}

// The path part of a wallpaper URI as it stands, not decoded: a URI beginning with "/" is a path;
// a "file:" URI may have an empty or "localhost" authority.
Result<std::string_view> RawPathOf(std::string_view uri) {
  if (uri.starts_with('/')) return uri;
  if (!StartsWithNoCase(uri, "file:")) {
    return Fail(fmt::format("wallpaper uri \"{}\" is no file uri", uri));
  }
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::string_view host = rest.substr(0, std::min(rest.find('/'), rest.size()));
    if (!host.empty() && AsciiLower(host) != "localhost") {
      return Fail(fmt::format("wallpaper uri \"{}\" names another host", uri));
    }
    rest.remove_prefix(host.size());
  }
  if (!rest.starts_with('/')) {
    return Fail(fmt::format("wallpaper uri \"{}\" names no absolute path", uri));
  }
  return rest;
}

}  // namespace

Result<std::string> PathFromURI(std::string_view uri) {
  auto raw = RawPathOf(uri);
  if (!raw) return Fail(raw.error());
  std::string path = uri.starts_with('/') ? std::string(*raw) : PercentDecode(*raw);
  if (path.find('\0') != std::string::npos) {
    return Fail(fmt::format("wallpaper uri \"{}\" names no absolute path", uri));
  }
  return path;
}

Result<std::string> ExistingPathFromURI(std::string_view uri) {
  auto path = PathFromURI(uri);
  if (!path) return path;
  const std::string raw(*RawPathOf(uri));
  if (raw != *path && raw.find('\0') == std::string::npos && !Exists(*path) && Exists(raw)) {
    return raw;
  }
  return path;
}

std::string LastElement(std::string_view uri) {
  const size_t slash = uri.rfind('/');
  return std::string(slash == std::string_view::npos ? uri : uri.substr(slash + 1));
}

bool PlainPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  const auto elements = Elements(path.substr(1));
  return std::ranges::all_of(elements, [](const std::string& element) {
    return !element.empty() && element != "." && element != "..";
  });
}

bool SameMD5(std::string_view a, std::string_view b) {
  if (IsMD5(a) && IsMD5(b)) return AsciiLower(a) == AsciiLower(b);
  return a == b;
}

Result<std::string> PictureMD5(const std::string& path, bool* missing) {
  auto picture = OpenOwnPicture(path, missing);
  if (!picture) return Fail(picture.error());
  // A cloud document can name any file: none larger than a picture is read through.
  if (picture->size > kPictureSizeLimit) return Fail(fmt::format("file is too large: {}", path));
  auto raw = MD5Of(*picture, path);
  if (!raw) return Fail(raw.error());
  return HexEncode(*raw);
}

WallpaperFiles::WallpaperFiles(storage::CloudStorage& store, std::string home,
                               DownloadLimits limits)
    : store_(store), home_(std::move(home)), limits_(limits) {
  while (home_.size() > 1 && home_.ends_with('/')) home_.pop_back();
}

std::string WallpaperFiles::CustomDir() const {
  return fmt::format("{}/{}", home_, kCustomWallpaperDir);
}

Status WallpaperFiles::Upload(const Background& record, const std::set<std::string>& localPaths,
                              const std::vector<File>& inCloud) {
  if (record.Wallpapers) {
    for (const auto& [key, file] : *record.Wallpapers) {
      if (auto sent = UploadFile(file, localPaths, inCloud); !sent) return sent;
    }
  }
  if (record.Workspace) {
    for (const File& file : *record.Workspace) {
      if (auto sent = UploadFile(file, localPaths, inCloud); !sent) return sent;
    }
  }
  if (record.Greeter) return UploadFile(*record.Greeter, localPaths, inCloud);
  return {};
}

Status WallpaperFiles::UploadFile(const File& file, const std::set<std::string>& localPaths,
                                  const std::vector<File>& inCloud) {
  if (file.URI.empty()) return {};
  auto path = ExistingPathFromURI(file.URI);
  if (!path) return Fail(path.error());
  // What this machine's document names, and what the file step found or fetched in the
  // daemon's own directory, is sent; another machine's picture is in the cloud already. Any
  // other file is not this machine's to send, and a document that still names it would make
  // every other machine fail on it: an error, never a silent skip. "custom-wallpapers/../x"
  // is not in the directory.
  const bool own =
      localPaths.contains(*path) || (PlainPath(*path) && path->starts_with(CustomDir() + "/"));
  if (!own) {
    if (std::ranges::any_of(inCloud, [&](const File& f) { return SamePicture(f, file); })) {
      KLOG_DEBUG("wallpaper {} is in the cloud already as {}", *path, file.CloudName);
      return {};
    }
    return Fail(fmt::format("wallpaper {} is not this machine's picture: not uploaded", *path));
  }
  if (auto named = CheckCloudName(file); !named) return named;
  auto picture = OpenOwnPicture(*path);
  if (!picture) return Fail(picture.error());
  if (picture->size > kPictureSizeLimit) return Fail(fmt::format("file is too large: {}", *path));
  // A document can name any file; only a picture leaves the machine as one.
  std::string head(storage::kSniffLength, '\0');
  const ssize_t got = pread(picture->fd.Get(), head.data(), head.size(), 0);
  if (got < 0) return Fail(SysError("read", *path, errno));
  head.resize(static_cast<std::size_t>(got));
  if (!storage::IsPicture(head)) return Fail(fmt::format("not a picture: {}", *path));
  auto md5 = MD5Of(*picture, *path);
  if (!md5) return Fail(md5.error());
  const std::string hex = HexEncode(*md5);
  if (std::ranges::any_of(inCloud, [&](const File& f) {
        return f.CloudName == file.CloudName && SameMD5(f.Md5, hex);
      })) {
    KLOG_DEBUG("wallpaper {} is in the cloud already as {}", *path, file.CloudName);
    return {};
  }
  // Back to the start when the MD5 read the file just now.
  if (lseek(picture->fd.Get(), 0, SEEK_SET) != 0) return Fail(SysError("seek", *path, errno));

  const int fd = picture->fd.Get();
  std::int64_t left = picture->size;
  const storage::BodyReader body = [&](char* buffer, size_t capacity) -> Result<size_t> {
    if (left == 0) return size_t{0};
    const auto most = static_cast<size_t>(std::min<std::int64_t>(capacity, left));
    auto n = ReadSome(fd, buffer, most, *path);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(fmt::format("{} shrank while being uploaded", *path));
    left -= static_cast<std::int64_t>(*n);
    return *n;
  };
  auto version =
      store_.SetFrom(PictureKey(file.CloudName), picture->size, body, *md5, {.NewVersion = true});
  if (!version) return Fail(version.error());
  KLOG_INFO("wallpaper {} uploaded as {} version {}", *path, file.CloudName, *version);
  return {};
}

void WallpaperFiles::RemoveLeftovers() const {
  // Downloads interrupted by a crash; passes never overlap, so none of them is running now.
  // Downloads make no deeper directories, so none is looked into.
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(CustomDir(), error);
  for (const std::filesystem::recursive_directory_iterator end; !error && it != end;
       it.increment(error)) {
    if (it.depth() >= static_cast<int>(kDownloadDirLevels)) it.disable_recursion_pending();
    if (!it->is_symlink() && it->is_regular_file() &&
        IsTemporaryName(it->path().filename().string())) {
      std::filesystem::remove(it->path(), error);
      if (error)
        KLOG_WARN("left-over download {} not removed: {}", it->path().string(), error.message());
      error.clear();
    }
  }
}

Status WallpaperFiles::Download(Background& record, const std::set<std::string>& localPaths) {
  RemoveLeftovers();
  placed_.clear();
  if (record.Wallpapers) {
    for (auto& [key, file] : *record.Wallpapers) {
      if (auto fetched = DownloadFile(file, localPaths); !fetched) return fetched;
      if (!record.WallpaperUris) record.WallpaperUris.emplace();
      (*record.WallpaperUris)[key] = file.URI;
    }
  }
  std::vector<std::string> uris;
  if (record.Workspace) {
    for (File& file : *record.Workspace) {
      if (auto fetched = DownloadFile(file, localPaths); !fetched) return fetched;
      uris.push_back(file.URI);
    }
  }
  record.BackgroundURIs = uris.empty() ? std::nullopt : std::optional(std::move(uris));
  if (record.Greeter) {
    if (auto fetched = DownloadFile(*record.Greeter, localPaths); !fetched) return fetched;
    record.GreeterBackground = record.Greeter->URI;
  }
  return {};
}

Status WallpaperFiles::DownloadFile(File& file, const std::set<std::string>& localPaths) {
  if (file.URI.empty()) return {};
  // A picture many records name is looked for, and fetched, once.
  const std::pair<std::string, std::string> picture{file.CloudName, AsciiLower(file.Md5)};
  if (const auto done = placed_.find(picture); done != placed_.end()) {
    file.URI = done->second;
    return {};
  }
  auto located = Locate(file, localPaths);
  if (!located) return Fail(located.error());
  std::string uri;
  if (located->found) {
    uri = std::string(kFileScheme) + located->target.path;
  } else {
    if (auto named = CheckCloudName(file); !named) return named;
    auto written = WriteBackground(PictureKey(file.CloudName), file, located->target);
    if (!written) return Fail(written.error());
    uri = std::move(*written);
  }
  file.URI = uri;
  placed_.emplace(picture, std::move(uri));
  return {};
}

bool WallpaperFiles::IsRecordPicture(const File& file, const std::string& path) const {
  auto md5 = PictureMD5(path);
  return md5 && SameMD5(*md5, file.Md5);
}

Result<WallpaperFiles::Location> WallpaperFiles::Locate(
    const File& file, const std::set<std::string>& localPaths) const {
  // A picture at the URI's own path counts only when it is the same picture and this machine's
  // document names it, or it lies where the user's or the system's wallpapers are: a cloud
  // document must not point this machine's settings (and so its next upload) at any file of the
  // user's, nor at one another user placed.
  if (auto path = ExistingPathFromURI(file.URI); path) {
    const auto inside = [&](std::string_view dir) {
      return path->starts_with(std::string(dir) + "/");
    };
    const bool searched =
        PlainPath(*path) && (inside(home_) || std::ranges::any_of(kSystemWallpaperDirs, inside));
    if ((localPaths.contains(*path) || searched) && IsRecordPicture(file, *path)) {
      return Location{{*path, false}, true};
    }
  }
  auto target = DownloadTargetOf(file.URI, CustomDir());
  if (!target) return Fail(target.error());
  // The target, when it holds the picture (or the record has no MD5: its MD5 is the URI's last
  // element, and the name alone counts), else a name of its own beside it: the first that holds
  // the picture, or the first free one.
  if (Exists(target->path)) {
    const bool named = file.Md5 == LastElement(file.URI) && PictureMD5(target->path);
    if (named || IsRecordPicture(file, target->path)) return Location{*target, true};
    std::optional<std::string> free;
    for (std::string& name : OwnNames(target->path, file)) {
      if (!Exists(name)) {
        if (!free) free = std::move(name);
      } else if (IsRecordPicture(file, name)) {
        return Location{{std::move(name), target->redirected}, true};
      }
    }
    if (!free)
      return Fail(
          fmt::format("no free name for wallpaper {} beside {}", file.CloudName, target->path));
    target->path = std::move(*free);
  }
  return Location{*target, false};
}

Result<DownloadTarget> DownloadTargetOf(std::string_view uri, const std::string& customDir) {
  const std::string dir = customDir + "/";
  auto raw = RawPathOf(uri);
  if (!raw) return Fail(raw.error());
  // What decodes to a separator or a dot element is a path only to a program that decodes it.
  for (const std::string& element : Elements(*raw)) {
    const std::string decoded = PercentDecode(element);
    if (decoded.find('/') != std::string::npos ||
        ((decoded == "." || decoded == "..") && decoded != element)) {
      return Fail(fmt::format("wallpaper uri \"{}\" hides a path in a name", uri));
    }
  }
  auto path = PathFromURI(uri);
  if (!path) return Fail(path.error());
  if (path->starts_with(dir) && path->size() < PATH_MAX) {
    const auto inside = Elements(std::string_view(*path).substr(dir.size()));
    if (inside.size() <= kDownloadDirLevels + 1 && std::ranges::all_of(inside, PlainFileName)) {
      return DownloadTarget{*path, false};
    }
  }
  const std::string name = LastElement(*path);
  if (!PlainFileName(name)) {
    return Fail(fmt::format("wallpaper uri \"{}\" ends in no file name", uri));
  }
  return DownloadTarget{dir + name, true};
}

Status WallpaperFiles::CheckFreeSpace(int dir, const std::string& shown) const {
  struct statvfs fs {};
  if (fstatvfs(dir, &fs) != 0) return Fail(SysError("statvfs", shown, errno));
  const auto available = static_cast<long double>(fs.f_bavail) * fs.f_frsize;
  if (available < static_cast<long double>(kPictureSizeLimit) + limits_.freeReserve) {
    return Fail(fmt::format("too little free space in {} for a wallpaper", shown));
  }
  return {};
}

Result<std::string> WallpaperFiles::WriteBackground(const std::string& key, const File& file,
                                                    const DownloadTarget& target) {
  const std::string& path = target.path;
  const std::string dir = CustomDir();
  const DownloadTarget fallback{dir + "/" + LastElement(path), true};
  // Every element below the custom directory is opened without following a symbolic link.
  auto elements = Elements(std::string(kCustomWallpaperDir) + path.substr(dir.size()));
  const std::string name = elements.back();
  elements.pop_back();

  Fd parent(open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.Get() < 0) return Fail(SysError("open", home_, errno));
  std::string shown = home_;
  // The fixed directory is the user's as they have it (~/.config may well be a link); only the
  // elements that come from a URI must not lead elsewhere.
  const std::size_t fixed = Elements(kCustomWallpaperDir).size();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string& element = elements[i];
    shown += "/" + element;
    int err = 0;
    auto child = OpenChildDir(parent.Get(), element, shown, i < fixed, err);
    if (!child) {
      if (err == EACCES && !target.redirected) return WriteBackground(key, file, fallback);
      return Fail(child.error());
    }
    parent = std::move(*child);
  }
  if (auto room = CheckFreeSpace(parent.Get(), shown); !room) return Fail(room.error());

  const mode_t mode = target.redirected ? kFallbackMode : kPictureMode;
  const std::string temporary = TemporaryName(name);
  Fd out(openat(parent.Get(), temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.Get() < 0) {
    const int err = errno;
    if (err == EACCES && !target.redirected) return WriteBackground(key, file, fallback);
    return Fail(SysError("create", shown + "/" + name, err));
  }
  const auto discard = [&](Error error) -> Result<std::string> {
    unlinkat(parent.Get(), temporary.c_str(), 0);
    return Fail(std::move(error));
  };

  std::int64_t written = 0;
  Md5Stream md5;
  std::optional<Error> sinkError;
  auto version = store_.GetInto(key, storage::GetOptions{.Version = std::string(storage::kLatest)},
                                [&](std::string_view piece) {
                                  written += static_cast<std::int64_t>(piece.size());
                                  downloaded_ += static_cast<std::int64_t>(piece.size());
                                  if (written > kPictureSizeLimit) {
                                    sinkError = Error(fmt::format("file is too large: {}", key));
                                    return false;
                                  }
                                  if (downloaded_ > limits_.passBudget) {
                                    sinkError = Error(fmt::format(
                                        "the pass has fetched {} bytes of wallpapers: {} waits "
                                        "for the next pass",
                                        limits_.passBudget, key));
                                    return false;
                                  }
                                  md5.Update(piece);
                                  while (!piece.empty()) {
                                    const ssize_t n = write(out.Get(), piece.data(), piece.size());
                                    if (n < 0 && errno == EINTR) continue;
                                    if (n < 0) {
                                      sinkError = SysError("write", path, errno);
                                      return false;
                                    }
                                    piece.remove_prefix(static_cast<size_t>(n));
                                  }
                                  return true;
                                });
  if (sinkError) return discard(*sinkError);
  if (!version) return discard(version.error());
  // A picture another machine uploaded under the name since, or one cut short, is not the
  // record's: the next pass tries again.
  if (const std::string got = HexEncode(md5.Raw()); IsMD5(file.Md5) && !SameMD5(got, file.Md5)) {
    return discard(Error(fmt::format("wallpaper {} version {} has the MD5 {}, not the record's {}",
                                     key, *version, got, file.Md5)));
  }
  // The bytes are on disk before the name is: a crash leaves no named, half-written picture.
  if (fchmod(out.Get(), mode) != 0 || fsync(out.Get()) != 0 || out.Close() != 0)
    return discard(SysError("write", path, errno));
  // Never over a picture that appeared meanwhile.
  if (RenameNoReplace(parent.Get(), temporary, name) != 0) {
    return discard(SysError("rename", path, errno));
  }
  KLOG_INFO("wallpaper {} version {} written to {}", key, *version, path);
  return std::string(kFileScheme) + path;
}

}  // namespace korvel::sync::modules
