// Threads for incoming method calls. Every task gets a thread at once: an idle one when there
// is one, a new one otherwise. Handlers call other services of this process over the bus and
// wait for them, so a fixed number of threads could run dry and deadlock the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

namespace korvel::dbus {

class Workers {
 public:
  // Runs `run` on a new detached thread; throws std::system_error when the system refuses one
  // (the task limit of the user or the process is reached).
  using ThreadStarter = std::function<void(std::function<void()> run)>;
  static void DetachedThread(std::function<void()> run);

  // The process's worker supply; kept for the life of the process.
  static Workers& Instance();

  explicit Workers(std::chrono::milliseconds idleTimeout, ThreadStarter start = DetachedThread);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts `task` on a thread of its own without waiting. False when no thread was idle and no
  // new one could be started: the task is dropped without running, and the supply stays usable.
  [[nodiscard]] bool Submit(std::function<void()> task);

  // Replaces how new threads are started, and retires the idle threads; tests use it to make
  // starting fail.
  void SetThreadStarter(ThreadStarter start);

  // Threads alive now (busy or idle), for tests.
  std::size_t Threads() const;

 private:
  void Run();

  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mutex_;
  ThreadStarter start_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::uint64_t generation_ = 0;  // of the starter; idle threads of an older one leave
  std::size_t threads_ = 0;
};

}  // namespace korvel::dbus
