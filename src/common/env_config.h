// Server addresses and the notification language: built-in values that the system-wide
// environment file (/etc/environment) or the process environment may override. They are
// established once, before the first server call, and only read afterwards.
#pragma once

#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::config {

inline constexpr std::string_view kKorvelSyncServerApi = "KORVEL_SYNC_SERVER_API";
inline constexpr std::string_view kOpenApiQovApi = "OPENAPI_QOV_API";
inline constexpr std::string_view kKorvelIdOauthUri = "KORVELID_OAUTH_URI";
inline constexpr std::string_view kStoreSignApi = "STORE_SIGN_API";
inline constexpr std::string_view kKorvelSyncServerCallback = "KORVEL_SYNC_SERVER_CALLBACK";
inline constexpr std::string_view kKorvelPushServerApi = "KORVEL_PUSH_SERVER_API";
inline constexpr std::string_view kLanguage = "LANGUAGE";

struct EnvSetting {
  std::string_view key;
  std::string_view builtin;
};

// Every key InitEnv establishes, with its built-in value.
std::span<const EnvSetting> EnvSettings();

// The value for `key` from environment-file text: the first line that, with surrounding white
// space removed, begins with `key` and has exactly one "=", gives the text after the "=" with
// surrounding white space removed (quotes kept). Lines beginning with `key` with no "=" or more
// than one are passed over. Nothing when there is no such line or its value is empty.
std::optional<std::string> EnvironmentFileValue(std::istream& in, std::string_view key);

// EnvironmentFileValue of SysPath("/etc/environment"), else the process environment's value when
// it is not empty, else `builtin`.
std::string GetEnvConfig(std::string_view key, std::string_view builtin);

// Stores GetEnvConfig of every key of EnvSettings() as that key's setting.
void InitEnv();

// The setting `key` as InitEnv stored it; empty for a key it does not know.
std::string GetSetting(std::string_view key);

}  // namespace korvel::config
