// Loopback servers for the server-call tests: a real HTTP server that records what it received
// and answers as told, and a raw socket server for answers no well-behaved server would give.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace korvel::test {

// One request as the handler saw it, copied out so that it outlives the httplib objects.
struct RecordedRequest {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
  // The client's port tells connections apart: two requests with the same value came over one
  // kept-alive connection. It is -1 in a default record.
  int remotePort = -1;

  bool HasHeader(const std::string& key) const { return headers.count(key) > 0; }
  // An absent header and an empty one both give ""; HasHeader tells them apart. Lookup ignores
  // case, as httplib::Headers does.
  std::string Header(const std::string& key) const {
    const auto it = headers.find(key);
    return it == headers.end() ? "" : it->second;
  }
};

class RecordingServer {
 public:
  RecordingServer() {
    // httplib keeps a worker busy for as long as a connection stays alive, so the pool must be
    // larger than the number of connections a test holds open. The server takes ownership of the
    // pool.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Connection reuse is under test; the server should not be the one that ends it.
    server_.set_keep_alive_max_count(100000);
    // Stopping waits for idle kept-alive connections to time out.
    server_.set_keep_alive_timeout(1);
    // Runs on the pool's threads, hence the lock. Recording and answering happen under one hold of
    // it, so a request is in the list before its answer leaves.
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock_);
      requests_.push_back({req.method, req.target, req.headers, req.body, req.remote_port});
      res.status = status_;
      res.set_content(body_, contentType_);
    };
    const std::string all = ".*";
    server_.Get(all, handler);
    server_.Post(all, handler);
    server_.Put(all, handler);
    server_.Delete(all, handler);
    // Binding comes before the thread starts, so port_ is fixed by then and URL() can read it
    // without the lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server runs, so a test can connect at once and the
    // destructor's stop() has a running listener to end.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    // Must precede the join: listen_after_bind returns only after the stop.
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // Holds for requests handled from now on, until the next call. The three values change under one
  // lock, so no answer mixes old and new ones.
  void Answer(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard guard(lock_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
  }
  std::string URL(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  // Before the first request this gives a default record, with an empty method and port -1.
  RecordedRequest Last() const {
    std::lock_guard guard(lock_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::string body_ = R"({"result":true})";
  std::string contentType_ = "application/json";
};

// A listening socket on a free loopback port.
inline int ListenOnLoopback(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address still has port 0, which lets the kernel choose a free one; getsockname then reads
  // back which. On failure `port` is left as the caller set it and the result is -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A port on which nothing listens: bound once, then released.
inline int ClosedPort() {
  int port = 0;
  const int fd = ListenOnLoopback(1, port);
  close(fd);
  return port;
}

// Reads each request head, writes `reply` as it stands, keeps the connection open for `hold`,
// then closes it.
class RawServer {
 public:
  RawServer(std::string reply, std::chrono::milliseconds hold)
      : reply_(std::move(reply)), hold_(hold) {
    // The socket must listen before the thread starts, as Run polls fd_ at once. Connections are
    // served one by one; later ones wait in the backlog while one is held.
    fd_ = ListenOnLoopback(16, port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    // The thread sees the flag within one poll or sleep step. The socket is closed only after the
    // join, so Run never polls a descriptor that is already closed.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  bool WaitReadable(int fd) const {
    pollfd entry{fd, POLLIN, 0};
    while (!stop_) {
      // The short timeout is there to look at stop_ again. A hangup also counts as readable; the
      // read that follows then returns 0.
      if (poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  void Run() {
    while (WaitReadable(fd_)) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      // The blank line may be split over two reads, so the search covers all bytes so far. If the
      // client closes early, the reply is still attempted.
      while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(client)) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      // With an empty reply the client hears nothing until the hold is over and the connection
      // closes.
      if (!reply_.empty()) (void)!write(client, reply_.data(), reply_.size());
      const auto until = std::chrono::steady_clock::now() + hold_;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      close(client);
    }
  }

  std::string reply_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Everything the process logger writes while it lives, at every level.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    auto* logger = log::Logger();
    level_ = logger->level();
    log::AddSink(sink_);
    // The logger filters by level before its sinks see a line, so the level is lowered here and
    // put back by the destructor.
    logger->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    log::RemoveSink(sink_);
    log::Logger()->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    log::Logger()->flush();
    return stream_.str();
  }

 private:
  // Declared before sink_, which writes into it by reference and so must be built after it.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace korvel::test
