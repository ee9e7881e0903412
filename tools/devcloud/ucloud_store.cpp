/*
 * Serves signed reads, listings, uploads and deletions of objects over HTTP, with the bucket taken
 * from the Host header and the object name from the path. A handler first settles the bucket, then
 * lets a queued answer step in, then checks the signature, and only after that touches the files.
 * Failures share one JSON form through Fail. Refusals that come before Put has read an upload's
 * body drain it first, so that the connection stays usable.
 */
#include "devcloud/ucloud_store.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "devcloud/store_requests.h"

namespace korvel::devcloud {

namespace {

// Requests for the store's hosts are routed below this path.
constexpr const char* kRoutePrefix = "/.ucloud";
constexpr int kMaxListLimit = 1000;
constexpr int kDeniedCode = 15015;

void Fail(httplib::Response& response, int status, int code, const std::string& message) {
  response.status = status;
  response.set_content(Json{{"RetCode", code}, {"ErrMsg", message}}.dump(), "application/json");
}

// The prefix keeps a bucket apart from one of the same name that another store holds in the same
// BucketFiles.
std::string FilesBucket(const std::string& bucket) { return "ucloud/" + bucket; }

std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "12a", "-5", the empty string and a value too large for 64
  // bits all give nullopt. Callers use that to tell a missing bound from a given one.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The inclusive byte range that `header` ("bytes=a-b", "bytes=a-", "bytes=-n") asks of an object
// of `size` bytes (size > 0); nullopt when it is malformed, several, or starts past the end.
std::optional<std::pair<std::int64_t, std::int64_t>> ByteRange(const std::string& header,
                                                               std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  const std::string_view bounds = std::string_view(header).substr(kUnit.size());
  const auto dash = bounds.find('-');
  if (dash == std::string_view::npos || bounds.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto first = Number(bounds.substr(0, dash));
  const auto last = Number(bounds.substr(dash + 1));
  if (!first && last) {  // the last n bytes
    if (*last == 0) return std::nullopt;
    // Of 1000 bytes, "bytes=-200" gives 800 to 999. A count beyond the size is cut to the whole
    // object: "bytes=-5000" gives 0 to 999.
    return std::pair{std::max<std::int64_t>(size - *last, 0), size - 1};
  }
  if (!first || *first >= size) return std::nullopt;
  // This test must come before the one on `last`, which is also empty for an open end. Of 1000
  // bytes, "bytes=900-" gives 900 to 999.
  if (dash + 1 == bounds.size()) return std::pair{*first, size - 1};
  if (!last || *last < *first) return std::nullopt;
  // An end past the object is cut to its last byte: "bytes=900-5000" of 1000 bytes gives 900 to
  // 999, while "bytes=500-400" was refused above.
  return std::pair{*first, std::min(*last, size - 1)};
}

// One instance serves the three routes. Its members are set in the constructor and the handlers
// keep request data in locals, so concurrent requests meet only in the server, the files and the
// signer.
class UcloudStore {
 public:
  UcloudStore(Server& server, std::shared_ptr<BucketFiles> files,
              std::shared_ptr<const RequestSigner> signer)
      : server_(server), files_(std::move(files)), signer_(std::move(signer)) {}

  void Read(const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.matches[1];
    std::string bucket;
    // The host is checked before the queue is asked, so a request for a foreign host does not use
    // up a queued answer.
    if (!Known(request, response, bucket)) return;
    const Admission admission = AdmitStoreRequest(server_, request, response, path, nullptr);
    if (admission.answered) return;
    const std::string name = path.substr(1);
    // A listing goes its own way before the signature check below, because its signature also
    // covers the prefix and List verifies that itself.
    if (name.empty() && request.has_param("list")) return List(request, response, bucket);
    if (!Authorized(request, "", "", "")) return Deny(response);
    const auto opened = files_->Open(FilesBucket(bucket), name);
    if (!opened) return Fail(response, 404, 404, "file not exist");
    const StoredObject& object = opened->object;
    const std::string type =
        object.contentType.empty() ? "application/octet-stream" : object.contentType;
    response.set_header("Last-Modified", HttpDate(object.modified));
    response.set_header("ETag", "\"" + object.md5 + "\"");
    const std::string range = request.get_header_value("Range");
    // HEAD reports the full size even when a Range header is present, since this branch is taken
    // before the range is parsed.
    if (request.method == "HEAD" || range.empty() || admission.ignoreRange) {
      response.status = 200;
      return SendObject(response, *opened, 0, object.size, type);
    }
    // ByteRange needs a size above zero, so an empty object is settled here, whatever range was
    // asked for.
    if (object.size == 0) {
      response.status = 206;
      response.set_header("Content-Range", "bytes */0");
      return SendObject(response, *opened, 0, 0, type);
    }
    const auto part = ByteRange(range, object.size);
    if (!part) {
      response.set_header("Content-Range", "bytes */" + std::to_string(object.size));
      return Fail(response, 416, 416, "range not satisfiable");
    }
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(part->first) + "-" +
                                             std::to_string(part->second) + "/" +
                                             std::to_string(object.size));
    // Both ends are inclusive, hence the 1: bytes 800 to 999 are 200 bytes.
    SendObject(response, *opened, part->first, part->second - part->first + 1, type);
  }

  void Remove(const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.matches[1];
    std::string bucket;
    if (!Known(request, response, bucket)) return;
    if (AdmitStoreRequest(server_, request, response, path, nullptr).answered) return;
    const std::string name = path.substr(1);
    // Checked before the lookup, so a badly signed deletion gets the same 403 whether or not the
    // object exists.
    if (!Authorized(request, "", "", "")) return Deny(response);
    if (!files_->Remove(FilesBucket(bucket), name)) {
      return Fail(response, 404, 404, "file not exist");
    }
    response.status = 204;
  }

  void Upload(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader& read) {
    const std::string path = request.matches[1];
    std::string bucket;
    // Known has written the 404 by now; what remains is to take the body off the connection.
    if (!Known(request, response, bucket)) return DiscardBody(read);
    if (AdmitStoreRequest(server_, request, response, path, &read).answered) return;
    const std::string name = path.substr(1);
    const std::string type = request.get_header_value("Content-Type");
    const std::string md5 = request.get_header_value("Content-MD5");
    // For refusals before Put. From Put on, the body is in the hands of BucketFiles, so the later
    // failures call Fail directly and must not drain it again.
    const auto refuse = [&](int status, int code, const std::string& message) {
      DiscardBody(read);
      Fail(response, status, code, message);
    };
    // Type and MD5 are verified exactly as sent, before their form is looked at: a malformed MD5
    // gives 400 if it was signed that way, and 403 otherwise.
    if (!Authorized(request, type, md5, "")) return refuse(403, kDeniedCode, "denied");
    if (!md5.empty() && !IsMd5Hex(md5)) return refuse(400, 400, "bad content md5");
    if (name.empty()) return refuse(400, 400, "no file name");
    switch (files_->Put(FilesBucket(bucket), {.name = name, .contentType = type}, md5, read)) {
      case BucketFiles::Upload::kStored:
        response.status = 200;
        response.set_header("ETag", "\"" + files_->Stat(FilesBucket(bucket), name)->md5 + "\"");
        return;
      case BucketFiles::Upload::kMd5Mismatch:
        return Fail(response, 400, 400, "content md5 not match");
      case BucketFiles::Upload::kIncomplete:
        // Nobody is left to read an answer.
        server_.DropConnection(request);
        return;
      case BucketFiles::Upload::kFailed:
        return Fail(response, 500, 500, "store failed");
    }
  }

 private:
  // False (and answered 404) when the request is not for one of this store's buckets.
  bool Known(const httplib::Request& request, httplib::Response& response, std::string& bucket) {
    const std::string host = RequestHost(request);
    const std::string suffix = "." + std::string(kUcloudHost);
    // "photos.ucloud.localhost" gives the bucket "photos". The bare host lacks the leading dot and
    // fails the first test; ".ucloud.localhost" would leave an empty bucket and fails the second.
    // `bucket` is set only on success.
    if (!host.ends_with(suffix) || host.size() == suffix.size()) {
      Fail(response, 404, 404, "no such bucket");
      return false;
    }
    bucket = host.substr(0, host.size() - suffix.size());
    return true;
  }

  // The signature must be of the object name that was sent, as it was sent.
  bool Authorized(const httplib::Request& request, const std::string& contentType,
                  const std::string& md5, const std::string& listPrefix) const {
    return signer_->Verify({.service = std::string(kUcloudService),
                            .method = request.method,
                            .path = SentPath(request).substr(1),
                            .contentType = contentType,
                            .contentMd5 = md5,
                            .listPrefix = listPrefix,
                            .date = request.get_header_value("Date")},
                           request.get_header_value("Authorization"));
  }

  void Deny(httplib::Response& response) { Fail(response, 403, kDeniedCode, "denied"); }

  void List(const httplib::Request& request, httplib::Response& response,
            const std::string& bucket) {
    const std::string prefix = request.get_param_value("prefix");
    // Only the prefix is bound by the signature; marker and limit are left out of it, so they may
    // change from page to page.
    if (!Authorized(request, "", "", prefix)) return Deny(response);
    const std::string marker = request.get_param_value("marker");
    const auto limit = Number(request.get_param_value("limit"));
    // A missing, unreadable or zero limit means a full page of 1000, and so does 5000. The page
    // size is thus at least 1, which the loop below relies on when it takes the last entry.
    const std::int64_t pageSize =
        limit && *limit > 0 ? std::min<std::int64_t>(*limit, kMaxListLimit) : kMaxListLimit;
    Json dataSet = Json::array();
    std::string nextMarker;
    for (const StoredObject& object : files_->List(FilesBucket(bucket), prefix)) {
      // Skipping by comparison works even if the marker's object has been removed since the
      // previous page. It needs the files listed in ascending order of name.
      if (!marker.empty() && object.name <= marker) continue;
      // Reached only when one more object follows a full page. With a limit of 2 and the names a,
      // b, c, the third round sets the marker "b"; the next page then holds c and ends with an
      // empty marker. A page that is exactly filled by the last object gets an empty one too.
      if (static_cast<std::int64_t>(dataSet.size()) == pageSize) {
        nextMarker = dataSet.back()["FileName"];
        break;
      }
      dataSet.push_back({{"FileName", object.name},
                         {"Size", object.size},
                         {"ModifyTime", object.modified},
                         {"MimeType", object.contentType},
                         {"Etag", object.md5}});
    }
    response.status = 200;
    response.set_content(Json{{"NextMarker", nextMarker}, {"DataSet", dataSet}}.dump(),
                         "application/json");
  }

  Server& server_;
  std::shared_ptr<BucketFiles> files_;
  std::shared_ptr<const RequestSigner> signer_;
};

}  // namespace

void RegisterUcloudStore(Server& server, std::shared_ptr<BucketFiles> files,
                         std::shared_ptr<const RequestSigner> signer) {
  // The handlers share ownership of the store, so it lives as long as they do. It holds the server
  // by reference.
  auto store = std::make_shared<UcloudStore>(server, std::move(files), std::move(signer));
  server.ServeHost(std::string(kUcloudHost), true, kRoutePrefix);
  // Must stay in step with kRoutePrefix. The group keeps its leading slash, so the captured path
  // is never empty and path.substr(1) is valid in the handlers.
  const std::string pattern = std::string("/\\.ucloud(/.*)");
  httplib::Server& http = server.Http();
  // The library sends HEAD requests to the Get handlers as well, which is why Read looks at the
  // method.
  http.Get(pattern, [store](const httplib::Request& request, httplib::Response& response) {
    store->Read(request, response);
  });
  http.Delete(pattern, [store](const httplib::Request& request, httplib::Response& response) {
    store->Remove(request, response);
  });
  // With a content reader the library leaves the body unread until the handler asks for it, so a
  // large upload need not fit in memory before it is checked.
  http.Post(pattern, [store](const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& read) {
    store->Upload(request, response, read);
  });
}

}  // namespace korvel::devcloud
