/*
 * Builds a small sysroot whose settings file, like the exported variables, carries the address of
 * a running korvel-devcloud, then has the process load its settings.
 */
#include "support/sync_settings.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/env_config.h"

namespace korvel::test {

void UseDevcloudSettings(const TestEnv& env) {
  env.ExportEnvironment();
  const auto root = env.Dir() / "sysroot";
  const auto settings = root / "usr/share/korvel-korvelid-daemon/settings";
  std::filesystem::create_directories(settings);
  const std::string port = std::to_string(env.DevcloudPort());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // InitEnv runs.
  std::ofstream(settings / "settings.ini")
      << "[axcloud]\nServer=" << env.DevcloudUrl() << "/axcloud\n[sync]\n"
      << "UpyunEndpoint=http://upyun.localhost:" << port << "\n"
      << "UcloudEndpoint=http://ucloud.localhost:" << port << "\n";
  setenv("KORVEL_SYSROOT", root.c_str(), 1);
  setenv("KORVEL_SYNC_SERVER_API", (env.DevcloudUrl() + "/sync").c_str(), 1);
  config::InitEnv();
}

}  // namespace korvel::test
