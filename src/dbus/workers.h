// Threads for incoming method calls. Every task gets a thread at once: an idle one when there
// is one, a new one otherwise. Handlers call other services of this process over the bus and
// wait for them, so a fixed number of threads could run dry and deadlock the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace korvel::dbus {

class Workers {
 public:
  // The process's worker supply; kept for the life of the process.
  static Workers& Instance();

  explicit Workers(std::chrono::milliseconds idleTimeout);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts `task` on a thread of its own without waiting.
  void Submit(std::function<void()> task);

  // Threads alive now (busy or idle), for tests.
  std::size_t Threads() const;

 private:
  void Run();

  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace korvel::dbus
