// Dock: sizes, modes, position, the docked applications and the plug-ins' own settings.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

struct Dock {
  static constexpr std::string_view kName = "dock";

  std::string Version{};                                 // version
  std::uint32_t IconSize = 0;                            // icon_size
  std::uint32_t WindowSizeEfficient = 0;                 // window_size_efficient
  std::uint32_t WindowSizeFashion = 0;                   // window_size_fashion
  std::string DisplayMode{};                             // display_mode
  std::string HideMode{};                                // hide_mode
  std::string Position{};                                // position
  std::optional<std::vector<std::string>> DockedApps{};  // docked_apps
  // plugins: plug-in name -> its settings, an object of any JSON values (or null) that only the
  // plug-in understands. Kept as unordered objects, so that member order never makes two
  // documents differ.
  std::optional<std::map<std::string, nlohmann::json>> Plugins{};

  bool operator==(const Dock&) const = default;
};

void ReadRecord(MemberReader& in, Dock& record);
nlohmann::ordered_json WriteRecord(const Dock& record);
bool SameSettings(const Dock& a, const Dock& b);
// Every member but the version; the list and the plug-ins each as a whole.
void MergeRecord(Dock& cloud, const Dock& local, const Dock& cache);

using DockModule = RecordModule<Dock>;

}  // namespace korvel::sync::modules
