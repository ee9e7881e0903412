// How the versioned store names objects and reads listed names back.
#include <gtest/gtest.h>

#include "sync/storage/storage.h"

namespace korvel::sync::storage {
namespace {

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
    Storage storage(c.prefix, nullptr, nullptr);
    EXPECT_EQ(storage.ToPath(c.key, c.version), c.name) << c.prefix << " + " << c.key;
  }
}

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

}  // namespace
}  // namespace korvel::sync::storage
