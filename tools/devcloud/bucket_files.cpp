/*
 * Stores uploaded objects as files and answers lookups from an index in memory. Put streams a body
 * into a temporary file while hashing it, then renames it, replaces the object's description and
 * updates the index; Load rebuilds that index from the descriptions at start. The mutex guards the
 * index together with the file changes that belong to it, but not the arrival of a body, so a slow
 * upload does not hold up other requests. File steps are ordered so that a description does not
 * name content that is not there yet.
 */
#include "devcloud/bucket_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/crypto.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/uuid.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

namespace {

// Load picks descriptions by this ending. Content files end in ".data" and temporary uploads have
// no extension, so it passes over both.
constexpr std::string_view kMetaSuffix = ".json";

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// write may take less than it was given: of 100 bytes it may take 60, and the next round offers
// the 40 from offset 60. A signal that interrupts it is no failure.
bool WriteAll(int fd, const char* data, std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Load reads these same member names, so the two must change together. The bucket's name is stored
// because its directory is named by a hash, which cannot be turned back.
nlohmann::json ToJson(const std::string& bucket, const StoredObject& object,
                      const std::string& file) {
  return {{"bucket", bucket},
          {"name", object.name},
          {"file", file},
          {"size", object.size},
          {"modified", object.modified},
          {"md5", object.md5},
          {"content_type", object.contentType},
          {"meta", object.meta}};
}

}  // namespace

BucketFiles::BucketFiles(std::filesystem::path dir) : dir_(std::move(dir)) {
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvel-devcloud-buckets-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so `name` holds the real path
    // afterwards.
    if (mkdtemp(name.data()) == nullptr) {
      throw std::runtime_error("cannot create the bucket directory: " +
                               std::string(strerror(errno)));
    }
    dir_ = name;
    // Set only for a directory made here, so the destructor does not delete one the caller named.
    // A new directory is empty, hence no Load.
    ownsDir_ = true;
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create " + dir_.string() + ": " + ec.message());
  Load();
}

BucketFiles::~BucketFiles() {
  if (ownsDir_) {
    // With an error code remove_all reports failure without throwing, as a destructor should.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Changing how this name is made would strand kept objects: Load would still list them, but Open
// would look in another directory.
std::filesystem::path BucketFiles::BucketDir(const std::string& bucket) const {
  // Bucket and object names come from requests; hashed, they are always safe file names.
  return dir_ / Sha256Hex(bucket).substr(0, 32);
}

void BucketFiles::Load() {
  std::error_code ec;
  // With `ec` a directory that cannot be opened gives an iterator already at its end, so it loads
  // as empty.
  for (const auto& bucketDir : std::filesystem::directory_iterator(dir_, ec)) {
    if (!bucketDir.is_directory()) continue;
    for (const auto& file : std::filesystem::directory_iterator(bucketDir.path(), ec)) {
      if (file.path().extension() != kMetaSuffix) continue;
      std::ifstream in(file.path());
      // Parsing without exceptions turns broken JSON into a value that is no object, which the
      // next check skips with a warning.
      const auto meta = nlohmann::json::parse(in, nullptr, false);
      if (!meta.is_object() || !meta.value("bucket", nlohmann::json()).is_string() ||
          !meta.value("name", nlohmann::json()).is_string()) {
        KLOG_WARN("ignoring {}: not an object description", file.path().string());
        continue;
      }
      Entry entry;
      entry.file = meta.value("file", std::string());
      entry.object.name = meta["name"];
      entry.object.size = meta.value("size", std::int64_t{0});
      entry.object.modified = meta.value("modified", std::int64_t{0});
      entry.object.md5 = meta.value("md5", std::string());
      entry.object.contentType = meta.value("content_type", std::string());
      if (meta.contains("meta") && meta["meta"].is_object()) {
        for (const auto& [key, value] : meta["meta"].items()) {
          if (value.is_string()) entry.object.meta[key] = value.get<std::string>();
        }
      }
      // The names come from the description, not from the hashed path.
      buckets_[meta["bucket"].get<std::string>()][entry.object.name] = std::move(entry);
    }
  }
}

BucketFiles::Upload BucketFiles::Put(const std::string& bucket, const StoredObject& object,
                                     const std::string& md5Hex,
                                     const httplib::ContentReader& read) {
  const std::filesystem::path dir = BucketDir(bucket);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The temporary file lies in the bucket's own directory because rename cannot move a file to
  // another file system.
  std::string temp = (dir / ".upload-XXXXXX").string();
  const int fd = ec ? -1 : mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // Read all the same, so that the connection stays usable for the answer.
    read([](const char*, std::size_t) { return true; });
    return Upload::kFailed;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md5(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
  std::int64_t size = 0;
  bool written = true;
  const bool complete = read([&](const char* data, std::size_t length) {
    EVP_DigestUpdate(md5.get(), data, length);
    size += static_cast<std::int64_t>(length);
    // After a failed write the rest of the body is still read and hashed but no longer written;
    // `written` keeps the failure until the body has ended.
    written = written && WriteAll(fd, data, length);
    return true;
  });
  // The content is forced to disk before a description can name it.
  written = fsync(fd) == 0 && written;
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md5.get(), digest, &length);
  const std::string got = HexEncode(std::string_view(reinterpret_cast<char*>(digest), length));
  const auto discard = [&](Upload outcome) {
    unlink(temp.c_str());
    return outcome;
  };
  // A cut-off body is tested for first; its MD5 would differ too, and it would be reported as a
  // mismatch.
  if (!complete) return discard(Upload::kIncomplete);
  if (!written) return discard(Upload::kFailed);
  if (!md5Hex.empty() && got != md5Hex) return discard(Upload::kMd5Mismatch);

  Entry entry{.object = object, .file = ""};
  // Size, MD5 and time are what was measured here, whatever the caller's object held.
  entry.object.size = size;
  entry.object.md5 = got;
  entry.object.modified = UnixNow();
  // Taken only now that the body is complete, since waiting for a client under the lock would
  // block every other call.
  std::lock_guard lock(mutex_);
  // Each upload's content gets a file of its own, and the description names it: the switch to
  // the new content is the description's atomic replacement.
  const std::string id = Sha256Hex(object.name);
  entry.file = id + "." + NewUUID() + ".data";
  if (rename(temp.c_str(), (dir / entry.file).c_str()) != 0) return discard(Upload::kFailed);
  if (!WriteFileAtomic((dir / (id + std::string(kMetaSuffix))).string(),
                       ToJson(bucket, entry.object, entry.file).dump(), 0644)) {
    // The temporary name is gone after the rename, so `discard` would miss the file; it is removed
    // under its new name.
    unlink((dir / entry.file).c_str());
    return Upload::kFailed;
  }
  auto& objects = buckets_[bucket];
  // The old content goes only after the new description is in place. Stopping in between leaves a
  // spare file, not a description without content.
  if (const auto old = objects.find(object.name); old != objects.end()) {
    unlink((dir / old->second.file).c_str());
  }
  objects[object.name] = std::move(entry);
  return Upload::kStored;
}

std::optional<StoredObject> BucketFiles::Stat(const std::string& bucket,
                                              const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto objects = buckets_.find(bucket);
  if (objects == buckets_.end()) return std::nullopt;
  const auto found = objects->second.find(name);
  if (found == objects->second.end()) return std::nullopt;
  return found->second.object;
}

std::optional<BucketFiles::Opened> BucketFiles::Open(const std::string& bucket,
                                                     const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto objects = buckets_.find(bucket);
  if (objects == buckets_.end()) return std::nullopt;
  const auto found = objects->second.find(name);
  if (found == objects->second.end()) return std::nullopt;
  // Opened under the lock, so that Put or Remove cannot unlink the file between lookup and open.
  // Afterwards the descriptor keeps the content readable even when its name is gone.
  const int fd = open((BucketDir(bucket) / found->second.file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Opened{.object = found->second.object, .fd = std::shared_ptr<int>(new int(fd), [](int* p) {
                                                  close(*p);
                                                  delete p;
                                                })};
}

bool BucketFiles::Remove(const std::string& bucket, const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto objects = buckets_.find(bucket);
  if (objects == buckets_.end()) return false;
  const auto found = objects->second.find(name);
  if (found == objects->second.end()) return false;
  const std::filesystem::path dir = BucketDir(bucket);
  // The description goes first: if only this step is done, the content file left over is ignored
  // by Load.
  unlink((dir / (Sha256Hex(name) + std::string(kMetaSuffix))).c_str());
  unlink((dir / found->second.file).c_str());
  objects->second.erase(found);
  return true;
}

std::vector<StoredObject> BucketFiles::List(const std::string& bucket,
                                            const std::string& prefix) const {
  std::vector<StoredObject> listed;
  std::lock_guard lock(mutex_);
  const auto objects = buckets_.find(bucket);
  if (objects == buckets_.end()) return listed;
  // Names with a common prefix stand together in the sorted map. For "a/" among "a", "a/1", "a/2"
  // and "b" the walk starts at "a/1" and stops at "b"; an empty prefix lists the whole bucket.
  for (auto it = objects->second.lower_bound(prefix);
       it != objects->second.end() && it->first.starts_with(prefix); ++it) {
    listed.push_back(it->second.object);
  }
  return listed;
}

}  // namespace korvel::devcloud
