#include "support/fault_plan.h"

#include <map>
#include <utility>

namespace korvel::test {

namespace storage = sync::storage;

void FaultPlan::Arm(int k) {
  std::lock_guard lock(mutex_);
  target_ = k;
  operations_.clear();
  failed_.reset();
}

bool FaultPlan::Step(const std::string& label) {
  std::function<void(const std::string&)> gate;
  {
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  if (gate) gate(label);
  std::lock_guard lock(mutex_);
  operations_.push_back(label);
  if (static_cast<int>(operations_.size()) != target_) return false;
  failed_ = label;
  return true;
}

std::vector<std::string> FaultPlan::Operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::optional<std::string> FaultPlan::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void FaultPlan::Gate(std::function<void(const std::string& label)> gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

void FaultPlan::SpoilStoreCalls(Spoiler spoil) {
  std::lock_guard lock(mutex_);
  spoil_ = std::move(spoil);
}

FaultPlan::Spoiler FaultPlan::StoreSpoiler() const {
  std::lock_guard lock(mutex_);
  return spoil_;
}

namespace {

class CountedBucket : public storage::Bucket {
 public:
  CountedBucket(std::shared_ptr<storage::Bucket> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  Result<storage::ListPage> ListPaged(storage::Deadline deadline,
                                      const storage::PageOptions& options) override {
    if (auto failed = Fault("list", options.prefix)) return Fail(*failed);
    return inner_->ListPaged(deadline, options);
  }
  Result<storage::Attributes> GetAttributes(storage::Deadline deadline,
                                            const std::string& key) override {
    if (auto failed = Fault("attributes", key)) return Fail(*failed);
    return inner_->GetAttributes(deadline, key);
  }
  Result<storage::Attributes> ReadRange(storage::Deadline deadline, const std::string& key,
                                        std::int64_t offset, std::int64_t length,
                                        const storage::PieceSink& sink) override {
    if (auto failed = Fault("read", key)) return Fail(*failed);
    return inner_->ReadRange(deadline, key, offset, length, sink);
  }
  Result<std::unique_ptr<storage::Writer>> NewTypedWriter(
      storage::Deadline deadline, const std::string& key, const std::string& contentType,
      const storage::WriterOptions& options) override {
    if (auto failed = Fault("write", key, options.size)) return Fail(*failed);
    return inner_->NewTypedWriter(deadline, key, contentType, options);
  }
  Status Delete(storage::Deadline deadline, const std::string& key) override {
    if (auto failed = Fault("delete", key)) return Fail(*failed);
    return inner_->Delete(deadline, key);
  }

 private:
  std::optional<Error> Fault(const std::string& call, const std::string& key, long long size = -1) {
    const std::string label = "store " + call + " " + key;
    if (!plan_->Step(label)) return std::nullopt;
    if (auto spoil = plan_->StoreSpoiler()) {
      spoil(call, key, size);
      return std::nullopt;
    }
    return FaultPlan::Injected(label);
  }

  std::shared_ptr<storage::Bucket> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace

std::shared_ptr<storage::Bucket> FaultBucket(std::shared_ptr<storage::Bucket> inner,
                                             std::shared_ptr<FaultPlan> plan) {
  return std::make_shared<CountedBucket>(std::move(inner), std::move(plan));
}

keyring::Access MemoryKeyring() {
  struct Items {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> texts;
  };
  auto items = std::make_shared<Items>();
  return {.get = [items](std::string_view service, std::string_view user) -> Result<std::string> {
            std::lock_guard lock(items->mutex);
            const auto it = items->texts.find({std::string(service), std::string(user)});
            if (it == items->texts.end()) return Fail(keyring::ErrSecretNotFound());
            return it->second;
          },
          .set = [items](std::string_view service, std::string_view user,
                         std::string_view text) -> Status {
            std::lock_guard lock(items->mutex);
            items->texts[{std::string(service), std::string(user)}] = std::string(text);
            return {};
          }};
}

keyring::Access FaultKeyring(std::shared_ptr<FaultPlan> plan, keyring::Access keyring) {
  return {.get = [plan, get = keyring.get](std::string_view service,
                                           std::string_view user) -> Result<std::string> {
            const std::string label = "keyring get " + std::string(service);
            if (plan->Step(label)) return Fail(FaultPlan::Injected(label));
            return get(service, user);
          },
          .set = [plan, set = keyring.set](std::string_view service, std::string_view user,
                                           std::string_view text) -> Status {
            const std::string label = "keyring set " + std::string(service);
            if (plan->Step(label)) return Fail(FaultPlan::Injected(label));
            return set(service, user, text);
          }};
}

}  // namespace korvel::test
