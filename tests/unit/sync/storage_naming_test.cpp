// How the versioned store names objects and reads listed names back.
#include <gtest/gtest.h>

#include "sync/storage/storage.h"

namespace korvel::sync::storage {
namespace {

// Prefix and key are joined and cleaned as one path: doubled slashes collapse and ".." is resolved
// after the join, so u/42 with ../43/dock gives u/43/dock. An empty version adds no dot, and an
// empty prefix no leading slash.
TEST(StorageNamingTest, ObjectNamesJoinPrefixKeyAndVersion) {
  const struct {
    std::string prefix, key, version, name;
  } cases[] = {
      {"u/42", "dock", "16860000001234", "u/42/dock.16860000001234"},
      {"u/42", "dock", "", "u/42/dock"},
      {"u/42/", "/dock", "", "u/42/dock"},
      {"u//42", "background/files/workspace0", "", "u/42/background/files/workspace0"},
      {"", "index", "16860000001234", "index.16860000001234"},
      {"u/42", "../43/dock", "", "u/43/dock"},
      {"", "", "", ""},
      {"u", "..", "", "."},
  };
  for (const auto& c : cases) {
    // Null for the other two arguments is enough, as the test just builds names.
    Storage storage(c.prefix, nullptr, nullptr);
    EXPECT_EQ(storage.ToPath(c.key, c.version), c.name) << c.prefix << " + " << c.key;
  }
}

// The part after the last dot counts as a version if it has exactly 14 digits. With 13 digits, or
// with a slash after the stamp, the whole name stays the key.
TEST(StorageNamingTest, ListedNamesSplitIntoKeyAndVersion) {
  const struct {
    std::string name, key, version;
  } cases[] = {
      {"background/files/workspace0.16860000001234", "background/files/workspace0",
       "16860000001234"},
      {"notes.txt", "notes.txt", ""},
      {"index.1686000000123", "index.1686000000123", ""},
      {"a.b/index", "a.b/index", ""},
      {"a.16860000001234/index", "a.16860000001234/index", ""},
      {".16860000001234", "", "16860000001234"},
  };
  for (const auto& c : cases) {
    const auto [key, version] = SplitKeyVersion(c.name);
    EXPECT_EQ(key, c.key) << c.name;
    EXPECT_EQ(version, c.version) << c.name;
  }
}

// Versions and bucket names come from servers and documents and end up in keys and host names.
TEST(StorageNamingTest, OnlyStampsAreVersionsAndOnlyLabelsAreBuckets) {
  // Fourteen digits and nothing else: 13 or 15 digits, a letter or a trailing newline are refused.
  EXPECT_TRUE(IsVersionStamp("16860000001234"));
  for (const char* version : {"", "1686000000123", "168600000012345", "../../x.ab.cd.e", "latest",
                              "1686000000123a", "16860000001234\n"}) {
    EXPECT_FALSE(IsVersionStamp(version)) << version;
  }
  for (const char* label : {"b1", "korvel-settings", "a"}) EXPECT_TRUE(IsHostLabel(label)) << label;
  // The last label has 64 characters, one more than DNS allows.
  for (const char* label : {"", "evil.example#", "a.b", "-a", "a-", "UPPER", "a/b", "a b",
                            "x123456789012345678901234567890123456789012345678901234567890abc"}) {
    EXPECT_FALSE(IsHostLabel(label)) << label;
  }
}

}  // namespace
}  // namespace korvel::sync::storage
