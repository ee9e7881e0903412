/*
 * Lists, reads, writes and deletes objects over HTTP. Each operation has NewRequest build and sign
 * the request, passes it to SendRequest and lets HasError judge the status before it uses the
 * answer's headers or body. Listings arrive as a text table, which NextRecord cuts into fields and
 * ParseUpyunListing turns into objects. Uploads differ: the signed request is handed to an
 * UploadWriter, and the exchange runs on that writer's task while the caller supplies the body.
 * Operations share no state beyond the endpoint, bucket and authorizer set at construction.
 */
#include "sync/storage/upyun_bucket.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "sync/storage/driver_common.h"
#include "sync/storage/upload_writer.h"
#include "sync/storage/upyun_error_codes.h"

namespace korvel::sync::storage {

namespace {

constexpr int kMaxPageSize = 1000;

// One record of the listing table; nullopt at the end of the text. Fails once the fields read
// pass `fieldsLeft`, which counts down across the records of a page.
Result<std::optional<std::vector<std::string>>> NextRecord(std::string_view& body,
                                                           size_t& fieldsLeft) {
  while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
  // Line breaks at the end of the text were skipped above, so they give the end of the table and
  // not a record with one empty field.
  if (body.empty()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> fields;
  std::string field;
  size_t at = 0;
  // Each round reads one field and stops on its delimiter. For "a<TAB>b<LF>", `at` stops at 1 and
  // then at 3, and four characters are removed from the body.
  while (true) {
    if (at < body.size() && body[at] == '"') {
      ++at;
      while (true) {
        if (at >= body.size()) return Fail("extraneous or missing \" in quoted-field");
        // Inside quotes a doubled quote stands for one quote character, so "a""b" reads as a"b; a
        // single one closes the field. Tabs and line breaks in between are plain content.
        if (body[at] == '"') {
          if (at + 1 < body.size() && body[at + 1] == '"') {
            field.push_back('"');
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        field.push_back(body[at++]);
      }
      if (at < body.size() && body[at] != '\t' && body[at] != '\n' && body[at] != '\r') {
        return Fail("extraneous or missing \" in quoted-field");
      }
    } else {
      while (at < body.size() && body[at] != '\t' && body[at] != '\n') {
        if (body[at] == '"') return Fail("bare \" in non-quoted-field");
        field.push_back(body[at++]);
      }
      // A carriage return counts as part of the line break only before a newline or the end of the
      // text; one that precedes a tab stays in the field.
      if (!field.empty() && field.back() == '\r' && (at >= body.size() || body[at] == '\n')) {
        field.pop_back();
      }
    }
    // Tested before the field is stored, so exactly kMaxAnswerValues fields pass and the next one
    // fails.
    if (fieldsLeft == 0) return Fail(fmt::format("more than {} fields", kMaxAnswerValues));
    --fieldsLeft;
    fields.push_back(std::move(field));
    field.clear();
    // A quoted field stops in front of the carriage return of a CRLF, while an unquoted one has
    // already dropped it.
    if (at < body.size() && body[at] == '\r') ++at;
    if (at >= body.size() || body[at] == '\n') break;
    ++at;  // the tab
  }
  // The last record may have no newline; `at` then equals the size, and removing one more
  // character than the view holds would be undefined.
  body.remove_prefix(std::min(at + 1, body.size()));
  return std::optional<std::vector<std::string>>(std::move(fields));
}

class UpyunBucket : public Bucket {
 public:
  UpyunBucket(Endpoint endpoint, std::string bucket, Authorizer auth)
      : endpoint_(std::move(endpoint)), bucket_(std::move(bucket)), auth_(std::move(auth)) {}

  Result<ListPage> ListPaged(Deadline deadline, const PageOptions& options) override {
    // A size outside 1 to 1000 becomes 1000: both 0 and 5000 ask for 1000, while 50 stays 50.
    const int pageSize =
        options.pageSize <= 0 || options.pageSize > kMaxPageSize ? kMaxPageSize : options.pageSize;
    // The request names a directory, so the rest of the prefix is matched here: "photos/2024/a"
    // lists "photos/2024/" and keeps names that start with "a". Without a slash the bucket's root
    // is listed and the whole prefix is the filter.
    const size_t slash = options.prefix.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : options.prefix.substr(0, slash + 1);
    const std::string nameFilter =
        slash == std::string::npos ? options.prefix : options.prefix.substr(slash + 1);
    auto request = NewRequest(deadline, "GET", directory, "");
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    request->headers.emplace_back("X-List-Iter", options.pageToken);
    request->headers.emplace_back("X-List-Limit", std::to_string(pageSize));
    std::string body;
    auto response = SendRequest(*request, ListingStreams(body), deadline);
    if (!response) return Fail(response.error());
    // The status is judged before the body's own result, so the server's error code is reported in
    // preference to a transfer fault. A body that broke off is then refused instead of being
    // parsed as a shorter listing.
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    if (!response->body) return Fail(response->body.error().Wrap("Http"));
    auto objects = ParseUpyunListing(body, directory, nameFilter);
    if (!objects) return Fail(objects.error());
    ListPage page{std::move(*objects), HeaderOf(*response, "X-Upyun-List-Iter")};
    // The iterator is the next page's X-List-Iter as the server gave it.
    if (!IsValidHeaderValue(page.nextPageToken)) {
      return Fail(Error("the iterator is not a header value").Wrap("Parse List"));
    }
    // The end marker becomes an empty token, so it is not handed out as an iterator. Because names
    // are filtered after the server has cut the page, a page can hold no objects and still carry a
    // token.
    if (page.nextPageToken == kUpyunListEnd) page.nextPageToken.clear();
    return page;
  }

  Result<Attributes> GetAttributes(Deadline deadline, const std::string& key) override {
    auto request = NewRequest(deadline, "HEAD", key, "");
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    auto response = SendRequest(*request, {}, deadline);
    if (!response) return Fail(response.error());
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    Attributes attributes;
    const auto size = ParseDecimal(HeaderOf(*response, "X-Upyun-File-Size"));
    if (!size) return Fail("Parse size");
    attributes.size = *size;
    attributes.contentType = HeaderOf(*response, "Content-Type");
    const auto modTime = ParseHTTPDate(HeaderOf(*response, "Last-Modified"));
    if (!modTime) return Fail("Parse ModTime");
    attributes.modTime = *modTime;
    static constexpr std::string_view kMeta = "X-Upyun-Meta-";
    for (const auto& [name, value] : response->headers) {
      if (!name.starts_with(kMeta) || value.empty()) continue;
      std::string metaKey = name.substr(name.rfind('-') + 1);
      for (char& c : metaKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      attributes.metadata[metaKey] = value;
    }
    return attributes;
  }

  // The whole object, whatever range was asked: only whole objects are read here.
  Result<Attributes> ReadRange(Deadline deadline, const std::string& key, std::int64_t,
                               std::int64_t, const PieceSink& sink) override {
    auto request = NewRequest(deadline, "GET", key, "");
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    HTTPStreams streams;
    // Pieces of an error answer are dropped, so the caller's sink sees object bytes only.
    streams.bodySink = [&sink](long status, std::string_view piece) {
      return status == 200 ? sink(piece) : true;
    };
    auto response = SendRequest(*request, std::move(streams), deadline);
    if (!response) return Fail(response.error());
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    // The sink may already have taken part of the object by now; this error is what tells the
    // caller that those bytes are incomplete.
    if (!response->body) return Fail(response->body.error().Wrap("Http"));
    Attributes attributes;
    attributes.contentType = HeaderOf(*response, "Content-Type");
    // An absent or unreadable length gives -1, unlike GetAttributes, which fails without a size.
    attributes.size = ParseDecimal(HeaderOf(*response, "Content-Length")).value_or(-1);
    const auto modTime = ParseHTTPDate(HeaderOf(*response, "Last-Modified"));
    if (!modTime) return Fail("Parse ModTime");
    attributes.modTime = *modTime;
    return attributes;
  }

  Result<std::unique_ptr<Writer>> NewTypedWriter(Deadline deadline, const std::string& key,
                                                 const std::string& contentType,
                                                 const WriterOptions& options) override {
    // Signed before the writer exists, so an authorization failure is returned here and no task is
    // started.
    auto request = NewRequest(deadline, "PUT", key, HexEncode(options.contentMD5));
    if (!request) return Fail(request.error().Wrap("NewTypedWriter"));
    SetHeader(*request, "Content-Type", contentType);
    for (const auto& [name, value] : options.metadata) {
      // Names starting with "Content" go out as headers of their own, and one equal to
      // Content-Type replaces the value set above. Others get the prefix: "owner" is sent as
      // x-upyun-meta-owner.
      SetHeader(*request, name.starts_with("Content") ? name : "x-upyun-meta-" + name, value);
    }
    const long long size = options.size;
    // The task outlives this call, so the lambda owns the request and copies the size and
    // deadline. The status it returns is the outcome that the writer's Close reports.
    return std::unique_ptr<Writer>(
        std::make_unique<UploadWriter>([request = std::move(*request), size, deadline](
                                           const UploadWriter::BodySource& source) -> Status {
          HTTPStreams streams;
          streams.bodySource = source;
          streams.bodySize = size;
          auto response = SendRequest(request, std::move(streams), deadline);
          if (!response) return Fail(response.error());
          return HasError(*response);
        }));
  }

  Status Delete(Deadline deadline, const std::string& key) override {
    auto request = NewRequest(deadline, "DELETE", key, "");
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    auto response = SendRequest(*request, {}, deadline);
    if (!response) return Fail(response.error());
    return HasError(*response);
  }

 private:
  // Builds the signed request shared by the operations. An empty name addresses the bucket's root:
  // bucket "b" gives the path "/b/".
  Result<HTTPRequest> NewRequest(Deadline deadline, const std::string& method,
                                 const std::string& name, const std::string& contentMD5) const {
    HTTPRequest request;
    request.method = method;
    // The path is signed exactly as it is sent: the server checks the signature against the
    // escaped path it receives.
    const std::string path = fmt::format("/{}/{}", EscapePath(bucket_), EscapePath(name));
    request.url = fmt::format("{}://{}{}", endpoint_.scheme, endpoint_.host, path);
    auto headers = auth_(AuthOptions{.Bucket = bucket_,
                                     .Method = method,
                                     .Path = path,
                                     .ContentType = "",
                                     .ContentMD5 = contentMD5,
                                     .ListPrefix = ""},
                         deadline);
    if (!headers) return Fail(headers.error().Wrap("Authorization"));
    for (auto& [headerName, value] : *headers) SetHeader(request, headerName, value);
    return request;
  }

  static void SetHeader(HTTPRequest& request, const std::string& name, const std::string& value) {
    const std::string key = CanonicalHeaderKey(name);
    // Replaces an earlier header of the same canonical name, so setting one twice, in whatever
    // letter case, does not send it twice.
    std::erase_if(request.headers, [&key](const auto& header) { return header.first == key; });
    request.headers.emplace_back(key, value);
  }

  // Only 200 is success.
  static Status HasError(const HTTPResponse& response) {
    if (response.status == 200) return {};
    const std::string code = HeaderOf(response, "X-Error-Code");
    // This code alone maps to ErrNotFound, which keeps a missing object distinct from other
    // failures.
    if (code == "40400001") return Fail(ErrNotFound().Wrap("API"));
    return Fail(Error(fmt::format("{}: {}", ValidUtf8(code), UpyunErrorMessage(code))).Wrap("API"));
  }

  Endpoint endpoint_;
  std::string bucket_;
  Authorizer auth_;
};

}  // namespace

Result<std::vector<ListedObject>> ParseUpyunListing(std::string_view body,
                                                    const std::string& directory,
                                                    std::string_view nameFilter) {
  std::vector<ListedObject> objects;
  // One allowance for the whole page: it is passed by reference, so records use it up together and
  // many short lines are bounded as well as one long line.
  size_t fieldsLeft = kMaxAnswerValues;
  while (true) {
    auto record = NextRecord(body, fieldsLeft);
    if (!record) return Fail(record.error().Wrap("Parse List"));
    if (!*record) break;
    const auto& fields = **record;
    // Must come before the indexing below, which relies on four fields.
    if (fields.size() != 4) return Fail(Error("bad result").Wrap("Parse List"));
    // Records filtered out here never have their size or time parsed, so a malformed number in
    // them does not fail the page.
    if (!std::string_view(fields[0]).starts_with(nameFilter)) continue;
    const auto size = ParseDecimal(fields[2]);
    if (!size) return Fail(Error("invalid syntax").Wrap("Parse file size"));
    const auto modTime = ParseDecimal(fields[3]);
    if (!modTime) return Fail(Error("invalid syntax").Wrap("Parse file date"));
    // The table gives size before time, but ListedObject is filled with the time first.
    objects.push_back({directory + fields[0], *modTime, *size});
  }
  return objects;
}

std::unique_ptr<Bucket> OpenUpyunBucket(const std::string& endpoint, const std::string& bucket,
                                        Authorizer auth) {
  return std::make_unique<UpyunBucket>(SplitEndpoint(endpoint, "https"), bucket, std::move(auth));
}

}  // namespace korvel::sync::storage
