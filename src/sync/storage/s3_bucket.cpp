/*
 * Turns bucket operations into signed HTTP requests to an S3-compatible store, and the answers
 * into attributes, listings or errors. Each operation builds its request with NewRequest, puts the
 * signing data into the streams and sends both through SendRequest; HasError then judges the
 * status before headers or a listing are read. Uploads differ in that the request is prepared at
 * once but sent by a closure given to UploadWriter. The address, signing scope and credentials are
 * computed in the constructor and only read afterwards.
 */
#include "sync/storage/s3_bucket.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <pugixml.hpp>

#include "common/crypto.h"
#include "common/text.h"
#include "sync/storage/driver_common.h"
#include "sync/storage/upload_writer.h"

namespace korvel::sync::storage {

namespace {

constexpr int kMaxPageSize = 1000;
// SHA-256 of no bytes: the payload hash of every request without a body.
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Uploads stream, so their hash is not known before the body is sent.
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

// EscapePath leaves "/" alone, which suits a path but not a signed query. The second pass cannot
// disturb earlier escapes, as they hold only "%" and hex digits: "a/b c" becomes "a%2Fb%20c".
std::string QueryEscape(std::string_view value) {
  std::string escaped = EscapePath(value);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class S3Bucket : public Bucket {
 public:
  explicit S3Bucket(S3Config config) : config_(std::move(config)) {
    // The parameter has been moved from by now, so everything is read from the member.
    const Endpoint endpoint = SplitEndpoint(config_.endpoint, "https");
    // The trailing slash lets NewRequest append an escaped key directly; an empty key leaves the
    // bucket's own address, which ListPaged needs.
    base_ = fmt::format("{}://{}/{}/", endpoint.scheme, endpoint.host, EscapePath(config_.bucket));
    // libcurl expects two provider names, the region and the service in this order.
    signer_ = fmt::format("aws:amz:{}:s3", config_.region.empty() ? "us-east-1" : config_.region);
    credentials_ = config_.accessKeyID + ":" + config_.secretAccessKey;
  }

  Result<ListPage> ListPaged(Deadline deadline, const PageOptions& options) override {
    HTTPRequest request = NewRequest("GET", "", kEmptyPayloadHash);
    request.url += "?" + S3ListQuery(options);
    std::string body;
    HTTPStreams streams = ListingStreams(body);
    streams.awsSigV4 = signer_;
    streams.awsCredentials = credentials_;
    auto response = SendRequest(request, std::move(streams), deadline);
    if (!response) return Fail(response.error());
    // The status goes first, so a refusal is reported with the store's own code. A body that
    // failed to arrive is an error next, and is not parsed as a shorter listing.
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    if (!response->body) return Fail(response->body.error().Wrap("Http"));
    return ParseS3Listing(body);
  }

  Result<Attributes> GetAttributes(Deadline deadline, const std::string& key) override {
    auto response = SendRequest(NewRequest("HEAD", key, kEmptyPayloadHash), Signed(), deadline);
    if (!response) return Fail(response.error());
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    return AttributesOf(*response);
  }

  Result<Attributes> ReadRange(Deadline deadline, const std::string& key, std::int64_t offset,
                               std::int64_t length, const PieceSink& sink) override {
    HTTPRequest request = NewRequest("GET", key, kEmptyPayloadHash);
    const bool ranged = offset > 0 || length >= 0;
    if (ranged) {
      std::string range = fmt::format("bytes={}-", std::max<std::int64_t>(offset, 0));
      // Both ends of a byte range are inclusive: 50 bytes from offset 100 are bytes=100-149. With
      // a negative length the end stays open.
      if (length > 0) range += std::to_string(std::max<std::int64_t>(offset, 0) + length - 1);
      request.headers.emplace_back("Range", range);
    }
    bool wholeAnswer = false;
    std::int64_t delivered = 0;
    HTTPStreams streams = Signed();
    streams.bodySink = [&](long status, std::string_view piece) {
      // A store that ignores the range would hand over the wrong bytes.
      if (ranged && status != 206) {
        wholeAnswer = true;
        return false;
      }
      delivered += static_cast<std::int64_t>(piece.size());
      return sink(piece);
    };
    auto response = SendRequest(request, std::move(streams), deadline);
    // Tested before the response, so the caller learns the cause however Send reports a transfer
    // that its sink stopped.
    if (wholeAnswer) return Fail("Range no support");
    if (!response) return Fail(response.error());
    if (auto failed = HasError(*response); !failed) return Fail(failed.error());
    if (!response->body) return Fail(response->body.error().Wrap("Http"));
    if (ranged) {
      // The sink has already received the pieces when this check runs, so a caller must discard
      // what it collected if the read fails.
      if (auto whole = CheckContentRange(*response, offset, length, delivered); !whole) {
        return Fail(whole.error());
      }
    }
    return AttributesOf(*response);
  }

  Result<std::unique_ptr<Writer>> NewTypedWriter(Deadline deadline, const std::string& key,
                                                 const std::string& contentType,
                                                 const WriterOptions& options) override {
    HTTPRequest request = NewRequest("PUT", key, kUnsignedPayload);
    request.headers.emplace_back("Content-Type", contentType);
    if (!options.contentMD5.empty()) {
      // The header carries base64 of the raw digest bytes, not of their hex form.
      request.headers.emplace_back("Content-Md5", Base64Encode(options.contentMD5));
    }
    for (const auto& [name, value] : options.metadata) {
      request.headers.emplace_back(CanonicalHeaderKey("x-amz-meta-" + name), value);
    }
    // S3 answers 412 when the object exists already; stores without conditional writes ignore it.
    if (options.createOnly) request.headers.emplace_back("If-None-Match", "*");
    HTTPStreams streams = Signed();
    streams.bodySize = options.size;
    // The closure owns the request and streams and does not refer to this bucket. Sending moves
    // the streams out, so it serves one upload only. The deadline is the one given here, so time
    // spent before sending counts against it.
    return std::unique_ptr<Writer>(std::make_unique<UploadWriter>(
        [request = std::move(request), streams = std::move(streams),
         deadline](const UploadWriter::BodySource& source) mutable -> Status {
          streams.bodySource = source;
          auto response = SendRequest(request, std::move(streams), deadline);
          if (!response) return Fail(response.error());
          return HasError(*response);
        }));
  }

  Status Delete(Deadline deadline, const std::string& key) override {
    auto response = SendRequest(NewRequest("DELETE", key, kEmptyPayloadHash), Signed(), deadline);
    if (!response) return Fail(response.error());
    return HasError(*response);
  }

 private:
  HTTPRequest NewRequest(const std::string& method, const std::string& key,
                         const char* payloadHash) const {
    HTTPRequest request;
    request.method = method;
    request.url = base_ + EscapePath(key);
    request.headers.emplace_back("X-Amz-Content-Sha256", payloadHash);
    // Temporary AWS credentials are accepted only together with their session token.
    if (!config_.sessionToken.empty()) {
      request.headers.emplace_back("X-Amz-Security-Token", config_.sessionToken);
    }
    return request;
  }

  HTTPStreams Signed() const {
    HTTPStreams streams;
    streams.awsSigV4 = signer_;
    streams.awsCredentials = credentials_;
    return streams;
  }

  static Attributes AttributesOf(const HTTPResponse& response) {
    Attributes attributes;
    attributes.contentType = HeaderOf(response, "Content-Type");
    // A missing or malformed header does not fail the call: size -1 and time 0 stand for unknown.
    attributes.size = ParseDecimal(HeaderOf(response, "Content-Length")).value_or(-1);
    attributes.modTime = ParseHTTPDate(HeaderOf(response, "Last-Modified")).value_or(0);
    static constexpr std::string_view kMeta = "X-Amz-Meta-";
    for (const auto& [name, value] : response.headers) {
      if (!name.starts_with(kMeta)) continue;
      // The prefix is matched in canonical form and the rest lowercased, since HTTP header names
      // carry no reliable case: X-Amz-Meta-Hw-Id becomes "hw-id". Metadata names written with
      // capitals therefore come back in lower case.
      std::string metaKey = name.substr(kMeta.size());
      for (char& c : metaKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      attributes.metadata[metaKey] = value;
    }
    return attributes;
  }

  // Success means a 2xx status, so callers fail when the result is false. A 404 becomes
  // ErrNotFound without a look at the body, which keeps a missing object distinct from other
  // refusals. Otherwise an XML error document supplies "Code: Message"; without one, as after a
  // HEAD, the text stays at "status 403" or the like.
  static Status HasError(const HTTPResponse& response) {
    if (response.status >= 200 && response.status < 300) return {};
    if (response.status == 404) return Fail(ErrNotFound().Wrap("API"));
    std::string text = fmt::format("status {}", response.status);
    pugi::xml_document document;
    const std::string body = response.body ? *response.body : std::string();
    if (document.load_buffer(body.data(), body.size())) {
      const pugi::xml_node error = document.child("Error");
      if (error) {
        text = fmt::format("{}: {}", error.child_value("Code"), error.child_value("Message"));
      }
    }
    return Fail(Error(ValidUtf8(text)).Wrap("API"));
  }

  S3Config config_;
  std::string base_;
  std::string signer_;
  std::string credentials_;
};

}  // namespace

std::string S3ListQuery(const PageOptions& options) {
  const int pageSize =
      options.pageSize <= 0 || options.pageSize > kMaxPageSize ? kMaxPageSize : options.pageSize;
  std::string query;
  // The order of appending is the sorted order the signature needs, so a new parameter has to be
  // inserted by its name. Prefix "a/b" with page size 0 and no token gives
  // list-type=2&max-keys=1000&prefix=a%2Fb.
  if (!options.pageToken.empty()) {
    query += "continuation-token=" + QueryEscape(options.pageToken) + "&";
  }
  query += "list-type=2&max-keys=" + std::to_string(pageSize);
  query += "&prefix=" + QueryEscape(options.prefix);
  return query;
}

Result<ListPage> ParseS3Listing(std::string_view xml) {
  auto parsed = [&]() -> Result<ListPage> {
    // The parser makes a node of every element, text and comment, each after a '<', and keeps
    // every attribute, each with its '=': counting both bounds what it builds before it does.
    const auto markup =
        std::count_if(xml.begin(), xml.end(), [](char c) { return c == '<' || c == '='; });
    if (static_cast<size_t>(markup) > kMaxAnswerValues) {
      return Fail(fmt::format("more than {} elements or attributes", kMaxAnswerValues));
    }
    pugi::xml_document document;
    const auto loaded = document.load_buffer(xml.data(), xml.size());
    if (!loaded) return Fail(std::string("not XML: ") + loaded.description());
    const pugi::xml_node result = document.child("ListBucketResult");
    if (!result) return Fail("not a list answer");
    ListPage page;
    for (pugi::xml_node entry : result.children("Contents")) {
      ListedObject object;
      object.key = entry.child_value("Key");
      // child_value yields an empty string for a missing element, which ParseDecimal refuses, so
      // an entry without a Size fails the page instead of counting as zero.
      const auto size = ParseDecimal(entry.child_value("Size"));
      if (!size) return Fail("a Size is not a number");
      object.size = *size;
      const auto modTime = ParseRFC3339(entry.child_value("LastModified"));
      if (!modTime) return Fail("a LastModified is not a time");
      object.modTime = *modTime;
      page.objects.push_back(std::move(object));
    }
    if (std::string_view(result.child_value("IsTruncated")) == "true") {
      page.nextPageToken = result.child_value("NextContinuationToken");
      // ListIterator takes an empty token as the end, so letting this pass would silently cut the
      // listing short.
      if (page.nextPageToken.empty()) return Fail("a truncated answer without a continuation");
    }
    return page;
  }();
  if (!parsed) return Fail(parsed.error().Wrap("Parse list"));
  return parsed;
}

std::unique_ptr<Bucket> OpenS3Bucket(S3Config config) {
  return std::make_unique<S3Bucket>(std::move(config));
}

}  // namespace korvel::sync::storage
