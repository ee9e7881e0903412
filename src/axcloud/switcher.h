// The switches of one account: the main switch "enabled" and one switch per white-listed
// application (named by its executable path), kept in a JSON file per account.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "axcloud/white_list.h"
#include "common/error.h"

namespace korvel::axcloud {

// The name of the main switch; every other switch is named by an application's executable.
inline constexpr std::string_view kMainSwitch = "enabled";

struct AppState {
  std::string DisplayName{};  // display_name
  std::string Name{};         // name
  bool Enable = false;        // enable: the application's switch
  bool Show = false;          // show: whether the switch is offered to the user
  std::string Icon{};         // icon

  bool operator==(const AppState&) const = default;
};

// HOME/.config/korvel/korvel-sync-daemon/axcloud-switcher-<vordaId>.json
std::string SwitcherFilePath(const std::string& home, const std::string& vordaId);

class Switcher {
 public:
  Switcher() = default;
  Switcher(const Switcher&) = delete;
  Switcher& operator=(const Switcher&) = delete;

  // Starts over from a new account's switches (main switch off, no entries, never synced) and
  // reads the file at `path` over them. An unreadable file keeps the defaults; a file that does
  // not parse keeps what was read before the fault and is reported.
  Status Load(const std::string& path);

  // Drops every application entry, in memory only.
  void ClearApps();

  // Makes the application entries those of `list`: display names in `lang` from the desktop
  // files, Show from show_switcher and the check command, Enable kept from before. Writes the
  // file at `path` (a failure is logged) and runs `whileLocked` before letting others in.
  void Refresh(const WhiteListData& list, const std::string& lang, const std::string& path,
               const std::function<void()>& whileLocked);

  // Sets the switch `name`; true when that changed it. An application's switch cannot change
  // while the main switch is off. Pending changes are written to `path` (a failure is logged).
  Result<bool> Enable(const std::string& name, bool on, const std::string& path);

  // False while the main switch is off; otherwise the switch `name` (false without an entry).
  bool IsEnabled(const std::string& name) const;

  // {"enabled":..,"apps":{...}} with only the entries that are shown.
  std::string Bytes() const;

  Status SetLastSyncTime(std::int64_t unixSeconds, const std::string& path);
  std::int64_t LastSyncTm() const;

  // The file's JSON text.
  std::string Text() const;
  std::map<std::string, AppState> Apps() const;

 private:
  std::string TextLocked() const;
  Status WriteFileLocked(const std::string& path) const;

  mutable std::shared_mutex mutex_;
  bool changed_ = false;
  std::int64_t lastSyncTm_ = 0;                 // lastSyncTime
  bool enabled_ = false;                        // enabled
  std::map<std::string, AppState> appEnabled_;  // appEnabled, left out when empty
};

}  // namespace korvel::axcloud
