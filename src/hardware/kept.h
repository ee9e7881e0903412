// Probe values kept for the life of the process once obtained (hardware identifier, firmware
// identity, CPU, memory): the machine's identity must not change while the helper runs, even if
// a later probe would read something else. A failed probe keeps nothing and runs again next time.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace korvel::hardware {

// Drops every kept value so that the next request probes again. The helper never calls this;
// tests do, to describe a new machine in the same process.
void ForgetKeptValues();

namespace internal {
void RegisterKept(std::function<void()> forget);
}  // namespace internal

template <typename T>
class Kept {
 public:
  Kept() {
    internal::RegisterKept([this] { Forget(); });
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  std::optional<T> Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Keep(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void Forget() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace korvel::hardware
