/*
 * Holds a main switch, a switch per application and the time of the last sync, and mirrors them to
 * a JSON file. Load fills the state from that file, Refresh rebuilds the application list from the
 * white list, and Enable and SetLastSyncTime change single values. A shared mutex guards
 * everything: readers share it, writers hold it through the file write. Methods ending in Locked
 * expect the caller to hold it. changed_ tells WriteFileLocked whether there is anything to write.
 */
#include "axcloud/switcher.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "axcloud/check_shell.h"
#include "axcloud/desktop_lang.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/sys_error.h"

namespace korvel::axcloud {

namespace {

using nlohmann::json;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Written with the records' members in their declared order.
using ordered_json = nlohmann::ordered_json;

// Texts from desktop files need not be valid UTF-8; they are replaced rather than refused.
std::string Dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the root slash,
// and the end of the string counts as a separator so that the last part is made too. Directories
// that exist already are accepted.
Status MakeDirs(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", prefix, errno));
    }
  }
  return {};
}

ordered_json ToJson(const AppState& app) {
  return {{"display_name", app.DisplayName},
          {"name", app.Name},
          {"enable", app.Enable},
          {"show", app.Show},
          {"icon", app.Icon}};
}

// Takes the member `key` of `object` into `field` when it has the field's type; a mismatch is
// remembered in `fault` and the field stays as it was.
template <typename T>
void Take(const json& object, const char* key, T& field, std::string& fault) {
  // An absent or null member is no fault and leaves the field's present value.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  bool fits = false;
  if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    fits = it->is_number_integer();
  } else {
    fits = it->is_string();
  }
  if (!fits) {
    // Only the first mismatch is kept, so the error names the earliest one while reading goes on.
    if (fault.empty()) fault = fmt::format("member \"{}\" is {}", key, it->type_name());
    return;
  }
  field = it->get<T>();
}

// Changes the first byte only: "mail" becomes "Mail". The cast to unsigned char is needed because
// toupper is undefined for negative values, which bytes of non-ASCII text can be.
std::string Capitalized(std::string name) {
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

std::string SwitcherFilePath(const std::string& home, const std::string& vordaId) {
  return fmt::format("{}/.config/korvel/korvel-sync-daemon/axcloud-switcher-{}.json", home,
                     vordaId);
}

// The state is reset before reading, so nothing of an earlier file survives. A file that cannot be
// opened counts as success with everything off, as on a first start.
Status Switcher::Load(const std::string& path) {
  std::unique_lock lock(mutex_);
  changed_ = false;
  lastSyncTm_ = 0;
  enabled_ = false;
  appEnabled_.clear();

  std::ifstream in(path);
  if (!in) {
    KLOG_DEBUG("Failed to open {}: {}", path, SysError("open", path, errno).Text());
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  const json value = json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return Fail(path + ": not a JSON text");
  if (!value.is_object()) return Fail(path + ": not a JSON object");
  std::string fault;
  Take(value, "lastSyncTime", lastSyncTm_, fault);
  Take(value, "enabled", enabled_, fault);
  if (const auto apps = value.find("appEnabled"); apps != value.end() && !apps->is_null()) {
    if (!apps->is_object()) {
      if (fault.empty()) fault = "member \"appEnabled\" is not an object";
    } else {
      for (const auto& [binPath, entry] : apps->items()) {
        if (!entry.is_object()) {
          if (fault.empty()) fault = fmt::format("entry \"{}\" is not an object", binPath);
          // One bad entry does not cost the others; they are still loaded.
          continue;
        }
        AppState& app = appEnabled_[binPath];
        Take(entry, "display_name", app.DisplayName, fault);
        Take(entry, "name", app.Name, fault);
        Take(entry, "enable", app.Enable, fault);
        Take(entry, "show", app.Show, fault);
        Take(entry, "icon", app.Icon, fault);
      }
    }
  }
  // Reported only after everything readable has been taken. If "enabled" holds a string, the
  // switch stays off and the call fails, yet lastSyncTime and the applications are in place.
  if (!fault.empty()) return Fail(path + ": " + fault);
  return {};
}

// Empties the list in memory only; the file keeps its entries until a later write.
void Switcher::ClearApps() {
  std::unique_lock lock(mutex_);
  appEnabled_.clear();
}

// Builds the new list aside and then swaps it in, carrying over only each application's Enable; a
// path not known before starts switched off. The lock is held through the shell checks, the
// translations and whileLocked, so that callback must not call a method of this Switcher: the
// mutex is not recursive and the thread would block itself.
void Switcher::Refresh(const WhiteListData& list, const std::string& lang, const std::string& path,
                       const std::function<void()>& whileLocked) {
  std::unique_lock lock(mutex_);
  std::map<std::string, AppState> apps;
  for (const auto& [binPath, item] : list.List) {
    const bool ok = DoCheck(item.CheckShell);
    std::string displayName;
    if (!item.LangPath.empty() && !lang.empty()) {
      displayName = Lang(item.LangPath, lang);
    } else {
      KLOG_ERROR("无法翻译 v.LangPath={},lang={}", item.LangPath, lang);
    }
    // Covers both a missing translation and a missing path or language: the item "mail" is then
    // shown as "Mail".
    if (displayName.empty()) displayName = Capitalized(item.Name);
    KLOG_DEBUG("switch refresh path={} check_shell={} ok={} icon={} display_name={} lang={}",
               binPath, item.CheckShell, ok, item.IconPath, displayName, lang);
    const auto previous = appEnabled_.find(binPath);
    apps[binPath] = AppState{
        .DisplayName = displayName,
        .Name = item.Name,
        .Enable = previous != appEnabled_.end() && previous->second.Enable,
        .Show = item.ShowSwitcher && ok,
        .Icon = item.IconPath,
    };
  }
  // Entries of applications that left the white list go with this replacement.
  appEnabled_ = std::move(apps);
  // Forces the write even if the list came out the same. A failed write is only logged, and the
  // new list stays in force.
  changed_ = true;
  if (auto st = WriteFileLocked(path); !st)
    KLOG_ERROR("StoreSwitcher fail err={}", st.error().Text());
  if (whileLocked) whileLocked();
}

// The result tells whether the value changed, not whether it was stored: a failed write is logged
// and the new value stays in memory. An unknown application gives false rather than an error.
Result<bool> Switcher::Enable(const std::string& name, bool on, const std::string& path) {
  std::unique_lock lock(mutex_);
  bool changed = false;
  if (name == kMainSwitch) {
    changed = enabled_ != on;
    // The applications' own values are left alone, so turning the main switch off and on again
    // brings back the earlier choices.
    enabled_ = on;
    changed_ = changed;
  } else {
    if (!enabled_) return Fail("the main switcher is off");
    if (auto it = appEnabled_.find(name); it != appEnabled_.end() && it->second.Enable != on) {
      it->second.Enable = on;
      changed = true;
      changed_ = true;
    }
  }
  // changed_ can still be set from Refresh or SetLastSyncTime, so a call that alters no
  // application may write the file as well.
  if (changed_) {
    if (auto st = WriteFileLocked(path); !st) {
      KLOG_ERROR("d.StoreSwitcher fail err={}", st.error().Text());
    }
  }
  changed_ = false;
  return changed;
}

// An application counts as on only while the main switch is on too, whatever its own value says.
bool Switcher::IsEnabled(const std::string& name) const {
  std::shared_lock lock(mutex_);
  if (!enabled_) return false;
  if (name == kMainSwitch) return true;
  const auto it = appEnabled_.find(name);
  return it != appEnabled_.end() && it->second.Enable;
}

// Leaves out applications whose Show is false and names the list "apps"; the file text from
// TextLocked holds all of them under "appEnabled".
std::string Switcher::Bytes() const {
  std::shared_lock lock(mutex_);
  ordered_json apps = ordered_json::object();
  for (const auto& [binPath, app] : appEnabled_) {
    if (!app.Show) continue;
    KLOG_DEBUG("switch diaplay_name={}", app.DisplayName);
    apps[binPath] = ToJson(app);
  }
  return Dump(ordered_json{{"enabled", enabled_}, {"apps", std::move(apps)}});
}

// Unlike the other writers this returns a failed write to the caller, though the new time is
// already set in memory.
Status Switcher::SetLastSyncTime(std::int64_t unixSeconds, const std::string& path) {
  std::unique_lock lock(mutex_);
  lastSyncTm_ = unixSeconds;
  changed_ = true;
  return WriteFileLocked(path);
}

std::int64_t Switcher::LastSyncTm() const {
  std::shared_lock lock(mutex_);
  return lastSyncTm_;
}

// Locks here and leaves the work to TextLocked, which the writers call while they already hold the
// mutex.
std::string Switcher::Text() const {
  std::shared_lock lock(mutex_);
  return TextLocked();
}

// Returns a copy, so the caller can walk it without the lock, but it does not follow later
// changes.
std::map<std::string, AppState> Switcher::Apps() const {
  std::shared_lock lock(mutex_);
  return appEnabled_;
}

std::string Switcher::TextLocked() const {
  ordered_json value = {{"lastSyncTime", lastSyncTm_}, {"enabled", enabled_}};
  // An empty list is left out altogether; Load reads the missing member as no applications.
  if (!appEnabled_.empty()) {
    ordered_json apps = ordered_json::object();
    for (const auto& [binPath, app] : appEnabled_) apps[binPath] = ToJson(app);
    value["appEnabled"] = std::move(apps);
  }
  return Dump(value);
}

// Does not clear changed_, which is left to the callers.
Status Switcher::WriteFileLocked(const std::string& path) const {
  if (!changed_) return {};
  const auto slash = path.rfind('/');
  // For "/h/conf/s.json" the directory is "/h/conf". A bare file name or one directly under the
  // root needs none made.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirs(path.substr(0, slash)); !st) return st;
  }
  return WriteFileAtomic(path, TextLocked(), kFileMode);
}

}  // namespace korvel::axcloud
