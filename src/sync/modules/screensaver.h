// Screensaver: the delays before it starts, whether waking locks, and which saver runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

struct Screensaver {
  static constexpr std::string_view kName = "screensaver";

  std::string Version{};            // version
  std::int64_t BatteryDelay = 0;    // battery_delay
  std::int64_t LinePowerDelay = 0;  // line_power_delay
  bool LockScreenAtAwake = false;   // lock_screen_at_awake
  std::string Current{};            // current

  bool operator==(const Screensaver&) const = default;
};

void ReadRecord(MemberReader& in, Screensaver& record);
nlohmann::ordered_json WriteRecord(const Screensaver& record);
bool SameSettings(const Screensaver& a, const Screensaver& b);
// Every member but the version.
void MergeRecord(Screensaver& cloud, const Screensaver& local, const Screensaver& cache);

using ScreensaverModule = RecordModule<Screensaver>;

}  // namespace korvel::sync::modules
