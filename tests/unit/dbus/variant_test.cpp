/*
 * Checks the conversion between C++ values and GVariant in both directions, through ToVariant,
 * FromVariant, SignatureOf and MakeTuple. A shared helper takes a value there and back while
 * comparing its signature and printed text. The other tests cover what a round trip does not show:
 * repaired text, refused types, deep comparison and the member order of the hardware record.
 */
#include "dbus/variant.h"

#include <gtest/gtest.h>

#include "dbus/hardware_variant.h"
#include "support/helper_stand_in.h"

namespace korvel::dbus {
namespace {

// The signature is checked twice, once from the type alone and once from the built value, because
// the two could disagree. `text` is GVariant's own notation, so a wrong value shows even if
// encoding and decoding err in the same way.
template <typename T>
void ExpectRoundTrip(const T& value, const std::string& signature, const std::string& text) {
  SCOPED_TRACE(signature);
  EXPECT_EQ(SignatureOf<T>(), signature);
  Variant v = ToVariant(value);
  EXPECT_EQ(v.Type(), signature);
  EXPECT_EQ(v.Print(), text);
  auto back = FromVariant<T>(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == value);
}

TEST(VariantTest, ValuesKeepTypeAndContent) {
  ExpectRoundTrip(true, "b", "true");
  ExpectRoundTrip(std::int32_t{-7}, "i", "-7");
  ExpectRoundTrip(std::uint32_t{7}, "u", "7");
  // 2^40 does not fit in 32 bits, so a conversion that narrows the value would be noticed.
  ExpectRoundTrip(std::int64_t{1} << 40, "x", "1099511627776");
  ExpectRoundTrip(std::uint8_t{255}, "y", "0xff");
  ExpectRoundTrip(std::string("a'b"), "s", "\"a'b\"");
  ExpectRoundTrip(ObjectPath{"/com/korvel"}, "o", "'/com/korvel'");
  ExpectRoundTrip(std::vector<std::string>{"x", "y"}, "as", "['x', 'y']");
  ExpectRoundTrip(std::vector<Variant>{ToVariant(1), ToVariant(std::string("s"))}, "av",
                  "[<1>, <'s'>]");
  ExpectRoundTrip(VariantMap{{"k", ToVariant(true)}}, "a{sv}", "{'k': <true>}");
  ExpectRoundTrip(std::map<std::string, std::int64_t>{{"a", 1}}, "a{sx}", "{'a': 1}");
  ExpectRoundTrip(std::tuple<std::string, bool>{"s", false}, "(sb)", "('s', false)");
  // An empty array has no element to take a type from, so "ay" has to come from the C++ type.
  ExpectRoundTrip(std::vector<std::uint8_t>{}, "ay", "[]");
}

// GVariant strings must be valid UTF-8. Here every byte that is not part of a valid sequence
// becomes one U+FFFD: "ab" followed by the first two bytes of a three-byte sequence gives "ab" and
// two replacements.
TEST(VariantTest, TextsThatAreNotUtf8GetReplacementCharacters) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // valid stays
      {"\xff\xff\xff", "\uFFFD\uFFFD\uFFFD"},                    // padding bytes
      {"\xd6\xd0\xce\xc4", "\uFFFD\uFFFD\uFFFD\uFFFD"},          // GBK text
      {"ab\xe4\xb8", "ab\uFFFD\uFFFD"},                          // cut-off sequence
      {"\xc0\xaf", "\uFFFD\uFFFD"},                              // overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},                    // surrogate
  };
  for (const auto& c : cases) {
    const Variant v = ToVariant(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(*FromVariant<std::string>(v), c.want) << c.in;
  }
  // Inside records too: the tuple is built, not dropped.
  const Variant tuple = MakeTuple(std::string("\xff"), true);
  ASSERT_TRUE(tuple);
  EXPECT_EQ(tuple.Print(), "('\uFFFD', true)");
}

// Integers are not turned into text; the error names both the found and the wanted type. An empty
// Variant is reported as an error as well.
TEST(VariantTest, WrongTypeIsAnError) {
  auto wrong = FromVariant<std::string>(ToVariant(1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "unexpected D-Bus value type i, want s");
  EXPECT_FALSE(FromVariant<std::int32_t>(Variant()).has_value());
}

// The maps differ just in the innermost value, a 32-bit against a 64-bit 1, so equality has to
// take in the type of nested values as well as their content.
TEST(VariantTest, MapsCompareDeeply) {
  const VariantMap a{{"m", ToVariant(VariantMap{{"n", ToVariant(1)}})}};
  const VariantMap same{{"m", ToVariant(VariantMap{{"n", ToVariant(1)}})}};
  const VariantMap otherType{{"m", ToVariant(VariantMap{{"n", ToVariant<std::int64_t>(1)}})}};
  EXPECT_EQ(a, same);
  EXPECT_NE(a, otherType);
}

TEST(VariantTest, HardwareTravelsAsTheHelperStructure) {
  EXPECT_EQ(SignatureOf<Hardware>(), "(sssssbxxss(ssssssssssss))");
  const Hardware hw = test::HelperStandIn::SampleHardware();
  Variant v = ToVariant(hw);
  // Members in record order: a spot check of positions that are easy to swap.
  Variant memory(g_variant_get_child_value(v.get(), 6));
  // Members 6 and 7 are both "x", so swapping them would leave the signature unchanged; the value
  // itself has to be compared.
  EXPECT_EQ(g_variant_get_int64(memory.get()), hw.Memory);
  // Member 10 is the nested structure of twelve strings, and index 11 is its last. The signature
  // cannot reveal a wrong order there either.
  Variant dmi(g_variant_get_child_value(v.get(), 10));
  Variant last(g_variant_get_child_value(dmi.get(), 11));
  EXPECT_STREQ(g_variant_get_string(last.get(), nullptr), "product-version");
  EXPECT_EQ(FromVariant<Hardware>(v), hw);
}

}  // namespace
}  // namespace korvel::dbus
