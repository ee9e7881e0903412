#include "devcloud/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "common/log.h"

namespace korvel::devcloud {

namespace {

constexpr const char* kJsonType = "application/json";

void Write(httplib::Response& response, const Answer& answer) {
  response.status = answer.status;
  response.set_content(answer.body.dump(), kJsonType);
}

// Refuses a second server on a port in use (the default options would share it).
void ExclusiveSocket(socket_t sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

Answer Ok(Json data) {
  return {.status = 200,
          .body = Json{{"result", true}, {"code", 0}, {"msg", ""}, {"data", std::move(data)}}};
}

Answer Refuse(int code, std::string message, int status, Json data) {
  Json body = {{"result", false}, {"code", code}, {"msg", std::move(message)}};
  if (!data.is_null()) body["data"] = std::move(data);
  return {.status = status, .body = std::move(body)};
}

korvel::Result<Json> JsonBody(const httplib::Request& request) {
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return Fail("request body is not JSON");
  return body;
}

std::string CookieValue(const httplib::Request& request, const std::string& name) {
  const auto count = request.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string header = request.get_header_value("Cookie", i);
    std::size_t pos = 0;
    while (pos < header.size()) {
      std::size_t end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(pos, end - pos);
      pair.erase(0, pair.find_first_not_of(' '));
      if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
      pos = end + 1;
    }
  }
  return "";
}

Server::Server(StateStore& state) : state_(state) {
  http_.set_socket_options(ExclusiveSocket);
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  // Only the request line and the status: headers and bodies carry tokens and passwords.
  http_.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    KLOG_INFO("{} {} -> {}", request.method, request.path, response.status);
  });
  // Unknown paths and methods; answers that handlers made keep their body.
  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                  httplib::Response& response) {
    if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Write(response, Refuse(response.status, response.status == 404 ? "not found" : "bad request",
                           response.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  http_.set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        KLOG_ERROR("{} {} failed: {}", request.method, request.path, what);
        Write(response, Refuse(500, "internal error", 500));
      });
  Get("/healthz", [](const httplib::Request&) { return Ok({{"status", "ok"}}); });
  Post("/devcloud/answers", [this](const httplib::Request& request) {
    auto body = JsonBody(request);
    if (!body || !body->is_object() || !body->contains("method") || !body->contains("path") ||
        !(*body)["method"].is_string() || !(*body)["path"].is_string()) {
      return Refuse(10000, "want {\"method\",\"path\",\"status\",\"body\"}", 400);
    }
    const Json& status = body->contains("status") ? (*body)["status"] : Json(200);
    if (!status.is_number_integer()) return Refuse(10000, "status must be a number", 400);
    const Json& stall = body->contains("stall") ? (*body)["stall"] : Json(false);
    if (!stall.is_boolean()) return Refuse(10000, "stall must be true or false", 400);
    const Json& delay = body->contains("delay_ms") ? (*body)["delay_ms"] : Json(0);
    if (!delay.is_number_integer() || delay.get<int>() < 0) {
      return Refuse(10000, "delay_ms must be a number of milliseconds", 400);
    }
    QueueAnswer((*body)["method"].get<std::string>(), (*body)["path"].get<std::string>(),
                {.status = status.get<int>(),
                 .body = body->value("body", Json()),
                 .stall = stall.get<bool>(),
                 .delayMs = delay.get<int>(),
                 .passThrough = body->contains("delay_ms") && !body->contains("status") &&
                                !body->contains("body")});
    return Ok();
  });
}

void Server::QueueAnswer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(queuedMutex_);
  queued_.emplace_back(method + " " + path, std::move(answer));
}

std::optional<Answer> Server::TakeQueuedAnswer(const std::string& method, const std::string& path) {
  std::lock_guard lock(queuedMutex_);
  const std::string key = method + " " + path;
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->first != key) continue;
    Answer answer = std::move(it->second);
    queued_.erase(it);
    return answer;
  }
  return std::nullopt;
}

void Server::Route(const std::string& method, const std::string& pattern, Handler handler) {
  auto serve = [this, method, handler = std::move(handler)](const httplib::Request& request,
                                                            httplib::Response& response) {
    if (auto queued = TakeQueuedAnswer(method, request.path)) {
      std::unique_lock lock(stallMutex_);
      // Logged on arrival, so that a test can act while the request is held.
      KLOG_INFO("{} {} held{}", method, request.path,
                queued->stall ? "" : fmt::format(" for {} ms", queued->delayMs));
      if (queued->stall) {
        stallEnd_.wait(lock, [this] { return stopRequested_.load(); });
        return;
      }
      stallEnd_.wait_for(lock, std::chrono::milliseconds(queued->delayMs),
                         [this] { return stopRequested_.load(); });
      lock.unlock();
      if (!queued->passThrough) {
        Write(response, *queued);
        return;
      }
    }
    Write(response, handler(request));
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
  const int bound = port == 0 ? http_.bind_to_any_port("127.0.0.1")
                              : (http_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return Fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  return bound;
}

korvel::Status Server::Serve() {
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
    std::lock_guard lock(stallMutex_);
    stopRequested_ = true;
  }
  stallEnd_.notify_all();
  while (serving_ && !http_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_.stop();
}

}  // namespace korvel::devcloud
