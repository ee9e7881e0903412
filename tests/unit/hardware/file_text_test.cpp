/*
 * Checks the small text readers behind the hardware probes: key lookup in files laid out like
 * /proc, whole-file reading with and without trimming, and strict decimal parsing. ProcGetByKey
 * takes a map whose keys are the request and fills in the values in place, so the tests compare
 * the map even when the call fails.
 */
#include "hardware/file_text.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel::hardware {
namespace {

constexpr const char* kCpuInfo =
    "processor\t: 0\n"
    "model name\t: First Model\n"
    "cpu cores\t: 4\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: Second Model\n"
    "cpu cores\t: 4\n"
    "empty\t:\n"
    "flags\t: a:b:c\n";

TEST(ProcGetByKeyTest, FindsKeysStoppingEarlyOrReadingToTheEnd) {
  korvel::test::TempDir dir;
  const std::string path = dir.Write("cpuinfo", kCpuInfo).string();
  // Stopping early ends at the first block once both keys have values; reading to the end lets the
  // second block overwrite them. The key "empty" never gets a value, so that search runs through
  // the file although readToEnd is false, and processor ends as "1".
  const struct {
    std::map<std::string, std::string> keys;
    bool readToEnd;
    std::map<std::string, std::string> want;
    bool ok;
  } cases[] = {
      {{{"model name", ""}, {"processor", ""}},
       false,
       {{"model name", "First Model"}, {"processor", "0"}},
       true},
      {{{"model name", ""}, {"processor", ""}},
       true,
       {{"model name", "Second Model"}, {"processor", "1"}},
       true},
      // Split at the first separator only.
      {{{"flags", ""}}, false, {{"flags", "a:b:c"}}, true},
      // A key with an empty value is not found.
      {{{"empty", ""}, {"processor", ""}}, false, {{"empty", ""}, {"processor", "1"}}, false},
      {{{"missing", ""}}, false, {{"missing", ""}}, false},
  };
  // Copied on purpose, since the call writes into c.keys and the table is const.
  for (auto c : cases) {
    const Status status = ProcGetByKey(path, ":", c.keys, c.readToEnd);
    EXPECT_EQ(status.has_value(), c.ok);
    if (!status) {
      EXPECT_EQ(status.error().Text(), "not found all keys");
    }
    EXPECT_EQ(c.keys, c.want);
  }
}

TEST(ProcGetByKeyTest, UnreadableFileFails) {
  std::map<std::string, std::string> keys{{"MemTotal", ""}};
  const Status status = ProcGetByKey("/nonexistent/meminfo", ":", keys);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Text().find("/nonexistent/meminfo"), std::string::npos);
}

TEST(FileTextTest, TrimmedContentDropsOnlyTrailingLineFeeds) {
  korvel::test::TempDir dir;
  EXPECT_EQ(*ReadFileContent(dir.Write("a", "x\n\n").string()), "x\n\n");
  EXPECT_EQ(*ReadTrimmedContent(dir.Write("b", " x \n\n").string()), " x ");
  // The carriage return stays, because only line feeds are dropped.
  EXPECT_EQ(*ReadTrimmedContent(dir.Write("c", "x\r\n").string()), "x\r");
  EXPECT_FALSE(ReadFileContent((dir.Path() / "missing").string()));
  EXPECT_FALSE(ReadFileContent(dir.Path().string()));  // a directory
}

TEST(FileTextTest, ParseDecimalTakesOnlyAWholeSignedNumber) {
  EXPECT_EQ(ParseDecimal("16318480"), 16318480);
  EXPECT_EQ(ParseDecimal("-3"), -3);
  EXPECT_EQ(ParseDecimal("+3"), 3);
  // The largest 64-bit value still parses; one more, in the list below, is refused instead of
  // wrapping round.
  EXPECT_EQ(ParseDecimal("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", "+-3", " 3", "3 ", "3kB", "0x10", "9223372036854775808"}) {
    EXPECT_FALSE(ParseDecimal(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvel::hardware
