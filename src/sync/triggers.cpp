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
  // A sender may be waiting for the room just made.
  if (kind) changed_.notify_all();
  return kind;
}

Triggers::Kind Triggers::Wait() {
  std::unique_lock lock(mutex_);
  std::optional<Kind> kind;
  changed_.wait(lock, [&] { return (kind = TakeLocked()).has_value(); });
  return *kind;
}

std::optional<Triggers::Kind> Triggers::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Kind> kind;
  changed_.wait_for(lock, timeout, [&] { return (kind = TakeLocked()).has_value(); });
  return kind;
}

}  // namespace korvel::sync
