/*
 * Carries connection files between their JSON document and a list, and merges such lists by the
 * (type, filename) pair instead of as a whole. Contents are Base64 in the document and raw bytes
 * in the record, so comparing and merging work on decoded data. An absent list is kept apart from
 * an empty one when reading and writing, while comparing and merging go through ListOf, which
 * treats both as empty.
 */
#include "sync/modules/network.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "common/crypto.h"

namespace korvel::sync::modules {

namespace {

bool SamePair(const Connection& c, std::string_view type, std::string_view filename) {
  return c.Type == type && c.Filename == filename;
}

// Gives ListOf an object that outlives the call, so it can return a reference even for an absent
// list.
const ConnectionList kNoConnections{};

const ConnectionList& ListOf(const Network& record) {
  return record.Connections ? *record.Connections : kNoConnections;
}

}  // namespace

const Connection* ConnectionList::Get(std::string_view type, std::string_view filename) const {
  for (const Connection& c : Items) {
    if (SamePair(c, type, filename)) return &c;
  }
  return nullptr;
}

Connection* ConnectionList::Get(std::string_view type, std::string_view filename) {
  // Casting const away is sound here because this overload runs only on a non-const list, whose
  // items are therefore mutable.
  return const_cast<Connection*>(std::as_const(*this).Get(type, filename));
}

// Builds a new list in the same order and leaves this one untouched; a repeated pair loses all its
// copies.
ConnectionList ConnectionList::Delete(std::string_view type, std::string_view filename) const {
  ConnectionList rest;
  std::copy_if(Items.begin(), Items.end(), std::back_inserter(rest.Items),
               [&](const Connection& c) { return !SamePair(c, type, filename); });
  return rest;
}

bool ConnectionList::Equal(const ConnectionList& other) const {
  // The loop below looks only for their connections among ours, so without this check a list [a,
  // b] would equal [a].
  if (Items.size() != other.Items.size()) return false;
  for (const Connection& theirs : other.Items) {
    // Any connection with the pair may match, so that a list repeating a pair equals itself.
    const bool matched = std::any_of(Items.begin(), Items.end(), [&](const Connection& ours) {
      return SamePair(ours, theirs.Type, theirs.Filename) && ours.Contents == theirs.Contents;
    });
    if (!matched) {
      // Standard error, not the log: the log keeps nothing of this document.
      fmt::print(stderr, "[Network] not equal: {} {}\n", theirs.Type, theirs.Filename);
      return false;
    }
  }
  return true;
}

void ReadRecord(MemberReader& in, Network& record) {
  in.Read("version", record.Version);
  const nlohmann::json* list = in.Array("connections");
  // Either absent or null, or of the wrong type, in which case Array has already recorded the
  // fault.
  if (!list) return;
  ConnectionList connections;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& item = (*list)[i];
    const std::string name = fmt::format("connections[{}]", i);
    // Added before the element is checked, so a null element still counts as a connection, with
    // all three fields empty.
    Connection& c = connections.Items.emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object())
      return in.Fault(name, fmt::format("a {}, not an object", item.type_name()));
    // Extends the fault path: bad contents in the third element are reported as member
    // "connections[2].contents".
    MemberReader fields = in.Nested(item, name);
    fields.Read("type", c.Type);
    fields.Read("filename", c.Filename);
    std::string encoded;
    fields.Read("contents", encoded);
    auto contents = Base64Decode(encoded);
    if (!contents) return fields.Fault("contents", "not standard Base64");
    c.Contents = std::move(*contents);
  }
  // Reached only when each element was read without an early return, so a half-read list is not
  // stored.
  record.Connections = std::move(connections);
}

nlohmann::ordered_json WriteRecord(const Network& record) {
  nlohmann::ordered_json connections = nullptr;
  if (record.Connections) {
    connections = nlohmann::ordered_json::array();
    for (const Connection& c : record.Connections->Items) {
      connections.push_back(
          {{"type", c.Type}, {"filename", c.Filename}, {"contents", Base64Encode(c.Contents)}});
    }
  }
  return {{"version", record.Version}, {"connections", std::move(connections)}};
}

bool SameSettings(const Network& a, const Network& b) { return ListOf(a).Equal(ListOf(b)); }

// Say the cache holds a with contents 1, and this machine has a with contents 2. A cloud list of a
// with contents 1 and b ends as a with contents 2 and b: a differs from its cached copy and is
// carried over, while b is in neither local nor cache and stays.
void MergeRecord(Network& cloud, const Network& local, const Network& cache) {
  const ConnectionList& cached = ListOf(cache);
  for (const Connection& c : ListOf(local).Items) {
    // Unchanged here when the cache holds the same connection; with a repeated pair any copy
    // counts.
    if (std::find(cached.Items.begin(), cached.Items.end(), c) != cached.Items.end()) continue;
    // Created only once there is a change to carry, so a merge without one leaves an absent cloud
    // list absent.
    if (!cloud.Connections) cloud.Connections.emplace();
    if (Connection* theirs = cloud.Connections->Get(c.Type, c.Filename)) {
      theirs->Contents = c.Contents;
    } else {
      cloud.Connections->Items.push_back(c);
    }
  }
  for (const Connection& k : cached.Items) {
    // Only the pair is looked up, so an edited connection is not taken for a deleted one. A
    // deletion here also wins over contents edited in the cloud.
    if (ListOf(local).Get(k.Type, k.Filename) == nullptr && cloud.Connections) {
      *cloud.Connections = cloud.Connections->Delete(k.Type, k.Filename);
    }
  }
}

bool AddMissingConnections(Network& cloud, const Network& local) {
  const ConnectionList& mine = ListOf(local);
  // Past this branch the cloud's list is known to exist, which the unchecked cloud.Connections->
  // below relies on.
  if (ListOf(cloud).Items.empty()) {
    if (mine.Items.empty()) return false;
    cloud.Connections = mine;
    return true;
  }
  bool added = false;
  for (const Connection& c : mine.Items) {
    // Looks at the growing list, so a pair repeated locally is appended once.
    if (cloud.Connections->Get(c.Type, c.Filename) == nullptr) {
      cloud.Connections->Items.push_back(c);
      added = true;
    }
  }
  return added;
}

}  // namespace korvel::sync::modules
