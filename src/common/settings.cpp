/*
 * Fills a settings record from INI text. The parser hands each entry to OnEntry, which passes the
 * sync section on to OnSyncEntry and stores the known keys of the axcloud section; other sections
 * and unknown keys are ignored. Both parse functions use this same callback, and InitAXCloudConf
 * keeps one parsed record for the whole process.
 */
#include "common/settings.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/ini_file.h"
#include "common/sysroot.h"
#include "common/text.h"

namespace korvel::config {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while ((pos = s.find_first_not_of(kWhiteSpace, pos)) != std::string_view::npos) {
    const auto end = s.find_first_of(kWhiteSpace, pos);
    // When the last field runs to the end of the text, end is npos and substr cuts the oversized
    // length to what is left.
    fields.emplace_back(s.substr(pos, end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return fields;
}

std::int64_t Decimal(std::string_view s) {
  const std::string_view trimmed = TrimSpace(s);
  std::int64_t value = 0;
  const char* end = trimmed.data() + trimmed.size();
  const auto [ptr, ec] = std::from_chars(trimmed.data(), end, value);
  // The whole trimmed text must be a number that fits: "15" gives 15, while "15m", an empty text
  // or an overflowing number gives 0.
  return ec == std::errc() && ptr == end ? value : 0;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because strncasecmp looks at no more than a's length, and b could be
  // longer or shorter.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void OnSyncEntry(SyncConf& conf, const IniEntry& entry) {
  auto is = [&entry](std::string_view key) { return SameNoCase(entry.key, key); };
  const std::string value(entry.value);
  if (is("UpyunEndpoint")) {
    conf.UpyunEndpoint = value;
  } else if (is("UcloudEndpoint")) {
    conf.UcloudEndpoint = value;
  } else if (is("LoginSyncDelay")) {
    // A negative delay is raised to 0. An unreadable number also becomes 0 here, not the default
    // of 30, which stays only when the key is missing.
    conf.LoginSyncDelay = std::max<std::int64_t>(0, Decimal(value));
  } else if (is("MinPassGap")) {
    conf.MinPassGap = std::max<std::int64_t>(0, Decimal(value));
  }
}

void OnEntry(AXCloudConf& conf, const IniEntry& entry) {
  if (SameNoCase(entry.section, "sync")) return OnSyncEntry(conf.Sync, entry);
  if (!SameNoCase(entry.section, "axcloud")) return;
  auto is = [&entry](std::string_view key) { return SameNoCase(entry.key, key); };
  const std::string value(entry.value);
  if (is("Server")) {
    conf.AXCloudServerAddr = value;
  } else if (is("ClientID")) {
    conf.AXCloudClientID = value;
  } else if (is("ClientSecret")) {
    conf.AXCloudClientSecret = value;
  } else if (is("Scope")) {
    conf.AXCloudScope = Fields(value);
  } else if (is("State")) {
    conf.AXCloudState = value;
  } else if (is("CacheDir")) {
    conf.AXCloudCacheDir = value;
  } else if (is("ClearCycle")) {
    conf.AXCloudClearCycle = Decimal(value);
  } else if (is("WhiteListCycle")) {
    conf.AXCloudWhiteCycle = Decimal(value);
  } else if (is("MsgPullCycle")) {
    conf.AXCloudMsgPullCycle = Decimal(value);
  } else if (is("LogLevel")) {
    conf.LogLevel = value;
  }
}

}  // namespace

std::string AXCloudConfPath() {
  return SysPath("/usr/share/korvel-korvelid-daemon/settings/settings.ini");
}

Result<AXCloudConf> ParseAXCloudConfText(std::string_view text) {
  AXCloudConf conf;
  if (auto st = ParseIni(text, [&conf](const IniEntry& entry) { OnEntry(conf, entry); }); !st) {
    // Entries before the bad line may already be in conf; returning the error drops that partly
    // filled record.
    return Fail(st.error());
  }
  return conf;
}

Result<AXCloudConf> ParseAXCloudConf(const std::string& path) {
  AXCloudConf conf;
  auto st = ParseIniFile(path, [&conf](const IniEntry& entry) { OnEntry(conf, entry); });
  if (!st) return Fail(st.error());
  return conf;
}

const AXCloudConf& InitAXCloudConf() {
  // A function-local static is initialised once even when threads race to the first call; the
  // others wait for it. Returned references stay valid after that.
  static const AXCloudConf conf = [] {
    auto parsed = ParseAXCloudConf(AXCloudConfPath());
    if (!parsed) {
      fmt::print(stderr, "os info fetch error:[{}]\n", parsed.error().Text());
      // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
      // pushed out first.
      std::fflush(stderr);
      std::_Exit(2);
    }
    return *std::move(parsed);
  }();
  return conf;
}

}  // namespace korvel::config
