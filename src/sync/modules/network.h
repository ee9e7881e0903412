// Network: the connection files of the network settings owner. Their contents hold Wi-Fi
// passwords: nothing of this document is ever logged, and decode faults name members only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

// One connection file, identified by its (type, filename) pair.
struct Connection {
  std::string Type{};      // type
  std::string Filename{};  // filename
  std::string Contents{};  // contents: raw bytes, standard Base64 with padding in the document

  bool operator==(const Connection&) const = default;
};

struct ConnectionList {
  std::vector<Connection> Items;

  // The first connection with this pair; nullptr when there is none.
  const Connection* Get(std::string_view type, std::string_view filename) const;
  Connection* Get(std::string_view type, std::string_view filename);
  // The list without any connection with this pair.
  ConnectionList Delete(std::string_view type, std::string_view filename) const;
  // True when both lists have the same length and every connection of `other` has one with the
  // same pair and the same contents here, in any order (a repeated pair may match any of its
  // copies). A mismatch is reported on standard error
  // as "[Network] not equal: " with the type and file name.
  bool Equal(const ConnectionList& other) const;

  bool operator==(const ConnectionList&) const = default;
};

struct Network {
  static constexpr std::string_view kName = "network";

  std::string Version{};                        // version
  std::optional<ConnectionList> Connections{};  // connections

  bool operator==(const Network&) const = default;
};

void ReadRecord(MemberReader& in, Network& record);
nlohmann::ordered_json WriteRecord(const Network& record);
// The connection lists only (ConnectionList::Equal, an absent list counting as empty); the
// version does not matter.
bool SameSettings(const Network& a, const Network& b);
// Connection by connection: each connection added or edited here (no identical cached copy)
// replaces the contents of the cloud's connection with its pair, or is appended; then every
// connection deleted here (cached, no longer local) is removed from the cloud. Connections that
// only other machines have stay.
void MergeRecord(Network& cloud, const Network& local, const Network& cache);

// For a cloud document met without a cache on this machine: when the cloud has no connection at
// all it takes every local one, otherwise each local connection whose pair the cloud lacks is
// appended. True when at least one was taken over.
bool AddMissingConnections(Network& cloud, const Network& local);

using NetworkModule = RecordModule<Network>;

}  // namespace korvel::sync::modules
