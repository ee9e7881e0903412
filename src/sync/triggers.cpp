#include "sync/triggers.h"

namespace korvel::sync {

void Triggers::Put(std::size_t& pending) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || pending < kCapacity; });
  if (closed_) return;
  ++pending;
  changed_.notify_all();
}

void Triggers::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool Triggers::SleepUnlessClosed(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return closed_; });
}

void Triggers::Quick() {
  std::lock_guard lock(mutex_);
  if (closed_ || quick_) return;
  quick_ = true;
  changed_.notify_all();
}

void Triggers::Login() { Put(login_); }

void Triggers::Tick() {
  std::lock_guard lock(mutex_);
  tick_ = true;
  changed_.notify_all();
}

void Triggers::GapEnd(Clock::time_point end) {
  std::lock_guard lock(mutex_);
  if (closed_ || (gapEnd_ && *gapEnd_ <= end)) return;
  gapEnd_ = end;
  // The schedule may be waiting for a later end, or for nothing in particular.
  changed_.notify_all();
}

std::optional<Triggers::Kind> Triggers::TakeLocked() {
  std::optional<Kind> kind;
  if (quick_) {
    quick_ = false;
    kind = Kind::kQuick;
  } else if (login_ > 0) {
    --login_;
    kind = Kind::kLogin;
  } else if (tick_) {
    tick_ = false;
    kind = Kind::kTick;
  }
  if (gapEnd_ && *gapEnd_ <= Clock::now()) {
    gapEnd_.reset();
    if (!kind) kind = Kind::kGapEnd;
  }
  // A sender may be waiting for the room just made.
  if (kind) changed_.notify_all();
  return kind;
}

std::optional<Triggers::Kind> Triggers::WaitUntil(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto kind = TakeLocked()) return kind;
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
    std::optional<Clock::time_point> wake = gapEnd_;
    if (deadline && (!wake || *deadline < *wake)) wake = deadline;
    // The steady clock's wait: a wall clock stepped meanwhile moves neither moment.
    if (wake) {
      changed_.wait_until(lock, *wake);
    } else {
      changed_.wait(lock);
    }
  }
}

Triggers::Kind Triggers::Wait() { return *WaitUntil(std::nullopt); }

std::optional<Triggers::Kind> Triggers::WaitFor(std::chrono::milliseconds timeout) {
  return WaitUntil(Clock::now() + timeout);
}

}  // namespace korvel::sync
