#include "sync/storage/upyun_error_codes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/child_process.h"

namespace korvel::sync::storage {
namespace {

TEST(UpyunErrorCodesTest, MessagesOfCodes) {
  const struct {
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {"", "unknown"},
      {"40000001", "need save-key"},
      {"40000006", "content md5 not match"},
      {"40100005", "signature error"},
      {"40400001", "file or directory not found"},
      {"40400002", "base64 decoded err"},
      {"50300041", "connect to database error"},
      // Unlisted: a code between listed ones, a prefix of one, one with a trailing blank.
      {"40400003", ""},
      {"4040000", ""},
      {"40400001 ", ""},
      {"unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpyunErrorMessage(c.code), c.message) << "code '" << c.code << "'";
  }
}

// The compiled-in map holds every line of the table the repository carries, message for message.
TEST(UpyunErrorCodesTest, EveryPublishedLineIsCompiledIn) {
  const std::string table =
      korvel::test::ReadFile(KORVEL_SOURCE_DIR "/src/sync/storage/upyun-error-codes.tsv");
  ASSERT_FALSE(table.empty());
  std::istringstream lines(table);
  std::string line;
  int entries = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(UpyunErrorMessage(line.substr(0, tab)), line.substr(tab + 1)) << line;
    ++entries;
  }
  EXPECT_GT(entries, 0);
}

}  // namespace
}  // namespace korvel::sync::storage
