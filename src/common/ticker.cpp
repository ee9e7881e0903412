#include "common/ticker.h"

namespace korvel {

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> onTick)
    : period_(period), onTick_(std::move(onTick)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Reset(std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  period_ = period;
  reset_ = true;
  wake_.notify_all();
}

void Ticker::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Ticker::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + period_;
  while (!stop.stop_requested()) {
    if (!wake_.wait_until(lock, stop, next, [&] { return reset_; })) {
      if (stop.stop_requested()) return;
      next += period_;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + period_;  // a slow handler skips ticks instead of bunching
      lock.unlock();
      onTick_();
      // A tick that stopped its own ticker detached this thread; the owner may already have
      // destroyed the ticker, so nothing of it may be touched any more.
      if (stop.stop_requested()) return;
      lock.lock();
      continue;
    }
    reset_ = false;
    next = std::chrono::steady_clock::now() + period_;
  }
}

}  // namespace korvel
