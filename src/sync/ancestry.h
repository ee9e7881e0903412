// SPDX-License-Identifier: GPL-3.0-or-later
// Where a module's cloud document came from. Every upload of the engine is merged from a cloud
// version and from what this machine last synchronised; its ancestry lists the versions it was
// made from, itself first, newest first and bounded. A machine that finds in the index a version
// other than the one it last synchronised tells from the two ancestries whether the cloud's
// version was made from its own (take it), its own from the cloud's (the index lost its upload:
// publish it again), or both from an older one (merge three ways against that one). The stores
// have no compare-and-swap, so two machines' index writes can cross; ancestry is what keeps that
// from losing either machine's edit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvel::sync {

// Versions, newest first; the first is the document's own.
using Ancestry = std::vector<std::string>;

// How many versions an ancestry keeps: a machine that stayed away for longer than this many
// uploads of a module merges against its own last document, as without ancestry.
inline constexpr std::size_t kAncestryLength = 32;

// The ancestry of a new version made from documents of the ancestries `from` and `also`.
Ancestry Descendant(const std::string& version, const Ancestry& from, const Ancestry& also = {});

enum class Kinship {
  kSame,        // the cloud's version is the one synchronised here
  kCloudNewer,  // the cloud's version was made from the one synchronised here
  kCloudOlder,  // the one synchronised here was made from the cloud's (the index lost it)
  kForked,      // both were made from `base`
  kUnknown,     // no ancestry, or none in common within its bounds
};

struct Relation {
  Kinship kinship = Kinship::kUnknown;
  std::string base;  // kForked: the newest version both were made from
};

// How the cloud's version (`cloud`, its ancestry `cloudAncestry`) relates to the one last
// synchronised here (`local`, `localAncestry`). An ancestry that does not start with its own
// version is taken as none.
Relation Relate(const std::string& local, const Ancestry& localAncestry, const std::string& cloud,
                const Ancestry& cloudAncestry);

// Whether `ancestry` can be one: version stamps only, within kAncestryLength.
bool IsAncestry(const Ancestry& ancestry);

}  // namespace korvel::sync
