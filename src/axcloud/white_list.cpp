/*
 * Converts white-list data between the server's JSON array, the in-memory maps and the stored
 * text, and shares the current list among threads. ParseWhiteItems and FromItems build a list from
 * a server answer, ToText and FromText carry it to and from text, and both reading paths check
 * items through WhiteItemFromJson. WhiteList keeps its data immutable behind a shared pointer, so
 * a replacement swaps the pointer and leaves earlier snapshots untouched.
 */
#include "axcloud/white_list.h"

#include <mutex>

namespace korvel::axcloud {

namespace {

using nlohmann::json;

// Copies one member into field if its JSON type fits: a boolean for bool, a text for the other
// fields. An absent or null member leaves field as it was; the type check comes first because get
// would throw on a mismatch.
template <typename T>
Status Take(const json& object, const char* key, T& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  const bool fits = std::is_same_v<T, bool> ? it->is_boolean() : it->is_string();
  if (!fits) {
    return Fail(std::string("white list item member \"") + key + "\" is " + it->type_name());
  }
  field = it->get<T>();
  return {};
}

// Null reads as an empty map, while one entry that is not a text fails the whole map.
Result<std::map<std::string, std::string>> StringMap(const json& value, const char* what) {
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  if (!value.is_object()) return Fail(std::string("white list \"") + what + "\" is not an object");
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return Fail(std::string("white list \"") + what + "\" entry not a text");
    out[key] = item.get<std::string>();
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ToJson(const WhiteItem& item) {
  nlohmann::ordered_json out = {{"name", item.Name},
                                {"appid", item.AppID},
                                {"path", item.BinPath},
                                {"lang_path", item.LangPath},
                                {"msg_callback", item.MsgCallBack},
                                {"show_switcher", item.ShowSwitcher}};
  if (!item.IconPath.empty()) out["icon_path"] = item.IconPath;
  if (!item.CheckShell.empty()) out["check_shell"] = item.CheckShell;
  return out;
}

Result<WhiteItem> WhiteItemFromJson(const json& value) {
  if (!value.is_object()) return Fail(std::string("white list item is ") + value.type_name());
  WhiteItem item;
  // All the Take calls run, in the order written, before the loop looks at their results. The
  // first failure in that order is the one returned, and the partly filled item is discarded.
  for (const Status& st :
       {Take(value, "name", item.Name), Take(value, "appid", item.AppID),
        Take(value, "path", item.BinPath), Take(value, "lang_path", item.LangPath),
        Take(value, "msg_callback", item.MsgCallBack),
        Take(value, "show_switcher", item.ShowSwitcher), Take(value, "icon_path", item.IconPath),
        Take(value, "check_shell", item.CheckShell)}) {
    if (!st) return std::unexpected(st.error());
  }
  return item;
}

WhiteListData WhiteListData::FromItems(const std::vector<WhiteItem>& items) {
  WhiteListData data;
  for (const WhiteItem& item : items) {
    if (item.BinPath.empty()) continue;
    data.List[item.BinPath] = item;
    // Two items with one path but IDs a and b leave a single List entry, the later item, while
    // both IDs lead to that path. One ID with two paths keeps both List entries, and the ID leads
    // to the later path.
    data.Path[item.AppID] = item.BinPath;
  }
  return data;
}

std::string WhiteListData::ToText() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::object();
  for (const auto& [path, item] : List) list[path] = ToJson(item);
  nlohmann::ordered_json paths = nlohmann::ordered_json::object();
  for (const auto& [appid, path] : Path) paths[appid] = path;
  // The replace handler substitutes invalid UTF-8; the default handler would throw on it.
  return nlohmann::ordered_json{{"list", std::move(list)}, {"path", std::move(paths)}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<WhiteListData> WhiteListData::FromText(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into a Fail result.
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Fail("white list text is not an object");
  WhiteListData data;
  if (const auto it = value.find("list"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("white list \"list\" is not an object");
    for (const auto& [path, entry] : it->items()) {
      auto item = WhiteItemFromJson(entry);
      if (!item) return std::unexpected(item.error());
      data.List[path] = std::move(*item);
    }
  }
  // A missing or null "path" leaves the map empty. It is read as stored and not rebuilt from
  // "list".
  if (const auto it = value.find("path"); it != value.end()) {
    auto paths = StringMap(*it, "path");
    if (!paths) return std::unexpected(paths.error());
    data.Path = std::move(*paths);
  }
  return data;
}

// All or nothing: one bad entry fails the whole answer, so a partial list is not returned. Items
// without a path still pass here and are left out by FromItems.
Result<std::vector<WhiteItem>> ParseWhiteItems(std::string_view data) {
  const json value = json::parse(data, nullptr, false);
  if (value.is_discarded()) return Fail("white list data is not JSON");
  std::vector<WhiteItem> items;
  if (value.is_null()) return items;
  if (!value.is_array()) return Fail(std::string("white list data is ") + value.type_name());
  for (const json& entry : value) {
    auto item = WhiteItemFromJson(entry);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

WhiteList::WhiteList() : data_(std::make_shared<const WhiteListData>()) {}

void WhiteList::Replace(WhiteListData data) {
  // The new list is built before the lock is taken, so readers are held up only for the pointer
  // swap.
  auto next = std::make_shared<const WhiteListData>(std::move(data));
  std::unique_lock lock(mutex_);
  data_ = std::move(next);
}

std::shared_ptr<const WhiteListData> WhiteList::Snapshot() const {
  std::shared_lock lock(mutex_);
  return data_;
}

std::optional<WhiteItem> WhiteList::Find(const std::string& binPath) const {
  std::shared_lock lock(mutex_);
  const auto it = data_->List.find(binPath);
  if (it == data_->List.end()) return std::nullopt;
  // Returns a copy, since a Replace after the lock is released may destroy the map that holds the
  // entry.
  return it->second;
}

WhiteList& ProcessWhiteList() {
  // Never destroyed, so threads still running at process exit can go on using it.
  static WhiteList* list = new WhiteList();
  return *list;
}

}  // namespace korvel::axcloud
