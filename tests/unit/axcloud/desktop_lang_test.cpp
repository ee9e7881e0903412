/*
 * Writes small desktop entries to a temporary directory and checks which localized name Lang
 * returns for a locale. The cases cover its preference between keys, malformed or missing input,
 * and what it remembers between calls.
 */
#include "axcloud/desktop_lang.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel::axcloud {
namespace {

TEST(DesktopLangTest, GenericNameBeforeNameAndOddLinesIgnored) {
  test::TempDir dir;
  const auto both = dir.Write("both.desktop",
                              "[Desktop Entry]\nName=Editor\nName[zh_CN]=编辑器\n"
                              "  GenericName[zh_CN]=文本编辑器  \nName[de]=A=B\n"
                              "Name[fr]\nName[es]=Editor ES\nName[es]=Editor ES 2");
  const auto nameOnly = dir.Write("name.desktop", "Name[zh_CN]=编辑器\n");
  EXPECT_EQ(Lang(both.string(), "zh_CN"), "文本编辑器");
  EXPECT_EQ(Lang(nameOnly.string(), "zh_CN"), "编辑器");
  EXPECT_EQ(Lang(both.string(), "de"), "") << "a line with two '=' is ignored";
  EXPECT_EQ(Lang(both.string(), "fr"), "");
  EXPECT_EQ(Lang(both.string(), "es"), "Editor ES 2") << "later key wins, last line unended";
  EXPECT_EQ(Lang((dir.Path() / "missing.desktop").string(), "zh_CN"), "");
  // The unlocalized Name=Editor line leaves no entry in the decoded map.
  EXPECT_EQ(DecodeDeskTop(both.string()).count("Name"), 0u);
}

TEST(DesktopLangTest, FoundNamesAreCachedEmptyOnesAreNot) {
  test::TempDir dir;
  const auto file = dir.Write("app.desktop", "Name[ja]=Old\n");
  EXPECT_EQ(Lang(file.string(), "ja"), "Old");
  EXPECT_EQ(Lang(file.string(), "ko"), "");
  // The rewrite shows what was cached: ja still answers Old, while ko, empty before, is read again
  // and now found.
  dir.Write("app.desktop", "Name[ja]=New\nName[ko]=Korean\n");
  EXPECT_EQ(Lang(file.string(), "ja"), "Old");
  EXPECT_EQ(Lang(file.string(), "ko"), "Korean");
}

}  // namespace
}  // namespace korvel::axcloud
