/*
 * Checks FetchOsInfo against a temporary directory that KORVEL_SYSROOT names as the root, so the
 * result depends on the os-version file written there, or on its absence.
 */
#include "axcloud/os_info.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvel::axcloud {
namespace {

TEST(OsInfoTest, ReadsEditionAndVersionBelowTheSysroot) {
  test::TempDir root;
  root.Write("etc/os-version",
             "[Version]\nSystemName=Qov\nEditionName=Professional\nMajorVersion=20\n"
             "MinorVersion=1\n[Other]\nMajorVersion=99\n");
  test::ScopedEnv sysroot("KORVEL_SYSROOT", root.Path().string());
  auto info = FetchOsInfo();
  ASSERT_TRUE(info) << info.error().Text();
  // The system name comes back in lower case, Qov as qov.
  EXPECT_EQ(info->OsName, "qov");
  EXPECT_EQ(info->OsEdition, "Professional");
  // Major 20 and minor 1 join as 20.1; the 99 under [Other] must not leak in.
  EXPECT_EQ(info->OsVerion, "20.1");
}

TEST(OsInfoTest, MissingFileFails) {
  test::TempDir root;
  test::ScopedEnv sysroot("KORVEL_SYSROOT", root.Path().string());
  auto info = FetchOsInfo();
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().Text().find("os-version"), std::string::npos) << info.error().Text();
}

}  // namespace
}  // namespace korvel::axcloud
