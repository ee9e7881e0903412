/*
 * Turns timer ticks and queued events into separate, counted threads that keep messages, the white
 * list and the sync time up to date. The constructor starts the pull and white-list timers;
 * TaskDealing starts the loop, which adds the clean-up timer and hands events from the queue to
 * onMsgDeal. Tasks pass follow-up work back through the same queue. mutex_ guards the periods and
 * the timer pointers, tasksMutex_ the task count that Stop waits on. The free TaskDealing needs
 * InitBackendCfg to have run first.
 */
#include "axcloud/task_dealing.h"

#include <string_view>
#include <utility>

#include "axcloud/white_list_refresh.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/recovery_guard.h"
#include "common/settings.h"

namespace korvel::axcloud {

namespace {

// Set once by InitBackendCfg and not cleared afterwards; atomic because TaskDealing reads it
// without taking the creation lock.
std::atomic<BackendCfg*> processCfg{nullptr};

// The exact return type matters: the value travels in a std::any, and OnSyncTime accepts nothing
// but std::int64_t.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A cycle below 1 would make a timer without a period.
std::int64_t Positive(std::int64_t value, std::int64_t fallback, std::string_view setting,
                      std::string_view unit) {
  if (value >= 1) return value;
  KLOG_WARN("{} is {}, not a positive number of {}: using {}", setting, value, unit, fallback);
  return fallback;
}

// The longest period a timer gets: far beyond any sensible cycle, yet small enough that a clock
// reading plus the period still fits the clock's representation.
constexpr std::chrono::milliseconds kMaxPeriod = std::chrono::hours(24 * 365 * 100);

// n units of `unit`, saturated at kMaxPeriod: a huge setting must not wrap around into a period
// that never waits.
std::chrono::milliseconds Times(std::int64_t n, std::chrono::milliseconds unit) {
  // Dividing the limit instead of multiplying n keeps the check itself from overflowing, and the
  // test for a positive unit avoids dividing by zero. With a unit of 1000 ms the limit is
  // 3153600000, so a larger n gets kMaxPeriod.
  if (unit.count() > 0 && n > kMaxPeriod.count() / unit.count()) return kMaxPeriod;
  return unit * n;
}

}  // namespace

Cycles SettingsCycles() {
  const config::AXCloudConf& conf = config::GetAXCloudConf();
  return {.msgPullSec = conf.AXCloudMsgPullCycle,
          .whiteListMin = conf.AXCloudWhiteCycle,
          .clearHours = conf.AXCloudClearCycle};
}

// events_ is initialized from options_, which works because options_ is declared before events_ in
// the class; keep that order.
BackendCfg::BackendCfg(Daemon& daemon, DispatchOptions options)
    : daemon_(daemon),
      options_(std::move(options)),
      events_(options_.events ? *options_.events : session::EventQueue()) {
  // The corrected cycles are written back to options_ because Loop and OnBackendCfg read them
  // again later. A pull cycle of 0, for example, becomes 60 here.
  options_.cycles.msgPullSec =
      Positive(options_.cycles.msgPullSec, kDefaultMsgPullSec, "axcloud.MsgPullCycle", "seconds");
  options_.cycles.whiteListMin = Positive(options_.cycles.whiteListMin, kDefaultWhiteListMin,
                                          "axcloud.WhiteListCycle", "minutes");
  options_.cycles.clearHours =
      Positive(options_.cycles.clearHours, kDefaultClearHours, "axcloud.ClearCycle", "hours");
  std::lock_guard lock(mutex_);
  item_ = {.MsgPullSec = options_.cycles.msgPullSec, .SyncCycleMin = options_.cycles.whiteListMin};
  KLOG_DEBUG("InitBackendCfg={{MsgPullSec:{} SyncCycleMin:{}}}", item_.MsgPullSec,
             item_.SyncCycleMin);
  pullTicker_ = std::make_unique<Ticker>(Seconds(item_.MsgPullSec), [this] {
    // A pull still in flight (a slow or silent server) keeps its turn: the tick starts nothing,
    // so waiting pulls never pile up as threads.
    if (pullInFlight_.exchange(true)) {
      KLOG_DEBUG("message pull still running, tick skipped");
      return;
    }
    // The task is counted by Spawn, so Stop waits for it and the references to members held in it
    // stay valid.
    const bool started = Spawn("DoClear  call TickerMsgPullSec", [this] {
      // Ends the turn also when the pull throws.
      struct EndTurn {
        std::atomic<bool>& inFlight;
        ~EndTurn() { inFlight = false; }
      } endTurn{pullInFlight_};
      PullTask();
    });
    // Without a thread no EndTurn exists to give the turn back; leaving the flag set would make
    // every later tick skip its pull.
    if (!started) pullInFlight_ = false;
  });
  whiteListTicker_ = std::make_unique<Ticker>(Minutes(item_.SyncCycleMin), [this] {
    Spawn("DoClear  call TickerSyncSvcCycleMin", [this] { RefreshTask(); });
  });
}

// When a derived destructor has already called Stop, this second call finds no timers, no joinable
// loop and no running tasks, and returns at once.
BackendCfg::~BackendCfg() { Stop(); }

// The order counts: the timers go first so that ticks stop adding tasks, then the loop, and the
// wait for running tasks comes last.
void BackendCfg::Stop() {
  {
    std::unique_lock lock(mutex_);
    auto pull = std::move(pullTicker_);
    auto whiteList = std::move(whiteListTicker_);
    auto clear = std::move(clearTicker_);
    lock.unlock();
    // Destroyed outside the lock: a tick in progress may be waiting for it.
  }
  if (loop_.joinable()) {
    // The process's queue is never closed; its loop lives as long as the process does.
    if (&events_ == &session::EventQueue()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
  std::unique_lock lock(tasksMutex_);
  tasksDone_.wait(lock, [&] { return runningTasks_ == 0; });
}

std::chrono::milliseconds BackendCfg::Seconds(std::int64_t n) const {
  return Times(n, options_.second);
}

// Built on options_.second, so a shortened second shortens minutes too. With the normal 1000 ms,
// 60 minutes become 60 * 60000 = 3600000 ms.
std::chrono::milliseconds BackendCfg::Minutes(std::int64_t n) const {
  return Times(n, Times(60, options_.second));
}

BackendCfgItem BackendCfg::Item() const {
  std::lock_guard lock(mutex_);
  return item_;
}

void BackendCfg::Queue(int kind, std::any data) {
  events_.Send(session::MsgSt{.IType = kind, .Data = std::move(data)});
}

bool BackendCfg::Spawn(std::string unit, std::function<void()> work) {
  {
    // Counted before the thread exists, so Stop cannot miss a task that is about to start. A task
    // that spawns another is itself still counted, so the count cannot touch zero between the two.
    std::lock_guard lock(tasksMutex_);
    ++runningTasks_;
  }
  // Notifies while holding the mutex: otherwise Stop could see zero and let the object be
  // destroyed before notify_all reaches tasksDone_.
  const auto done = [this] {
    std::lock_guard lock(tasksMutex_);
    if (--runningTasks_ == 0) tasksDone_.notify_all();
  };
  try {
    // unit is copied rather than moved, because the catch block still logs it when the thread
    // cannot be created.
    std::thread([unit, work = std::move(work), done] {
      RunGuarded(unit, work);
      done();
    }).detach();
  } catch (const std::exception& e) {
    KLOG_ERROR("{} err=cannot start a thread: {}", unit, e.what());
    done();
    return false;
  }
  return true;
}

void BackendCfg::TaskDealing() {
  // The flag is not reset, so a call after Stop does not start a second loop either.
  if (dealing_.exchange(true)) return;
  loop_ = std::jthread([this] { Loop(); });
}

void BackendCfg::Loop() {
  RunGuarded("TaskDealing fail", [this] {
    {
      // Created under the lock because Stop moves the timer out under the same lock. 24 hours give
      // 24 * 3600000 = 86400000 ms.
      std::lock_guard lock(mutex_);
      clearTicker_ = std::make_unique<Ticker>(
          Times(options_.cycles.clearHours, Times(3600, options_.second)), [this] {
            if (options_.doClear) Spawn("DoClear  fail", options_.doClear);
          });
    }
    // Runs on the loop's own thread, so queued events wait until this first clean-up ends. Its own
    // guard keeps a failure here from ending the loop before it serves events.
    if (options_.doClear) RunGuarded("DoClear  fail", options_.doClear);
    // The pull timer has been running since construction and may have counted already; counting
    // starts afresh with the loop.
    pullCounter_.store(1);
    while (auto event = events_.Receive()) {
      // With a thread per event, handlers may overlap or finish out of order, so an onMsgDeal
      // handler must not rely on the previous event being done.
      Spawn("onMsgDeal  fail",
            [this, event = std::move(*event)] { onMsgDeal(event.IType, event.Data); });
    }
  });
}

void BackendCfg::PullTask() {
  const BackendCfgItem item = Item();
  KLOG_DEBUG("GetBackendCfg do...{}", item.MsgPullSec);
  const std::int64_t counter = ++pullCounter_;
  if (daemon_.Session().IsExpired()) return;
  // ErrRecordNotExist is not treated as a failure: the counting below goes on as after a
  // successful pull.
  if (auto st = daemon_.PullMsg(); !st && !st.error().Is(ErrRecordNotExist)) {
    KLOG_ERROR("pull message error:[{}]", st.error().Text());
    return;
  }
  // The counter starts at 1, so with 60-second pulls the fourteenth makes it 15, and 60 * 15 = 900
  // announces a sync time. A failed pull returns earlier without a reset, so the count keeps
  // growing and the next good pull can announce at once.
  if (item.MsgPullSec * counter >= kSyncTimeEverySec) {
    pullCounter_.store(1);
    Queue(session::MsgSyncTime, UnixNow());
  }
}

void BackendCfg::RefreshTask() {
  KLOG_DEBUG("GetBackendCfg do...{}", Item().SyncCycleMin);
  if (daemon_.Session().IsExpired()) return;
  if (auto st = RefreshWhiteList(daemon_.Session(), daemon_.Os(), daemon_.Apps()); !st) {
    KLOG_ERROR("refresh white list error:[{}]", st.error().Text());
    return;
  }
  daemon_.RefreshSwitcher();
  // Handled by OnBackendCfg, which restarts both timers, so a completed refresh also begins a new
  // pull period.
  Queue(session::MsgBackendCfg, {});
}

void BackendCfg::onMsgDeal(int kind, const std::any& data) {
  KLOG_DEBUG("onMsgDeal kind={}", kind);
  switch (kind) {
    case session::MsgSessionClear:
      daemon_.SessionClear();
      return;
    case session::MsgLoginSucc: {
      // The pointer form of any_cast yields null for a payload of another type, so a malformed
      // event is dropped instead of throwing.
      const auto* vordaId = std::any_cast<std::string>(&data);
      if (vordaId == nullptr || vordaId->empty()) return;
      Spawn("onMsgDeal call MsgLoginSucc fail", [this] {
        // Queued before the pull so that the timers restart even when the pull fails; the sync
        // time is announced only after the pull went through.
        Queue(session::MsgBackendCfg, {});
        if (auto st = daemon_.PullMsg(); !st && !st.error().Is(ErrRecordNotExist)) {
          KLOG_ERROR("pull message error:[{}]", st.error().Text());
          return;
        }
        Queue(session::MsgSyncTime, UnixNow());
      });
      return;
    }
    case session::MsgSyncTime:
      OnSyncTime(data);
      return;
    case session::MsgBackendCfg:
      OnBackendCfg();
      return;
    case session::MsgSwitchRefresh: {
      const auto* vordaId = std::any_cast<std::string>(&data);
      if (vordaId == nullptr || vordaId->empty()) return;
      KLOG_DEBUG("the application switches were refreshed in full");
      if (auto st = daemon_.SignalEmit("LoginStatus", {dbus::ToVariant(kStatusSwitchesRefreshed)});
          !st) {
        KLOG_ERROR("emit signal RefreshStatus error:{} {}", st.error().Text(),
                   kStatusSwitchesRefreshed);
      }
      return;
    }
    default:
      KLOG_ERROR("invalid message:[MsgSt{{IType:{} Data:{}}}]", kind,
                 data.has_value() ? data.type().name() : "nil");
  }
}

void BackendCfg::OnSyncTime(const std::any& data) {
  // While the main switch is off the time is dropped, not kept for later.
  if (!daemon_.IsEnabled(std::string(kMainSwitch))) return;
  const auto* unixSeconds = std::any_cast<std::int64_t>(&data);
  if (unixSeconds == nullptr || *unixSeconds <= 0) return;
  daemon_.SetLastSyncTm(*unixSeconds);
  if (auto st = daemon_.SetLastSyncTime(*unixSeconds); !st) {
    KLOG_ERROR("SetLastSyncTime fail err={},value={}", st.error().Text(), *unixSeconds);
  }
  KLOG_DEBUG("SetLastSyncTime time:{}", *unixSeconds);
}

void BackendCfg::OnBackendCfg() {
  std::lock_guard lock(mutex_);
  if (item_.MsgPullSec < 1) item_.MsgPullSec = options_.cycles.msgPullSec;
  if (item_.SyncCycleMin < 1) item_.SyncCycleMin = options_.cycles.whiteListMin;
  KLOG_DEBUG("GetBackendCfg MsgPullSec={} SyncCycleMin={}", item_.MsgPullSec, item_.SyncCycleMin);
  // A fresh period for both, as new timers would have.
  if (pullTicker_) pullTicker_->Reset(Seconds(item_.MsgPullSec));
  if (whiteListTicker_) whiteListTicker_->Reset(Minutes(item_.SyncCycleMin));
}

BackendCfg& InitBackendCfg(Daemon& daemon, std::function<void()> doClear) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (BackendCfg* existing = processCfg.load()) {
    KLOG_WARN("InitBackendCfg called again; the dispatcher of the first call stays");
    return *existing;
  }
  // Not deleted, so its destructor does not run at exit and its threads keep a valid object. It
  // holds daemon by reference, so daemon must live as long as the process uses the dispatcher.
  auto* cfg = new BackendCfg(daemon, {.cycles = SettingsCycles(), .doClear = std::move(doClear)});
  processCfg.store(cfg);
  return *cfg;
}

void TaskDealing() {
  if (BackendCfg* cfg = processCfg.load()) {
    cfg->TaskDealing();
  } else {
    KLOG_ERROR("TaskDealing fail err=no dispatcher,trace=");
  }
}

}  // namespace korvel::axcloud
