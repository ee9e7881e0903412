/*
 * Drives a size-limited log file through an spdlog logger in a temporary directory and judges the
 * result by what is left on disk. Messages pass through the logger to the sink, which writes
 * app.log and moves it aside under a name holding a time; the helpers then list those files and
 * read them back. Entries of a known byte length let the tests work out which file each one lands
 * in. The remaining cases cover removal by age, the format of the rotated name and recovery when
 * the file cannot be opened.
 */
#include "common/rotating_file_sink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/shape.h"
#include "support/temp_dir.h"

namespace korvel::log {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::ReadFile;

// The rotated files of `dir` for the log file "app.log", oldest first.
std::vector<fs::path> Rotated(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The live app.log does not have this shape, so it is left out of the list and the tests read
    // it separately.
    if (test::MatchesShape(entry.path().filename().string(), "app-0000-00-00T00-00-00.000.log")) {
      files.push_back(entry.path());
    }
  }
  // Directory iteration has no defined order. The time in the name runs from year to millisecond
  // in fixed-width fields, so sorting by text is also sorting by time.
  std::sort(files.begin(), files.end());
  return files;
}

// A logger that writes each message as "<message>\n" through the sink.
std::shared_ptr<spdlog::logger> LoggerFor(std::shared_ptr<RotatingFileSink> sink) {
  // With the message alone in the pattern, a line's size is its text plus the newline; a time or
  // level prefix would upset the byte counts below.
  sink->set_pattern("%v");
  return std::make_shared<spdlog::logger>("t", std::move(sink));
}

// 20 bytes with the newline.
std::string Entry(int i) { return fmt::format("entry-{:013}", i); }

TEST(RotatingFileSinkTest, RotatesBeforeTheLimitAndKeepsTheFiveNewestFiles) {
  TempDir dir;
  const fs::path path = dir.Path() / "app.log";
  // Five 20-byte entries fill a file to exactly 100 bytes, which is still allowed; the sixth has
  // to start a new one.
  auto sink = std::make_shared<RotatingFileSink>(path.string(), RotationLimits{.maxBytes = 100});
  auto logger = LoggerFor(sink);
  for (int i = 0; i < 50; ++i) logger->info(Entry(i));  // 5 entries per file: 10 files

  const auto rotated = Rotated(dir.Path());
  ASSERT_EQ(rotated.size(), 5u);
  std::string kept;
  for (const auto& file : rotated) {
    EXPECT_LE(fs::file_size(file), 100u) << file;
    kept += ReadFile(file);
  }
  EXPECT_LE(fs::file_size(path), 100u);
  kept += ReadFile(path);
  // Nothing lost or reordered in what is kept: the newest 30 entries, in order.
  std::string want;
  // Five rotated files and the live one hold 6 * 5 = 30 entries, so the kept range starts at 50 -
  // 30 = 20; entries 0 to 19 went with the four oldest files.
  for (int i = 20; i < 50; ++i) want += Entry(i) + "\n";
  EXPECT_EQ(kept, want);
  EXPECT_TRUE(sink->Sync().has_value());
}

TEST(RotatingFileSinkTest, ExistingFileCountsTowardsTheLimitAndOversizedEntriesAreKept) {
  TempDir dir;
  // The file already holds 91 bytes, and 91 + 20 = 111 exceeds 100, so the first entry has to
  // rotate it even though this sink wrote none of it.
  const fs::path path = dir.Write("app.log", std::string(90, 'o') + "\n");
  auto logger =
      LoggerFor(std::make_shared<RotatingFileSink>(path.string(), RotationLimits{.maxBytes = 100}));
  logger->info(Entry(1));
  auto rotated = Rotated(dir.Path());
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(rotated[0]), std::string(90, 'o') + "\n");
  EXPECT_EQ(ReadFile(path), Entry(1) + "\n");

  // An entry larger than the limit goes to a file of its own rather than being dropped.
  const std::string big(150, 'b');
  // The live file holds 20 bytes, so this entry of 151 rotates it and makes the second rotated
  // file.
  logger->info(big);
  EXPECT_EQ(ReadFile(path), big + "\n");
  EXPECT_EQ(Rotated(dir.Path()).size(), 2u);
}

TEST(RotatingFileSinkTest, RemovesRotatedFilesOlderThanTheAgeLimit) {
  TempDir dir;
  const fs::path path = dir.Path() / "app.log";
  const auto now = std::chrono::system_clock::now();
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  // The two ages lie on either side of the default limit. Both files are written just now, so
  // their modification times are fresh and the age has to come from the name.
  const std::string old = RotatedFileName(path.string(), now - days(31));
  const std::string recent = RotatedFileName(path.string(), now - days(29));
  for (const auto& name : {old, recent}) dir.Write(fs::path(name).filename(), "x\n");
  const fs::path notes = dir.Write("app-notes.log", "not a rotated file\n");
  // Far past the age limit, but belonging to another log's base name: the clean-up must match its
  // own log's name and not just the time pattern.
  const fs::path other = dir.Write(
      fs::path(RotatedFileName((dir.Path() / "other.log").string(), now - days(40))).filename(),
      "another program's\n");

  auto logger = LoggerFor(std::make_shared<RotatingFileSink>(path.string()));
  logger->info("first");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(other));
}

TEST(RotatingFileSinkTest, RotatedNameCarriesTheLocalTime) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  // Months count from zero in std::tm, so 2 is March and appears as 03 in the name.
  local.tm_mon = 2;
  local.tm_mday = 9;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 59;
  // A negative value lets mktime work out whether daylight saving applies, so the expected text
  // holds in whatever time zone the test runs.
  local.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(42);
  EXPECT_EQ(RotatedFileName("/var/log/k/daemon-korvel-korvelid-daemon_6.0.log", when),
            "/var/log/k/daemon-korvel-korvelid-daemon_6.0-2024-03-09T14-05-59.042.log");
}

TEST(RotatingFileSinkTest, RetriesOpeningOnEveryEntry) {
  TempDir dir;
  // A plain file in place of a parent directory makes creating logs/sub fail even for root, which
  // a permission bit would not.
  const fs::path blocker = dir.Write("logs", "a file where the directory belongs");
  const fs::path path = dir.Path() / "logs" / "sub" / "app.log";
  auto sink = std::make_shared<RotatingFileSink>(path.string());
  auto logger = LoggerFor(sink);
  logger->info("lost");
  EXPECT_FALSE(fs::exists(path));
  // Sync reports success even while no file could be opened.
  EXPECT_TRUE(sink->Sync().has_value());

  fs::remove(blocker);
  // The same sink now creates the directories and opens the file. The earlier entry is not
  // replayed, so the file holds this one alone.
  logger->info("kept");
  EXPECT_EQ(ReadFile(path), "kept\n");
}

}  // namespace
}  // namespace korvel::log
