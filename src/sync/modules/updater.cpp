/*
 * Carries the updater's switches between the record and its JSON form, and compares and merges
 * such records.
 */
#include "sync/modules/updater.h"

namespace korvel::sync::modules {

void ReadRecord(MemberReader& in, Updater& record) {
  in.Read("version", record.Version);
  in.Read("auto_clean", record.AutoClean);
  in.Read("auto_check_updates", record.AutoCheckUpdates);
  in.Read("auto_download_updates", record.AutoDownloadUpdates);
  in.Read("smart_mirror_enabled", record.SmartMirrorEnabled);
  in.Read("source_check_enabled", record.SourceCheckEnabled);
}

nlohmann::ordered_json WriteRecord(const Updater& record) {
  // Every inner list is a pair that starts with a string, so nlohmann builds an object, not an
  // array, and ordered_json keeps this order. The names must match those in ReadRecord, or a
  // written value would not be read back.
  return {{"version", record.Version},
          {"auto_clean", record.AutoClean},
          {"auto_check_updates", record.AutoCheckUpdates},
          {"auto_download_updates", record.AutoDownloadUpdates},
          {"smart_mirror_enabled", record.SmartMirrorEnabled},
          {"source_check_enabled", record.SourceCheckEnabled}};
}

bool SameSettings(const Updater& a, const Updater& b) { return a == b; }

void MergeRecord(Updater& cloud, const Updater& local, const Updater& cache) {
  // Each switch is settled from its own three values, so the outcome for one does not depend on
  // another.
  TakeIfChanged(cloud.AutoClean, local.AutoClean, cache.AutoClean);
  TakeIfChanged(cloud.AutoCheckUpdates, local.AutoCheckUpdates, cache.AutoCheckUpdates);
  TakeIfChanged(cloud.AutoDownloadUpdates, local.AutoDownloadUpdates, cache.AutoDownloadUpdates);
  TakeIfChanged(cloud.SmartMirrorEnabled, local.SmartMirrorEnabled, cache.SmartMirrorEnabled);
  TakeIfChanged(cloud.SourceCheckEnabled, local.SourceCheckEnabled, cache.SourceCheckEnabled);
}

}  // namespace korvel::sync::modules
