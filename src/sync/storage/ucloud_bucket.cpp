/*
 * Works one bucket of an object store through HTTP requests. An operation has NewRequest build the
 * address and obtain signed headers, sends the result, lets HasError sort the status into success,
 * not found or failure, and only then uses the answer's contents, except that ReadRange streams
 * its bytes on as they come. Listings and error answers are JSON, read by the two parsers with
 * type-checking helpers. The endpoint, bucket name and signer are set at construction and not
 * changed, and the caller's deadline covers signing and sending alike.
 */
#include "sync/storage/ucloud_bucket.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/response_envelope.h"
#include "common/text.h"
#include "sync/storage/driver_common.h"
#include "sync/storage/upload_writer.h"

namespace korvel::sync::storage {

namespace {

using Json = nlohmann::json;

// The member `name` of `object`, its name compared without regard to letter case.
const Json* Member(const Json& object, std::string_view name) {
  // The first match in iteration order wins; nlohmann's default object is sorted by byte value, so
  // "Size" is found before "size". The pointer leads into the given object and is good only while
  // that object lives unchanged.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &it.value();
    }
  }
  return nullptr;
}

Result<Json> ParseJsonObject(std::string_view body) {
  if (auto bounded = JsonWithinBounds(body, kMaxAnswerValues); !bounded) {
    return Fail(bounded.error());
  }
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return Fail("not a JSON text");
  if (!parsed.is_object()) return Fail("not a JSON object");
  return parsed;
}

Result<std::string> StringOf(const Json* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return Fail(fmt::format("{} is not a string", name));
  return value->get<std::string>();
}

Result<std::int64_t> IntegerOf(const Json* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::int64_t{0};
  if (!value->is_number_integer()) return Fail(fmt::format("{} is not an integer", name));
  // nlohmann counts unsigned values as integers and converts them without a check:
  // 9223372036854775808, one above the limit, would turn into a negative size or time.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) {
    return Fail(fmt::format("{} is out of range", name));
  }
  return value->get<std::int64_t>();
}

class UcloudBucket : public Bucket {
 public:
  UcloudBucket(Endpoint endpoint, std::string bucket, Authorizer auth)
      : endpoint_(std::move(endpoint)), bucket_(std::move(bucket)), auth_(std::move(auth)) {}

  Result<ListPage> ListPaged(Deadline deadline, const PageOptions& options) override {
    // Escaped, or a prefix with "&" or a space would make another query or no URL at all; the
    // signature binds the prefix itself, as the server reads it back.
    std::string query =
        "list&prefix=" + EscapePath(options.prefix) + "&marker=" + EscapePath(options.pageToken);
    if (options.pageSize > 0) query += "&limit=" + std::to_string(options.pageSize);
    auto request = NewRequest(deadline, "GET", "", "", "", options.prefix, query);
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    std::string body;
    auto response = SendRequest(*request, ListingStreams(body), deadline);
    if (!response) return Fail(response.error());
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    if (!response->body) return Fail(response->body.error().Wrap("Http"));
    return ParseUcloudListing(body);
  }

  Result<Attributes> GetAttributes(Deadline deadline, const std::string& key) override {
    auto request = NewRequest(deadline, "HEAD", key, "", "", "", "");
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    auto response = SendRequest(*request, {}, deadline);
    if (!response) return Fail(response.error());
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    Attributes attributes;
    attributes.contentType = HeaderOf(*response, "Content-Type");
    // An absent or unreadable length gives -1, so that an unknown size is not taken for an empty
    // object. An unreadable time, in contrast, fails the call.
    attributes.size = ParseDecimal(HeaderOf(*response, "Content-Length")).value_or(-1);
    const auto modTime = ParseHTTPDate(HeaderOf(*response, "Last-Modified"));
    if (!modTime) return Fail("Parse modTime");
    attributes.modTime = *modTime;
    return attributes;
  }

  Result<Attributes> ReadRange(Deadline deadline, const std::string& key, std::int64_t offset,
                               std::int64_t length, const PieceSink& sink) override {
    auto request = NewRequest(deadline, "GET", key, "", "", "", "");
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    // Byte ranges include their last byte: offset 5 and length 10 ask for "bytes=5-14". A length
    // of zero or less leaves the end open, as in "bytes=5-", and a negative offset is sent as 0.
    // The header is added after signing, so the range is not part of what the signer is given.
    std::string range = fmt::format("bytes={}-", std::max<std::int64_t>(offset, 0));
    if (length > 0) range += std::to_string(std::max<std::int64_t>(offset, 0) + length - 1);
    request->headers.emplace_back("Range", range);
    bool wholeAnswer = false;
    std::int64_t delivered = 0;
    HTTPStreams streams;
    // Pieces go to the caller as they arrive, so some may have been delivered when a later check
    // fails. They count as the wanted range only once ReadRange succeeds.
    streams.bodySink = [&sink, &wholeAnswer, &delivered](long status, std::string_view piece) {
      // A service that ignores the range would hand over the wrong bytes.
      if (status != 206) {
        wholeAnswer = true;
        return false;
      }
      delivered += static_cast<std::int64_t>(piece.size());
      return sink(piece);
    };
    auto response = SendRequest(*request, std::move(streams), deadline);
    // Asked before the response, so that a piece refused by the sink above is reported by its
    // cause, whatever SendRequest made of the broken-off transfer.
    if (wholeAnswer) return Fail("Range no support");
    if (!response) return Fail(response.error());
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    // HasError lets any 2xx pass, and an answer without a body gives the sink nothing to refuse,
    // so an empty 200 is caught here.
    if (response->status != 206) return Fail("Range no support");
    if (!response->body) return Fail(response->body.error().Wrap("Http"));
    // A part of the object is not the object.
    if (auto whole = CheckContentRange(*response, offset, length, delivered); !whole) {
      return Fail(whole.error());
    }
    // The Content-Length of a 206 is that of the part, so the object's size comes from a HEAD
    // request. Its failure fails the read although the bytes were already handed over.
    auto attributes = GetAttributes(deadline, key);
    if (!attributes) return Fail(attributes.error().Wrap("Reader attribute"));
    return attributes;
  }

  Result<std::unique_ptr<Writer>> NewTypedWriter(Deadline deadline, const std::string& key,
                                                 const std::string& contentType,
                                                 const WriterOptions& options) override {
    // The signature is obtained now, while the upload runs only when the writer calls the lambda.
    // The digest must therefore be known before the first byte is sent; it is signed as hex text.
    auto request =
        NewRequest(deadline, "POST", key, contentType, HexEncode(options.contentMD5), "", "");
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    const long long size = options.size;
    // The lambda does not hold this, so the upload does not need the bucket object to stay alive.
    // Time spent between creating the writer and uploading counts against the deadline.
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
    auto request = NewRequest(deadline, "DELETE", key, "", "", "", "");
    if (!request) return Fail(request.error().Wrap("NewRequest"));
    auto response = SendRequest(*request, {}, deadline);
    if (!response) return Fail(response.error());
    return HasError(*response);
  }

 private:
  // The signer may ask a server itself, hence the deadline. An empty name addresses the bucket as
  // a whole, as ListPaged needs. The query is not given to the signer; only the listing's prefix
  // is.
  Result<HTTPRequest> NewRequest(Deadline deadline, const std::string& method,
                                 const std::string& name, const std::string& contentType,
                                 const std::string& contentMD5, const std::string& listPrefix,
                                 const std::string& query) const {
    HTTPRequest request;
    request.method = method;
    // The name is signed exactly as it is sent: the server checks the signature against the
    // escaped name it receives.
    const std::string path = EscapePath(name);
    request.url = fmt::format("{}://{}.{}/{}", endpoint_.scheme, bucket_, endpoint_.host, path);
    if (!query.empty()) request.url += "?" + query;
    auto headers = auth_(AuthOptions{.Bucket = bucket_,
                                     .Method = method,
                                     .Path = path,
                                     .ContentType = contentType,
                                     .ContentMD5 = contentMD5,
                                     .ListPrefix = listPrefix},
                         deadline);
    if (!headers) return Fail(headers.error().Wrap("Authorization"));
    for (auto& [headerName, value] : *headers) {
      request.headers.emplace_back(CanonicalHeaderKey(headerName), value);
    }
    return request;
  }

  static Status HasError(const HTTPResponse& response) {
    if (response.status == 404) return Fail(ErrNotFound().Wrap("API"));
    if (response.status >= 200 && response.status < 300) return {};
    // A redirect or any other answer stored nothing.
    if (response.status < 400)
      return Fail(fmt::format("API: unexpected status {}", response.status));
    // A status of 400 or more fails either way: with the service's code and message, or with the
    // parse failure when its text cannot be read.
    auto text = ParseUcloudError(response.body ? *response.body : std::string());
    if (!text) return Fail(text.error());
    return Fail(Error(*text).Wrap("API"));
  }

  Endpoint endpoint_;
  std::string bucket_;
  Authorizer auth_;
};

}  // namespace

Result<ListPage> ParseUcloudListing(std::string_view body) {
  auto parsed = [&]() -> Result<ListPage> {
    auto object = ParseJsonObject(body);
    if (!object) return Fail(object.error());
    ListPage page;
    auto marker = StringOf(Member(*object, "NextMarker"), "NextMarker");
    if (!marker) return Fail(marker.error());
    page.nextPageToken = std::move(*marker);
    const Json* dataSet = Member(*object, "DataSet");
    // No DataSet means an empty page, not a failure. The marker read above is kept, so a listing
    // can go on past such a page.
    if (dataSet == nullptr || dataSet->is_null()) return page;
    if (!dataSet->is_array()) return Fail("DataSet is not a list");
    for (const Json& entry : *dataSet) {
      if (!entry.is_object()) return Fail("a DataSet entry is not an object");
      auto name = StringOf(Member(entry, "FileName"), "FileName");
      auto size = IntegerOf(Member(entry, "Size"), "Size");
      auto modTime = IntegerOf(Member(entry, "ModifyTime"), "ModifyTime");
      if (!name) return Fail(name.error());
      if (!size) return Fail(size.error());
      if (!modTime) return Fail(modTime.error());
      // Filled by position: time comes before size, and as both are integers a swap would still
      // compile.
      page.objects.push_back({std::move(*name), *modTime, *size});
    }
    return page;
  }();
  if (!parsed) return Fail(parsed.error().Wrap("Parse list"));
  return parsed;
}

// Success here means that the error text was readable: RetCode -5 with ErrMsg "no access" gives
// "-5: no access". Absent members read as 0 and as empty text.
Result<std::string> ParseUcloudError(std::string_view body) {
  auto parsed = [&]() -> Result<std::string> {
    auto object = ParseJsonObject(body);
    if (!object) return Fail(object.error());
    auto code = IntegerOf(Member(*object, "RetCode"), "RetCode");
    auto message = StringOf(Member(*object, "ErrMsg"), "ErrMsg");
    if (!code) return Fail(code.error());
    if (*code < INT32_MIN || *code > INT32_MAX) return Fail("RetCode is out of range");
    if (!message) return Fail(message.error());
    return fmt::format("{}: {}", *code, ValidUtf8(*message));
  }();
  if (!parsed) return Fail(parsed.error().Wrap("Parse RespError"));
  return parsed;
}

// Nothing is sent here, so a wrong bucket name or a failing signer shows only at the first
// operation.
std::unique_ptr<Bucket> OpenUcloudBucket(const std::string& endpoint, const std::string& bucket,
                                         Authorizer auth) {
  return std::make_unique<UcloudBucket>(SplitEndpoint(endpoint, "https"), bucket, std::move(auth));
}

}  // namespace korvel::sync::storage
