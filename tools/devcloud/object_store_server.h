// Stand-in for the object store that application files go to: objects are files in a directory,
// reached only by addresses this store signed itself (an HMAC over method, Content-MD5, expiry
// and path, with a key made at start), so an unsigned, altered or expired address is refused.
// Uploads are streamed to disk and refused when the body does not match their Content-MD5.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvel::devcloud {

// Object addresses are <base>/oss/objects/<name>.
inline constexpr std::string_view kObjectStorePrefix = "/oss/objects/";

class ObjectStore {
 public:
  static constexpr std::chrono::seconds kDefaultTtl{900};

  // Objects live in `dir` (created when missing); an empty `dir` makes a temporary directory
  // that is removed with the store. `key` signs the addresses; empty: random.
  explicit ObjectStore(std::filesystem::path dir = {}, std::string key = {});
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // A pre-signed address of object `name` (64 hexadecimal digits) for "PUT" or "GET", valid until
  // `expires` (Unix seconds). A PUT address is bound to `contentMd5` (Base64 of the raw digest).
  std::string SignURL(const std::string& base, const std::string& method, const std::string& name,
                      const std::string& contentMd5, std::int64_t expires) const;

  struct Info {
    std::string md5;  // lower-case hexadecimal
    std::int64_t size = 0;
  };
  std::optional<Info> Stat(const std::string& name) const;
  void Remove(const std::string& name);

  // The PUT and GET routes below kObjectStorePrefix.
  void Register(httplib::Server& http);

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::string Signature(const std::string& method, const std::string& contentMd5,
                        const std::string& expires, const std::string& path) const;
  // Empty when the request's address is valid; otherwise the refusal's code.
  std::string CheckAddress(const httplib::Request& request, const std::string& contentMd5) const;
  void Put(const httplib::Request& request, httplib::Response& response,
           const httplib::ContentReader& reader);
  void Get(const httplib::Request& request, httplib::Response& response) const;

  std::filesystem::path dir_;
  bool ownsDir_ = false;
  std::string key_;
};

}  // namespace korvel::devcloud
