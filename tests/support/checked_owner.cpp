/*
 * Plays a settings owner on the bus and checks what sync does to it and to the cloud index. Get
 * and Set pass through an optional fault plan, which can fail a call before it acts or after it
 * has taken effect. Set hands the document to Take, which records a violation for a malformed
 * document or for a replacement without a restore point, and stores it either way. The index
 * functions compare two snapshots taken around a pass with what the store holds. Findings are
 * collected in a shared Violations object, so a test can go on and look at them later.
 */
#include "support/checked_owner.h"

#include "support/strict_form.h"
#include "sync/manager.h"
#include "sync/module.h"
#include "sync/restore_point.h"

namespace korvel::test {

// Only a reference to `violations` is kept, so it has to outlive the owner. The plan may be null,
// in which case no call is failed or held.
CheckedOwner::CheckedOwner(std::string module, std::shared_ptr<FaultPlan> plan,
                           Violations& violations, std::string machine, keyring::Access keyring)
    : module_(std::move(module)),
      plan_(std::move(plan)),
      violations_(violations),
      machine_(std::move(machine)),
      keyring_(std::move(keyring)) {}

std::string CheckedOwner::GetDBusInterface() const { return std::string(sync::kConfigInterface); }

dbus::ServiceSpec CheckedOwner::MakeDBusSpec() {
  return {.methods = {dbus::Method("Get",
                                   [this]() -> dbus::Reply<std::vector<std::uint8_t>> {
                                     const std::string label = "owner get " + module_;
                                     // A failure at this point leaves the owner untouched. The
                                     // Landed check further down fails the call after its work is
                                     // done, as when a reply is lost on the way.
                                     if (plan_ && plan_->Step(label))
                                       return std::unexpected(FaultPlan::Injected(label));
                                     const std::string document = Document();
                                     if (plan_ && plan_->Landed(label))
                                       return std::unexpected(FaultPlan::InjectedAfter(label));
                                     return std::vector<std::uint8_t>(document.begin(),
                                                                      document.end());
                                   }),
                      dbus::Method("Set",
                                   [this](const std::vector<std::uint8_t>& bytes) -> dbus::Reply<> {
                                     const std::string label = "owner set " + module_;
                                     if (plan_ && plan_->Step(label))
                                       return std::unexpected(FaultPlan::Injected(label));
                                     Take(std::string(bytes.begin(), bytes.end()));
                                     // The document is already stored here, so the caller sees an
                                     // error for a write that did happen and has to cope with
                                     // that.
                                     if (plan_ && plan_->Landed(label))
                                       return std::unexpected(FaultPlan::InjectedAfter(label));
                                     return {};
                                   })},
          .properties = {},
          .signals = {}};
}

// Document and user change under one lock, so a Set arriving meanwhile is not checked against the
// new document with the old user. Neither this nor SetDocument goes through Take, so the test's
// own changes are not checked.
void CheckedOwner::Reset(std::string document, std::int64_t userID) {
  std::lock_guard lock(mutex_);
  document_ = std::move(document);
  userID_ = userID;
}

std::string CheckedOwner::Document() {
  std::lock_guard lock(mutex_);
  return document_;
}

void CheckedOwner::SetDocument(std::string document) {
  std::lock_guard lock(mutex_);
  document_ = std::move(document);
}

// Holds the mutex throughout, so the document compared with the restore point is the very one
// being replaced.
void CheckedOwner::Take(std::string document) {
  std::lock_guard lock(mutex_);
  if (HasStrictForm(module_)) {
    if (auto fault = StrictFormFault(module_, document)) {
      violations_.Add("owner of " + module_ + (machine_.empty() ? "" : " on " + machine_) +
                      " received a document not of its record's strict form: " + *fault);
    }
  } else if (auto decoded = sync::NewModule(module_)->Decode(document); !decoded) {
    violations_.Add("owner of " + module_ +
                    " received a document that is not its record: " + decoded.error().Text());
  }
  // Writing the same document again loses nothing and needs no restore point. If the owner holds A
  // and receives B, a restore point containing exactly A must already be in the keyring; a missing
  // one and one with other content both count.
  if (document != document_ && userID_ != 0) {
    auto point = sync::LoadRestorePoint(module_, userID_, keyring_);
    if (!point || point->document != document_) {
      violations_.Add("write-back of " + module_ + (machine_.empty() ? "" : " on " + machine_) +
                      " without a restore point of what it replaced");
    }
  }
  // Stored even after a violation, so the next write is judged against what the owner really
  // received last.
  document_ = std::move(document);
}

sync::ModuleIndex IndexOf(sync::storage::CloudStorage& store) {
  auto got = store.GetLatest("index");
  if (!got) return {};
  auto index = sync::ModuleIndex::Decode(got->Content);
  return index ? *index : sync::ModuleIndex();
}

namespace {

// Goes by the known module names, so an entry under another name is not looked at. An empty
// version means the module is not in the index.
std::vector<std::string> Indexed(const sync::ModuleIndex& index) {
  std::vector<std::string> names;
  for (const auto& name : sync::kModuleNames) {
    if (!index.Get(std::string(name)).empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace

void CheckIndex(sync::storage::CloudStorage& store, const sync::ModuleIndex& before,
                const sync::ModuleIndex& after, const std::string& when, Violations& violations) {
  for (const std::string& module : Indexed(after)) {
    const std::string version = after.Get(module);
    if (!store.Get(module, sync::storage::GetOptions{.Version = version})) {
      violations.Add(when + ": the index names " + module + " " + version +
                     ", which the store lacks");
    }
    // Versions are compared as text, which orders digit strings of equal length by value. A module
    // new to the index has an empty version in `before`, and no text is less than that, so it is
    // not reported.
    if (version < before.Get(module)) {
      violations.Add(when + ": the index took " + module + " back from " + before.Get(module));
    }
  }
  // The loop above sees just the modules still in `after`, so those that disappeared have to be
  // looked for from the other side.
  for (const std::string& module : Indexed(before)) {
    if (after.Get(module).empty()) violations.Add(when + ": the index lost " + module);
  }
}

}  // namespace korvel::test
