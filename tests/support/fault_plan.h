// Fault injection for tests of the settings sync: a plan that counts the outside operations of a
// pass (store, owners, keyring) and fails the k-th, and a bucket that consults it before each of
// its calls. The seams of production code stay as they are: the bucket is a decorator, the
// owners are the test's own, and the keyring is handed to the engine as values.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keyring/keyring.h"
#include "sync/storage/bucket.h"

namespace korvel::test {

class FaultPlan {
 public:
  // Starts counting anew; the `k`-th operation from now fails (1-based), none when k is 0.
  void Arm(int k);
  // Called by a seam before its operation: passes the gate, records `label` and answers whether
  // to fail it.
  bool Step(const std::string& label);
  // Called first in every Step, outside the plan's lock: a scheduler's stop before the operation
  // (Scheduler::Step). None: Step goes straight on.
  void Gate(std::function<void(const std::string& label)> gate);
  // The operations counted since Arm, in order.
  std::vector<std::string> Operations() const;
  // The label of the failed operation, once one failed.
  std::optional<std::string> Failed() const;
  // The error a failed operation answers.
  static Error Injected(const std::string& label) { return Error("injected fault: " + label); }

  // Makes a store call that is to fail go through the real transport instead, once `spoil` has
  // arranged its failure there; it is given the call ("list", "read", "write", ...), the bucket
  // key and, for a write, the body's size. Empty: the call answers Injected at once.
  using Spoiler =
      std::function<void(const std::string& call, const std::string& key, long long size)>;
  void SpoilStoreCalls(Spoiler spoil);
  Spoiler StoreSpoiler() const;

 private:
  mutable std::mutex mutex_;
  int target_ = 0;
  std::vector<std::string> operations_;
  std::optional<std::string> failed_;
  Spoiler spoil_;
  std::function<void(const std::string& label)> gate_;
};

// A keyring held in memory, as a machine of its own has one: not found until set.
keyring::Access MemoryKeyring();

// `inner`, each call counted by `plan` (labelled "store <call> <key>") and failed when it says.
std::shared_ptr<sync::storage::Bucket> FaultBucket(std::shared_ptr<sync::storage::Bucket> inner,
                                                   std::shared_ptr<FaultPlan> plan);

// `keyring` (the system's unless given), each read and write counted by `plan`
// ("keyring get|set <service>").
keyring::Access FaultKeyring(std::shared_ptr<FaultPlan> plan, keyring::Access keyring = {});

}  // namespace korvel::test
