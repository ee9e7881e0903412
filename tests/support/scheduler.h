// SPDX-License-Identifier: GPL-3.0-or-later
// A deterministic scheduler for tests in which several actors (two machines' settings passes, a
// user) act at once: each actor runs on a thread of its own, and before every outside operation
// its seams (FaultPlan's gate) stop at Step until the test lets that actor go. Only one actor
// runs at a time, so an order of operations chosen by the test is the order that happens, and a
// schedule replays exactly.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::test {

class Scheduler {
 public:
  explicit Scheduler(int actors);
  // Joins the actors' threads; the test lets every actor run to its end first (RunToEnd).
  ~Scheduler();

  // Starts `work` as the actor's thread; it runs until its first Step.
  void Start(int actor, std::function<void()> work);
  // Called by the actor's seams, from whichever thread works for it, before an operation:
  // waits until the test lets the actor take it.
  void Step(int actor, const std::string& label);

  // Waits until no actor runs; answers the label of the operation `actor` waits to take, or
  // nullopt once its work has ended.
  std::optional<std::string> Waiting(int actor);
  // Lets `actor` take the operation it waits at and run on to its next Step or its end.
  void Release(int actor);
  // Releases `actor` until its work ends.
  void RunToEnd(int actor);
  // Every operation taken so far, "<actor>:<label>", in order.
  std::vector<std::string> Trace() const;

 private:
  enum class State { kIdle, kRunning, kWaiting, kDone };
  struct Actor {
    State state = State::kIdle;
    std::string label;
    int go = 0;
    std::thread thread;
  };
  void SettleLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Actor> actors_;
  std::vector<std::string> trace_;
};

}  // namespace korvel::test
