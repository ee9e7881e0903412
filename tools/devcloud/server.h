// The frame of korvel-devcloud: an HTTP server on 127.0.0.1 whose handlers answer with the
// servers' JSON envelope, plus the state they share. Each stand-in (account, application cloud,
// sync) registers its endpoints below a path prefix of its own, so that one port serves all of
// them without their paths meeting; its base address is the devcloud address plus that prefix.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "devcloud/state_store.h"

namespace korvel::devcloud {

// What a handler answers: an HTTP status and a JSON body, usually an envelope made by Ok or
// Refuse.
struct Answer {
  int status = 200;
  Json body{};
  // Sent as it is instead of `body`, typed text/plain unless `headers` name a Content-Type: a
  // page that is not JSON, a text answer.
  std::optional<std::string> rawBody{};
  // Added to the answer; a Content-Type among them replaces the body's own.
  httplib::Headers headers{};
  // Accept the request and never answer it, until the stand-in stops: a server behind a network
  // that dropped.
  bool stall = false;
  // Wait this long before answering: a slow server.
  int delayMs = 0;
  // Answer with what the route's handler says (after the delay) instead of status and body.
  bool passThrough = false;

  // Only for queued answers. A queued answer is taken only by a request to this host (as in the
  // Host header, without the port); empty: to any host.
  std::string host{};
  // Misbehaviours of the object stores, which act on them when `passThrough` is set. An upload
  // whose connection is closed once this many body bytes arrived (or the whole body, when it is
  // shorter), with nothing stored and no answer.
  std::int64_t closeAfterBytes = -1;
  // A ranged read answered with status 200 and the whole object, as a server without range
  // support does.
  bool ignoreRange = false;
};

// {"result":true,"code":0,"msg":"","data":data}
Answer Ok(Json data = nullptr);
// {"result":false,"code":code,"msg":message}, with "data" when given (some refusals carry it).
Answer Refuse(int code, std::string message, int status = 200, Json data = nullptr);

// The current time in Unix seconds.
std::int64_t UnixNow();
// A fresh random secret: 32 lower-case hex digits (session ids, tokens, codes of sign-in).
std::string NewSecret();
// A fresh six-digit verification code, as a user would receive it by message.
std::string NewVerificationCode();
// Unix seconds as RFC 3339 UTC text, "2026-12-16T10:00:00Z".
std::string Rfc3339(std::int64_t unixSeconds);

// The request body as JSON; an error when it is not.
korvel::Result<Json> JsonBody(const httplib::Request& request);

// The value of the cookie `name` in the request's Cookie headers; empty when it has none.
std::string CookieValue(const httplib::Request& request, const std::string& name);

// The request's Host header without the port, in lower case.
std::string RequestHost(const httplib::Request& request);

// Writes `answer` (status, headers, raw or JSON body) into `response`.
void WriteAnswer(httplib::Response& response, const Answer& answer);

using Handler = std::function<Answer(const httplib::Request&)>;

class Server {
 public:
  // Seconds an idle kept-alive connection stays open; short, so that stopping is quick.
  static constexpr time_t kKeepAliveSeconds = 2;

  explicit Server(StateStore& state);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `pattern` is a regular expression matched against the whole path.
  void Route(const std::string& method, const std::string& pattern, Handler handler);
  void Get(const std::string& pattern, Handler handler) { Route("GET", pattern, handler); }
  void Post(const std::string& pattern, Handler handler) { Route("POST", pattern, handler); }

  StateStore& State() { return state_; }
  // For routes that stream their bodies instead of answering JSON.
  httplib::Server& Http() { return http_; }

  // The next request with `method` and exactly `path` (and to `answer.host`, when set) gets
  // `answer` instead of what its handler would say; queued answers for one route are used in
  // order. This is how tests and developers make a stand-in answer as a server sometimes does (a
  // refusal, an odd payload, no answer at all). Also reachable over HTTP:
  // POST /devcloud/answers {"method","path","status","body"}, {"method","path","stall":true},
  // or {"method","path","delay_ms":N} (the route's own answer, N ms late; with "status" or
  // "body", those N ms late). Further members: "host"; "raw_body" (a string sent as it is),
  // "headers" ({name: value}); "close_after_bytes" and "ignore_range" (the object stores'
  // misbehaviours, see Answer; the route's own answer otherwise). A body's path is what the
  // client sent: for the object stores "/<bucket>/<object>" (UpYun) or "/<object>" (UCloud).
  void QueueAnswer(const std::string& method, const std::string& path, Answer answer);

  // For handlers that do not go through Route: the answer queued for this request (its method,
  // `path` and host), after holding the request as that answer asks; nullopt when none is
  // queued. A stalled request returns only when the server stops, with `stall` set: leave it
  // unanswered.
  std::optional<Answer> TakeAnswer(const httplib::Request& request, const std::string& path);

  // Stand-ins reached by a host name instead of a path prefix (the object stores, whose clients
  // put the service or the bucket into the host name). A request whose host (RequestHost) is
  // `host`, or with `subdomains` ends in "." + `host`, is routed as if its path began with
  // `pathPrefix`, and the server's own range handling is off for it (such a stand-in answers
  // Range headers itself). Register its routes below `pathPrefix`; the handlers see the changed
  // path. Call before Serve.
  void ServeHost(std::string host, bool subdomains, std::string pathPrefix);

  // Closes the connection of `request` (from inside its handler) without an answer: a server
  // that went away in the middle of a request. The handler's further reads fail.
  void DropConnection(const httplib::Request& request);

  // Binds 127.0.0.1:`port` (0 picks a free one) and returns the port.
  korvel::Result<int> Bind(int port);
  // The bound port; 0 before Bind.
  int Port() const { return port_; }
  // Serves on the bound port until Stop.
  korvel::Status Serve();
  // Safe from any thread, also before Serve has begun.
  void Stop();

 private:
  struct HostRoute {
    std::string host{};
    bool subdomains = false;
    std::string pathPrefix{};
  };

  std::optional<Answer> TakeQueuedAnswer(const std::string& method, const std::string& path,
                                         const std::string& host);
  // Holds a request as `answer` asks; false when it stalled until the server stopped.
  bool Hold(const std::string& method, const std::string& path, const Answer& answer);

  StateStore& state_;
  std::vector<HostRoute> hostRoutes_;
  int port_ = 0;
  std::mutex queuedMutex_;
  std::deque<std::pair<std::string, Answer>> queued_;  // "METHOD path" and its answer
  httplib::Server http_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopRequested_{false};
  std::mutex stallMutex_;
  std::condition_variable stallEnd_;  // stalled requests wait here until Stop
};

}  // namespace korvel::devcloud
