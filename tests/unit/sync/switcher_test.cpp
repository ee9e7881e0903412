#include "sync/switcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korvel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAllSwitchesOff =
    R"({"enabled":false,"appearance":false,"background":false,"dock":false,"launcher":false,)"
    R"("network":false,"peripherals":false,"power":false,"screen_edge":false,)"
    R"("screensaver":false,"audio":false,"updater":false})";

struct stat StatOfSwitchFile(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

class SyncSwitcherTest : public ::testing::Test {
 protected:
  LoadedSwitcher LoadText(const std::string& content) {
    return NewSwitcher(home_.Write("switcher.json", content).string());
  }

  test::TempDir home_;
  std::string path_ = SwitcherPath(home_.Path().string(), 42);
};

TEST_F(SyncSwitcherTest, WithoutAFileEverySwitchIsOffInTheFilesOrder) {
  EXPECT_EQ(path_, home_.Path().string() + "/.config/korvel/korvel-sync-daemon/switcher-42.json");
  const LoadedSwitcher loaded = NewSwitcher(path_);
  ASSERT_TRUE(loaded.switcher);
  EXPECT_FALSE(loaded.decodeError);
  EXPECT_EQ(loaded.switcher->Bytes().value(), kAllSwitchesOff);
}

TEST_F(SyncSwitcherTest, AChangeIsWrittenOnceAndASecondIdenticalSetLeavesTheFileAlone) {
  const auto owner = NewSwitcher(path_).switcher;
  Switcher& switcher = *owner;
  ASSERT_EQ(switcher.Enable("power", true), true);

  const fs::path file(path_);
  const struct stat written = StatOfSwitchFile(file);
  EXPECT_EQ(written.st_mode & 07777, 0644u);
  EXPECT_EQ(StatOfSwitchFile(file.parent_path()).st_mode & 07777, 0755u);
  EXPECT_EQ(StatOfSwitchFile(file.parent_path().parent_path()).st_mode & 07777, 0755u);
  const LoadedSwitcher reloaded = NewSwitcher(path_);
  EXPECT_FALSE(reloaded.decodeError);
  EXPECT_EQ(reloaded.switcher->States(), (SwitchStates{.Power = true}));
  EXPECT_EQ(test::ReadFile(file), reloaded.switcher->Bytes().value());

  // Every write replaces the file with a new one, so an untouched file keeps its inode.
  ASSERT_EQ(switcher.Enable("power", true), false);
  const struct stat after = StatOfSwitchFile(file);
  EXPECT_EQ(after.st_ino, written.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, written.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
}

TEST_F(SyncSwitcherTest, SettingAValueItAlreadyHasWritesNoFile) {
  const auto owner = NewSwitcher(path_).switcher;
  Switcher& switcher = *owner;
  ASSERT_EQ(switcher.Enable("dock", false), false);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SyncSwitcherTest, NamesAreTheKeysWithTheirLetterCase) {
  const auto owner = NewSwitcher(path_).switcher;
  Switcher& switcher = *owner;
  ASSERT_EQ(switcher.Enable("power", true), true);
  EXPECT_TRUE(switcher.IsEnabled("power"));
  EXPECT_FALSE(switcher.IsEnabled("Power"));
  EXPECT_FALSE(switcher.IsEnabled("wallpaperx"));

  const auto refused = switcher.Enable("Power", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid Switcher name: Power");
  EXPECT_TRUE(switcher.IsEnabled("power"));
}

TEST_F(SyncSwitcherTest, AFailedWriteIsReportedAndTheNextChangeWritesTheWholeRecord) {
  home_.Write("blocker", "a file where a directory should be");
  const std::string blocked = (home_.Path() / "blocker" / "switcher-1.json").string();
  const auto owner = NewSwitcher(blocked).switcher;
  Switcher& switcher = *owner;
  EXPECT_FALSE(switcher.Enable("audio", true));
  EXPECT_TRUE(switcher.IsEnabled("audio"));
  fs::remove(home_.Path() / "blocker");
  ASSERT_EQ(switcher.Enable("dock", true), true);
  EXPECT_EQ(NewSwitcher(blocked).switcher->States(), (SwitchStates{.Dock = true, .Audio = true}));
}

// A record writes to the file of the account it was read for, whichever path it is asked from.
TEST_F(SyncSwitcherTest, ARecordWritesOnlyItsOwnAccountsFile) {
  const std::string other = SwitcherPath(home_.Path().string(), 43);
  const auto owner = NewSwitcher(path_).switcher;
  EXPECT_EQ(owner->Path(), path_);
  ASSERT_EQ(owner->Enable("dock", true), true);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(SyncSwitcherTest, FileContents) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    const char* name;
    std::string content;
    SwitchStates states;
    bool decodeError;
  };
  const Case cases[] = {
      {"two members", R"({"enabled":true,"dock":true})", {.Enabled = true, .Dock = true}, false},
      {"wrong member types skipped",
       R"({"enabled":true,"dock":"yes","power":1,"network":{},"audio":true})",
       {.Enabled = true, .Audio = true},
       true},
      {"null members and unknown members",
       R"({"enabled":null,"updater":true,"extra":[1]})",
       {.Updater = true},
       false},
      {"not JSON", R"({"enabled":true,)", {}, true},
      {"empty", "", {}, true},
      {"an array", R"([{"enabled":true}])", {}, true},
      {"nested too deeply", deep, {}, true},
      {"null", "null", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedSwitcher loaded = LoadText(c.content);
    ASSERT_TRUE(loaded.switcher);
    EXPECT_EQ(loaded.switcher->States(), c.states);
    EXPECT_EQ(loaded.decodeError.has_value(), c.decodeError);
  }
}

TEST_F(SyncSwitcherTest, AnUnreadablePathIsAllOffWithoutError) {
  fs::create_directories(home_.Path() / "dir");
  const LoadedSwitcher loaded = NewSwitcher((home_.Path() / "dir").string());
  EXPECT_FALSE(loaded.decodeError);
  EXPECT_EQ(loaded.switcher->States(), SwitchStates{});
}

// Writers on their own switches and readers of the whole record at once; run under the thread
// sanitizer this also proves every access takes the lock. Beside them the master switch is set
// again and again to the value it has, as the application cloud's echo does: the file must
// still hold every change that was answered.
TEST_F(SyncSwitcherTest, ConcurrentUseKeepsEveryWritersLastValueInMemoryAndInTheFile) {
  const auto owner = NewSwitcher(path_).switcher;
  Switcher& switcher = *owner;
  constexpr int kWriters = 4;
  // Each change writes the file (with its fsync), so rounds are few.
  constexpr int kRounds = 100;
  std::atomic<bool> sawFault = false;
  std::atomic<int> writersLeft = kWriters;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 1 + w; i < kSwitchFields.size(); i += kWriters) {
          // Ends on true for switches at even positions, on false for the others.
          const bool value = (round % 2 == 1) == (i % 2 == 0);
          if (!switcher.Enable(kSwitchFields[i].name, value)) sawFault = true;
        }
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writersLeft > 0) {
        (void)switcher.IsEnabled("network");
        const auto bytes = switcher.Bytes();
        if (!bytes ||
            nlohmann::json::parse(*bytes, nullptr, false).size() != kSwitchFields.size()) {
          sawFault = true;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (writersLeft > 0) {
      if (switcher.Enable("enabled", false) != false) sawFault = true;
    }
  });
  threads.clear();
  EXPECT_FALSE(sawFault);
  EXPECT_FALSE(switcher.IsEnabled("enabled"));
  for (std::size_t i = 1; i < kSwitchFields.size(); ++i) {
    EXPECT_EQ(switcher.IsEnabled(kSwitchFields[i].name), i % 2 == 0) << kSwitchFields[i].name;
  }
  EXPECT_EQ(NewSwitcher(path_).switcher->States(), switcher.States());
}

// A change raced by a set that changes nothing (the application cloud's echo of the master
// switch does that) is on disk once it is answered.
TEST_F(SyncSwitcherTest, AChangeRacedByAnEchoIsWritten) {
  const auto owner = NewSwitcher(path_).switcher;
  Switcher& switcher = *owner;
  int stale = 0;
  for (int round = 0; round < 200; ++round) {
    std::latch go(2);
    {
      std::jthread change([&] {
        go.arrive_and_wait();
        EXPECT_EQ(switcher.Enable("dock", round % 2 == 0), true);
      });
      std::jthread echo([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 20; ++i) EXPECT_EQ(switcher.Enable("enabled", false), false);
      });
    }
    if (NewSwitcher(path_).switcher->States() != switcher.States()) ++stale;
  }
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace korvel::sync
