// The wallpaper pictures on disk and in the cloud store: paths from URIs, MD5s, the upload of the
// pictures this machine's document names and the download of the ones it lacks. A cloud
// document names paths on another machine, so a download writes only into the user's
// custom-wallpaper directory, never through a symbolic link below it and never over an existing
// file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sync/modules/background.h"
#include "sync/storage/cloud_storage.h"

namespace korvel::sync::modules {

// The largest picture that is uploaded or downloaded.
inline constexpr std::int64_t kPictureSizeLimit = 10 * 1024 * 1024;
// The appearance service's directory for the user's own wallpapers, under HOME.
inline constexpr std::string_view kCustomWallpaperDir =
    ".config/korvel/zvk-daemon/appearance/custom-wallpapers";
// Where the system's wallpapers are: besides the user's home, the only place a picture another
// machine's document names is looked for.
inline constexpr std::array<std::string_view, 2> kSystemWallpaperDirs = {"/usr/share/wallpapers",
                                                                         "/usr/share/backgrounds"};
// Below the custom-wallpaper directory a download makes at most this many directory levels.
inline constexpr std::size_t kDownloadDirLevels = 2;

// What the wallpaper file step of one pass may take of the disk.
struct DownloadLimits {
  // The bytes a pass downloads at most; what is left waits for the next pass.
  std::int64_t passBudget = 512 * 1024 * 1024;
  // Space a download leaves free on the custom directory's file system, beyond the largest
  // picture.
  std::int64_t freeReserve = 128 * 1024 * 1024;
};

// The path a wallpaper URI names: a URI beginning with "/" is the path as it stands; a "file:"
// URI ("file:/p", "file:///p", "file://localhost/p") is percent-decoded. Fails on a URI that
// makes no absolute path, names another host or decodes to a NUL.
Result<std::string> PathFromURI(std::string_view uri);
// PathFromURI, except that a "file:" URI whose decoded path does not exist here while the path
// as it stands does names the latter: machines of this account wrote URIs of pictures they
// fetched without encoding them, so such a URI may hold a literal "%41".
Result<std::string> ExistingPathFromURI(std::string_view uri);
// The last element of a URI's path ("a.jpg" of "file:///x/a.jpg"), as it stands.
std::string LastElement(std::string_view uri);
// Whether `path` is absolute and every element of it a name: no empty, "." or ".." element.
bool PlainPath(std::string_view path);
// The lower-case hexadecimal MD5 of the regular file at `path`, read once, piece by piece.
// The file is opened element by element: a symbolic link is followed only when the user or root
// owns it, and the file must be the user's or root's. FIFOs, devices and directories are refused
// without being opened for data. Files larger than kPictureSizeLimit are refused
// ("file is too large: <path>"), also when they grow while being read. `missing` is set when the
// path names nothing.
Result<std::string> PictureMD5(const std::string& path, bool* missing = nullptr);
// Whether two MD5 members name the same content: hexadecimal digits compare without case.
bool SameMD5(std::string_view a, std::string_view b);

struct DownloadTarget {
  std::string path;
  // Not the URI's own path: the picture goes to the custom-wallpaper directory, mode 0600.
  bool redirected = false;
};
// Where a fetched picture for `uri` is put: the URI's own path when it lies inside `customDir`
// (with plain elements only, at most kDownloadDirLevels directories below it, within PATH_MAX),
// else `customDir` joined with the URI's last element, which must be a plain file name. A URI
// with an element that decodes to a separator or to an encoded dot element is refused.
Result<DownloadTarget> DownloadTargetOf(std::string_view uri, const std::string& customDir);

class WallpaperFiles {
 public:
  // `home`: the user's home directory, under which kCustomWallpaperDir lies.
  WallpaperFiles(storage::CloudStorage& store, std::string home, DownloadLimits limits = {});

  // Uploads, each as a new version under "background/files/<cloud name>", the pictures of the
  // keyed wallpapers, then the workspaces in order, then the greeter; the first failure stops.
  // A picture is sent when its path is one `localPaths` (what this machine's document names)
  // has, or lies in the custom-wallpaper directory (the daemon's own); a record that is the same
  // picture as one of `inCloud` (the cloud document's records) and is neither needs no upload.
  // Any other record fails ("... is not this machine's picture"), and so does a file that is no
  // regular file whose content is a picture (storage::IsPicture): "not a picture: <path>".
  // A picture whose (cloud name, MD5) a record of `inCloud` has, and whose file still has that
  // MD5, is in the cloud already and is not sent again. Records with an empty URI are skipped.
  Status Upload(const Background& record, const std::set<std::string>& localPaths,
                const std::vector<File>& inCloud);
  // Makes every picture of the record present here, fetching the missing ones, and points the
  // URIs at the local copies; the first failure stops. Records with an empty URI are skipped.
  // A picture is looked for at its URI's own path when `localPaths` (what this machine's
  // document names) has it, or it lies in the home directory or a system wallpaper directory.
  // A fetched picture is on disk (fsync) before it gets its name, and gets it only when its MD5
  // is the record's; each (cloud name, MD5) is fetched once. Temporary files that earlier
  // downloads left behind are removed first.
  Status Download(Background& record, const std::set<std::string>& localPaths = {});

  std::string CustomDir() const;

 private:
  // Where a record's picture is or goes: found, or the free name a download is to take.
  struct Location {
    DownloadTarget target;
    bool found = false;
  };

  Status UploadFile(const File& file, const std::set<std::string>& localPaths,
                    const std::vector<File>& inCloud);
  Status DownloadFile(File& file, const std::set<std::string>& localPaths);
  // Removes the temporary files of downloads a crash interrupted, below the custom directory.
  void RemoveLeftovers() const;
  // Whether the file at `path` is the user's or root's and has the record's MD5.
  bool IsRecordPicture(const File& file, const std::string& path) const;
  // The picture already here for `file`: at its URI's path when that is one of `localPaths` or
  // lies in the home directory or a system wallpaper directory, and is the same picture, else at
  // its download target when that is the same picture too (or the record has no MD5: its MD5 is the
  // URI's last element), or under one of the names of its own a download gives a picture whose
  // target another picture holds. When none is, where the download goes: the target, or the first
  // free name of its own.
  Result<Location> Locate(const File& file, const std::set<std::string>& localPaths) const;
  // Fails when the file system of the directory `dir` would keep less than the reserve after a
  // picture of the largest size.
  Status CheckFreeSpace(int dir, const std::string& shown) const;
  // Streams the cloud picture `key` into a new file at the target (mode 0644 at the URI's own
  // path, 0600 when redirected) and answers "file://" and its path, once its MD5 is found to be
  // the record's (a record without an MD5 takes what the store has). Permission denied at the
  // URI's own path redirects it.
  Result<std::string> WriteBackground(const std::string& key, const File& file,
                                      const DownloadTarget& target);

  storage::CloudStorage& store_;
  std::string home_;
  DownloadLimits limits_;
  // What the downloads of this pass have fetched.
  std::int64_t downloaded_ = 0;
  // The URI each picture (cloud name, lower-case MD5) got in this Download.
  std::map<std::pair<std::string, std::string>, std::string> placed_;
};

}  // namespace korvel::sync::modules
