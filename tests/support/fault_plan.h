// Fault injection for tests of the settings sync: a plan that counts the outside operations of a
// pass (store, owners, keyring) and fails the k-th (before it takes effect, or after), or holds it
// while the test kills the caller, and a bucket that consults it around each of its calls. The
// seams of production code stay as they are: the bucket is a decorator, the owners are the test's
// own, and the keyring is handed to the engine as values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // What the armed operation does.
  enum class Mode {
    // Fails before it takes effect.
    kFailBefore,
    // Takes effect and then answers an error: a write that landed, whose answer says it did not
    // (for a read, the same as failing it).
    kFailAfter,
    // Waits until Release, then fails without having taken effect: its caller may be gone by
    // then (a test kills the process that waits for it).
    kHoldBefore,
    // Takes effect, then waits until Release before it answers.
    kHoldAfter,
  };
  // Starts counting anew; the `k`-th operation from now (1-based) does what `mode` says, none
  // when k is 0.
  void Arm(int k, Mode mode = Mode::kFailBefore);
  // Called by a seam before its operation: passes the gate, records `label` and answers whether
  // to fail it before it takes effect. Operations of one plan run one at a time.
  bool Step(const std::string& label);
  // Called by the seam once the operation it stepped took effect: answers whether to answer an
  // error all the same.
  bool Landed(const std::string& label);
  // Called first in every Step, outside the plan's lock: a scheduler's stop before the operation
  // (Scheduler::Step). None: Step goes straight on.
  void Gate(std::function<void(const std::string& label)> gate);
  // The operations counted since Arm, in order.
  std::vector<std::string> Operations() const;
  // The label of the armed operation, once it came (failed or held).
  std::optional<std::string> Failed() const;
  // With a hold armed: waits up to `timeout` until the operation is held; true when it is.
  bool WaitHeld(std::chrono::milliseconds timeout);
  // Lets a held operation go on (and every later one: the hold is spent).
  void Release();
  // The error a failed operation answers.
  static Error Injected(const std::string& label) { return Error("injected fault: " + label); }
  // The error of an operation that took effect and then failed.
  static Error InjectedAfter(const std::string& label) {
    return Error("injected fault after it took effect: " + label);
  }

  // Makes a store call that is to fail go through the real transport instead, once `spoil` has
  // arranged its failure there; it is given the call ("list", "read", "write", ...), the bucket
  // key and, for a write, the body's size. Empty: the call answers Injected at once.
  using Spoiler =
      std::function<void(const std::string& call, const std::string& key, long long size)>;
  void SpoilStoreCalls(Spoiler spoil);
  Spoiler StoreSpoiler() const;
  // How a store write that landed and is then failed answers: as a server error (500) or as a
  // request that timed out waiting for its answer.
  enum class StoreAnswer { kServerError, kTimedOut };
  void AnswerLandedWrites(StoreAnswer answer);
  StoreAnswer LandedWriteAnswer() const;

 private:
  // Holds the calling seam until Release; `lock` holds mutex_.
  void HoldLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int target_ = 0;
  Mode mode_ = Mode::kFailBefore;
  std::vector<std::string> operations_;
  std::optional<std::string> failed_;
  // The armed operation has run and awaits its Landed.
  bool landing_ = false;
  bool held_ = false;
  // How many times Release was called: a held call waits for the count to change.
  std::uint64_t releases_ = 0;
  Spoiler spoil_;
  StoreAnswer storeAnswer_ = StoreAnswer::kServerError;
  std::function<void(const std::string& label)> gate_;
};

// A keyring held in memory, as a machine of its own has one: not found until set.
keyring::Access MemoryKeyring();

// `inner`, each call counted by `plan` (labelled "store <call> <key>") and failed when it says; a
// write fails after it took effect once the object is written (at the writer's Close).
std::shared_ptr<sync::storage::Bucket> FaultBucket(std::shared_ptr<sync::storage::Bucket> inner,
                                                   std::shared_ptr<FaultPlan> plan);

// `keyring` (the system's unless given), each read and write counted by `plan`
// ("keyring get|set <service>").
keyring::Access FaultKeyring(std::shared_ptr<FaultPlan> plan, keyring::Access keyring = {});

}  // namespace korvel::test
