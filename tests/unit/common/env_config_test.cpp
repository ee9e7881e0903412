/*
 * Checks where a setting gets its value: from etc/environment below KORVEL_SYSROOT, else from the
 * process environment, else from the built-in default. The line parser is tested alone on
 * in-memory streams, GetEnvConfig against a temporary root with scoped variables, and InitEnv by
 * storing the settings and reading them back with GetSetting. The ScopedEnv objects have to be
 * alive while the tested call runs, which is why they are named locals or kept in a vector.
 */
#include "common/env_config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvel::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Puts the text in a stream so that the parser needs no file. nullopt stands for "this file has no
// answer".
std::optional<std::string> Lookup(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  return EnvironmentFileValue(in, key);
}

TEST(EnvironmentFileTest, FirstLineWithTheKeyAndOneEqualsSign) {
  // 1048576 characters, used below both as a line to pass over and as a value to return whole.
  const std::string longLine(1 << 20, 'x');
  // The cases also fix what is trimmed: spaces around the key and the value go, as does the
  // carriage return, while quotes stay part of the value.
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"KORVELID_OAUTH_URI=https://a\n", "https://a"},
      {"PATH=/bin\n  KORVELID_OAUTH_URI =  https://a  \nKORVELID_OAUTH_URI=https://b", "https://a"},
      {"KORVELID_OAUTH_URI=https://a\r\n", "https://a"},
      {"KORVELID_OAUTH_URI=https://a", "https://a"},
      {"KORVELID_OAUTH_URI=\"https://a\"\n", "\"https://a\""},
      {"KORVELID_OAUTH_URI='https://a'\n", "'https://a'"},
      // An empty value ends the search in the file; the next source is asked.
      {"KORVELID_OAUTH_URI=\nKORVELID_OAUTH_URI=https://b\n", std::nullopt},
      {"KORVELID_OAUTH_URI=   \n", std::nullopt},
      // A prefix is enough: a longer key that comes first is taken.
      {"KORVELID_OAUTH_URI_OLD=https://old\nKORVELID_OAUTH_URI=https://new\n", "https://old"},
      // Lines with no "=" or more than one are passed over.
      {"KORVELID_OAUTH_URI\nKORVELID_OAUTH_URI=https://b\n", "https://b"},
      {"KORVELID_OAUTH_URI=https://a/?x=1\nKORVELID_OAUTH_URI=https://b\n", "https://b"},
      {"KORVELID_OAUTH_URI==x\n", std::nullopt},
      // The line must begin with the key.
      {"export KORVELID_OAUTH_URI=https://a\n", std::nullopt},
      {"# KORVELID_OAUTH_URI=https://a\n", std::nullopt},
      {"korvelid_oauth_uri=https://a\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n\n", std::nullopt},
      // Bytes are taken as they are, whether they are UTF-8 or not.
      {"\xff\xfe=\x80\nKORVELID_OAUTH_URI=https://\xc3\xa9\xff.test\n",
       "https://\xc3\xa9\xff.test"},
      {std::string("KORVELID_OAUTH_URI=a\0b\n", 22), std::string("a\0b", 3)},
      // Very long lines neither stop the search nor cut a value.
      {longLine + "\nKORVELID_OAUTH_URI=https://a\n", "https://a"},
      {"KORVELID_OAUTH_URI=" + longLine + "\n", longLine},
  };
  for (const auto& c : cases) {
    // The message is cut to 80 characters because two of the texts are longer than a mebibyte.
    EXPECT_EQ(Lookup(c.text, "KORVELID_OAUTH_URI"), c.want) << c.text.substr(0, 80);
  }
}

TEST(GetEnvConfigTest, FileThenProcessEnvironmentThenBuiltIn) {
  // The optionals keep "absent" apart from "empty". An empty value, in the file or in the
  // environment, is passed over like a missing one.
  const struct {
    std::optional<std::string> file;  // /etc/environment, none when absent
    std::optional<std::string> env;   // the process environment's value
    const char* want;
  } cases[] = {
      {"KORVELID_OAUTH_URI=https://file\n", "https://env", "https://file"},
      {"KORVELID_OAUTH_URI=\n", "https://env", "https://env"},
      {"OTHER=1\n", "https://env", "https://env"},
      {std::nullopt, "https://env", "https://env"},
      {std::nullopt, "", "https://builtin"},
      {std::nullopt, std::nullopt, "https://builtin"},
      {"KORVELID_OAUTH_URI=\n", std::nullopt, "https://builtin"},
  };
  for (const auto& c : cases) {
    // A new root for each case, so a file written by one case cannot answer for the next.
    TempDir root;
    if (c.file) root.Write("etc/environment", *c.file);
    // Sends the lookup to the temporary root; otherwise the machine's own /etc/environment would
    // decide the result.
    ScopedEnv sysroot("KORVEL_SYSROOT", root.Path().string());
    ScopedEnv env("KORVELID_OAUTH_URI", c.env);
    EXPECT_EQ(GetEnvConfig("KORVELID_OAUTH_URI", "https://builtin"), c.want)
        << c.file.value_or("(no file)") << " / " << c.env.value_or("(unset)");
  }
}

TEST(GetEnvConfigTest, UnreadableFileFallsThroughToTheEnvironment) {
  TempDir root;
  // The path exists but cannot be read as a file, which must count the same as having no file.
  std::filesystem::create_directories(root.Path() / "etc/environment");  // a directory
  ScopedEnv sysroot("KORVEL_SYSROOT", root.Path().string());
  ScopedEnv env("KORVELID_OAUTH_URI", "https://env");
  EXPECT_EQ(GetEnvConfig("KORVELID_OAUTH_URI", "https://builtin"), "https://env");
}

TEST(InitEnvTest, StoresEveryKeyFromItsSource) {
  TempDir root;
  root.Write("etc/environment", "KORVEL_SYNC_SERVER_API=http://127.0.0.1:8080/api/v1\n");
  ScopedEnv sysroot("KORVEL_SYSROOT", root.Path().string());
  // The vector keeps the objects alive until the test ends. As locals of the loop body they would
  // be gone before InitEnv runs, and values from the machine could get in.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const EnvSetting& setting : EnvSettings()) {
    unset.push_back(std::make_unique<ScopedEnv>(std::string(setting.key), std::nullopt));
  }
  // Comes after the loop, so that the loop cannot take the value away again.
  ScopedEnv language("LANGUAGE", "de_DE");

  InitEnv();
  // One setting from each source: the file, the process environment and the built-in default.
  EXPECT_EQ(GetSetting(kKorvelSyncServerApi), "http://127.0.0.1:8080/api/v1");
  EXPECT_EQ(GetSetting(kLanguage), "de_DE");
  EXPECT_EQ(GetSetting(kKorvelIdOauthUri), "https://login.korvel.example");
  EXPECT_EQ(GetSetting("NO_SUCH_KEY"), "");
  // A setting added to or removed from the table needs this number changed. The loop below also
  // demands a non-empty value for each key.
  ASSERT_EQ(EnvSettings().size(), 7u);
  for (const EnvSetting& setting : EnvSettings()) {
    EXPECT_FALSE(GetSetting(setting.key).empty()) << setting.key;
  }
}

}  // namespace
}  // namespace korvel::config
