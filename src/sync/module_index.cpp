/*
 * Keeps which version each module of a fixed set is at, with that version's ancestry, and turns it
 * to and from JSON. The constructor fixes the keys of versions_; Decode fills in their values and
 * Update changes them, but neither adds a key. Ancestry is stored apart from the versions, so
 * AncestryOf and Bytes check it against the current version before giving it out.
 */
#include "sync/module_index.h"

#include "common/response_envelope.h"
#include "sync/module.h"

namespace korvel::sync {

namespace {

// A name left out of this list is unknown to Get and Update, and Decode files its member under
// others_.
constexpr const char* kIndexMembers[] = {"appearance",  "audio",       "background",  "dock",
                                         "launcher",    "network",     "peripherals", "power",
                                         "screen_edge", "screensaver", "updater"};
constexpr const char* kAncestryMember = "ancestry";

}  // namespace

ModuleIndex::ModuleIndex() {
  for (const char* name : kIndexMembers) versions_[name] = "";
}

Result<ModuleIndex> ModuleIndex::Decode(std::string_view json) {
  ModuleIndex index;
  if (json.empty()) return index;
  if (auto bounded = JsonWithinBounds(json, kDocumentValueLimit); !bounded) {
    return Fail(bounded.error().Wrap("index"));
  }
  // The false argument makes a syntax error come back as a discarded value instead of an
  // exception, so it ends in the Fail below.
  auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Fail("index: not a JSON object");
  for (auto& [name, version] : index.versions_) {
    const auto it = parsed.find(name);
    if (it == parsed.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail("index: \"" + name + "\" is not a string");
    version = it->get<std::string>();
  }
  if (const auto it = parsed.find(kAncestryMember); it != parsed.end() && it->is_object()) {
    for (const auto& [name, list] : it->items()) {
      if (!index.versions_.contains(name) || !list.is_array()) continue;
      Ancestry ancestry;
      for (const auto& version : list) {
        // Stopping at a non-string leaves ancestry shorter than list, which the size test below
        // rejects: ["v3", 5, "v1"] yields one of three and the whole entry is dropped.
        if (!version.is_string()) break;
        ancestry.push_back(version.get<std::string>());
      }
      if (ancestry.size() == list.size() && IsAncestry(ancestry)) {
        index.ancestry_[name] = std::move(ancestry);
      }
    }
  }
  // Runs last because it moves the values out of parsed.
  for (auto& [name, value] : parsed.items()) {
    if (name == kAncestryMember || index.versions_.contains(name)) continue;
    index.others_[name] = std::move(value);
  }
  return index;
}

std::string ModuleIndex::Get(std::string_view name) const {
  const auto it = versions_.find(name);
  return it == versions_.end() ? std::string() : it->second;
}

Ancestry ModuleIndex::AncestryOf(std::string_view name) const {
  const auto it = ancestry_.find(name);
  if (it == ancestry_.end() || it->second.empty() || it->second.front() != Get(name)) return {};
  return it->second;
}

bool ModuleIndex::Update(std::string_view name, const std::string& version,
                         const Ancestry& ancestry) {
  const auto it = versions_.find(name);
  if (it == versions_.end()) return false;
  // The ancestry is replaced before the versions are compared, so a call with the version already
  // held can still change it and return false.
  if (ancestry.empty()) {
    ancestry_.erase(it->first);
  } else {
    ancestry_[it->first] = ancestry;
  }
  if (it->second == version) return false;
  it->second = version;
  return true;
}

std::string ModuleIndex::Bytes() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [name, version] : versions_) json[name] = version;
  nlohmann::ordered_json ancestry = nlohmann::ordered_json::object();
  for (const auto& [name, list] : ancestry_) {
    if (!list.empty() && list.front() == Get(name)) ancestry[name] = list;
  }
  if (!ancestry.empty()) json[kAncestryMember] = std::move(ancestry);
  for (const auto& [name, value] : others_.items()) json[name] = value;
  return json.dump();
}

}  // namespace korvel::sync
