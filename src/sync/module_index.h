// The cloud index: which cloud-store version is each module's current cloud document. Stored in
// the cloud under the key "index" as a JSON object with every module's member present, the empty
// string meaning no cloud document.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::sync {

class ModuleIndex {
 public:
  // Every member empty.
  ModuleIndex();
  // An index document; fails on a text that is not a JSON object or a member that is not a
  // string. Unknown members are ignored, missing ones stay empty; an empty text is an empty index.
  static Result<ModuleIndex> Decode(std::string_view json);

  // The version of module `name`; empty for unknown names.
  std::string Get(std::string_view name) const;
  // Sets the version of a known module; true when it changed.
  bool Update(std::string_view name, const std::string& version);
  // The JSON text, members in name order.
  std::string Bytes() const;

 private:
  std::map<std::string, std::string, std::less<>> versions_;
};

}  // namespace korvel::sync
