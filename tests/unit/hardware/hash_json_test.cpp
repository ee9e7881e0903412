/*
 * Compares the text from QuoteJson, JsonObjectWriter and JsonArrayOrNull with literal JSON. The
 * exact bytes matter because the hardware identifier is a hash of such text, so another escape,
 * space or member order would change it. The first test covers single strings and the second whole
 * objects and arrays.
 */
#include "hardware/hash_json.h"

#include <gtest/gtest.h>

namespace korvel::hardware {
namespace {

TEST(HashJsonTest, EscapesEachCharacterClass) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text 123", R"("plain text 123")"},
      {"", R"("")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1b\x1f", 7),
       R"("\u0000\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"/ ' \x7f ~", "\"/ ' \x7f ~\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xFF", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},  // cut short by an ASCII byte
      {"\xC3\xA9\xC3", "\"\xC3\xA9\\ufffd\""},
  };
  for (const auto& c : cases) {
    // PrintToString keeps control and invalid bytes legible in the failure message.
    EXPECT_EQ(QuoteJson(c.in), c.out) << "input bytes: " << ::testing::PrintToString(c.in);
  }
}

TEST(HashJsonTest, WritesMembersInCallOrderWithoutSpaces) {
  // The first key is z, so a writer that sorted its members would fail. An empty list becomes
  // null, not [], and Raw inserts its text without quoting it.
  const std::string json = JsonObjectWriter()
                               .String("z", "last<")
                               .Int("n", -42)
                               .Bool("t", true)
                               .Bool("f", false)
                               .StringList("list", {"b", "a\""})
                               .StringList("none", {})
                               .Raw("raw", "[1,2]")
                               .Finish();
  EXPECT_EQ(json, R"({"z":"last\u003c","n":-42,"t":true,"f":false,"list":["b","a\""],"none":null,)"
                  R"("raw":[1,2]})");
  EXPECT_EQ(JsonObjectWriter().Finish(), "{}");
  EXPECT_EQ(JsonArrayOrNull({}), "null");
  // The elements are already encoded JSON, so they are joined as they stand and not quoted again.
  EXPECT_EQ(JsonArrayOrNull({"{}", "1"}), "[{},1]");
}

}  // namespace
}  // namespace korvel::hardware
