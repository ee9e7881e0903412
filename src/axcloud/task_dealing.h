// The application cloud's background work: the event queue's dispatch loop, the message-pull and
// white-list timers with their tasks, and the clean-up timer of the file cache. Every event and
// every tick runs in a task of its own under a recovery guard, so one failing unit never stops
// the others.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "axcloud/daemon.h"
#include "common/channel.h"
#include "common/ticker.h"
#include "session/event_queue.h"

namespace korvel::axcloud {

struct BackendCfgItem {
  std::int64_t MsgPullSec = 0;    // seconds between message pulls
  std::int64_t SyncCycleMin = 0;  // minutes between white-list refreshes
};

// The settings' cycles: axcloud.MsgPullCycle (seconds), axcloud.WhiteListCycle (minutes),
// axcloud.ClearCycle (hours).
struct Cycles {
  std::int64_t msgPullSec = 0;
  std::int64_t whiteListMin = 0;
  std::int64_t clearHours = 0;
};

// Taken instead of a setting below 1, since a timer needs a positive period: the values the
// shipped settings file carries.
inline constexpr std::int64_t kDefaultMsgPullSec = 60;
inline constexpr std::int64_t kDefaultWhiteListMin = 60;
inline constexpr std::int64_t kDefaultClearHours = 24;

// A pull task that has counted this many seconds of pulls announces a sync time.
inline constexpr std::int64_t kSyncTimeEverySec = 15 * 60;

// The cycles of the process's settings file.
Cycles SettingsCycles();

struct DispatchOptions {
  Cycles cycles{};
  // How long one second of the cycles lasts; tests shorten it.
  std::chrono::milliseconds second{1000};
  // The queue the loop serves and this component queues on; null means the process's queue.
  Channel<session::MsgSt>* events = nullptr;
  // The file-cache clean-up; nothing is cleaned while it is empty.
  std::function<void()> doClear{};
};

class BackendCfg {
 public:
  // Takes the pull and white-list periods from the cycles and starts their timers; a cycle below
  // 1 is replaced by its default and reported.
  BackendCfg(Daemon& daemon, DispatchOptions options);
  // Stop(), then gone.
  virtual ~BackendCfg();
  BackendCfg(const BackendCfg&) = delete;
  BackendCfg& operator=(const BackendCfg&) = delete;

  // Starts the dispatch loop: the clean-up timer, one clean-up now, then every event of the
  // queue to onMsgDeal in a task of its own. Only the first call does anything.
  void TaskDealing();
  // Stops the timers, ends the loop (its queue must be closed first when TaskDealing ran on it)
  // and waits for the tasks still running. A class that overrides onMsgDeal calls it in its own
  // destructor, so that no task calls the override while that part is being destroyed.
  void Stop();

  // The handler of one event.
  virtual void onMsgDeal(int kind, const std::any& data);

  // What a tick of the pull timer or of the white-list timer runs.
  void PullTask();
  void RefreshTask();

  BackendCfgItem Item() const;
  std::int64_t PullCounter() const { return pullCounter_.load(); }

 protected:
  void Queue(int kind, std::any data);

 private:
  // Runs `work` on a thread of its own under the recovery guard `unit`, counted so that the
  // destructor can wait for it. False (logged) when no thread could be started.
  bool Spawn(std::string unit, std::function<void()> work);
  void Loop();
  void OnSyncTime(const std::any& data);
  void OnBackendCfg();
  std::chrono::milliseconds Seconds(std::int64_t n) const;
  std::chrono::milliseconds Minutes(std::int64_t n) const;

  Daemon& daemon_;
  DispatchOptions options_;
  Channel<session::MsgSt>& events_;

  mutable std::mutex mutex_;  // item_ and the timers' periods
  BackendCfgItem item_;
  std::atomic<std::int64_t> pullCounter_{1};
  std::atomic<bool> pullInFlight_{false};  // a pull tick's task exists

  std::unique_ptr<Ticker> pullTicker_;
  std::unique_ptr<Ticker> whiteListTicker_;
  std::unique_ptr<Ticker> clearTicker_;
  std::atomic<bool> dealing_{false};
  std::jthread loop_;

  std::mutex tasksMutex_;
  std::condition_variable tasksDone_;
  int runningTasks_ = 0;
};

// Creates the process's dispatcher for `daemon` from the settings (the construction of the
// service calls it once). `doClear` is the file-cache clean-up.
BackendCfg& InitBackendCfg(Daemon& daemon, std::function<void()> doClear = {});

// Starts the process's dispatch loop; nothing happens before InitBackendCfg.
void TaskDealing();

}  // namespace korvel::axcloud
