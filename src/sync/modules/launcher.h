// Launcher: how the application launcher shows itself.
#pragma once

#include <string>
#include <string_view>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

struct Launcher {
  static constexpr std::string_view kName = "launcher";

  std::string Version{};      // version
  std::string DisplayMode{};  // display_mode
  bool Fullscreen = false;    // fullscreen

  bool operator==(const Launcher&) const = default;
};

void ReadRecord(MemberReader& in, Launcher& record);
nlohmann::ordered_json WriteRecord(const Launcher& record);
bool SameSettings(const Launcher& a, const Launcher& b);
// Every member but the version.
void MergeRecord(Launcher& cloud, const Launcher& local, const Launcher& cache);

using LauncherModule = RecordModule<Launcher>;

}  // namespace korvel::sync::modules
