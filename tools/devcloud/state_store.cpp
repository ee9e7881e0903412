/*
 * Holds named JSON documents in a map guarded by one mutex and mirrors them to files when a
 * directory is set. Load fills the map from the directory; Put goes through Update, which changes
 * a copy, persists it and only then replaces the map's entry, so a failed write leaves the old
 * document in force.
 */
#include "devcloud/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/file_util.h"

namespace korvel::devcloud {

namespace {

constexpr std::string_view kSuffix = ".json";

// Names become file names.
bool ValidName(const std::string& name) {
  // With dots and slashes refused, a name such as "a/b" cannot lead out of the directory.
  return !name.empty() && name.size() <= 128 && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

}  // namespace

StateStore::StateStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

korvel::Status StateStore::Load() {
  if (dir_.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Fail("create " + dir_.string() + ": " + ec.message());
  std::lock_guard lock(mutex_);
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const auto& path = entry.path();
    const std::string name = path.stem().string();
    if (path.extension() != kSuffix || !ValidName(name)) continue;  // leftovers of a crash too
    std::ifstream in(path);
    // The last argument turns exceptions off; malformed text yields a discarded value, which makes
    // the whole load fail.
    Json value = Json::parse(in, nullptr, false);
    if (value.is_discarded()) return Fail(path.string() + ": not a JSON document");
    documents_[name] = std::move(value);
  }
  if (ec) return Fail("read " + dir_.string() + ": " + ec.message());
  return {};
}

Json StateStore::Get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = documents_.find(name);
  return found == documents_.end() ? Json() : found->second;
}

korvel::Status StateStore::Put(const std::string& name, Json value) {
  return Update(name, [&](Json& document) {
    document = std::move(value);
    return true;
  });
}

korvel::Status StateStore::Update(const std::string& name,
                                  const std::function<bool(Json&)>& change) {
  if (!ValidName(name)) return Fail("invalid state name: " + name);
  // Held while `change` runs and the file is written, so updates follow one another. `change` must
  // not call back into this store, as the mutex is not recursive.
  std::lock_guard lock(mutex_);
  const auto found = documents_.find(name);
  Json document = found == documents_.end() ? Json() : found->second;
  if (!change(document)) return {};
  if (auto persisted = Persist(name, document); !persisted) return persisted;
  documents_[name] = std::move(document);
  return {};
}

korvel::Status StateStore::Persist(const std::string& name, const Json& value) const {
  if (dir_.empty()) return {};
  return WriteFileAtomic((dir_ / (name + std::string(kSuffix))).string(), value.dump(2) + "\n",
                         0600);
}

}  // namespace korvel::devcloud
