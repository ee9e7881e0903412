// The dispatch loop and the event handler without a bus or a server: the service object lives
// in memory only, its switches in a temporary home.
#include "axcloud/task_dealing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvel::axcloud {
namespace {

using namespace std::chrono_literals;

class TaskDealingTest : public ::testing::Test {
 protected:
  TaskDealingTest()
      : daemon_(Hardware{}, sess_, dbus::Connection(), OsInfo{}, home_.Path().string(), list_) {}

  void TurnMainSwitchOn() { ASSERT_TRUE(daemon_.SwitcherSet(std::string(kMainSwitch), true)); }

  std::int64_t StoredSyncTime() {
    std::ifstream file(daemon_.SwitcherPath());
    if (!file) return -1;
    return nlohmann::json::parse(file).value("lastSyncTime", std::int64_t{-1});
  }

  DispatchOptions Options() {
    return {.cycles = {.msgPullSec = 60, .whiteListMin = 60, .clearHours = 24},
            .second = 1h,
            .events = &events_};
  }

  test::TempDir home_;
  session::SessionData sess_;
  WhiteList list_;
  Daemon daemon_;
  Channel<session::MsgSt> events_{150};
};

TEST_F(TaskDealingTest, SyncTimeOnlyFromAPositiveInt64WhileTheMainSwitchIsOn) {
  BackendCfg cfg(daemon_, Options());
  // Main switch off: even a good value changes nothing.
  cfg.onMsgDeal(session::MsgSyncTime, std::int64_t{1700000000});
  EXPECT_EQ(daemon_.LastSyncTm(), 0);
  EXPECT_EQ(StoredSyncTime(), -1);

  TurnMainSwitchOn();
  const std::int64_t stored = StoredSyncTime();
  const struct {
    const char* name;
    std::any data;
  } nothing[] = {
      {"zero", std::int64_t{0}},        {"negative", std::int64_t{-5}},
      {"a 32-bit integer", 1700000000}, {"text", std::string("1700000000")},
      {"no value", std::any()},
  };
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.name);
    cfg.onMsgDeal(session::MsgSyncTime, c.data);
    EXPECT_EQ(daemon_.LastSyncTm(), 0);
    EXPECT_EQ(StoredSyncTime(), stored);
  }

  cfg.onMsgDeal(session::MsgSyncTime, std::int64_t{1700000000});
  EXPECT_EQ(daemon_.LastSyncTm(), 1700000000);
  EXPECT_EQ(StoredSyncTime(), 1700000000);
  // The same value again is still stored (here over a value written behind the service's back).
  ASSERT_TRUE(daemon_.SetLastSyncTime(5));
  cfg.onMsgDeal(session::MsgSyncTime, std::int64_t{1700000000});
  EXPECT_EQ(StoredSyncTime(), 1700000000);
}

TEST_F(TaskDealingTest, EventsWithoutAUsableValueAndUnknownKindsChangeNothing) {
  TurnMainSwitchOn();
  BackendCfg cfg(daemon_, Options());
  for (int kind : {2, 7, 0, -1}) cfg.onMsgDeal(kind, std::int64_t{1700000000});
  cfg.onMsgDeal(session::MsgLoginSucc, std::string());
  cfg.onMsgDeal(session::MsgLoginSucc, std::int64_t{1});
  cfg.onMsgDeal(session::MsgSwitchRefresh, std::string());
  // Without a session the clear only notes it; nothing is queued by any of them.
  cfg.onMsgDeal(session::MsgSessionClear, std::string("token"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events_.Size(), 0u);
  EXPECT_EQ(daemon_.LastSyncTm(), 0);

  // Both periods stay what they were when restarted.
  cfg.onMsgDeal(session::MsgBackendCfg, {});
  EXPECT_EQ(cfg.Item().MsgPullSec, 60);
  EXPECT_EQ(cfg.Item().SyncCycleMin, 60);
}

TEST_F(TaskDealingTest, CyclesBelowOneTakeTheDefaults) {
  BackendCfg cfg(daemon_, {.cycles = {.msgPullSec = 0, .whiteListMin = -3, .clearHours = 0},
                           .second = 1h,
                           .events = &events_});
  EXPECT_EQ(cfg.Item().MsgPullSec, kDefaultMsgPullSec);
  EXPECT_EQ(cfg.Item().SyncCycleMin, kDefaultWhiteListMin);
  // A huge cycle saturates instead of wrapping into a period that never waits.
  BackendCfg huge(
      daemon_,
      {.cycles = {.msgPullSec = INT64_MAX / 2, .whiteListMin = INT64_MAX, .clearHours = INT64_MAX},
       .second = 1s,
       .events = &events_});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(huge.PullCounter(), 1);
}

TEST_F(TaskDealingTest, PullTicksOnAnExpiredSessionCountButPullNothing) {
  BackendCfg cfg(daemon_, {.cycles = {.msgPullSec = 60, .whiteListMin = 60, .clearHours = 24},
                           .second = 1ms,
                           .events = &events_});
  // No OpenID: expired. 20 ticks would have announced a sync time on a live session.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cfg.PullCounter() < 21 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(cfg.PullCounter(), 21);
  EXPECT_EQ(events_.Size(), 0u);
}

// Records the events it handles; kind 7 fails the way a fault in a handler would.
class FailingHandlers : public BackendCfg {
 public:
  using BackendCfg::BackendCfg;
  ~FailingHandlers() override { Stop(); }
  void onMsgDeal(int kind, const std::any& data) override {
    if (kind == 7) throw std::runtime_error("handler fault");
    {
      std::lock_guard lock(mutex);
      handled.push_back(kind);
    }
    BackendCfg::onMsgDeal(kind, data);
  }
  std::vector<int> Handled() {
    std::lock_guard lock(mutex);
    return handled;
  }
  std::mutex mutex;
  std::vector<int> handled;
};

TEST_F(TaskDealingTest, AFailingHandlerEndsOnlyItsOwnEvent) {
  TurnMainSwitchOn();
  int clears = 0;
  DispatchOptions options = Options();
  // The clean-up at the start fails too; the loop still serves the queue.
  options.doClear = [&clears] {
    ++clears;
    throw std::runtime_error("clean-up fault");
  };
  FailingHandlers cfg(daemon_, std::move(options));
  // Ends the loop before the dispatcher goes, also when a check below fails.
  struct Closer {
    Channel<session::MsgSt>& events;
    ~Closer() { events.Close(); }
  } closer{events_};
  cfg.TaskDealing();
  cfg.TaskDealing();  // a second start changes nothing
  for (int kind : {7, int{session::MsgSyncTime}, 7, int{session::MsgBackendCfg}}) {
    events_.Send(session::MsgSt{.IType = kind, .Data = std::int64_t{1700000000}});
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cfg.Handled().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto handled = cfg.Handled();
  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, (std::vector<int>{session::MsgSyncTime, session::MsgBackendCfg}));
  EXPECT_EQ(daemon_.LastSyncTm(), 1700000000);
  EXPECT_EQ(clears, 1);
}

}  // namespace
}  // namespace korvel::axcloud
