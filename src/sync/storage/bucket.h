// The small bucket interface the versioned store is built on, with one driver per object store
// (S3-compatible, UpYun, UCloud): list by prefix page by page, attributes, ranged reads streamed
// to a receiver, streamed writes with a content MD5, delete. Drivers hold no credentials and no
// changing state; one bucket may serve many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_request.h"

namespace korvel::sync::storage {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The time left until `deadline`, at least one millisecond (zero would mean "no limit" to the
// HTTP client).
std::chrono::milliseconds TimeLeft(Deadline deadline);

// The bucket's base errors, recognised by identity through any wrapping.
const Error& ErrNotFound();        // "Not Found"
const Error& ErrNotImplemented();  // "Not Implemented"
bool IsNotExist(const Error& error);
bool IsNotImplemented(const Error& error);

struct PageOptions {
  std::string prefix;
  int pageSize = 0;  // 0: the driver's default
  std::string pageToken;
};

struct ListedObject {
  std::string key;
  std::int64_t modTime = 0;  // Unix seconds
  std::int64_t size = 0;
};

struct ListPage {
  std::vector<ListedObject> objects;
  std::string nextPageToken;  // empty on the last page
};

struct Attributes {
  std::string contentType;
  std::map<std::string, std::string> metadata;
  std::int64_t modTime = 0;  // Unix seconds
  std::int64_t size = 0;
};

struct WriterOptions {
  std::string contentMD5;  // 16 raw bytes, or empty
  std::map<std::string, std::string> metadata;
  // The body's length when known; -1 streams it without (chunked).
  long long size = -1;
  // Refuse to replace an object of this name, where the store can (a new version's object is
  // never rewritten; two machines given one stamp would write one object).
  bool createOnly = false;
};

// What the signer of the own drivers is told about a request.
struct AuthOptions {
  std::string Bucket;
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string ContentMD5;  // 32 lower-case hexadecimal digits, or empty
  std::string ListPrefix;
};

// Signs a request: the header set it must be sent with.
using Authorizer =
    std::function<Result<HTTPHeaders>(const AuthOptions& options, Deadline deadline)>;

// Receives a read object piece by piece; false stops the read (it then fails).
using PieceSink = std::function<bool(std::string_view piece)>;

// An upload in progress. Write streams the bytes into the request; Close ends the body and
// answers the upload's outcome. A failed upload is reported by Close at the latest, and by
// Write once the request has failed. Not for concurrent use.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Close() = 0;
};

class Bucket {
 public:
  virtual ~Bucket() = default;
  virtual Result<ListPage> ListPaged(Deadline deadline, const PageOptions& options) = 0;
  virtual Result<Attributes> GetAttributes(Deadline deadline, const std::string& key) = 0;
  // Streams bytes [offset, offset+length) of the object, or from offset to its end when length
  // is negative, into `sink`; answers the object's attributes.
  virtual Result<Attributes> ReadRange(Deadline deadline, const std::string& key,
                                       std::int64_t offset, std::int64_t length,
                                       const PieceSink& sink) = 0;
  virtual Result<std::unique_ptr<Writer>> NewTypedWriter(Deadline deadline, const std::string& key,
                                                         const std::string& contentType,
                                                         const WriterOptions& options) = 0;
  virtual Status Delete(Deadline deadline, const std::string& key) = 0;
  // No driver hands out signed addresses: always ErrNotImplemented.
  Result<std::string> SignedURL(Deadline deadline, const std::string& key);
};

// Fills `buffer` with the next bytes of an object's body: how many, 0 at its end.
using BodyReader = std::function<Result<size_t>(char* buffer, size_t capacity)>;

// A body of bytes in memory, which must outlive the reader.
BodyReader MemoryBody(std::string_view data);

// The whole object.
Result<std::string> ReadAll(Bucket& bucket, Deadline deadline, const std::string& key);
// Writes the object `key`, `size` bytes streamed from `body`, with their 16-byte MD5; the content
// type is sniffed from the first bytes. A failure of `body` cuts the upload off and is answered.
Status WriteFrom(Bucket& bucket, Deadline deadline, const std::string& key, long long size,
                 const BodyReader& body, const std::string& contentMD5, bool createOnly = false);
// WriteFrom of bytes in memory.
Status WriteAll(Bucket& bucket, Deadline deadline, const std::string& key, std::string_view data,
                const std::string& contentMD5);

}  // namespace korvel::sync::storage
