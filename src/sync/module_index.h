// The cloud index: which cloud-store version is each module's current cloud document. Stored in
// the cloud under the key "index" as a JSON object with every module's member present, the empty
// string meaning no cloud document. Beside the modules it carries "ancestry", what each named
// version was made from (peers that know only the module members ignore it), and whatever
// members newer peers add: a writer keeps what it does not know.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sync/ancestry.h"

namespace korvel::sync {

class ModuleIndex {
 public:
  // Every member empty.
  ModuleIndex();
  // An index document; fails on a text that is not a JSON object, holds more than
  // kDocumentValueLimit values, or has a module member that is not a string. Missing modules stay
  // empty; an empty text is an empty index. Other members are kept as they are; an "ancestry" entry
  // that is no list of versions is taken as none.
  static Result<ModuleIndex> Decode(std::string_view json);

  // The version of module `name`; empty for unknown names.
  std::string Get(std::string_view name) const;
  // What the module's version was made from, itself first; empty when the index does not say
  // (or says it of another version).
  Ancestry AncestryOf(std::string_view name) const;
  // Sets the version of a known module and what it was made from; true when the version changed.
  bool Update(std::string_view name, const std::string& version, const Ancestry& ancestry = {});
  // The JSON text: the modules in name order, then "ancestry", then the members kept from the
  // document this index was decoded from.
  std::string Bytes() const;

 private:
  std::map<std::string, std::string, std::less<>> versions_;
  std::map<std::string, Ancestry, std::less<>> ancestry_;
  nlohmann::ordered_json others_ = nlohmann::ordered_json::object();
};

}  // namespace korvel::sync
