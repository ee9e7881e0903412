/*
 * Feeds INI text, and then files, to the settings parser and compares the resulting record field
 * by field. Parsing from text carries most of the grammar: case, trimming, comments, number
 * handling and errors with their line. The file variant adds the path to those errors. On top of
 * it sits a process-wide record that is loaded once and ends the process with status 2 if loading
 * fails, so those cases run in child processes.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel::config {
namespace {

using test::TempDir;
using Strings = std::vector<std::string>;

TEST(SettingsTest, KeysAndSectionWithoutRegardToCase) {
  // The Server key under [other] comes first and must not leak into the result. Section and key
  // names match in any case, while values keep theirs: "DEBUG" stays upper case.
  const auto conf = ParseAXCloudConfText(
      "; comment\n"
      "[other]\n"
      "Server=https://not.this.one\n"
      "[AXCloud]\n"
      "SERVER =  https://axcloud.test  \n"
      "clientid=client-1\n"
      "ClientSecret=s3cret\n"
      "scope=base user:read\n"
      "STATE=st\n"
      "CacheDir=/var/cache/korvel/axcloud\n"
      "clearcycle=24\n"
      "WhiteListCycle=60\n"
      "MSGPULLCYCLE=-5\n"
      "LogLevel=DEBUG\n");
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_EQ(conf->AXCloudServerAddr, "https://axcloud.test");
  EXPECT_EQ(conf->AXCloudClientID, "client-1");
  EXPECT_EQ(conf->AXCloudClientSecret, "s3cret");
  EXPECT_EQ(conf->AXCloudScope, (Strings{"base", "user:read"}));
  EXPECT_EQ(conf->AXCloudState, "st");
  EXPECT_EQ(conf->AXCloudCacheDir, "/var/cache/korvel/axcloud");
  EXPECT_EQ(conf->AXCloudClearCycle, 24);
  EXPECT_EQ(conf->AXCloudWhiteCycle, 60);
  // Negative numbers are taken as written; the parser does not clamp or reject them.
  EXPECT_EQ(conf->AXCloudMsgPullCycle, -5);
  EXPECT_EQ(conf->LogLevel, "DEBUG");
}

TEST(SettingsTest, ScopeSplitsAtWhiteSpace) {
  // A missing key and an empty value both give an empty list. A run of blanks and tabs counts as
  // one separator, so "  a \t  b  c" gives three entries and no empty ones.
  const struct {
    const char* text;
    Strings want;
  } cases[] = {
      {"[axcloud]\nServer=x\n", {}},
      {"[axcloud]\nScope=\n", {}},
      {"[axcloud]\nScope=one\n", {"one"}},
      {"[axcloud]\nScope=a b\n", {"a", "b"}},
      {"[axcloud]\nScope=  a \t  b  c\n", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    const auto conf = ParseAXCloudConfText(c.text);
    ASSERT_TRUE(conf.has_value()) << c.text;
    EXPECT_EQ(conf->AXCloudScope, c.want) << c.text;
  }
}

TEST(SettingsTest, MissingOrUnreadableValuesAreEmptyOrZero) {
  // A number counts only if the whole value is one: "12h" gives 0, not 12. A value beyond 64 bits
  // also gives 0 instead of the nearest limit, while both ends of the range still read exactly.
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"", 0},
      {"ClearCycle=12h", 0},
      {"ClearCycle=abc", 0},
      {"ClearCycle=1.5", 0},
      {"ClearCycle=99999999999999999999", 0},
      {"ClearCycle=9223372036854775807", INT64_MAX},
      {"ClearCycle=-9223372036854775808", INT64_MIN},
      {"ClearCycle= 36 ", 36},
  };
  for (const auto& c : cases) {
    const auto conf = ParseAXCloudConfText(std::string("[axcloud]\n") + c.text + "\n");
    // An unreadable number is not a parse error: the text as a whole is still accepted, and the
    // field ends up as 0.
    ASSERT_TRUE(conf.has_value()) << c.text;
    EXPECT_EQ(conf->AXCloudClearCycle, c.want) << c.text;
    EXPECT_EQ(conf->AXCloudServerAddr, "") << c.text;
    EXPECT_EQ(conf->LogLevel, "") << c.text;
  }
}

TEST(SettingsTest, UnparsableTextFails) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"[axcloud]\nServer=x\nno pair here\n", "line 3: "},
      {"[axcloud\nServer=x\n", "line 1: "},
  };
  for (const auto& c : cases) {
    const auto conf = ParseAXCloudConfText(c.text);
    ASSERT_FALSE(conf.has_value()) << c.text;
    EXPECT_TRUE(conf.error().Text().starts_with(c.want)) << conf.error().Text();
  }
}

// Files that an INI reader which trims reads as written: long lines, indented keys (not taken as
// continuation lines), both comment markers, comments after a value, CRLF line ends.
TEST(SettingsTest, LongLinesIndentedKeysAndComments) {
  // Long enough that a reader with a fixed line buffer would cut the value or split it into two
  // lines.
  const std::string secret(5000, 's');
  // The text opens with a UTF-8 byte order mark, which has to be skipped before the first bracket
  // or the section would not be recognised.
  const auto conf = ParseAXCloudConfText(
      "\xEF\xBB\xBF[axcloud]\r\n"
      "    Server = https://axcloud.test\r\n"
      "    ClientID = abc\r\n"
      "\tClientSecret=" +
      secret +
      "\n"
      "# " +
      std::string(1000, '#') +
      "\n"
      "; " +
      std::string(1000, ';') +
      "\n"
      "  ; indented comment\n"
      "State = st ; what the login client echoes\n"
      "Scope = base;user\n"
      "LogLevel: debug\n");
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_EQ(conf->AXCloudServerAddr, "https://axcloud.test");
  EXPECT_EQ(conf->AXCloudClientID, "abc");
  EXPECT_EQ(conf->AXCloudClientSecret, secret);
  // A semicolon after white space starts a comment, and the blank before it is trimmed too.
  EXPECT_EQ(conf->AXCloudState, "st");
  // Here no white space precedes the semicolon, so it belongs to the value; it does not separate
  // scopes either, which leaves a single entry.
  EXPECT_EQ(conf->AXCloudScope, (Strings{"base;user"}));
  // A colon separates key and value just as an equals sign does.
  EXPECT_EQ(conf->LogLevel, "debug");
}

TEST(SettingsTest, ReadsAFileAndNamesItInFailures) {
  TempDir dir;
  const auto good = dir.Write("settings.ini", "[axcloud]\nServer=https://a.test\n");
  const auto conf = ParseAXCloudConf(good.string());
  ASSERT_TRUE(conf.has_value());
  EXPECT_EQ(conf->AXCloudServerAddr, "https://a.test");

  const auto missing = ParseAXCloudConf((dir.Path() / "none.ini").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir.Path() / "none.ini").string() + ": no such file or directory");

  const auto bad = dir.Write("bad.ini", "[axcloud]\ngarbage\n");
  ASSERT_FALSE(ParseAXCloudConf(bad.string()).has_value());
  // The parser's own message follows the path, so the file and the line can both be found from the
  // one text.
  EXPECT_EQ(ParseAXCloudConf(bad.string()).error().Text(),
            bad.string() + ": line 2: not a section, comment or key=value");
}

TEST(SettingsTest, ShippedFileSetsEveryKeyButTheSecret) {
  // Reads the real file from the source tree, so a changed default there has to be changed here as
  // well.
  const auto conf = ParseAXCloudConf(std::string(KORVEL_SOURCE_DIR) + "/data/settings.ini");
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_EQ(conf->AXCloudServerAddr, "https://axcloud.korvel.example");
  EXPECT_FALSE(conf->AXCloudClientID.empty());
  EXPECT_TRUE(conf->AXCloudClientSecret.empty());
  EXPECT_FALSE(conf->AXCloudScope.empty());
  EXPECT_FALSE(conf->AXCloudState.empty());
  EXPECT_FALSE(conf->AXCloudCacheDir.empty());
  EXPECT_EQ(conf->AXCloudClearCycle, 24);
  EXPECT_EQ(conf->AXCloudWhiteCycle, 60);
  EXPECT_EQ(conf->AXCloudMsgPullCycle, 60);
  EXPECT_EQ(conf->LogLevel, "info");
  // The shipped values are the defaults a missing key takes.
  EXPECT_EQ(conf->Sync.UpyunEndpoint, SyncConf().UpyunEndpoint);
  // Compared with a default-constructed record and not with literals, so the shipped file and the
  // built-in defaults cannot drift apart unnoticed.
  EXPECT_EQ(conf->Sync.UcloudEndpoint, SyncConf().UcloudEndpoint);
}

TEST(SettingsTest, SyncSectionKeysOverrideTheirDefaultsOneByOne) {
  const auto none = ParseAXCloudConfText("[axcloud]\nServer=x\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Sync.UpyunEndpoint, "https://v0.api.upyun.com");
  EXPECT_EQ(none->Sync.UcloudEndpoint, "https://cn-bj.ufileos.com");
  // Setting one endpoint leaves the other at its default, and neither needs an [axcloud] section
  // to be present.
  const auto one = ParseAXCloudConfText("[SYNC]\nupyunendpoint=http://upyun.localhost:8080\n");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Sync.UpyunEndpoint, "http://upyun.localhost:8080");
  EXPECT_EQ(one->Sync.UcloudEndpoint, "https://cn-bj.ufileos.com");
}

// The process-wide record is read in a child so each case starts without one.
TEST(SettingsDeathTest, ProcessWideRecordOrExitStatusTwo) {
  // Created in the parent and shared by the three cases below, each of which replaces the settings
  // file before its child starts.
  TempDir root;
  // The statement runs in a child process, so the environment variable and any loaded record
  // vanish with it. The pattern is anchored at both ends: the child may print this one line and
  // nothing else.
  EXPECT_EXIT(
      {
        setenv("KORVEL_SYSROOT", root.Path().c_str(), 1);
        InitAXCloudConf();
      },
      testing::ExitedWithCode(2),
      "^os info fetch error:\\[open .*/usr/share/korvel-korvelid-daemon/settings/settings\\.ini: "
      "no such file or directory\\]\n$");

  // The second line is neither a section, a comment nor a pair, so loading fails in the parser
  // this time and not at opening the file.
  root.Write("usr/share/korvel-korvelid-daemon/settings/settings.ini", "[axcloud]\n??\n");
  EXPECT_EXIT(
      {
        setenv("KORVEL_SYSROOT", root.Path().c_str(), 1);
        InitAXCloudConf();
      },
      testing::ExitedWithCode(2), "^os info fetch error:\\[.*settings\\.ini: line 2: .*\\]\n$");

  root.Write("usr/share/korvel-korvelid-daemon/settings/settings.ini",
             "[axcloud]\nServer=https://first\n");
  // A failed expectation inside the child would not reach the parent, so the outcome travels as
  // the exit status: 7 for success, 8 for a wrong record, both distinct from the 2 of a failed
  // load. Comparing addresses shows that both functions return the same object. The empty pattern
  // accepts whatever is printed.
  EXPECT_EXIT(
      {
        setenv("KORVEL_SYSROOT", root.Path().c_str(), 1);
        const AXCloudConf& conf = InitAXCloudConf();
        // Read once: a later change of the file is not seen.
        root.Write("usr/share/korvel-korvelid-daemon/settings/settings.ini",
                   "[axcloud]\nServer=https://second\n");
        const bool same = &GetAXCloudConf() == &conf && &InitAXCloudConf() == &conf &&
                          conf.AXCloudServerAddr == "https://first";
        std::_Exit(same ? 7 : 8);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace korvel::config
