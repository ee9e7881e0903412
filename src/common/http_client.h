// A process-wide HTTP client over libcurl, safe to use from any number of threads at once.
// Proxies come from the environment, connecting may take 5 seconds, and by default a request has
// no overall limit. A transfer that moves less than one byte a second for a whole minute (a
// network that dropped under an open connection) is aborted as a transport failure, and TCP
// keep-alive probes idle connections. Connections are kept alive in a pool of transfer handles, so
// calls from short-lived worker threads still reuse them; DNS answers and TLS sessions are shared
// as well.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/http_request.h"

namespace korvel {

struct HTTPResponse {
  long status = 0;
  // The whole body, or why reading it failed once the status and headers had arrived.
  Result<std::string> body;
};

class HTTPClient {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  static constexpr std::chrono::seconds kStallLimit{60};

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
  // a peer that closed without answering. The failure is logged at error level with the URL
  // stripped of its query.
  Result<HTTPResponse> Send(const HTTPRequest& request);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  std::atomic<long> timeoutMs_{0};
  std::atomic<long> stallSeconds_{kStallLimit.count()};
};

}  // namespace korvel
