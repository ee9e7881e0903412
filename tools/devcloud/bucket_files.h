// The objects behind the UpYun and UCloud stand-ins: buckets of named objects, each object a file
// in a directory with its attributes in a JSON file beside it, so that a stand-in with a state
// directory keeps them across restarts. Uploads stream to a temporary file and become the object
// only when the whole body arrived and matched its MD5: a broken or refused upload leaves
// nothing, and an older object of the same name stays as it was.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::devcloud {

struct StoredObject {
  std::string name{};
  std::int64_t size = 0;
  std::int64_t modified = 0;  // Unix seconds
  std::string md5{};          // lower-case hexadecimal
  std::string contentType{};
  std::map<std::string, std::string> meta{};  // user metadata, keys in lower case
};

class BucketFiles {
 public:
  // Objects live in `dir` (created when missing, and read back); an empty `dir` makes a
  // temporary directory that is removed with the object. Throws std::runtime_error when the
  // directory cannot be made.
  explicit BucketFiles(std::filesystem::path dir = {});
  ~BucketFiles();
  BucketFiles(const BucketFiles&) = delete;
  BucketFiles& operator=(const BucketFiles&) = delete;

  enum class Upload {
    kStored,
    kIncomplete,   // the body ended early (the connection was closed)
    kMd5Mismatch,  // the body's MD5 is not `md5Hex`
    kFailed,       // the disk refused
  };
  // Reads the request body through `read` into object `object.name` of `bucket`, with
  // `object.contentType` and `object.meta`; size, MD5 and time are set here. With a non-empty
  // `md5Hex` the body must have that MD5. Blocks while the body arrives.
  Upload Put(const std::string& bucket, const StoredObject& object, const std::string& md5Hex,
             const httplib::ContentReader& read);

  std::optional<StoredObject> Stat(const std::string& bucket, const std::string& name) const;

  // An object opened for reading: its attributes and a descriptor of exactly that content, also
  // when the object is replaced or removed meanwhile.
  struct Opened {
    StoredObject object{};
    std::shared_ptr<int> fd{};  // closed when the last copy goes
  };
  std::optional<Opened> Open(const std::string& bucket, const std::string& name) const;

  // False when there was no such object.
  bool Remove(const std::string& bucket, const std::string& name);

  // The objects of `bucket` whose names begin with `prefix`, sorted by name.
  std::vector<StoredObject> List(const std::string& bucket, const std::string& prefix) const;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  struct Entry {
    StoredObject object{};
    std::string file{};  // the content's file name in the bucket's directory
  };

  std::filesystem::path BucketDir(const std::string& bucket) const;
  void Load();

  std::filesystem::path dir_;
  bool ownsDir_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Entry>> buckets_;
};

}  // namespace korvel::devcloud
