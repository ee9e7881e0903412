// A process-wide HTTP client over libcurl, safe to use from any number of threads at once.
// Proxies come from the environment, connecting may take 5 seconds, and by default a request has
// no overall limit. A transfer that moves less than one byte a second for a whole minute (a
// network that dropped under an open connection) is aborted as a transport failure, and TCP
// keep-alive probes idle connections; a server that sends a little now and then trips neither,
// so a caller that must end gives each request its limit (HTTPStreams::timeout). Connections are
// kept alive in a pool of transfer handles, so calls from short-lived worker threads still reuse
// them; DNS answers and TLS sessions are shared as well.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_request.h"

namespace korvel {

struct HTTPResponse {
  long status = 0;
  // The whole body, or why reading it failed once the status and headers had arrived. Empty
  // when a body sink took a successful answer's body.
  Result<std::string> body;
  // The final response's headers, keys in canonical form (CanonicalHeaderKey), the last value of
  // a repeated header.
  HTTPHeaders headers;
};

// How a request streams, for transfers that should not sit in memory whole.
struct HTTPStreams {
  // Fills `buffer` with the next bytes of the request body; 0 ends the body, an error aborts the
  // request. Used instead of HTTPRequest::body when set. May block until bytes are available.
  std::function<Result<size_t>(char* buffer, size_t capacity)> bodySource{};
  // The body's length when known in advance; -1 sends it chunked.
  long long bodySize = -1;
  // Takes the body of a 2xx answer piece by piece, with the answer's status; false aborts the
  // transfer. Answers with other statuses are collected in HTTPResponse::body so that their
  // error documents can be read: their first kErrorBodyLimit bytes, the transfer ending there.
  std::function<bool(long status, std::string_view piece)> bodySink{};
  // AWS Signature Version 4 signing by libcurl: the provider string ("aws:amz:REGION:s3") and
  // "ACCESS_KEY:SECRET_KEY". Empty: unsigned.
  std::string awsSigV4{};
  std::string awsCredentials{};
  // The limit of this request; zero uses the client's limit.
  std::chrono::milliseconds timeout{0};
  // A body collected whole (no sink) that grows past this many bytes fails the request with "the
  // answer is larger than <n> bytes", unread beyond; zero: no limit.
  size_t bodyLimit = 0;
};

// The largest JSON answer of a server that is read: far above any real one.
inline constexpr size_t kJSONAnswerLimit = 1 << 20;

class HTTPClient {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  static constexpr std::chrono::seconds kStallLimit{60};
  static constexpr size_t kErrorBodyLimit = 1 << 20;
  // The fields and bytes of an answer's heads (interim ones included) that are read: real stores
  // send some twenty fields in a kilobyte or two.
  static constexpr size_t kMaxHeaderFields = 100;
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;

  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // The limit of a whole request from now on; zero means none.
  void SetTimeout(std::chrono::milliseconds timeout);
  // How long a transfer may move less than a byte a second from now on (whole seconds, at least
  // one); kStallLimit unless changed. Tests shorten it.
  void SetStallLimit(std::chrono::seconds limit);

  // Fails when no complete response head arrived: refused or timed-out connection, TLS failure,
  // a peer that closed without answering; also without sending anything when a header value
  // would not stay one field (IsValidHeaderValue), and when the answer's heads pass
  // kMaxHeaderFields or kMaxHeaderBytes. Transport failures are logged at error level with the
  // URL stripped of its query.
  Result<HTTPResponse> Send(const HTTPRequest& request);
  // Send with the body streamed from and to the given functions. A body source or sink that
  // failed makes the whole request fail with its reason.
  Result<HTTPResponse> Send(const HTTPRequest& request, const HTTPStreams& streams);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  std::atomic<long> timeoutMs_{0};
  std::atomic<long> stallSeconds_{kStallLimit.count()};
};

}  // namespace korvel
