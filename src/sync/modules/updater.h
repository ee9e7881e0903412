// Updater: the system updater's automatic steps.
#pragma once

#include <string>
#include <string_view>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

struct Updater {
  static constexpr std::string_view kName = "updater";

  std::string Version{};             // version
  bool AutoClean = false;            // auto_clean
  bool AutoCheckUpdates = false;     // auto_check_updates
  bool AutoDownloadUpdates = false;  // auto_download_updates
  bool SmartMirrorEnabled = false;   // smart_mirror_enabled
  bool SourceCheckEnabled = false;   // source_check_enabled

  bool operator==(const Updater&) const = default;
};

void ReadRecord(MemberReader& in, Updater& record);
nlohmann::ordered_json WriteRecord(const Updater& record);
bool SameSettings(const Updater& a, const Updater& b);
// Every member but the version.
void MergeRecord(Updater& cloud, const Updater& local, const Updater& cache);

using UpdaterModule = RecordModule<Updater>;

}  // namespace korvel::sync::modules
