/*
 * Maps a module name to a fresh record of the matching type, and keeps registered prototypes in
 * insertion order. Both lookups compare names exactly, one after another, and answer nullptr when
 * none matches. Nothing here locks, so callers sharing a list must guard it.
 */
#include "sync/module.h"

#include "sync/modules/appearance.h"
#include "sync/modules/audio.h"
#include "sync/modules/background.h"
#include "sync/modules/dock.h"
#include "sync/modules/launcher.h"
#include "sync/modules/network.h"
#include "sync/modules/peripherals.h"
#include "sync/modules/power.h"
#include "sync/modules/screen_edge.h"
#include "sync/modules/screensaver.h"
#include "sync/modules/updater.h"

namespace korvel::sync {

namespace {

template <typename Record>
bool Named(std::string_view name) {
  return name == Record::kName;
}

}  // namespace

// Nothing ties this chain to kModuleNames, so a new module needs an entry in both.
std::unique_ptr<Module> NewModule(std::string_view name) {
  using namespace modules;
  if (Named<Appearance>(name)) return std::make_unique<AppearanceModule>();
  if (Named<Audio>(name)) return std::make_unique<AudioModule>();
  if (Named<Background>(name)) return std::make_unique<BackgroundModule>();
  if (Named<Dock>(name)) return std::make_unique<DockModule>();
  if (Named<Launcher>(name)) return std::make_unique<LauncherModule>();
  if (Named<Network>(name)) return std::make_unique<NetworkModule>();
  if (Named<Peripherals>(name)) return std::make_unique<PeripheralsModule>();
  if (Named<Power>(name)) return std::make_unique<PowerModule>();
  if (Named<ScreenEdge>(name)) return std::make_unique<ScreenEdgeModule>();
  if (Named<Screensaver>(name)) return std::make_unique<ScreensaverModule>();
  if (Named<Updater>(name)) return std::make_unique<UpdaterModule>();
  return nullptr;
}

// The duplicate check uses `name` while later lookups use the module's own Name(), so the two must
// agree. `module` must not be null, because Get dereferences each item.
bool DataIFCList::Append(std::string_view name, std::shared_ptr<const Module> module) {
  if (Get(name) != nullptr) return false;
  items_.push_back(std::move(module));
  return true;
}

// The returned pointer shares ownership, so the prototype outlives the list if need be.
std::shared_ptr<const Module> DataIFCList::Get(std::string_view name) const {
  for (const auto& item : items_) {
    if (item->Name() == name) return item;
  }
  return nullptr;
}

}  // namespace korvel::sync
