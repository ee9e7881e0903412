// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/scheduler.h"

#include <algorithm>

namespace korvel::test {

Scheduler::Scheduler(int actors) : actors_(static_cast<std::size_t>(actors)) {}

// Joins without holding the mutex, which an ending actor still needs to record that it is done. An
// actor left waiting in Step would block this for ever.
Scheduler::~Scheduler() {
  for (Actor& actor : actors_) {
    if (actor.thread.joinable()) actor.thread.join();
  }
}

void Scheduler::Start(int actor, std::function<void()> work) {
  {
    // Marked running before the thread exists; otherwise a Waiting call right after Start could
    // find the actor idle and report its work as ended.
    std::lock_guard lock(mutex_);
    actors_[actor].state = State::kRunning;
  }
  actors_[actor].thread = std::thread([this, actor, work = std::move(work)] {
    work();
    std::lock_guard lock(mutex_);
    actors_[actor].state = State::kDone;
    changed_.notify_all();
  });
}

void Scheduler::Step(int actor, const std::string& label) {
  std::unique_lock lock(mutex_);
  Actor& self = actors_[actor];
  self.state = State::kWaiting;
  self.label = label;
  changed_.notify_all();
  changed_.wait(lock, [&] { return self.go > 0; });
  --self.go;
  self.state = State::kRunning;
  // Recorded once the step is granted, so the trace follows the order of releases, not of
  // arrivals.
  trace_.push_back(std::to_string(actor) + ":" + label);
}

void Scheduler::SettleLocked(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] {
    // A released actor stays kWaiting until its thread wakes, so an unused `go` counts as running
    // too. Without it Release would return before the operation had begun.
    return std::none_of(actors_.begin(), actors_.end(), [](const Actor& actor) {
      return actor.state == State::kRunning || actor.go > 0;
    });
  });
}

std::optional<std::string> Scheduler::Waiting(int actor) {
  std::unique_lock lock(mutex_);
  SettleLocked(lock);
  if (actors_[actor].state != State::kWaiting) return std::nullopt;
  return actors_[actor].label;
}

void Scheduler::Release(int actor) {
  std::unique_lock lock(mutex_);
  SettleLocked(lock);
  if (actors_[actor].state != State::kWaiting) return;
  ++actors_[actor].go;
  changed_.notify_all();
  SettleLocked(lock);
}

void Scheduler::RunToEnd(int actor) {
  while (Waiting(actor)) Release(actor);
}

std::vector<std::string> Scheduler::Trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}

}  // namespace korvel::test
