/*
 * Converts the screensaver record to and from JSON under fixed member names, compares two records,
 * and merges local values into the cloud record member by member.
 */
#include "sync/modules/screensaver.h"

namespace korvel::sync::modules {

void ReadRecord(MemberReader& in, Screensaver& record) {
  in.Read("version", record.Version);
  in.Read("battery_delay", record.BatteryDelay);
  in.Read("line_power_delay", record.LinePowerDelay);
  in.Read("lock_screen_at_awake", record.LockScreenAtAwake);
  in.Read("current", record.Current);
}

nlohmann::ordered_json WriteRecord(const Screensaver& record) {
  return {{"version", record.Version},
          {"battery_delay", record.BatteryDelay},
          {"line_power_delay", record.LinePowerDelay},
          {"lock_screen_at_awake", record.LockScreenAtAwake},
          {"current", record.Current}};
}

// The defaulted comparison covers Version too, so records that differ only in it count as
// different.
bool SameSettings(const Screensaver& a, const Screensaver& b) { return a == b; }

// The result is left in cloud, whose Version stays as it was.
void MergeRecord(Screensaver& cloud, const Screensaver& local, const Screensaver& cache) {
  TakeIfChanged(cloud.BatteryDelay, local.BatteryDelay, cache.BatteryDelay);
  TakeIfChanged(cloud.LinePowerDelay, local.LinePowerDelay, cache.LinePowerDelay);
  TakeIfChanged(cloud.LockScreenAtAwake, local.LockScreenAtAwake, cache.LockScreenAtAwake);
  TakeIfChanged(cloud.Current, local.Current, cache.Current);
}

}  // namespace korvel::sync::modules
