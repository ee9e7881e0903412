#include "common/text.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(TextTest, TrimmingAsciiAndUnicodeSpace) {
  const struct {
    std::string in;
    std::string ascii;
    std::string unicode;
  } cases[] = {
      {" \t a b \r\n", "a b", "a b"},
      {"", "", ""},
      {" \v\f ", "", ""},
      {"\u3000Ivy\u3000", "\u3000Ivy\u3000", "Ivy"},
      {"\u00A0\u2003 x \u202F\u205F", "\u00A0\u2003 x \u202F\u205F", "x"},
      {"\u3000\u3000", "\u3000\u3000", ""},
      {"a\u3000b", "a\u3000b", "a\u3000b"},  // inside a name it stays
      // Neither a cut-off wide space nor a lone continuation byte is white space.
      {"\xE3\x80 x \x80", "\xE3\x80 x \x80", "\xE3\x80 x \x80"},
      {"\u4E2D\u6587 ", "\u4E2D\u6587", "\u4E2D\u6587"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << c.in;
  }
}

}  // namespace
}  // namespace korvel
