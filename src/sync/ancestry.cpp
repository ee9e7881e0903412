// SPDX-License-Identifier: GPL-3.0-or-later
#include "sync/ancestry.h"

#include <algorithm>
#include <functional>

#include "sync/storage/storage.h"

namespace korvel::sync {

namespace {

bool Contains(const Ancestry& ancestry, const std::string& version) {
  return std::find(ancestry.begin(), ancestry.end(), version) != ancestry.end();
}

// `ancestry` when it is one and starts with `version`, else none.
Ancestry Of(const std::string& version, const Ancestry& ancestry) {
  // The empty list has to be refused here, since IsAncestry accepts it and front() needs an
  // element.
  if (version.empty() || ancestry.empty() || ancestry.front() != version || !IsAncestry(ancestry)) {
    return {};
  }
  return ancestry;
}

}  // namespace

Ancestry Descendant(const std::string& version, const Ancestry& from, const Ancestry& also) {
  Ancestry merged;
  for (const Ancestry* source : {&from, &also}) {
    for (const auto& ancestor : *source) {
      // The new version is kept out of the merge because it is put in front afterwards, wherever
      // it would sort.
      if (ancestor != version && storage::IsVersionStamp(ancestor) && !Contains(merged, ancestor)) {
        merged.push_back(ancestor);
      }
    }
  }
  std::sort(merged.begin(), merged.end(), std::greater<>());
  // Leaves room for the version itself: 40 ancestors are cut to the 31 greatest, 32 entries in
  // all.
  if (merged.size() + 1 > kAncestryLength) merged.resize(kAncestryLength - 1);
  merged.insert(merged.begin(), version);
  return merged;
}

Relation Relate(const std::string& local, const Ancestry& localAncestry, const std::string& cloud,
                const Ancestry& cloudAncestry) {
  if (local == cloud) return {Kinship::kSame, {}};
  const Ancestry mine = Of(local, localAncestry);
  const Ancestry theirs = Of(cloud, cloudAncestry);
  // Only the cloud's list is needed for this answer, so it also holds when this machine has no
  // ancestry. With local B and a cloud list D, B, A the cloud is newer.
  if (!theirs.empty() && Contains(theirs, local)) return {Kinship::kCloudNewer, {}};
  if (!mine.empty() && Contains(mine, cloud)) return {Kinship::kCloudOlder, {}};
  if (mine.empty() || theirs.empty()) return {};
  // Both lists are newest first: the first of mine that is theirs too is the newest in common.
  for (const auto& version : mine) {
    // With mine E, C, A and theirs D, C, A the base is C, not A.
    if (Contains(theirs, version)) return {Kinship::kForked, version};
  }
  // Two usable lists without a common version give the default, kUnknown.
  return {};
}

bool IsAncestry(const Ancestry& ancestry) {
  if (ancestry.size() > kAncestryLength) return false;
  return std::all_of(ancestry.begin(), ancestry.end(),
                     [](const auto& version) { return storage::IsVersionStamp(version); });
}

}  // namespace korvel::sync
