/*
 * Keeps a fixed set of named on/off switches in memory and mirrors them to a JSON file. The
 * kSwitchFields table ties each name to a member of SwitchStates, and lookup, decoding and
 * encoding all walk it. NewSwitcher reads the file once; after that, queries answer from memory
 * and Enable writes the whole record on a change. Readers share the mutex, while Enable holds it
 * exclusively through the file write.
 */
#include "sync/switcher.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/file_util.h"
#include "common/log.h"
#include "common/response_envelope.h"

namespace korvel::sync {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Answers a pointer to member, null for an unknown name; callers must test it before applying it
// to a state.
bool SwitchStates::*FieldFor(std::string_view name) {
  for (const auto& entry : kSwitchFields) {
    if (entry.name == name) return entry.field;
  }
  return nullptr;
}

// Reads what it can of a switch file: a text that does not parse gives nothing; otherwise every
// member that has the right type is taken and the first misfit is the fault.
Status DecodeSwitches(std::string_view text, SwitchStates& states) {
  // A file nested beyond reason is refused before it is parsed, as the servers' answers are.
  if (!JsonWithinDepth(text)) return Fail("nested too deeply");
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return Fail("not a JSON text");
  if (document.is_null()) return {};
  if (!document.is_object()) {
    return Fail(fmt::format("a {} is not a switch record", document.type_name()));
  }
  std::string fault;
  for (const auto& [name, field] : kSwitchFields) {
    const auto it = document.find(name);
    if (it == document.end() || it->is_null()) continue;
    if (!it->is_boolean()) {
      if (fault.empty()) {
        fault = fmt::format("member \"{}\" is a {}, not a boolean", name, it->type_name());
      }
      continue;
    }
    // Earlier and later members still count when one misfits: with true, 1, true the first and
    // third are stored and the second is reported.
    states.*field = it->get<bool>();
  }
  if (!fault.empty()) return Fail(fault);
  return {};
}

std::string EncodeSwitches(const SwitchStates& states) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [name, field] : kSwitchFields) document[std::string(name)] = states.*field;
  return document.dump();
}

}  // namespace

Result<bool> Switcher::Enable(std::string_view name, bool enabled) {
  bool SwitchStates::*field = FieldFor(name);
  if (field == nullptr) return Fail(fmt::format("invalid Switcher name: {}", name));
  std::unique_lock lock(mutex_);
  // False means nothing changed and the file was not touched; true means the new state was
  // written.
  if (states_.*field == enabled) return false;
  states_.*field = enabled;
  // A bare file name, or a file directly under "/", has no directory to create.
  if (const auto slash = path_.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto made = MakeDirs(path_.substr(0, slash), kDirMode); !made) return Fail(made.error());
  }
  if (auto written = WriteFileAtomic(path_, EncodeSwitches(states_), kFileMode); !written) {
    return Fail(written.error());
  }
  return true;
}

bool Switcher::IsEnabled(std::string_view name) const {
  bool SwitchStates::*field = FieldFor(name);
  if (field == nullptr) return false;
  std::shared_lock lock(mutex_);
  return states_.*field;
}

Result<std::string> Switcher::Bytes() const {
  std::shared_lock lock(mutex_);
  return EncodeSwitches(states_);
}

SwitchStates Switcher::States() const {
  std::shared_lock lock(mutex_);
  return states_;
}

LoadedSwitcher NewSwitcher(const std::string& path) {
  SwitchStates states;
  const auto text = ReadFileAll(path);
  // A file that cannot be read leaves the default states and is only logged. One that is read but
  // does not decode also returns the error, beside a switcher holding whatever members were taken.
  if (!text) {
    KLOG_DEBUG("Failed to open {}: {}", path, text.error().Text());
    return {std::make_shared<Switcher>(states, path), std::nullopt};
  }
  std::optional<Error> decodeError;
  if (auto decoded = DecodeSwitches(*text, states); !decoded) {
    decodeError = decoded.error().Wrap("decode " + path);
  }
  return {std::make_shared<Switcher>(states, path), std::move(decodeError)};
}

std::string SwitcherPath(std::string_view home, std::int64_t userId) {
  return fmt::format("{}/.config/korvel/korvel-sync-daemon/switcher-{}.json", home, userId);
}

}  // namespace korvel::sync
