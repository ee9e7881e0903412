#include "hardware/os_info.h"

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace korvel::hardware {
namespace {

TEST(OsInfoTest, DescriptionFromKorvelVersion) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"[Release]\nVersion=20\nType=Desktop\n", "Korvel 20"},
      {"[Release]\nVersion=20\nType=Server\n", "Korvel Server 20"},
      {"[Release]\nType=Server\n", "Korvel Server "},
      {"[Other]\nVersion=20\n", "Korvel "},
      {"", "Korvel "},
      // Lines are trimmed, comments and lines without "=" skipped; values keep everything after
      // the first "=".
      {"  # comment\n\n  [Release]  \n  Version=20=a  \nType\n  Type=Professional \n",
       "Korvel Professional 20=a"},
      // Key and value are not trimmed around "=".
      {"[Release]\nVersion = 20\nType=Desktop\n", "Korvel "},
      // Repeated brackets are all removed from a section name.
      {"[[Release]]\nVersion=21\n", "Korvel 21"},
      // Keys before the first section do not count.
      {"Version=19\n[Release]\nType=Desktop\n", "Korvel "},
      // A later section of the same name replaces the earlier one...
      {"[Release]\nVersion=20\n[Release]\nType=Server\n", "Korvel Server "},
      // ...unless it is the last one and holds no key.
      {"[Release]\nVersion=20\n[Release]\n", "Korvel 20"},
      {"[Release]\r\nVersion=20\r\nType=Desktop\r\n", "Korvel 20"},
  };
  for (const auto& c : cases) {
    test::FakeMachine machine;
    machine.File("/etc/korvel-version", c.file);
    const auto os = GetOSFromKorvel();
    ASSERT_TRUE(os) << c.file;
    EXPECT_EQ(*os, c.want) << c.file;
  }
}

TEST(OsInfoTest, HostnameLosesOneFinalLineFeed) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"box\n", "box"}, {"box\n\n", "box\n"}, {"box", "box"}, {"", ""}, {"\n", ""},
  };
  for (const auto& c : cases) {
    test::FakeMachine machine;
    machine.File("/etc/hostname", c.file);
    EXPECT_EQ(GetHostname().value_or("<error>"), c.want);
  }
}

TEST(OsInfoTest, UnreadableFilesGiveEmptyMembers) {
  test::FakeMachine machine;
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(GetOsAndHostname(), Pair("", ""));

  machine.File("/etc/korvel-version", "[Release]\nVersion=20\nType=Desktop\n");
  machine.File("/etc/hostname", "box\n");
  EXPECT_EQ(GetOsAndHostname(), Pair("Korvel 20", "box"));
}

}  // namespace
}  // namespace korvel::hardware
