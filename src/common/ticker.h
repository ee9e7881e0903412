// Calls a function periodically on a thread of its own until stopped or destroyed. Loops that
// wait on several sources let their tickers feed one Channel instead of polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace korvel {

class Ticker {
 public:
  Ticker(std::chrono::milliseconds period, std::function<void()> onTick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Changes the period; the next tick comes one new period after this call.
  void Reset(std::chrono::milliseconds period);
  void Stop();

 private:
  void Run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::chrono::milliseconds period_;
  bool reset_ = false;
  std::function<void()> onTick_;
  std::jthread thread_;
};

}  // namespace korvel
