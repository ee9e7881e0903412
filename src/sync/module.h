// A settings module: the JSON document that one settings owner exchanges with the sync engine,
// when two documents hold the same settings, and how a document changed on this machine merges
// into the cloud's. Values of a module are plain records; none is shared between threads unless
// the caller guards it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::sync {

// The values and member names a document (a module's or the index) may hold. The largest real
// ones, a network module of a few hundred connections or a dock of a few hundred applications,
// hold some thousands; the bound keeps a hostile one from turning into millions of parsed values.
inline constexpr std::size_t kDocumentValueLimit = 100000;

class Module {
 public:
  virtual ~Module() = default;

  // The module's name, which is also its switch's name and its key in the cloud.
  virtual std::string Name() const = 0;
  // A fresh empty record of this module, to decode a document into.
  virtual std::unique_ptr<Module> Model() const = 0;
  virtual std::unique_ptr<Module> Clone() const = 0;

  // Replaces the receiver's content with the document `json`; on failure the receiver is left as
  // it was. Fails on a text that is not a JSON object, one nested deeper than JsonWithinDepth
  // allows or holding more than kDocumentValueLimit values, a member of the wrong type, a number
  // out of its field's range (an unsigned 32-bit field takes 0 to 2^32-1, an integer field no
  // fraction) and undecodable Base64. Unknown members are ignored; an absent or null member reads
  // as its zero value, except that lists, maps and sub-records then stay absent. Error texts name
  // members, never their values.
  virtual Status Decode(std::string_view json) = 0;
  // The compact JSON document, members in the module's order; absent lists, maps and sub-records
  // are written as null.
  virtual std::string Encode() const = 0;

  // Whether the receiver and `other` hold the same settings. `other` must be a value of the same
  // module (anything else throws std::bad_cast).
  virtual bool Equal(const Module& other) const = 0;
  // What is written back to the settings owner and kept as cache after a merge or an applied
  // cloud document: a copy of the receiver for every module here.
  virtual std::unique_ptr<Module> GenCache(const Module& current) const = 0;
  // Three-way merge into the receiver (the cloud document) of `current` (this machine's document)
  // against `cache` (the one last synchronised here): a field the user changed here since the
  // last synchronisation is taken from `current`, every other field and "version" stay. Never
  // fails. `current` and `cache` must be values of the same module.
  virtual void Merge(const Module& current, const Module& cache) = 0;

  // The document's "version" member.
  virtual std::string Version() const = 0;
};

// Every supported module name, in the order the sync engine knows them.
inline constexpr std::array<std::string_view, 11> kModuleNames = {
    "appearance", "background",  "dock",        "launcher", "network", "peripherals",
    "power",      "screen_edge", "screensaver", "audio",    "updater",
};

// A fresh empty record of the module `name`; nullptr for a name that is not supported.
std::unique_ptr<Module> NewModule(std::string_view name);

// The modules that settings owners registered, in the order they first registered. Values are
// prototypes that nobody changes, so copies of the list share them.
class DataIFCList {
 public:
  // Adds `module` at the end unless a module whose Name() is `name` is already there; true when
  // it was added.
  bool Append(std::string_view name, std::shared_ptr<const Module> module);
  // The first module whose Name() is `name`; nullptr when there is none.
  std::shared_ptr<const Module> Get(std::string_view name) const;
  const std::vector<std::shared_ptr<const Module>>& Items() const { return items_; }

 private:
  std::vector<std::shared_ptr<const Module>> items_;
};

}  // namespace korvel::sync
