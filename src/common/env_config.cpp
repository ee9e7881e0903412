/*
 * Settles each setting once and then serves it from a map shared by the process. InitEnv walks the
 * built-in table, has GetEnvConfig choose between file, process environment and built-in value,
 * and stores the result for GetSetting. Until InitEnv has stored a key, GetSetting returns an
 * empty string for it. The shared mutex lets readers run side by side.
 */
#include "common/env_config.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/sysroot.h"

namespace korvel::config {

namespace {

constexpr std::array kEnvSettings{
    EnvSetting{kKorvelSyncServerApi, "https://sync.korvel.example/api/v1"},
    EnvSetting{kOpenApiQovApi, "https://openapi.korvel.example/v1"},
    EnvSetting{kKorvelIdOauthUri, "https://login.korvel.example"},
    EnvSetting{kStoreSignApi, "https://store.korvel.example/api/user/app/sign"},
    EnvSetting{kKorvelSyncServerCallback, "https://sync.korvel.example/oauth/callback"},
    EnvSetting{kKorvelPushServerApi, "https://push.korvel.example/hub/lookup"},
    EnvSetting{kLanguage, "en_US"},
};

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// Returns a view into `s`, which must outlive it. For " a b " the first kept index is 1 and the
// last is 3, so the length is 3 and the inner space stays.
std::string_view Trim(std::string_view s) {
  const auto begin = s.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kWhiteSpace) - begin + 1);
}

struct Store {
  std::shared_mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

std::span<const EnvSetting> EnvSettings() { return kEnvSettings; }

std::optional<std::string> EnvironmentFileValue(std::istream& in, std::string_view key) {
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = Trim(line);
    if (!text.starts_with(key)) continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || text.find('=', equals + 1) != std::string_view::npos) {
      continue;
    }
    const std::string_view value = Trim(text.substr(equals + 1));
    // An empty value ends the search: later lines for the key are not tried, and GetEnvConfig
    // moves on to the process environment.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string GetEnvConfig(std::string_view key, std::string_view builtin) {
  std::ifstream file(SysPath("/etc/environment"), std::ios::binary);
  if (file) {
    if (auto value = EnvironmentFileValue(file, key)) return *std::move(value);
  }
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* env = std::getenv(std::string(key).c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(builtin);
}

void InitEnv() {
  Store& store = TheStore();
  for (const EnvSetting& setting : kEnvSettings) {
    // Read before the lock is taken, so file access does not hold up readers.
    std::string value = GetEnvConfig(setting.key, setting.builtin);
    std::unique_lock lock(store.mutex);
    store.values.insert_or_assign(std::string(setting.key), std::move(value));
  }
}

std::string GetSetting(std::string_view key) {
  Store& store = TheStore();
  std::shared_lock lock(store.mutex);
  const auto it = store.values.find(key);
  return it == store.values.end() ? std::string() : it->second;
}

}  // namespace korvel::config
