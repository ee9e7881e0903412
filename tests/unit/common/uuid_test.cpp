#include "common/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace korvel {
namespace {

TEST(UuidTest, CanonicalVersion4FormAndUnique) {
  // Version nibble 4, variant bits 10 (8, 9, a or b), lower case.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::set<char> variants;
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // The two random bits next to the variant are random too.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

}  // namespace
}  // namespace korvel
