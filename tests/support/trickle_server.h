// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: the korvel-korvelid authors

// A loopback server for answers that are too large, malformed or never end. For each connection,
// one at a time, it reads the request head, writes `now` at once, then `trickle` at two bytes a
// second, a pace that never trips a stall limit of one byte a second; it closes the connection
// once both are written or `hold` has passed since the request arrived, whichever comes first.
// Writes to a peer that went away end the connection quietly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace korvel::test {

class TrickleServer {
 public:
  TrickleServer(std::string now, std::string trickle, std::chrono::milliseconds hold);
  ~TrickleServer();
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  // "http://HOST:PORT"; `host` must resolve to the loopback address.
  std::string Base(const std::string& host = "127.0.0.1") const;

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  void Serve(int client);
  // Waits until `fd` is ready for `events`; false once the server stops or `until` passes.
  bool WaitFor(int fd, short events, Clock::time_point until);
  bool SendAll(int fd, std::string_view bytes, Clock::time_point until);
  bool Stopping();

  std::string now_;
  std::string trickle_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace korvel::test
