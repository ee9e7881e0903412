#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace korvel {
namespace {

// "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx": lower-case hexadecimal digits, version nibble 4,
// variant V one of 8, 9, a, b.
bool IsCanonicalVersion4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UuidTest, CanonicalVersion4FormAndUnique) {
  for (const char* bad : {"123e4567-e89b-12d3-a456-426614174000",     // version 1
                          "123e4567-e89b-42d3-c456-426614174000",     // wrong variant
                          "123E4567-E89B-42D3-A456-426614174000"}) {  // upper case
    ASSERT_FALSE(IsCanonicalVersion4(bad)) << bad;
  }
  std::set<std::string> seen;
  std::set<char> variants;
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(IsCanonicalVersion4(id)) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // The two random bits next to the variant are random too.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

}  // namespace
}  // namespace korvel
