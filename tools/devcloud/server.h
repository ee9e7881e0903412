// The frame of korvel-devcloud: an HTTP server on 127.0.0.1 whose handlers answer with the
// servers' JSON envelope, plus the state they share. Each stand-in (account, application cloud,
// sync) registers its endpoints below a path prefix of its own, so that one port serves all of
// them without their paths meeting; its base address is the devcloud address plus that prefix.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "devcloud/state_store.h"

namespace korvel::devcloud {

// What a handler answers: an HTTP status and a JSON body, usually an envelope made by Ok or
// Refuse.
struct Answer {
  int status = 200;
  Json body;
  // Accept the request and never answer it, until the stand-in stops: a server behind a network
  // that dropped.
  bool stall = false;
  // Wait this long before answering: a slow server.
  int delayMs = 0;
  // Answer with what the route's handler says (after the delay) instead of status and body.
  bool passThrough = false;
};

// {"result":true,"code":0,"msg":"","data":data}
Answer Ok(Json data = nullptr);
// {"result":false,"code":code,"msg":message}, with "data" when given (some refusals carry it).
Answer Refuse(int code, std::string message, int status = 200, Json data = nullptr);

// The request body as JSON; an error when it is not.
korvel::Result<Json> JsonBody(const httplib::Request& request);

// The value of the cookie `name` in the request's Cookie headers; empty when it has none.
std::string CookieValue(const httplib::Request& request, const std::string& name);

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

  // The next request with `method` and exactly `path` gets `answer` instead of what its handler
  // would say; queued answers for one route are used in order. This is how tests and
  // developers make a stand-in answer as a server sometimes does (a refusal, an odd payload, no
  // answer at all). Also reachable over HTTP:
  // POST /devcloud/answers {"method","path","status","body"}, {"method","path","stall":true},
  // or {"method","path","delay_ms":N} (the route's own answer, N ms late; with "status" or
  // "body", those N ms late).
  void QueueAnswer(const std::string& method, const std::string& path, Answer answer);

  // Binds 127.0.0.1:`port` (0 picks a free one) and returns the port.
  korvel::Result<int> Bind(int port);
  // Serves on the bound port until Stop.
  korvel::Status Serve();
  // Safe from any thread, also before Serve has begun.
  void Stop();

 private:
  std::optional<Answer> TakeQueuedAnswer(const std::string& method, const std::string& path);

  StateStore& state_;
  std::mutex queuedMutex_;
  std::deque<std::pair<std::string, Answer>> queued_;  // "METHOD path" and its answer
  httplib::Server http_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopRequested_{false};
  std::mutex stallMutex_;
  std::condition_variable stallEnd_;  // stalled requests wait here until Stop
};

}  // namespace korvel::devcloud
