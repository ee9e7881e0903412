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

Workers::Workers(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

void Workers::Submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { Run(); }).detach();
}

std::size_t Workers::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void Workers::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      const bool got = wake_.wait_for(lock, idleTimeout_, [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) break;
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
