/*
 * Checks logging from the choice of path and level, through the layout of a line, to a process
 * that logs and is ended by a signal. The pure functions are tested with tables, and the formatter
 * with fixed times in chosen zones. The shared logger is tested through captured standard output
 * and temporary sinks. Setting up the logger redirects output and ends the process, so those tests
 * run it in a child and then read the files it left. Comparisons of whole lines first strip the
 * time, which varies from run to run.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log_line_formatter.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/shape.h"
#include "support/temp_dir.h"

namespace korvel::log {
namespace {

using test::ScopedEnv;
using test::TempDir;

using test::ReadFile;

// The lines of `text` without their time field; a field not in the ISO 8601 layout with
// milliseconds and zone offset is kept, so that the comparison fails.
std::vector<std::string> WithoutTime(std::string_view text) {
  // Serves both as the pattern for the time field and as its length, 30 characters with the tab.
  constexpr std::string_view kTime = "0000-00-00T00:00:00.000+00:00\t";
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() >= kTime.size() && test::MatchesShape(line.substr(0, kTime.size()), kTime)) {
      line.remove_prefix(kTime.size());
    }
    lines.emplace_back(line);
    // Steps past the newline as well, so "a\n" gives one line and no empty one after it. Text
    // without a final newline is taken whole, and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

TEST(LogPathTest, DirectoryByUser) {
  {
    // Unset for this block, so that a value from the caller's environment cannot change the
    // expected paths.
    ScopedEnv noRoot("KORVEL_SYSROOT", std::nullopt);
    EXPECT_EQ(LogDirFor(0, "/root"), "/var/log/korvel-korvelid-daemon/");
    EXPECT_EQ(LogDirFor(1000, "/home/ann"), "/home/ann/.cache/korvel/korvel-korvelid-daemon/");
    EXPECT_EQ(LogDirFor(1000, "/home/ann/"), "/home/ann/.cache/korvel/korvel-korvelid-daemon/");
    EXPECT_EQ(LogDirFor(1000, "/"), "/.cache/korvel/korvel-korvelid-daemon/");
    // Without a home directory there is no log directory, and the result is empty rather than a
    // path relative to the root.
    EXPECT_EQ(LogDirFor(1000, ""), "");
  }
  ScopedEnv root("KORVEL_SYSROOT", "/tmp/sysroot");
  EXPECT_EQ(LogDirFor(0, "/root"), "/tmp/sysroot/var/log/korvel-korvelid-daemon/");
  // A home directory is not a fixed system path.
  EXPECT_EQ(LogDirFor(1000, "/home/ann"), "/home/ann/.cache/korvel/korvel-korvelid-daemon/");
}

TEST(LogPathTest, FileNameFromPrefixAndProgramBaseName) {
  const struct {
    const char* prefix;
    const char* argv0;
    const char* want;
  } cases[] = {
      {"daemon-", "/usr/bin/korvel-korvelid-daemon", "/d/daemon-korvel-korvelid-daemon_6.0.log"},
      {"helper-", "korvel-sync-helper", "/d/helper-korvel-sync-helper_6.0.log"},
      {"helper-", "./build/bin/korvel-sync-helper", "/d/helper-korvel-sync-helper_6.0.log"},
  };
  // The directory is joined as it stands, so it must bring its own trailing slash, and argv0 is
  // cut to its base name: "./build/bin/korvel-sync-helper" gives "korvel-sync-helper".
  for (const auto& c : cases) {
    EXPECT_EQ(LogFileName("/d/", c.prefix, c.argv0), c.want) << c.argv0;
  }
}

// The words debug, warn and error count in upper, lower or mixed case. Near misses such as
// "warning", "err" or " debug" with its leading space are expected to give info, as is the empty
// text.
TEST(LogLevelTest, SettingTextToLevel) {
  const struct {
    const char* text;
    spdlog::level::level_enum want;
  } cases[] = {
      {"debug", spdlog::level::debug}, {"DEBUG", spdlog::level::debug},
      {"Debug", spdlog::level::debug}, {"warn", spdlog::level::warn},
      {"WARN", spdlog::level::warn},   {"warning", spdlog::level::info},
      {"error", spdlog::level::err},   {"Error", spdlog::level::err},
      {"err", spdlog::level::info},    {"info", spdlog::level::info},
      {"fatal", spdlog::level::info},  {"", spdlog::level::info},
      {" debug", spdlog::level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelFromText(c.text), c.want) << '"' << c.text << '"';
}

// Renders in a given local time zone; the process's zone is put back after each test.
class LineFormatterTest : public ::testing::Test {
 protected:
  static std::string Render(const char* tz, const spdlog::details::log_msg& msg) {
    ScopedEnv zone("TZ", tz);
    // The C library keeps the zone it read last, so a changed TZ needs tzset before local times
    // follow it.
    tzset();
    LineFormatter formatter;
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    return std::string(out.data(), out.size());
  }
  // Runs after the test body, when its ScopedEnv objects are gone, so tzset reads the restored TZ.
  void TearDown() override { tzset(); }
};

TEST_F(LineFormatterTest, TabSeparatedLocalTimeLevelCallerMessage) {
  // 2023-11-14T22:13:20.007Z
  const auto when =
      std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
  const spdlog::source_loc loc{"/work/src/common/settings.cpp", 42, "F"};
  // POSIX zone texts count hours west of Greenwich, so "UTC-2" is two hours east: 22:13:20 becomes
  // 00:13:20 on the next day, written +02:00. A source path keeps its last directory and file
  // name, a path with a single slash stays whole, and an empty location becomes "-". The critical
  // level is written as FATAL.
  const struct {
    const char* tz;
    spdlog::level::level_enum level;
    spdlog::source_loc loc;
    const char* want;
  } cases[] = {
      {"UTC-2", spdlog::level::info, loc,
       "2023-11-15T00:13:20.007+02:00\tINFO\tcommon/settings.cpp:42\tpayload 1\n"},
      {"<-0330>3:30", spdlog::level::debug, loc,
       "2023-11-14T18:43:20.007-03:30\tDEBUG\tcommon/settings.cpp:42\tpayload 1\n"},
      {"UTC0",
       spdlog::level::warn,
       {"settings.cpp", 7, "F"},
       "2023-11-14T22:13:20.007+00:00\tWARN\tsettings.cpp:7\tpayload 1\n"},
      {"UTC0",
       spdlog::level::err,
       {"/settings.cpp", 7, "F"},
       "2023-11-14T22:13:20.007+00:00\tERROR\t/settings.cpp:7\tpayload 1\n"},
      {"UTC0", spdlog::level::critical, {}, "2023-11-14T22:13:20.007+00:00\tFATAL\t-\tpayload 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.tz, spdlog::details::log_msg(when, c.loc, "korvel", c.level, "payload 1")),
              c.want);
  }
}

// One formatter takes all three entries, at 0 ms, 999 ms and then the next second. Text kept from
// an earlier entry would show up as wrong milliseconds or a second that fails to advance from 20
// to 21.
TEST_F(LineFormatterTest, ConsecutiveEntriesInOneSecondKeepTheirOwnMilliseconds) {
  ScopedEnv zone("TZ", "UTC0");
  tzset();
  LineFormatter formatter;
  const auto second = std::chrono::system_clock::from_time_t(1700000000);
  std::string lines;
  for (int ms : {0, 999}) {
    spdlog::memory_buf_t out;
    formatter.format(spdlog::details::log_msg(second + std::chrono::milliseconds(ms), {}, "k",
                                              spdlog::level::info, "m"),
                     out);
    lines.append(out.data(), out.size());
  }
  spdlog::memory_buf_t next;
  formatter.format(
      spdlog::details::log_msg(second + std::chrono::seconds(1), {}, "k", spdlog::level::info, "m"),
      next);
  lines.append(next.data(), next.size());
  EXPECT_EQ(lines,
            "2023-11-14T22:13:20.000+00:00\tINFO\t-\tm\n"
            "2023-11-14T22:13:20.999+00:00\tINFO\t-\tm\n"
            "2023-11-14T22:13:21.000+00:00\tINFO\t-\tm\n");
}

TEST(LoggerTest, MacrosRecordTheCallerAndDropEntriesBelowTheLevel) {
  testing::internal::CaptureStdout();
  KLOG_DEBUG("not shown {}", 1);
  // The offset of 1 ties this line to the logging call right below; anything put between them
  // breaks the expected line number.
  const int line = __LINE__ + 1;
  KLOG_INFO("shown {} {}", 2, "x");
  const std::string out = testing::internal::GetCapturedStdout();
  // Comparing with a list of exactly one line also proves that the debug entry was dropped.
  EXPECT_EQ(
      WithoutTime(out),
      std::vector<std::string>{"INFO\tcommon/log_test.cpp:" + std::to_string(line) + "\tshown 2 x"})
      << out;
  EXPECT_TRUE(out.ends_with("\n"));
}

TEST(LoggerTest, DebugSettingEnablesDebugEntries) {
  // Declared before the logger, whose sink holds a reference to this stream, so the stream is
  // destroyed after it.
  std::ostringstream out;
  spdlog::logger logger("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger.set_formatter(std::make_unique<LineFormatter>());
  // "DEBUG" lets the debug call through. "warning" is not a known word and gives info, so the
  // second debug call is dropped.
  for (const char* setting : {"DEBUG", "warning"}) {
    logger.set_level(LevelFromText(setting));
    logger.debug("from {}", setting);
  }
  logger.flush();
  EXPECT_NE(out.str().find("\tDEBUG\t-\tfrom DEBUG\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("from warning"), std::string::npos) << out.str();
}

// Captures of the log come and go while other threads log through the same logger: each sees
// what was logged while it was added, and nothing after its removal.
TEST(LoggerTest, SinksAreAddedAndRemovedWhileOtherThreadsLog) {
  testing::internal::CaptureStdout();
  std::atomic<bool> stop = false;
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    // The thread gets its own copy of i, which the loop goes on changing, but shares stop, which
    // outlives it thanks to the join below.
    busy.emplace_back([&stop, i] {
      while (!stop) {
        KLOG_INFO("busy {}", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    AddSink(sink);
    KLOG_INFO("round {} captured", round);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // From here the stream is read without a lock, and it is destroyed at the end of the round, so
    // no thread may still write to it once RemoveSink has returned.
    RemoveSink(sink);
    KLOG_INFO("round {} over", round);
    const std::string text = captured.str();
    EXPECT_NE(text.find("round " + std::to_string(round) + " captured"), std::string::npos) << text;
    EXPECT_EQ(text.find(" over"), std::string::npos) << text;
  }
  stop = true;
  // The threads must be finished before the capture ends, or they would write while standard
  // output is being switched back.
  for (auto& thread : busy) thread.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("round 19 over"), std::string::npos);
}

// A child process that set up the logger as the daemon does, with a private system root.
class LogInitDeathTest : public ::testing::Test {
 protected:
  // Only for user 0 does the log directory follow KORVEL_SYSROOT, as DirectoryByUser shows, so
  // only root can send the log into the temporary directory.
  void SetUp() override {
    if (getuid() != 0) {
      GTEST_SKIP() << "as a non-root user the log goes to the home directory from the user "
                      "database, which a test cannot redirect";
    }
    // Debug level is needed for the debug entries the signal test expects, and the text "Debug"
    // returns in the first line on standard output.
    root_.Write("usr/share/korvel-korvelid-daemon/settings/settings.ini",
                "[axcloud]\nLogLevel=Debug\n");
  }

  // In the child: standard output to a file, then Init.
  void StartLogger() {
    // Set before Init, so that the settings and the log file are looked up below the temporary
    // directory. The change stays in the child.
    setenv("KORVEL_SYSROOT", root_.Path().c_str(), 1);
    // Status 5 matches none of the expected statuses, so a failed redirection fails the test.
    if (std::freopen(StdoutPath().c_str(), "w", stdout) == nullptr) std::_Exit(5);
    Init("daemon-", "/usr/bin/korvel-korvelid-daemon");
  }

  // In the child: the watcher must end the process; a hang is a failure, not a stuck test.
  [[noreturn]] static void SignalAndWait(int signal) {
    kill(getpid(), signal);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::_Exit(3);
  }

  std::filesystem::path StdoutPath() const { return root_.Path() / "stdout.txt"; }
  std::filesystem::path LogPath() const {
    return root_.Path() / "var/log/korvel-korvelid-daemon/daemon-korvel-korvelid-daemon_6.0.log";
  }

  // Created before the child is forked, so the child writes to the same paths that the parent
  // reads afterwards.
  TempDir root_;
};

TEST_F(LogInitDeathTest, SignalEndsTheProcessWithStatusZeroAndAFlushedLog) {
  // The offset of 4 leads to the KLOG_DEBUG call inside the block; keep it in step when lines are
  // added or removed between them.
  const int line = __LINE__ + 4;
  EXPECT_EXIT(
      {
        StartLogger();
        KLOG_DEBUG("before signal {}", 1);
        SignalAndWait(SIGUSR1);
      },
      testing::ExitedWithCode(0), "");

  const std::string log = ReadFile(LogPath());
  const auto lines = WithoutTime(log);
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_EQ(lines[0], "DEBUG\tcommon/log_test.cpp:" + std::to_string(line) + "\tbefore signal 1");
  // The watcher's own entry, written before the flush.
  EXPECT_TRUE(lines[1].starts_with("DEBUG\tcommon/log.cpp:")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\tend=================")) << lines[1];
  EXPECT_TRUE(log.ends_with("\n"));
  // Standard output gets one header line with the file name and level, an empty line, and then the
  // same bytes as the log file.
  EXPECT_EQ(ReadFile(StdoutPath()),
            "=================logFileName=" + LogPath().string() + ",cfg level=Debug\n\n" + log);
}

TEST_F(LogInitDeathTest, UnusableLogDirectoryStillLogsToStandardOutput) {
  // With a plain file at var/log, no directory can be created below it, not even by root, so
  // opening the log file must fail.
  root_.Write("var/log", "a file where the log directory belongs");
  EXPECT_EXIT(
      {
        StartLogger();
        KLOG_INFO("still logged");
        SignalAndWait(SIGQUIT);
      },
      testing::ExitedWithCode(0), "");
  const std::string out = ReadFile(StdoutPath());
  EXPECT_NE(out.find("\tINFO\tcommon/log_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tstill logged\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tend=================\n"), std::string::npos) << out;
}

// No signal is sent here: KLOG_FATAL must end the process by itself, since a block that runs to
// its end counts as a failure in EXPECT_EXIT.
TEST_F(LogInitDeathTest, FatalEntryIsWrittenAndEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        StartLogger();
        KLOG_FATAL("cannot go on: {}", "reason");
      },
      testing::ExitedWithCode(1), "");
  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("\tFATAL\tcommon/log_test.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("\tcannot go on: reason\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvel::log
