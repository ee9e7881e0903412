/*
 * Exercises a store of switches: a main one called "enabled" and one for each application, keyed
 * by executable path. The fixture loads it for a fresh temporary home; the tests then feed it
 * white lists through Refresh, flip switches with Enable, and compare the views of that state:
 * IsEnabled, the Apps map, the Bytes dump and the JSON file. An application switch is refused
 * while the main one is off, so tests that need one turn the main switch on first.
 */
#include "axcloud/switcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korvel::axcloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::ReadFile;

// The mask 07777 strips the file-type bits, so a regular file with rw-r--r-- gives 0644, while a
// set-uid or sticky bit would still spoil the match. If stat fails, the zeroed struct gives mode 0
// along with the reported failure.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Three applications: one shown, one whose server says not to show it, one whose check fails.
WhiteListData ThreeApps() {
  return WhiteListData::FromItems({
      {.Name = "editor",
       .AppID = "a1",
       .BinPath = "/usr/bin/editor",
       .ShowSwitcher = true,
       .IconPath = "editor.png",
       .CheckShell = "echo true"},
      {.Name = "hidden", .AppID = "a2", .BinPath = "/usr/bin/hidden", .ShowSwitcher = false},
      {.Name = "checked",
       .AppID = "a3",
       .BinPath = "/usr/bin/checked",
       .ShowSwitcher = true,
       .CheckShell = "echo false"},
  });
}

class SwitcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = SwitcherFilePath(home_.Path().string(), "v42");
    // No file exists at this path yet; Load must still succeed and leave the switches off.
    ASSERT_TRUE(switcher_.Load(path_));
  }
  void Refresh(const WhiteListData& list) {
    // The callback counts its calls in refreshed_, which lets a test check that one Refresh
    // reports once.
    switcher_.Refresh(list, "", path_, [&] { ++refreshed_; });
  }

  test::TempDir home_;
  std::string path_;
  Switcher switcher_;
  int refreshed_ = 0;
};

TEST_F(SwitcherTest, NewAccountIsOffAndDumpShowsOnlyShownEntries) {
  EXPECT_EQ(path_,
            home_.Path().string() + "/.config/korvel/korvel-sync-daemon/axcloud-switcher-v42.json");
  EXPECT_FALSE(switcher_.IsEnabled("enabled"));
  Refresh(ThreeApps());
  EXPECT_EQ(refreshed_, 1);

  const json dump = json::parse(switcher_.Bytes());
  EXPECT_EQ(dump["enabled"], false);
  // Of the three entries only editor is left: hidden has ShowSwitcher false, and the command of
  // checked prints false.
  ASSERT_EQ(dump["apps"].size(), 1u) << dump;
  const json& editor = dump["apps"]["/usr/bin/editor"];
  EXPECT_EQ(editor["display_name"], "Editor");  // no LANGUAGE: the name capitalised
  EXPECT_EQ(editor["name"], "editor");
  EXPECT_EQ(editor["enable"], false);
  EXPECT_EQ(editor["show"], true);
  EXPECT_EQ(editor["icon"], "editor.png");

  // Hidden entries still exist and their switches still count.
  const auto apps = switcher_.Apps();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_FALSE(apps.at("/usr/bin/hidden").Show);
  EXPECT_FALSE(apps.at("/usr/bin/checked").Show);
}

TEST_F(SwitcherTest, RefreshWritesTheFileWithItsModes) {
  Refresh(ThreeApps());
  const fs::path file(path_);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(ModeOf(file.parent_path()), 0755u);
  // One and two levels above the file are korvel-sync-daemon and korvel.
  EXPECT_EQ(ModeOf(file.parent_path().parent_path()), 0755u);
  const json stored = json::parse(ReadFile(file));
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_EQ(stored["lastSyncTime"], 0);
  // The file holds all three applications, also the two that the dump leaves out, so their
  // switches survive a reload.
  EXPECT_EQ(stored["appEnabled"].size(), 3u);
}

// The file and the dump keep the records' member order, byte for byte.
TEST_F(SwitcherTest, FileAndDumpKeepTheRecordsMemberOrder) {
  Refresh(WhiteListData::FromItems({{.Name = "editor",
                                     .AppID = "a1",
                                     .BinPath = "/usr/bin/editor",
                                     .ShowSwitcher = true,
                                     .IconPath = "e.png"}}));
  // Compared as text because parsing into nlohmann::json sorts object members by key, which would
  // hide a changed order.
  const std::string app =
      R"({"display_name":"Editor","name":"editor","enable":false,"show":true,"icon":"e.png"})";
  EXPECT_EQ(ReadFile(path_),
            R"({"lastSyncTime":0,"enabled":false,"appEnabled":{"/usr/bin/editor":)" + app + "}}");
  // The dump differs from the file in two ways: it has no lastSyncTime, and its map is called apps
  // instead of appEnabled.
  EXPECT_EQ(switcher_.Bytes(), R"({"enabled":false,"apps":{"/usr/bin/editor":)" + app + "}}");
}

TEST_F(SwitcherTest, EnableMainSwitchTwiceChangesOnce) {
  auto first = switcher_.Enable("enabled", true, path_);
  ASSERT_TRUE(first);
  // The result carries two answers: first tells whether the call succeeded, *first whether the
  // value changed.
  EXPECT_TRUE(*first);
  EXPECT_TRUE(switcher_.IsEnabled("enabled"));
  EXPECT_EQ(json::parse(ReadFile(path_))["enabled"], true);

  // With the file gone, any write by the second call would bring it back and be noticed.
  fs::remove(path_);
  auto second = switcher_.Enable("enabled", true, path_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(fs::exists(path_)) << "an unchanged switch writes nothing";
}

TEST_F(SwitcherTest, ApplicationSwitchNeedsTheMainSwitch) {
  Refresh(ThreeApps());
  auto refused = switcher_.Enable("/usr/bin/editor", true, path_);
  // Refusal is an error, unlike a call that merely changes nothing, which succeeds with false.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the main switcher is off");
  EXPECT_FALSE(switcher_.Apps().at("/usr/bin/editor").Enable);

  ASSERT_TRUE(switcher_.Enable("enabled", true, path_));
  auto on = switcher_.Enable("/usr/bin/editor", true, path_);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  EXPECT_TRUE(switcher_.IsEnabled("/usr/bin/editor"));
  EXPECT_EQ(json::parse(ReadFile(path_))["appEnabled"]["/usr/bin/editor"]["enable"], true);
  EXPECT_FALSE(*switcher_.Enable("/usr/bin/editor", true, path_)) << "same value again";
  EXPECT_FALSE(*switcher_.Enable("/usr/bin/unknown", true, path_)) << "no such entry";
  EXPECT_FALSE(switcher_.IsEnabled("/usr/bin/unknown"));

  // A hidden application's switch still works.
  EXPECT_TRUE(*switcher_.Enable("/usr/bin/hidden", true, path_));
  EXPECT_TRUE(switcher_.IsEnabled("/usr/bin/hidden"));

  // With the main switch off, every application reads as off, but keeps its switch.
  ASSERT_TRUE(switcher_.Enable("enabled", false, path_));
  // IsEnabled combines the application's switch with the main one, whereas Apps gives the stored
  // switch alone.
  EXPECT_FALSE(switcher_.IsEnabled("/usr/bin/editor"));
  EXPECT_FALSE(switcher_.IsEnabled("enabled"));
  EXPECT_TRUE(switcher_.Apps().at("/usr/bin/editor").Enable);
}

TEST_F(SwitcherTest, RefreshKeepsSwitchesOfAppsThatStayAndDropsTheOthers) {
  Refresh(ThreeApps());
  ASSERT_TRUE(switcher_.Enable("enabled", true, path_));
  ASSERT_TRUE(switcher_.Enable("/usr/bin/editor", true, path_));
  ASSERT_TRUE(switcher_.Enable("/usr/bin/hidden", true, path_));

  // Entries are matched by path: editor keeps its switch although this item has no AppID and no
  // icon.
  Refresh(WhiteListData::FromItems({{.Name = "editor", .BinPath = "/usr/bin/editor"}}));
  auto apps = switcher_.Apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_TRUE(apps.at("/usr/bin/editor").Enable);
  // Right after a refresh, setting the value it has is still no change.
  EXPECT_FALSE(*switcher_.Enable("/usr/bin/editor", true, path_));

  Refresh(ThreeApps());
  // hidden was on before it was dropped, so reading off here shows that its old value was not
  // remembered.
  EXPECT_FALSE(switcher_.Apps().at("/usr/bin/hidden").Enable) << "came back switched off";
}

TEST_F(SwitcherTest, LoadReadsTheFileBackAndSurvivesBrokenFiles) {
  Refresh(ThreeApps());
  ASSERT_TRUE(switcher_.Enable("enabled", true, path_));
  ASSERT_TRUE(switcher_.SetLastSyncTime(1700000000, path_));

  // A second store that shares only the file with the first, so equal values must have come from
  // disk.
  Switcher again;
  ASSERT_TRUE(again.Load(path_));
  EXPECT_TRUE(again.IsEnabled("enabled"));
  EXPECT_EQ(again.LastSyncTm(), 1700000000);
  EXPECT_EQ(again.Apps(), switcher_.Apps());

  // A member of the wrong type is reported; what could be read is kept.
  home_.Write("bad.json", R"({"lastSyncTime":"soon","enabled":true})");
  auto bad = again.Load((home_.Path() / "bad.json").string());
  EXPECT_FALSE(bad);
  EXPECT_TRUE(again.IsEnabled("enabled"));
  // The time and applications read from the good file are gone: Load starts afresh instead of
  // layering one file over another.
  EXPECT_EQ(again.LastSyncTm(), 0);
  EXPECT_TRUE(again.Apps().empty());

  home_.Write("broken.json", R"({"enabled":true,"appEn)");
  EXPECT_FALSE(again.Load((home_.Path() / "broken.json").string()));
  // Text cut off in the middle of a key cannot be parsed, so even the enabled member before the
  // break is lost, unlike in the file with one wrong type.
  EXPECT_FALSE(again.IsEnabled("enabled"));

  // Unreadable: a new account's switches, no failure.
  EXPECT_TRUE(again.Load((home_.Path() / "missing.json").string()));
  EXPECT_FALSE(again.IsEnabled("enabled"));
}

TEST_F(SwitcherTest, FailedWriteKeepsTheSwitchInMemory) {
  home_.Write("file", "x");
  // A regular file stands where a directory is needed, so the write fails whatever rights the user
  // running the test has.
  const std::string unwritable = (home_.Path() / "file" / "sub" / "s.json").string();
  auto on = switcher_.Enable("enabled", true, unwritable);
  // Enable reports success even though saving failed, while SetLastSyncTime below reports the
  // failure; both keep the new value in memory.
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  EXPECT_TRUE(switcher_.IsEnabled("enabled"));
  EXPECT_FALSE(switcher_.SetLastSyncTime(5, unwritable));
  EXPECT_EQ(switcher_.LastSyncTm(), 5);
}

}  // namespace
}  // namespace korvel::axcloud
