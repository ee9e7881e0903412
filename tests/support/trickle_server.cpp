// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: the korvel-korvelid authors

#include "support/trickle_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvel::test {

namespace {

// How often a wait looks whether the server stops.
constexpr std::chrono::milliseconds kTrickleStopCheck{20};
// One byte every half second: two bytes a second.
constexpr std::chrono::milliseconds kTrickleGap{500};

// The zeroed address leaves the port at 0, so the kernel picks a free one at bind and getsockname
// reports which. On failure the result is -1 and `port` keeps its value.
int ListenOnAnyLoopbackPort(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The socket is listening before the thread starts, so clients can connect as soon as the
// constructor returns.
TrickleServer::TrickleServer(std::string now, std::string trickle, std::chrono::milliseconds hold)
    : now_(std::move(now)), trickle_(std::move(trickle)), hold_(hold) {
  fd_ = ListenOnAnyLoopbackPort(port_);
  thread_ = std::thread([this] { Run(); });
}

TrickleServer::~TrickleServer() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between a waiter's check of
    // stop_ and its sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
  // Closed only after the join, as the thread polls this descriptor until it ends.
  if (fd_ >= 0) close(fd_);
}

std::string TrickleServer::Base(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

bool TrickleServer::Stopping() {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool TrickleServer::WaitFor(int fd, short events, Clock::time_point until) {
  pollfd entry{fd, events, 0};
  while (!Stopping() && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Waiting in slices of at most 20 ms lets a stop be noticed soon, and keeps the count within
    // an int even when `until` is time_point::max().
    const int rc = poll(&entry, 1, static_cast<int>(std::min(left, kTrickleStopCheck).count()));
    // An error or hang-up also counts as ready; the read or send that follows then reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

bool TrickleServer::SendAll(int fd, std::string_view bytes, Clock::time_point until) {
  while (!bytes.empty()) {
    if (!WaitFor(fd, POLLOUT, until)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the test
    // process.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void TrickleServer::Run() {
  while (true) {
    if (!WaitFor(fd_, POLLIN, Clock::time_point::max())) return;
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    Serve(client);
    close(client);
  }
}

void TrickleServer::Serve(int client) {
  // The time runs from the accepted connection, so a slow request head uses it up too.
  const auto until = Clock::now() + hold_;
  std::string head;
  char buffer[4096];
  // Searches everything received so far, so a blank line split between two reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!WaitFor(client, POLLIN, until)) return;
    const ssize_t n = read(client, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  if (!SendAll(client, now_, until)) return;
  for (const char byte : trickle_) {
    std::unique_lock lock(mutex_);
    const auto next = std::min(Clock::now() + kTrickleGap, until);
    if (stopped_.wait_until(lock, next, [this] { return stop_; }) || Clock::now() >= until) return;
    // SendAll locks the same mutex through Stopping(), so holding it here would deadlock.
    lock.unlock();
    if (!SendAll(client, std::string_view(&byte, 1), until)) return;
  }
}

}  // namespace korvel::test
