// Privacy confirmations in a temporary directory: the time format, the file's modes and JSON,
// the failures of a missing or malformed file, and overlapping confirmations.
#include "helper/privacy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvel::helper {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono;

// A file that cannot be opened reads as an empty string, so a test that relies on the content must
// compare it with something non-empty.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

TEST(PrivacyTime, RFC3339WithNanosecondsWithoutTrailingZeros) {
  struct Case {
    const char* zone;
    nanoseconds sinceEpoch;
    std::string text;
  };
  // 2021-03-04 05:06:07 UTC.
  const nanoseconds base = seconds(1614834367);
  // In a POSIX TZ value the sign counts westward, opposite to the printed offset: XST-8 is +08:00
  // and turns 05:06 into 13:06, while XST+3:30 is -03:30 and gives 01:36. The fraction loses its
  // trailing zeros and vanishes altogether when it is zero.
  const std::vector<Case> cases = {
      {"UTC0", base, "2021-03-04T05:06:07Z"},
      {"UTC0", base + nanoseconds(123000000), "2021-03-04T05:06:07.123Z"},
      {"UTC0", base + nanoseconds(1), "2021-03-04T05:06:07.000000001Z"},
      {"UTC0", base + nanoseconds(999999990), "2021-03-04T05:06:07.99999999Z"},
      {"XST-8", base + nanoseconds(500000000), "2021-03-04T13:06:07.5+08:00"},
      {"XST+3:30", base, "2021-03-04T01:36:07-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    test::ScopedEnv zone("TZ", c.zone);
    // The C library has to be told to read TZ again after the variable changes.
    tzset();
    // The clock's own tick length depends on the standard library, so the nanoseconds are
    // converted explicitly.
    EXPECT_EQ(FormatRFC3339Nano(
                  system_clock::time_point(duration_cast<system_clock::duration>(c.sinceEpoch))),
              c.text);
  }
  // The last ScopedEnv has ended with the loop, so this takes up the zone that applies outside it.
  tzset();
}

TEST(PrivacyFile, ParsesTheRecordAndRefusesMalformedText) {
  // Member names match in lower case as well, an unknown member is ignored, and a null entry
  // counts as a record with an empty time.
  auto parsed = ParseConfirmLogs(R"({"logs":{"a":{"time":"t1"},"b":null},"Other":1})");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->Logs.size(), 2u);
  EXPECT_EQ(parsed->Logs.at("a").Time, "t1");
  EXPECT_EQ(parsed->Logs.at("b").Time, "");
  // A bare null is accepted as a record, while an empty text or an array is refused.
  EXPECT_TRUE(ParseConfirmLogs("null").has_value());
  for (const char* bad : {"", "{", "not json", "[]", R"({"Logs":[]})", R"({"Logs":{"a":1}})",
                          R"({"Logs":{"a":{"Time":5}}})"}) {
    EXPECT_FALSE(ParseConfirmLogs(bad).has_value()) << bad;
  }
}

class PrivacyStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path Dir() const { return dir_.Path() / "cache" / "korvel" / "sync"; }
  std::filesystem::path File() const { return Dir() / "privacy.json"; }

  // dir_ must be declared before store_, because the initializer of store_ calls File(), which
  // reads the directory's path.
  test::TempDir dir_;
  PrivacyStore store_{File().string()};
};

TEST_F(PrivacyStoreTest, MissingFileIsAnErrorNotFalse) {
  // No file is an error that names the path, so a caller can tell an unreadable record from a key
  // that was not confirmed.
  auto has = store_.HasConfirmPrivacy("a");
  ASSERT_FALSE(has.has_value());
  EXPECT_EQ(has.error().Text(), "open " + File().string() + ": no such file or directory");
}

TEST_F(PrivacyStoreTest, ConfirmsKeysAndKeepsThemApart) {
  ASSERT_TRUE(store_.ConfirmPrivacy("a").has_value());
  ASSERT_TRUE(store_.ConfirmPrivacy("b").has_value());
  // The empty string is a key like the others and gets its own entry.
  ASSERT_TRUE(store_.ConfirmPrivacy("").has_value());
  EXPECT_TRUE(*store_.HasConfirmPrivacy("a"));
  EXPECT_TRUE(*store_.HasConfirmPrivacy("b"));
  EXPECT_TRUE(*store_.HasConfirmPrivacy(""));
  // False needs a readable file that lacks the key.
  EXPECT_FALSE(*store_.HasConfirmPrivacy("c"));

  const auto document = nlohmann::json::parse(ReadAll(File()));
  ASSERT_EQ(document.size(), 1u);
  ASSERT_EQ(document.at("Logs").size(), 3u);
  EXPECT_TRUE(document["Logs"]["a"]["Time"].is_string());
  // The directories the store made, and the file.
  EXPECT_EQ(ModeOf(Dir()), 0644u);
  EXPECT_EQ(ModeOf(Dir().parent_path()), 0644u);
  EXPECT_EQ(ModeOf(File()), 0755u);
}

TEST_F(PrivacyStoreTest, ReconfirmingReplacesOnlyThatTime) {
  std::filesystem::create_directories(Dir());
  // A long time text from before; the new one is shorter, and the file must still parse.
  const std::string old =
      R"({"Logs":{"a":{"Time":"2020-01-01T00:00:00.123456789+08:00 with a long tail"},)"
      R"("b":{"Time":"2020-01-02T00:00:00Z"}}})";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // store reads it.
  std::ofstream(File()) << old;
  ASSERT_TRUE(store_.ConfirmPrivacy("a").has_value());
  const auto logs = store_.GetConfirmLogs();
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(logs->Logs.size(), 2u);
  EXPECT_EQ(logs->Logs.at("b").Time, "2020-01-02T00:00:00Z");
  // The old time is longer than its replacement. If the file were overwritten without being cut to
  // length, leftover bytes would follow the new JSON and the read above would fail.
  EXPECT_NE(logs->Logs.at("a").Time, "2020-01-01T00:00:00.123456789+08:00 with a long tail");
  EXPECT_THAT(logs->Logs.at("a").Time, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));
}

TEST_F(PrivacyStoreTest, MalformedFileFailsTheQueryAndIsReplacedByTheNextConfirmation) {
  std::filesystem::create_directories(Dir());
  std::ofstream(File()) << "{\"Logs\": {\"a\": ";
  auto has = store_.HasConfirmPrivacy("a");
  ASSERT_FALSE(has.has_value());
  EXPECT_THAT(has.error().Text(), HasSubstr("parse error"));

  // Confirming starts from an empty record when the old text cannot be parsed, so afterwards the
  // file holds b alone and whatever the broken text contained is gone.
  ASSERT_TRUE(store_.ConfirmPrivacy("b").has_value());
  const auto logs = store_.GetConfirmLogs();
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->Logs.size(), 1u);
  EXPECT_TRUE(logs->Logs.contains("b"));
}

// A confirmation reads the file, adds its key and writes everything back. Two that overlapped
// without exclusion could both start from the same old content, and one key would be lost.
TEST_F(PrivacyStoreTest, OverlappingConfirmationsAreAllKept) {
  constexpr int kKeys = 24;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kKeys; ++i) {
    threads.emplace_back(
        [this, i] { EXPECT_TRUE(store_.ConfirmPrivacy("key" + std::to_string(i))); });
  }
  // Destroying a jthread joins it, so all confirmations have finished before the file is read.
  threads.clear();
  const auto logs = store_.GetConfirmLogs();
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(logs->Logs.size(), static_cast<std::size_t>(kKeys));
}

TEST_F(PrivacyStoreTest, UnwritableDirectoryFailsAndKeepsTheFile) {
  // A file where the directory should be.
  std::filesystem::create_directories(Dir().parent_path());
  // A plain file takes the place of the sync directory, so the store can neither create that
  // directory nor open a file in it.
  std::ofstream(Dir()) << "x";
  auto confirmed = store_.ConfirmPrivacy("a");
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_THAT(confirmed.error().Text(), HasSubstr(Dir().string()));
  // The failed confirmation must not remove or rewrite what stood in its way.
  EXPECT_EQ(ReadAll(Dir()), "x");
}

}  // namespace
}  // namespace korvel::helper
