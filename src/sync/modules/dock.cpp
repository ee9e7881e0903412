/*
 * Maps the dock's record to and from its JSON document, and compares and merges such records.
 * RecordModule drives these functions: ReadRecord fills a fresh record on decoding, WriteRecord
 * builds the document on encoding, and MergeRecord changes the cloud's record in place. Reading
 * and writing repeat the same keys, so a key changed in one must change in the other.
 */
#include "sync/modules/dock.h"

#include <fmt/format.h>

namespace korvel::sync::modules {

void ReadRecord(MemberReader& in, Dock& record) {
  in.Read("version", record.Version);
  in.Read("icon_size", record.IconSize);
  in.Read("window_size_efficient", record.WindowSizeEfficient);
  in.Read("window_size_fashion", record.WindowSizeFashion);
  in.Read("display_mode", record.DisplayMode);
  in.Read("hide_mode", record.HideMode);
  in.Read("position", record.Position);
  in.Read("docked_apps", record.DockedApps);
  if (const nlohmann::json* plugins = in.Object("plugins")) {
    // Collected apart and moved in only after the last plug-in passes, so a fault halfway leaves
    // record.Plugins as it was.
    std::map<std::string, nlohmann::json> settings;
    for (const auto& [name, value] : plugins->items()) {
      if (!value.is_object() && !value.is_null()) {
        // Plug-in names are the owner's data; the fault names the member only.
        return in.Fault("plugins", fmt::format("a plug-in's settings are a {}, not an object",
                                               value.type_name()));
      }
      settings.emplace(name, value);
    }
    record.Plugins = std::move(settings);
  }
}

nlohmann::ordered_json WriteRecord(const Dock& record) {
  // An absent map is written as null and an empty one as {}, so the two stay distinct when read
  // back.
  nlohmann::ordered_json plugins = nullptr;
  if (record.Plugins) {
    plugins = nlohmann::ordered_json::object();
    for (const auto& [name, settings] : *record.Plugins) plugins[name] = settings;
  }
  return {
      {"version", record.Version},
      {"icon_size", record.IconSize},
      {"window_size_efficient", record.WindowSizeEfficient},
      {"window_size_fashion", record.WindowSizeFashion},
      {"display_mode", record.DisplayMode},
      {"hide_mode", record.HideMode},
      {"position", record.Position},
      {"docked_apps", ListJson(record.DockedApps)},
      {"plugins", std::move(plugins)},
  };
}

bool SameSettings(const Dock& a, const Dock& b) { return a == b; }

void MergeRecord(Dock& cloud, const Dock& local, const Dock& cache) {
  // With 36 in the cache, 48 here and 40 in the cloud, the cloud takes 48; were it still 36 here,
  // the cloud would keep 40.
  TakeIfChanged(cloud.IconSize, local.IconSize, cache.IconSize);
  TakeIfChanged(cloud.WindowSizeEfficient, local.WindowSizeEfficient, cache.WindowSizeEfficient);
  TakeIfChanged(cloud.WindowSizeFashion, local.WindowSizeFashion, cache.WindowSizeFashion);
  TakeIfChanged(cloud.DisplayMode, local.DisplayMode, cache.DisplayMode);
  TakeIfChanged(cloud.HideMode, local.HideMode, cache.HideMode);
  TakeIfChanged(cloud.Position, local.Position, cache.Position);
  TakeIfChanged(cloud.DockedApps, local.DockedApps, cache.DockedApps);
  // One plug-in changed here replaces the cloud's whole map, entries that changed only in the
  // cloud included.
  TakeIfChanged(cloud.Plugins, local.Plugins, cache.Plugins);
}

}  // namespace korvel::sync::modules
