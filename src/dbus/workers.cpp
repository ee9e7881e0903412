#include "dbus/workers.h"

#include <thread>

namespace korvel::dbus {

namespace {
// Long enough that a busy service reuses its threads, short enough that a burst's threads go.
constexpr std::chrono::seconds kIdleTimeout{30};
}  // namespace

Workers& Workers::Instance() {
  // Never destroyed: detached threads wait on it until the process ends.
  static Workers* instance = new Workers(kIdleTimeout);
  return *instance;
}

void Workers::DetachedThread(std::function<void()> run) { std::thread(std::move(run)).detach(); }

Workers::Workers(std::chrono::milliseconds idleTimeout, ThreadStarter start)
    : idleTimeout_(idleTimeout), start_(std::move(start)) {}

bool Workers::Submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return true;
  }
  try {
    start_([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread took anything from the queue while the lock was held: the task is the last one.
    tasks_.pop_back();
    return false;
  }
  ++threads_;
  return true;
}

void Workers::SetThreadStarter(ThreadStarter start) {
  std::lock_guard lock(mutex_);
  start_ = std::move(start);
  // Idle threads leave, so that the next task needs a thread from the new starter.
  ++generation_;
  idle_ = 0;
  wake_.notify_all();
}

std::size_t Workers::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void Workers::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      const std::uint64_t generation = generation_;
      ++idle_;
      wake_.wait_for(lock, idleTimeout_,
                     [&] { return !tasks_.empty() || generation_ != generation; });
      if (generation_ == generation) --idle_;  // a retired thread is no longer counted
      if (tasks_.empty()) break;               // idle too long, or retired
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // the task's captures go before the thread waits again
    lock.lock();
  }
  --threads_;
}

}  // namespace korvel::dbus
