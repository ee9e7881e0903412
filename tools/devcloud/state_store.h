// korvel-devcloud's state: named JSON documents kept in memory and, when a directory is given,
// persisted there as <name>.json, each replaced atomically on every change so that a stand-in
// stopped at any moment restarts with whole documents.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace korvel::devcloud {

using Json = nlohmann::ordered_json;

class StateStore {
 public:
  // An empty `dir` keeps everything in memory.
  explicit StateStore(std::filesystem::path dir = {});
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Creates the directory when missing and reads every document in it.
  korvel::Status Load();

  // Empty when everything is kept in memory.
  const std::filesystem::path& Dir() const { return dir_; }

  // The document, or null when there is none.
  Json Get(const std::string& name) const;
  korvel::Status Put(const std::string& name, Json value);
  // Changes a document (null when absent) under the store's lock; it is stored, and persisted,
  // only when the change returns true.
  korvel::Status Update(const std::string& name, const std::function<bool(Json&)>& change);

 private:
  korvel::Status Persist(const std::string& name, const Json& value) const;

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::string, Json> documents_;
};

}  // namespace korvel::devcloud
