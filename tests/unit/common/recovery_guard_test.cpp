/*
 * Checks that work run under a guard cannot bring down its caller or the process: whatever it
 * throws is caught and logged with a trace. The fixture adds a sink to the process logger for the
 * length of each test, and the tests search the captured text. Both the form that runs in place
 * and the one that uses another thread are covered.
 */
#include "common/recovery_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/log.h"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Captures what the process logger writes while the test runs.
class RecoveryGuardTest : public ::testing::Test {
 protected:
  // The sink writes into log_, which is declared first and so exists before the sink and outlives
  // it.
  RecoveryGuardTest() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)) {
    log::AddSink(sink_);
  }
  // The logger must let go of the sink before log_ is destroyed.
  ~RecoveryGuardTest() override { log::RemoveSink(sink_); }
  std::string Logged() {
    log::Logger()->flush();
    return log_.str();
  }

 private:
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

[[gnu::noinline]] void FailDeepInside() { throw std::runtime_error("index 7 out of range"); }

TEST_F(RecoveryGuardTest, ContainsTheFailureLogsItWithTraceAndTheNextUnitRuns) {
  RunGuarded("TaskDealing fail", [] { FailDeepInside(); });
  bool nextRan = false;
  RunGuarded("next", [&] { nextRan = true; });
  EXPECT_TRUE(nextRan);

  const std::string logged = Logged();
  // The level appears in spdlog's default layout, not in the tab-separated one of LineFormatter.
  EXPECT_THAT(logged, HasSubstr("[error]"));
  EXPECT_THAT(logged, HasSubstr("TaskDealing fail err=index 7 out of range,trace=\n"));
  // The callers' frames, demangled where the symbol is exported.
  EXPECT_THAT(logged, HasSubstr("testing::Test::Run()"));
  EXPECT_THAT(logged, Not(HasSubstr("next err=")));
}

TEST_F(RecoveryGuardTest, ContainsExceptionsOfAnyType) {
  struct Odd {};
  RunGuarded("odd", [] { throw Odd{}; });
  RunGuarded("number", [] { throw 42; });
  const std::string logged = Logged();
  // Checked in two parts, because the name of a local type also carries its enclosing function.
  EXPECT_THAT(logged, HasSubstr("odd err=exception of type "));
  EXPECT_THAT(logged, HasSubstr("Odd,trace="));
  EXPECT_THAT(logged, HasSubstr("number err=exception of type int,trace="));
}

TEST_F(RecoveryGuardTest, GoGuardedRunsOnAnotherThreadAndSurvivesFailure) {
  std::promise<std::thread::id> ran;
  auto ranId = ran.get_future();
  std::promise<void> failed;
  auto failedDone = failed.get_future();
  GoGuarded("worker", [&] { ran.set_value(std::this_thread::get_id()); });
  GoGuarded("failing", [&] {
    // Signalled before the throw, since nothing after the throw would run.
    failed.set_value();
    throw std::logic_error("bad state");
  });
  // A timed wait turns a thread that never ran into a failure, where get alone would block
  // forever.
  ASSERT_EQ(ranId.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(ranId.get(), std::this_thread::get_id());
  ASSERT_EQ(failedDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The failing thread logs right after signalling; give it time on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Logged().find("failing err=bad state") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(Logged(), HasSubstr("failing err=bad state,trace="));
}

}  // namespace
}  // namespace korvel
