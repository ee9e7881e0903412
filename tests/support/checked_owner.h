// Checks of tests that prove that settings sync loses nothing: a settings owner that refuses
// nothing but records every document it should never have received, and the invariants of the
// cloud index.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbus/dbus_proxy.h"
#include "support/fault_plan.h"
#include "sync/module_index.h"
#include "sync/storage/cloud_storage.h"

namespace korvel::test {

// What the checks found, from any thread.
struct Violations {
  std::mutex mutex;
  std::vector<std::string> found;
  void Add(std::string text) {
    std::lock_guard lock(mutex);
    found.push_back(std::move(text));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(found, {});
  }
};

// A settings owner of `module` on the bus name "com.korvel.test.Walk.<module>" and the path
// "/walk/<module>" (with a `machine`, ".<machine>" and "/<machine>" after them): answers Get from
// its document, takes Set. With a plan, each call is one of its operations (and fails or is held
// when the plan says). A document not of the strict form of the module's record (strict_form.h;
// for the wallpapers, one the module cannot decode), or a write-back without a restore point in
// the keyring (the machine's `keyring` when given) holding what it replaces, is a violation.
class CheckedOwner : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  CheckedOwner(std::string module, std::shared_ptr<FaultPlan> plan, Violations& violations,
               std::string machine = {}, keyring::Access keyring = {});
  ~CheckedOwner() override { Unexport(); }
  std::string GetDBusInterface() const override;
  std::string GetDBusName() const override {
    return "com.korvel.test.Walk." + module_ + (machine_.empty() ? "" : "." + machine_);
  }
  std::string GetDBusPath() const override {
    return "/walk/" + module_ + (machine_.empty() ? "" : "/" + machine_);
  }
  const std::string& Module() const { return module_; }
  dbus::ServiceSpec MakeDBusSpec() override;

  // The document, and the user whose restore points are checked (0: none are, for an owner of a
  // machine whose keyring this process does not reach).
  void Reset(std::string document, std::int64_t userID);
  std::string Document();
  void SetDocument(std::string document);

 private:
  void Take(std::string document);

  std::string module_;
  std::shared_ptr<FaultPlan> plan_;
  Violations& violations_;
  std::string machine_;
  keyring::Access keyring_;
  std::mutex mutex_;
  std::string document_;
  std::int64_t userID_ = 0;
};

// The index as `store` holds it now; empty when there is none or it is not the index.
sync::ModuleIndex IndexOf(sync::storage::CloudStorage& store);

// The index invariants after a pass (`when` names it in a violation): every version `after`
// names exists in `store`, and none of the versions `before` named went back or disappeared.
void CheckIndex(sync::storage::CloudStorage& store, const sync::ModuleIndex& before,
                const sync::ModuleIndex& after, const std::string& when, Violations& violations);

}  // namespace korvel::test
