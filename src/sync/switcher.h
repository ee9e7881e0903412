// The settings-sync switches of one account: the master switch "enabled" and one switch per
// settings module, kept in a small JSON file per account. Every operation is safe to call from any
// thread; none blocks except Enable, which writes the file while holding the record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace korvel::sync {

// The switch values, members in the file's order.
struct SwitchStates {
  bool Enabled = false;      // enabled: master switch, no pass runs while it is off
  bool Appearance = false;   // appearance
  bool Background = false;   // background
  bool Dock = false;         // dock
  bool Launcher = false;     // launcher
  bool Network = false;      // network
  bool Peripherals = false;  // peripherals
  bool Power = false;        // power
  bool ScreenEdge = false;   // screen_edge
  bool Screensaver = false;  // screensaver
  bool Audio = false;        // audio
  bool Updater = false;      // updater

  bool operator==(const SwitchStates&) const = default;
};

// A switch's name (its JSON key, which is also its module's name) and its member.
struct SwitchField {
  std::string_view name;
  bool SwitchStates::*field;
};

// Every switch, in the file's order.
inline constexpr std::array<SwitchField, 12> kSwitchFields = {{
    {"enabled", &SwitchStates::Enabled},
    {"appearance", &SwitchStates::Appearance},
    {"background", &SwitchStates::Background},
    {"dock", &SwitchStates::Dock},
    {"launcher", &SwitchStates::Launcher},
    {"network", &SwitchStates::Network},
    {"peripherals", &SwitchStates::Peripherals},
    {"power", &SwitchStates::Power},
    {"screen_edge", &SwitchStates::ScreenEdge},
    {"screensaver", &SwitchStates::Screensaver},
    {"audio", &SwitchStates::Audio},
    {"updater", &SwitchStates::Updater},
}};

class Switcher {
 public:
  // The switches `states` of the account whose switch file is `path`.
  Switcher(const SwitchStates& states, std::string path)
      : path_(std::move(path)), states_(states) {}
  Switcher(const Switcher&) = delete;
  Switcher& operator=(const Switcher&) = delete;

  // Sets the switch `name` (a JSON key, letter case counts) and answers whether the value
  // changed. A change and the writing of the file are one step under the record's lock, so an
  // answered change is always on disk (or its write failure answered): the missing parent
  // directories are made (0755) and the file is replaced atomically (mode 0644). A failed write
  // leaves the new value in memory; the file follows at the next change. An unknown name fails
  // with "invalid Switcher name: <name>" and changes nothing.
  Result<bool> Enable(std::string_view name, bool enabled);

  // The switch `name`; false for unknown names.
  bool IsEnabled(std::string_view name) const;

  // The compact JSON object of the twelve switches, in the file's order.
  Result<std::string> Bytes() const;

  SwitchStates States() const;
  // The account's switch file this record was read from and writes to.
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  mutable std::shared_mutex mutex_;
  SwitchStates states_;
};

struct LoadedSwitcher {
  std::shared_ptr<Switcher> switcher;
  // Why the file's content was not taken whole; the record is usable all the same.
  std::optional<Error> decodeError;
};

// The switches stored at `path`. A missing or unreadable file gives every switch off with no
// error (logged at debug level). A file that is not a well-formed JSON object gives every switch
// off and a decode error; a member of the wrong type is skipped (that switch off), the others are
// taken, and the first such fault is the decode error. Unknown members are ignored.
LoadedSwitcher NewSwitcher(const std::string& path);

// <home>/.config/korvel/korvel-sync-daemon/switcher-<userId>.json
std::string SwitcherPath(std::string_view home, std::int64_t userId);

}  // namespace korvel::sync
