// A bounded queue whose producers wait while it is full, with close. Capacity 0 is a rendezvous:
// Send returns only once a receiver has taken the value.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace korvel {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full; false when the channel is (or gets) closed.
  bool Send(T value) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock,
                  [&] { return closed_ || items_.size() < std::max<std::size_t>(capacity_, 1); });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++sent_;
    notEmpty_.notify_one();
    if (capacity_ == 0) {
      taken_.wait(lock, [&] { return closed_ || received_ >= ticket; });
      if (received_ >= ticket) return true;
      // Closed before anyone took it: withdraw the value (the only one queued), so that a
      // failed Send never delivers it later.
      items_.pop_back();
      return false;
    }
    return true;
  }

  // Never waits; false when the value could not be queued (full or closed).
  bool TrySend(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    ++sent_;
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Like Receive, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notFull_.notify_one();
    taken_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable taken_;
  std::deque<T> items_;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace korvel
