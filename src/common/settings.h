// The application-cloud settings file: an INI file whose section "axcloud" holds the server
// address, OAuth client values, cache directory, timer cycles and the log level. It is read once
// per process; a later change needs a restart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::config {

// The section "sync", our own: a missing key keeps the default written here (and documented in
// the shipped settings file).
struct SyncConf {
  // Base address of the UpYun API; requests go to <scheme>://<host>[:port]/<bucket>/<object>.
  std::string UpyunEndpoint = "https://v0.api.upyun.com";
  // Base address of the UCloud file service; requests go to
  // <scheme>://<bucket>.<host>[:port]/<object>.
  std::string UcloudEndpoint = "https://cn-bj.ufileos.com";
  // Seconds before the first settings pass after start and after a login.
  std::int64_t LoginSyncDelay = 30;
  // Seconds that must pass between the end of one pass of an account and the next.
  std::int64_t MinPassGap = 30;
};

struct AXCloudConf {
  std::string AXCloudServerAddr;          // axcloud.Server
  std::string AXCloudClientID;            // axcloud.ClientID
  std::string AXCloudClientSecret;        // axcloud.ClientSecret, signs the client's requests
  std::vector<std::string> AXCloudScope;  // axcloud.Scope, split at white space
  std::string AXCloudState;               // axcloud.State
  std::string AXCloudCacheDir;            // axcloud.CacheDir
  std::int64_t AXCloudClearCycle = 0;     // axcloud.ClearCycle, hours
  std::int64_t AXCloudWhiteCycle = 0;     // axcloud.WhiteListCycle, minutes
  std::int64_t AXCloudMsgPullCycle = 0;   // axcloud.MsgPullCycle, seconds
  std::string LogLevel;                   // axcloud.LogLevel, as written
  SyncConf Sync;                          // [sync]
};

// The settings file: /usr/share/korvel-korvelid-daemon/settings/settings.ini through SysPath.
std::string AXCloudConfPath();

// Reads the settings from INI text (the rules of ParseIni). Key and section names are compared
// without regard to case; a missing key reads as empty or 0, an unreadable number as 0. Fails on
// a line that is not a section, comment or key=value.
Result<AXCloudConf> ParseAXCloudConfText(std::string_view text);

// ParseAXCloudConfText of the file at `path`; fails when the file cannot be read.
Result<AXCloudConf> ParseAXCloudConf(const std::string& path);

// The process-wide settings: reads AXCloudConfPath() on the first call and keeps the record for
// the life of the process. When the file is missing or cannot be parsed, the process ends at
// once with status 2 and "os info fetch error:[<reason>]" on standard error.
const AXCloudConf& InitAXCloudConf();

// The process-wide settings record (InitAXCloudConf when it does not exist yet).
inline const AXCloudConf& GetAXCloudConf() { return InitAXCloudConf(); }

}  // namespace korvel::config
