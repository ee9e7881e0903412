// Waiting in tests for something that another thread or process brings about and that offers
// nothing to wait on: asks `done` every 10 ms until it holds or `timeout` has passed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvel::test {

inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace korvel::test
