// The white list: the applications the application-cloud server admits, by executable path and
// by application ID. One list per process, replaced as a whole, kept in the keyring so that it
// is there before the server answers.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::axcloud {

// The keyring item of the white list.
inline constexpr std::string_view kWhiteListService = "axcloud_whitelist";
inline constexpr std::string_view kWhiteListUser = "korvelid-sync-daemon";

struct WhiteItem {
  std::string Name{};         // name
  std::string AppID{};        // appid
  std::string BinPath{};      // path
  std::string LangPath{};     // lang_path
  std::string MsgCallBack{};  // msg_callback: JSON text with dbus_name, dbus_path, dbus_method
  bool ShowSwitcher = false;  // show_switcher
  std::string IconPath{};     // icon_path, left out when empty
  std::string CheckShell{};   // check_shell, left out when empty

  bool operator==(const WhiteItem&) const = default;
};

// Members in the order of the record.
nlohmann::ordered_json ToJson(const WhiteItem& item);
// Members that are absent or null stay empty; a member of another type is an error.
Result<WhiteItem> WhiteItemFromJson(const nlohmann::json& json);

struct WhiteListData {
  std::map<std::string, WhiteItem> List;    // list: BinPath -> item
  std::map<std::string, std::string> Path;  // path: AppID -> BinPath

  // From the server's items in order: a later item with the same path or application ID wins.
  // An item without a path is left out: an unreadable caller executable reads as the empty
  // path, and must never match an entry.
  static WhiteListData FromItems(const std::vector<WhiteItem>& items);

  // {"list":{...},"path":{...}}
  std::string ToText() const;
  static Result<WhiteListData> FromText(std::string_view text);

  bool operator==(const WhiteListData&) const = default;
};

// The server's answer: a JSON array of items (null reads as no items).
Result<std::vector<WhiteItem>> ParseWhiteItems(std::string_view data);

class WhiteList {
 public:
  WhiteList();
  WhiteList(const WhiteList&) = delete;
  WhiteList& operator=(const WhiteList&) = delete;

  // Readers holding the previous list keep it; later readers see the new one.
  void Replace(WhiteListData data);
  // The list as it is now; never changes after it is handed out.
  std::shared_ptr<const WhiteListData> Snapshot() const;
  // A copy of the entry of the executable `binPath`.
  std::optional<WhiteItem> Find(const std::string& binPath) const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const WhiteListData> data_;
};

// The process's white list, empty at start.
WhiteList& ProcessWhiteList();

}  // namespace korvel::axcloud
