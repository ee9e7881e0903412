/*
 * Signs object addresses, checks them and serves the PUT and GET routes from plain files. SignURL
 * and CheckAddress share Signature, so both have to feed it the same fields in the same form. An
 * upload goes to a temporary file while its MD5 is computed, is renamed to the object's name, and
 * last gets a .meta JSON file with digest and size. Stat finds an object only when both files
 * exist, and Get relies on Stat. The routes keep a pointer to the store, which therefore has to
 * outlive their use.
 */
#include "devcloud/object_store_server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/crypto.h"
#include "common/file_util.h"
#include "common/log.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

namespace {

// Upper bound of one read in Get, so that a download's buffer does not grow with the object.
constexpr std::size_t kChunk = 256 * 1024;

// Names become file names below dir_: with only lower-case hexadecimal digits there is no slash or
// dot, so a name can neither leave the directory nor hit a .meta or temporary file.
bool IsObjectName(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The code is put into the XML unescaped, so it has to be a plain word such as NoSuchKey.
void Refuse(httplib::Response& response, int status, const std::string& code) {
  response.status = status;
  response.set_content(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code></Error>\n",
      "application/xml");
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

ObjectStore::ObjectStore(std::filesystem::path dir, std::string key)
    : dir_(std::move(dir)), key_(std::move(key)) {
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so the string has to be writable and afterwards holds the
    // real path.
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvel-devcloud-objects-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
      throw std::runtime_error("cannot create the object directory: " +
                               std::string(strerror(errno)));
    }
    dir_ = name;
    ownsDir_ = true;
  } else {
    std::filesystem::create_directories(dir_);
  }
  // A random key ends with this store: addresses signed by an earlier one then fail. The bytes are
  // binary and may contain zeros, so the key is passed on with its length.
  if (key_.empty()) {
    key_.resize(32);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), 32) != 1) {
      throw std::runtime_error("no random bytes for the signing key");
    }
  }
}

ObjectStore::~ObjectStore() {
  if (ownsDir_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ObjectStore::Signature(const std::string& method, const std::string& contentMd5,
                                   const std::string& expires, const std::string& path) const {
  // A GET signs "GET", an empty line, the expiry and the path. The base of the address is not
  // covered, so the same signature holds under another host.
  const std::string text = method + "\n" + contentMd5 + "\n" + expires + "\n" + path;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string ObjectStore::SignURL(const std::string& base, const std::string& method,
                                 const std::string& name, const std::string& contentMd5,
                                 std::int64_t expires) const {
  const std::string path = std::string(kObjectStorePrefix) + name;
  const std::string stamp = std::to_string(expires);
  // Get checks with an empty MD5, so a digest passed for a GET must not enter the signature. The
  // hexadecimal signature needs no URL escaping.
  return base + path + "?Expires=" + stamp +
         "&Signature=" + Signature(method, method == "PUT" ? contentMd5 : "", stamp, path);
}

// The signature is checked before the expiry is parsed, so the number read is one that was signed.
std::string ObjectStore::CheckAddress(const httplib::Request& request,
                                      const std::string& contentMd5) const {
  const std::string expires = request.get_param_value("Expires");
  const std::string signature = request.get_param_value("Signature");
  if (expires.empty() || signature.empty()) return "AccessDenied";
  const std::string expected = Signature(request.method, contentMd5, expires, request.path);
  // CRYPTO_memcmp needs equal lengths and takes the same time wherever the first difference is.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return "SignatureDoesNotMatch";
  }
  std::int64_t until = 0;
  try {
    until = std::stoll(expires);
  } catch (const std::exception&) {
    return "AccessDenied";
  }
  // The expiry second itself still counts: 100 is accepted at 100 and refused at 101.
  if (until < UnixNow()) return "AccessDenied";
  return "";
}

std::optional<ObjectStore::Info> ObjectStore::Stat(const std::string& name) const {
  if (!IsObjectName(name)) return std::nullopt;
  std::ifstream meta(dir_ / (name + ".meta"));
  if (!meta) return std::nullopt;
  // Without exceptions, broken JSON gives a discarded value, which is not an object and so counts
  // as no object stored.
  const auto value = nlohmann::json::parse(meta, nullptr, false);
  if (!value.is_object() || !std::filesystem::exists(dir_ / name)) return std::nullopt;
  return Info{.md5 = value.value("md5", std::string()),
              .size = value.value("size", std::int64_t{0})};
}

void ObjectStore::Remove(const std::string& name) {
  if (!IsObjectName(name)) return;
  std::error_code ec;
  // The metadata goes first: if the second removal fails, Stat already reports the object as gone.
  std::filesystem::remove(dir_ / (name + ".meta"), ec);
  std::filesystem::remove(dir_ / name, ec);
}

void ObjectStore::Put(const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& reader) {
  const std::string name = request.matches[1];
  const std::string contentMd5 = request.get_header_value("Content-MD5");
  std::string refusal = CheckAddress(request, contentMd5);
  auto wanted = Base64Decode(contentMd5);
  // An MD5 digest has 16 bytes. Past this check wanted holds a value, which the comparison below
  // depends on.
  if (refusal.empty() && (!wanted || wanted->size() != 16)) refusal = "InvalidDigest";
  if (!refusal.empty()) {
    // The body is read all the same, so that the connection stays usable.
    reader([](const char*, std::size_t) { return true; });
    Refuse(response, refusal == "InvalidDigest" ? 400 : 403, refusal);
    return;
  }
  const std::filesystem::path target = dir_ / name;
  // In the same directory, so that rename stays within one file system and replaces the target in
  // one step.
  std::string temp = (dir_ / ("." + name + ".XXXXXX")).string();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    reader([](const char*, std::size_t) { return true; });
    Refuse(response, 500, "InternalError");
    return;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md5(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
  std::int64_t size = 0;
  bool written = true;
  const bool read = reader([&](const char* data, std::size_t length) {
    EVP_DigestUpdate(md5.get(), data, length);
    size += static_cast<std::int64_t>(length);
    // write may take less than asked: after 60 of 100 bytes the next call starts at byte 60 with
    // 40 left. After a failure the rest of the body is still read, but not stored.
    for (std::size_t done = 0; written && done < length;) {
      const ssize_t n = write(fd, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) written = false;
      done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return true;
  });
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md5.get(), digest, &length);
  const std::string got(reinterpret_cast<const char*>(digest), length);
  if (!read || !written || got != *wanted) {
    unlink(temp.c_str());
    // A body cut short mismatches its digest too, so read and write failures are told apart first.
    if (!read || !written) {
      Refuse(response, 500, "InternalError");
    } else {
      Refuse(response, 400, "BadDigest");
    }
    return;
  }
  const nlohmann::json meta = {{"md5", HexEncode(got)}, {"size", size}};
  // Data before metadata: a new name becomes visible to Stat only once its content is complete.
  if (rename(temp.c_str(), target.c_str()) != 0 ||
      !WriteFileAtomic((dir_ / (name + ".meta")).string(), meta.dump(), 0644)) {
    unlink(temp.c_str());
    Refuse(response, 500, "InternalError");
    return;
  }
  response.status = 200;
  response.set_header("ETag", "\"" + HexEncode(got) + "\"");
}

void ObjectStore::Get(const httplib::Request& request, httplib::Response& response) const {
  const std::string name = request.matches[1];
  if (const std::string refusal = CheckAddress(request, ""); !refusal.empty()) {
    Refuse(response, 403, refusal);
    return;
  }
  const auto info = Stat(name);
  // The open descriptor keeps this content readable even if the object is removed or replaced
  // during the download.
  const int fd = info ? open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    Refuse(response, 404, "NoSuchKey");
    return;
  }
  // Provider and releaser share the descriptor; the pointer frees only the int, so the releaser
  // has to close it.
  auto file = std::make_shared<int>(fd);
  response.set_content_provider(
      static_cast<std::size_t>(info->size), "application/octet-stream",
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // An object of 600000 bytes goes out as 262144, 262144 and 75712 bytes. pread takes the
        // offset from the server and needs no file position.
        std::string buffer(std::min(length, kChunk), '\0');
        const ssize_t n = pread(*file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n <= 0) return false;
        sink.write(buffer.data(), static_cast<std::size_t>(n));
        return true;
      },
      [file](bool) { close(*file); });
}

void ObjectStore::Register(httplib::Server& http) {
  // The group is what Put and Get read as matches[1]; it admits only valid object names.
  const std::string pattern = std::string(kObjectStorePrefix) + "([0-9a-f]{64})";
  http.Put(pattern,
           [this](const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& reader) { Put(request, response, reader); });
  http.Get(pattern, [this](const httplib::Request& request, httplib::Response& response) {
    Get(request, response);
  });
}

}  // namespace korvel::devcloud
