/*
 * Reads, writes, compares and merges the launcher's record for RecordModule, with each member
 * under the same key in both directions.
 */
#include "sync/modules/launcher.h"

namespace korvel::sync::modules {

void ReadRecord(MemberReader& in, Launcher& record) {
  in.Read("version", record.Version);
  in.Read("display_mode", record.DisplayMode);
  in.Read("fullscreen", record.Fullscreen);
}

nlohmann::ordered_json WriteRecord(const Launcher& record) {
  return {{"version", record.Version},
          {"display_mode", record.DisplayMode},
          {"fullscreen", record.Fullscreen}};
}

// The defaulted comparison includes the version, so records that differ only there are not the
// same.
bool SameSettings(const Launcher& a, const Launcher& b) { return a == b; }

void MergeRecord(Launcher& cloud, const Launcher& local, const Launcher& cache) {
  TakeIfChanged(cloud.DisplayMode, local.DisplayMode, cache.DisplayMode);
  TakeIfChanged(cloud.Fullscreen, local.Fullscreen, cache.Fullscreen);
}

}  // namespace korvel::sync::modules
