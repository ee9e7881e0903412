#include "sync/module_index.h"

#include <nlohmann/json.hpp>

#include "common/response_envelope.h"

namespace korvel::sync {

namespace {

constexpr const char* kIndexMembers[] = {"appearance",  "audio",       "background",  "dock",
                                         "launcher",    "network",     "peripherals", "power",
                                         "screen_edge", "screensaver", "updater"};

}  // namespace

ModuleIndex::ModuleIndex() {
  for (const char* name : kIndexMembers) versions_[name] = "";
}

Result<ModuleIndex> ModuleIndex::Decode(std::string_view json) {
  ModuleIndex index;
  if (json.empty()) return index;
  if (!JsonWithinDepth(json)) return Fail("index: nested too deeply");
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Fail("index: not a JSON object");
  for (auto& [name, version] : index.versions_) {
    const auto it = parsed.find(name);
    if (it == parsed.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail("index: \"" + name + "\" is not a string");
    version = it->get<std::string>();
  }
  return index;
}

std::string ModuleIndex::Get(std::string_view name) const {
  const auto it = versions_.find(name);
  return it == versions_.end() ? std::string() : it->second;
}

bool ModuleIndex::Update(std::string_view name, const std::string& version) {
  const auto it = versions_.find(name);
  if (it == versions_.end() || it->second == version) return false;
  it->second = version;
  return true;
}

std::string ModuleIndex::Bytes() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [name, version] : versions_) json[name] = version;
  return json.dump();
}

}  // namespace korvel::sync
