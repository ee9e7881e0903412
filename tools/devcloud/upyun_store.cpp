/*
 * Serves signed reads, folder listings, uploads and deletions on a single host, with the bucket as
 * the first part of the path. Requests pass Admitted and then Authorized before the files are
 * touched. On a read, the end of the path decides between an object and a folder. Uploads do not
 * create folders: List derives them from the slashes in object names. User metadata arrives as
 * headers, is kept under lower-case keys and goes back out as headers on a read.
 */
#include "devcloud/upyun_store.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include "common/crypto.h"
#include "devcloud/store_requests.h"

namespace korvel::devcloud {

namespace {

// Requests for kUpyunHost are routed below this path.
constexpr const char* kRoutePrefix = "/.upyun";
constexpr const char* kMetaHeader = "x-upyun-meta-";
constexpr int kDefaultListLimit = 100;
constexpr int kMaxListLimit = 10000;

// One failure as the client sees it. `code` is kept as text for the X-Error-Code header, but it
// must be a decimal number that fits an int, because Fail also converts it for the JSON body.
struct UpyunError {
  int status;
  const char* code;
  const char* message;
};
constexpr UpyunError kNotFound{404, "40400001", "file or directory not found"};
constexpr UpyunError kBadSignature{401, "40100005", "signature error"};
constexpr UpyunError kMd5Mismatch{400, "40000006", "content md5 not match"};
constexpr UpyunError kNoObjectName{400, "40000001", "need save-key"};
constexpr UpyunError kStoreFailed{500, "50000000", "store failed"};

void Fail(httplib::Response& response, const UpyunError& error) {
  response.status = error.status;
  response.set_header("X-Error-Code", error.code);
  response.set_content(
      Json{{"msg", error.message}, {"code", std::stoi(error.code)}, {"id", "devcloud"}}.dump(),
      "application/json");
}

// "/<bucket>/<rest>": bucket and rest (rest may be empty or end in "/").
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::string inner = path.substr(path.starts_with('/') ? 1 : 0);
  const auto slash = inner.find('/');
  // "/b/dir/x.txt" gives "b" and "dir/x.txt"; "/b" and "/b/" both give "b" and an empty rest,
  // which Read takes as the bucket's top folder.
  if (slash == std::string::npos) return {inner, ""};
  return {inner.substr(0, slash), inner.substr(slash + 1)};
}

std::string FilesBucket(const std::string& bucket) { return "upyun/" + bucket; }

// "X-Upyun-Meta-" and the key with each word capitalised, as header names are written.
std::string MetaHeader(const std::string& key) {
  std::string name = "X-Upyun-Meta-" + key;
  // Starts just after the fixed prefix, whose final dash makes the key's first letter a capital
  // too: "file-mode" becomes "X-Upyun-Meta-File-Mode".
  for (std::size_t i = std::strlen("X-Upyun-Meta-"); i < name.size(); ++i) {
    if (i == 0 || name[i - 1] == '-') name[i] = static_cast<char>(std::toupper(name[i]));
  }
  return name;
}

int ListLimit(const std::string& text) {
  int limit = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // A missing header, "abc", "0" and a number too large for an int all fall back to 100, whereas
  // 50000 is readable and is cut to 10000.
  if (error != std::errc() || end != text.data() + text.size() || limit <= 0) {
    return kDefaultListLimit;
  }
  return std::min(limit, kMaxListLimit);
}

// One instance serves the three routes and keeps no request data in its members, so concurrent
// handlers share just the server, the files and the signer.
class UpyunStore {
 public:
  UpyunStore(Server& server, std::shared_ptr<BucketFiles> files,
             std::shared_ptr<const RequestSigner> signer)
      : server_(server), files_(std::move(files)), signer_(std::move(signer)) {}

  void Read(const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.matches[1];
    if (!Admitted(request, response, path)) return;
    if (!Authorized(request, "")) return Fail(response, kBadSignature);
    const auto [bucket, name] = SplitPath(path);
    // An empty name or a trailing slash asks for a folder. The slash stays in `name`, so List can
    // use it directly as the prefix to cut off.
    if (name.empty() || name.ends_with('/')) return List(request, response, bucket, name);
    const auto opened = files_->Open(FilesBucket(bucket), name);
    if (!opened) return Fail(response, kNotFound);
    const StoredObject& object = opened->object;
    response.status = 200;
    response.set_header("x-upyun-file-size", std::to_string(object.size));
    response.set_header("x-upyun-file-type", "file");
    response.set_header("Last-Modified", HttpDate(object.modified));
    response.set_header("ETag", "\"" + object.md5 + "\"");
    for (const auto& [key, value] : object.meta) {
      response.set_header(MetaHeader(key), value);
    }
    SendObject(response, *opened, 0, object.size,
               object.contentType.empty() ? "application/octet-stream" : object.contentType);
  }

  void Remove(const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.matches[1];
    if (!Admitted(request, response, path)) return;
    if (!Authorized(request, "")) return Fail(response, kBadSignature);
    const auto [bucket, name] = SplitPath(path);
    if (!files_->Remove(FilesBucket(bucket), name)) return Fail(response, kNotFound);
    response.status = 200;
  }

  void Upload(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader& read) {
    const std::string path = request.matches[1];
    if (!Admitted(request, response, path, &read)) return;
    const std::string md5 = request.get_header_value("Content-MD5");
    const auto [bucket, name] = SplitPath(path);
    const auto refuse = [&](const UpyunError& error) {
      DiscardBody(read);
      Fail(response, error);
    };
    // Checked before the MD5's form and the name, so a request with a bad signature learns nothing
    // about those. Each refusal here drains the body, which Put has not read yet.
    if (!Authorized(request, md5)) return refuse(kBadSignature);
    if (!md5.empty() && !IsMd5Hex(md5)) return refuse(kMd5Mismatch);
    if (name.empty() || name.ends_with('/')) return refuse(kNoObjectName);
    StoredObject object{.name = name, .contentType = request.get_header_value("Content-Type")};
    for (const auto& [header, value] : request.headers) {
      // The length must exceed the prefix, so a header with no key after it is ignored. Header
      // names are case-insensitive, hence strncasecmp.
      if (header.size() > std::strlen(kMetaHeader) &&
          strncasecmp(header.c_str(), kMetaHeader, std::strlen(kMetaHeader)) == 0) {
        std::string key = header.substr(std::strlen(kMetaHeader));
        // Lower case makes the key independent of how the client wrote it:
        // "X-Upyun-Meta-Device-ID" is stored as "device-id" and read back as
        // "X-Upyun-Meta-Device-Id". If a key occurs twice, the value met last is kept.
        std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
        object.meta[key] = value;
      }
    }
    // Put takes over the body, so the failures below answer without draining it.
    switch (files_->Put(FilesBucket(bucket), object, md5, read)) {
      case BucketFiles::Upload::kStored:
        response.status = 200;
        return;
      case BucketFiles::Upload::kMd5Mismatch:
        return Fail(response, kMd5Mismatch);
      case BucketFiles::Upload::kIncomplete:
        // Nobody is left to read an answer.
        server_.DropConnection(request);
        return;
      case BucketFiles::Upload::kFailed:
        return Fail(response, kStoreFailed);
    }
  }

 private:
  // False when the request is answered already: not for this host, or by a queued answer.
  bool Admitted(const httplib::Request& request, httplib::Response& response,
                const std::string& path, const httplib::ContentReader* read = nullptr) {
    // The host is compared first, so a request for another host leaves the queue untouched. Past
    // this point AdmitStoreRequest deals with the body of a request it answers.
    if (RequestHost(request) != kUpyunHost) {
      if (read) DiscardBody(*read);
      response.status = 404;
      return false;
    }
    return !AdmitStoreRequest(server_, request, response, path, read).answered;
  }

  // The signature must be of the path that was sent, as it was sent.
  bool Authorized(const httplib::Request& request, const std::string& md5) const {
    return signer_->Verify({.service = std::string(kUpyunService),
                            .method = request.method,
                            .path = SentPath(request),
                            .contentType = "",
                            .contentMd5 = md5,
                            .listPrefix = "",
                            .date = request.get_header_value("Date")},
                           request.get_header_value("Authorization"));
  }

  void List(const httplib::Request& request, httplib::Response& response, const std::string& bucket,
            const std::string& dir) {
    struct Child {
      bool folder = false;
      std::int64_t size = 0;
      std::int64_t modified = 0;
    };
    // Sorted by name, which gives the pages a stable order and lets upper_bound find where the
    // next one starts.
    std::map<std::string, Child> children;
    for (const StoredObject& object : files_->List(FilesBucket(bucket), dir)) {
      const std::string rest = object.name.substr(dir.size());
      if (rest.empty()) continue;
      const auto slash = rest.find('/');
      // Without a slash the whole rest is the key; with one, the part before it. In "docs/", the
      // objects "docs/a.txt", "docs/img/x.png" and "docs/img/y.png" give two children, the file
      // "a.txt" and the folder "img".
      Child& child = children[rest.substr(0, slash)];
      if (slash == std::string::npos) {
        child.size = object.size;
      } else {
        child.folder = true;
      }
      // A folder thus carries the time of the newest object below it, at whatever depth.
      child.modified = std::max(child.modified, object.modified);
    }
    const std::string iter = request.get_header_value("X-List-Iter");
    const int limit = ListLimit(request.get_header_value("X-List-Limit"));
    // The token is the last name of the previous page; an unreadable one starts from the top.
    auto next = children.begin();
    // A client that sends the end token back gets an empty page and the same token again, not the
    // first page.
    if (iter == kUpyunEndOfList) {
      next = children.end();
    } else if (auto after = Base64Decode(iter); !iter.empty() && after) {
      // The first name after the token, so paging goes on correctly even if the named child has
      // disappeared in the meantime.
      next = children.upper_bound(*after);
    }
    std::string body;
    std::string last;
    for (int n = 0; n < limit && next != children.end(); ++n, ++next) {
      const auto& [name, child] = *next;
      // One line per child: name, F or N, size and time, separated by tabs. The folder "img" from
      // objects below it has the size 0.
      body += name + "\t" + (child.folder ? "F" : "N") + "\t" + std::to_string(child.size) + "\t" +
              std::to_string(child.modified) + "\n";
      last = name;
    }
    response.status = 200;
    // With a limit of 2 and the children a, b, c, the first answer carries the encoded "b" and the
    // second, holding c, the end token. As the limit is at least 1, `last` is set whenever
    // children remain.
    response.set_header("x-upyun-list-iter",
                        next == children.end() ? std::string(kUpyunEndOfList) : Base64Encode(last));
    response.set_content(body, "text/plain; charset=utf-8");
  }

  Server& server_;
  std::shared_ptr<BucketFiles> files_;
  std::shared_ptr<const RequestSigner> signer_;
};

}  // namespace

void RegisterUpyunStore(Server& server, std::shared_ptr<BucketFiles> files,
                        std::shared_ptr<const RequestSigner> signer) {
  auto store = std::make_shared<UpyunStore>(server, std::move(files), std::move(signer));
  server.ServeHost(std::string(kUpyunHost), false, kRoutePrefix);
  // Must match kRoutePrefix. The group keeps the slash before the bucket, which SplitPath strips.
  const std::string pattern = std::string("/\\.upyun(/.*)");
  httplib::Server& http = server.Http();
  http.Get(pattern, [store](const httplib::Request& request, httplib::Response& response) {
    store->Read(request, response);
  });
  http.Delete(pattern, [store](const httplib::Request& request, httplib::Response& response) {
    store->Remove(request, response);
  });
  // The reader form hands over the body unread, so Upload can check the request before taking it
  // in, and has to drain it when it refuses.
  http.Put(pattern,
           [store](const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader& read) { store->Upload(request, response, read); });
}

}  // namespace korvel::devcloud
