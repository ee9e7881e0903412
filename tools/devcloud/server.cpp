/*
 * Runs the HTTP server that carries the routes, and lets queued answers replace or delay what a
 * route would answer. A request whose host matches a ServeHost entry first gets that entry's path
 * prefix; then the wrapper made by Route looks for a queued answer, holds the request if asked to,
 * and otherwise calls the handler. The host list is read without a lock, so it has to be filled
 * before serving starts. Bind comes before Serve, which blocks until Stop is called from another
 * thread.
 */
#include "devcloud/server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/log.h"
#include "common/uuid.h"

namespace korvel::devcloud {

namespace {

constexpr const char* kJsonType = "application/json";

// Refuses a second server on a port in use (the default options would share it).
void ExclusiveSocket(socket_t sock) {
  // SO_REUSEADDR still permits a restart on a port whose old connections linger in TIME_WAIT.
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Ports are stored in network byte order. Other address families give -1, which equals no real
// port.
int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// The answer a POST /devcloud/answers body describes; an error naming the faulty member.
korvel::Result<Answer> QueuedAnswerOf(const Json& body) {
  Answer answer;
  // operator[] on a const object needs an existing key, hence the contains test here and below.
  // The default is a temporary that lives as long as the reference.
  const Json& status = body.contains("status") ? body["status"] : Json(200);
  if (!status.is_number_integer()) return Fail("status must be a number");
  answer.status = status.get<int>();
  answer.body = body.value("body", Json());
  const Json& raw = body.contains("raw_body") ? body["raw_body"] : Json();
  // A null raw_body counts as absent, so the answer falls back to its JSON body.
  if (!raw.is_null() && !raw.is_string()) return Fail("raw_body must be a string");
  if (raw.is_string()) answer.rawBody = raw.get<std::string>();
  const Json& headers = body.contains("headers") ? body["headers"] : Json::object();
  if (!headers.is_object()) return Fail("headers must be an object of strings");
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) return Fail("headers must be an object of strings");
    answer.headers.emplace(name, value.get<std::string>());
  }
  const Json& stall = body.contains("stall") ? body["stall"] : Json(false);
  if (!stall.is_boolean()) return Fail("stall must be true or false");
  answer.stall = stall.get<bool>();
  const Json& delay = body.contains("delay_ms") ? body["delay_ms"] : Json(0);
  if (!delay.is_number_integer() || delay.get<int>() < 0) {
    return Fail("delay_ms must be a number of milliseconds");
  }
  answer.delayMs = delay.get<int>();
  // An empty host fits requests to whatever host; see TakeQueuedAnswer.
  const Json& host = body.contains("host") ? body["host"] : Json("");
  if (!host.is_string()) return Fail("host must be a string");
  answer.host = host.get<std::string>();
  const Json& closeAfter =
      body.contains("close_after_bytes") ? body["close_after_bytes"] : Json(-1);
  if (!closeAfter.is_number_integer()) return Fail("close_after_bytes must be a number");
  answer.closeAfterBytes = closeAfter.get<std::int64_t>();
  const Json& ignoreRange = body.contains("ignore_range") ? body["ignore_range"] : Json(false);
  if (!ignoreRange.is_boolean()) return Fail("ignore_range must be true or false");
  answer.ignoreRange = ignoreRange.get<bool>();
  // Without an answer of its own, a delay or a misbehaviour is the route's answer changed.
  const bool ownAnswer = body.contains("status") || body.contains("body") ||
                         body.contains("raw_body") || body.contains("headers");
  // With only delay_ms 500 the route's own answer follows after the delay; with status 503 added,
  // the queued answer is sent instead. Given just method and path, this stays false and the reply
  // is status 200 with the body null.
  answer.passThrough =
      !ownAnswer && (body.contains("delay_ms") || body.contains("close_after_bytes") ||
                     body.contains("ignore_range"));
  return answer;
}

}  // namespace

std::string NewSecret() {
  std::string id = NewUUID();
  // The usual 36-character form becomes 32 hexadecimal digits.
  std::erase(id, '-');
  return id;
}

std::string NewVerificationCode() {
  // The generator is shared by all callers and not thread-safe, hence the mutex. The range starts
  // at 100000, so a code has six digits and no leading zero to lose.
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::to_string(std::uniform_int_distribution<int>(100000, 999999)(generator));
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339(std::int64_t unixSeconds) {
  const std::time_t t = unixSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Answer Ok(Json data) {
  return {.status = 200,
          .body = Json{{"result", true}, {"code", 0}, {"msg", ""}, {"data", std::move(data)}}};
}

// code goes into the body and status is the HTTP status; they are independent, as in 10000 with
// 400. A null data leaves the member out, whereas Ok writes it regardless.
Answer Refuse(int code, std::string message, int status, Json data) {
  Json body = {{"result", false}, {"code", code}, {"msg", std::move(message)}};
  if (!data.is_null()) body["data"] = std::move(data);
  return {.status = status, .body = std::move(body)};
}

// Accepts JSON of whatever kind, so a caller that wants members has to check for an object itself.
korvel::Result<Json> JsonBody(const httplib::Request& request) {
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return Fail("request body is not JSON");
  return body;
}

// The first match wins, and a missing cookie looks the same as an empty one. For "a=1; sid=xyz"
// and the name sid, the second pair loses its leading blank and gives xyz.
std::string CookieValue(const httplib::Request& request, const std::string& name) {
  const auto count = request.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string header = request.get_header_value("Cookie", i);
    std::size_t pos = 0;
    while (pos < header.size()) {
      std::size_t end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(pos, end - pos);
      // For a pair of blanks only, the search gives npos and erase empties the pair.
      pair.erase(0, pair.find_first_not_of(' '));
      // The comparison includes the equals sign, so sid does not match sid2=1.
      if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
      pos = end + 1;
    }
  }
  return "";
}

std::string RequestHost(const httplib::Request& request) {
  std::string host = request.get_header_value("Host");
  // The last colon starts a port unless a bracket follows it: "Example.com:8080" becomes
  // "example.com" and "[::1]:80" becomes "[::1]", while a bare "[::1]" stays whole.
  if (const auto colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    host.erase(colon);
  }
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

void WriteAnswer(httplib::Response& response, const Answer& answer) {
  response.status = answer.status;
  // set_content adds the Content-Type; one among the headers takes its place.
  std::string type = answer.rawBody ? "text/plain; charset=utf-8" : kJsonType;
  for (const auto& [name, value] : answer.headers) {
    // Header names are case-insensitive, so a queued "content-type" has to be recognised too.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      type = value;
    } else {
      response.set_header(name, value);
    }
  }
  // A raw body takes precedence over the JSON one and is sent byte for byte.
  response.set_content(answer.rawBody ? *answer.rawBody : answer.body.dump(), type);
}

Server::Server(StateStore& state) : state_(state) {
  // Socket options are applied when the socket is made, so this has to be set before Bind.
  http_.set_socket_options(ExclusiveSocket);
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  // Heads and bodies go out as separate writes; without this a reused connection waits for the
  // peer's delayed acknowledgement (about 40 ms) on every answer.
  http_.set_tcp_nodelay(true);
  // Only the request line and the status: headers and bodies carry tokens and passwords.
  http_.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    KLOG_INFO("{} {} -> {}", request.method, request.path, response.status);
  });
  // Unknown paths and methods; answers that handlers made keep their body (an empty one with a
  // type too).
  http_.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty() || response.has_header("Content-Type")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        WriteAnswer(response,
                    Refuse(response.status, response.status == 404 ? "not found" : "bad request",
                           response.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_.set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          // Rethrowing is the way to look into an exception_ptr. The text goes to the log only;
          // the client gets a fixed message.
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        KLOG_ERROR("{} {} failed: {}", request.method, request.path, what);
        WriteAnswer(response, Refuse(500, "internal error", 500));
      });
  Get("/healthz", [](const httplib::Request&) { return Ok({{"status", "ok"}}); });
  Post("/devcloud/answers", [this](const httplib::Request& request) {
    auto body = JsonBody(request);
    // The order matters: the result, then the object, then the members are tested before each is
    // used.
    if (!body || !body->is_object() || !body->contains("method") || !body->contains("path") ||
        !(*body)["method"].is_string() || !(*body)["path"].is_string()) {
      return Refuse(10000, "want {\"method\",\"path\",\"status\",\"body\"}", 400);
    }
    auto answer = QueuedAnswerOf(*body);
    if (!answer) return Refuse(10000, answer.error().Text(), 400);
    QueueAnswer((*body)["method"].get<std::string>(), (*body)["path"].get<std::string>(),
                std::move(*answer));
    return Ok();
  });
  // Requests for a stand-in reached by its host name go below that stand-in's path prefix.
  http_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    const std::string host = RequestHost(request);
    for (const HostRoute& route : hostRoutes_) {
      // The added dot keeps whole labels: for example.com, a.example.com matches as a subdomain
      // and badexample.com does not. The first fitting entry wins, so the order of the ServeHost
      // calls counts.
      if (host != route.host && !(route.subdomains && host.ends_with("." + route.host))) continue;
      // The request is the server's own, routed after this handler returns; the handler is the
      // one place that may change it before the routes are matched. The ranges are dropped so that
      // the server does not cut the stand-in's answer a second time.
      auto& routed = const_cast<httplib::Request&>(request);
      routed.path = route.pathPrefix + request.path;
      routed.ranges.clear();
      break;
    }
    // Unhandled lets the server go on to match the routes, now with the changed path.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void Server::QueueAnswer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(queuedMutex_);
  // Several answers for one method and path may wait here; they are used up one per request, in
  // the order they were queued.
  queued_.emplace_back(method + " " + path, std::move(answer));
}

std::optional<Answer> Server::TakeQueuedAnswer(const std::string& method, const std::string& path,
                                               const std::string& host) {
  std::lock_guard lock(queuedMutex_);
  const std::string key = method + " " + path;
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    // An entry meant for another host is passed over but stays queued, so a later entry without a
    // host may be taken before it.
    if (it->first != key || (!it->second.host.empty() && it->second.host != host)) continue;
    Answer answer = std::move(it->second);
    queued_.erase(it);
    return answer;
  }
  return std::nullopt;
}

// Blocks the request's thread. Returns false after a stall, which ends only when the server stops,
// and true after a delay. Waiting releases the mutex, so several requests can be held at once.
bool Server::Hold(const std::string& method, const std::string& path, const Answer& answer) {
  std::unique_lock lock(stallMutex_);
  // Logged on arrival, so that a test can act while the request is held.
  KLOG_INFO("{} {} held{}", method, path,
            answer.stall ? "" : fmt::format(" for {} ms", answer.delayMs));
  if (answer.stall) {
    stallEnd_.wait(lock, [this] { return stopRequested_.load(); });
    return false;
  }
  // A stop ends the delay early, so that shutdown need not sit it out.
  stallEnd_.wait_for(lock, std::chrono::milliseconds(answer.delayMs),
                     [this] { return stopRequested_.load(); });
  return true;
}

std::optional<Answer> Server::TakeAnswer(const httplib::Request& request, const std::string& path) {
  // The answer leaves the queue before the wait, so a second request arriving meanwhile gets the
  // next one.
  auto queued = TakeQueuedAnswer(request.method, path, RequestHost(request));
  if (queued) Hold(request.method, path, *queued);
  return queued;
}

// The host has to be in lower case and without a port, as RequestHost delivers it.
void Server::ServeHost(std::string host, bool subdomains, std::string pathPrefix) {
  hostRoutes_.push_back(
      {.host = std::move(host), .subdomains = subdomains, .pathPrefix = std::move(pathPrefix)});
}

void Server::DropConnection(const httplib::Request& request) {
  // Handlers are not given their socket: it is the one of this process's descriptors whose two
  // ends are the request's.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    // Entries are named after their descriptor numbers; other names are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    // Plain files fail the first call and listening sockets the second, so only connected sockets
    // remain.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    const int localPort = request.local_port > 0 ? request.local_port : port_;
    // With the server on port 8080 and a client on 50000, the wanted socket has local 8080 and
    // peer 50000. A client socket in this same process has them the other way round and is left
    // alone.
    if (PortOf(local) == localPort && PortOf(peer) == request.remote_port) {
      // shutdown ends the connection but keeps the descriptor open: the HTTP server still owns it
      // and closes it. Closing it here could free the number for reuse under the server's hands.
      shutdown(fd, SHUT_RDWR);
    }
  }
}

void Server::Route(const std::string& method, const std::string& pattern, Handler handler) {
  auto serve = [this, handler = std::move(handler)](const httplib::Request& request,
                                                    httplib::Response& response) {
    // request.path already carries a host's prefix here, since the pre-routing handler has run.
    if (auto queued = TakeAnswer(request, request.path)) {
      // A stalled request gets here only once the server is stopping, so no answer is written.
      if (queued->stall) return;
      if (!queued->passThrough) {
        WriteAnswer(response, *queued);
        return;
      }
    }
    // Reached without a queued answer, or with one that passes through; its delay has then already
    // elapsed.
    WriteAnswer(response, handler(request));
  };
  if (method == "GET") {
    http_.Get(pattern, serve);
  } else if (method == "POST") {
    http_.Post(pattern, serve);
  } else if (method == "PUT") {
    http_.Put(pattern, serve);
  } else if (method == "DELETE") {
    http_.Delete(pattern, serve);
  } else {
    throw std::invalid_argument("unsupported method " + method);
  }
}

korvel::Result<int> Server::Bind(int port) {
  // Port 0 lets the system choose a free port; the result is the real one, and a negative number
  // means failure. Only loopback is bound.
  const int bound = port == 0 ? http_.bind_to_any_port("127.0.0.1")
                              : (http_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return Fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = bound;
  return bound;
}

korvel::Status Server::Serve() {
  // Set before the stop flag is read, while Stop sets the flag before it reads serving_. Whichever
  // runs first, Serve sees the flag or Stop sees that it has to wait; swapping either pair would
  // let a stop get lost.
  serving_ = true;
  bool ok = true;
  if (!stopRequested_) ok = http_.listen_after_bind();
  serving_ = false;
  if (!ok) return Fail("serving stopped with an error");
  return {};
}

void Server::Stop() {
  // The HTTP server ignores a stop before it runs; a Serve that has not yet begun sees the flag
  // instead, and one that has is waited for until it can be stopped.
  {
    // The lock keeps the flag from changing between a held request's test of it and its going to
    // sleep, when the notification would be missed.
    std::lock_guard lock(stallMutex_);
    stopRequested_ = true;
  }
  // Held requests have to be released before the stop, because the server waits for its running
  // handlers when it ends.
  stallEnd_.notify_all();
  // Also ends when serving_ turns false, as when listening fails, so the loop does not wait for a
  // server that will not run.
  while (serving_ && !http_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_.stop();
}

}  // namespace korvel::devcloud
