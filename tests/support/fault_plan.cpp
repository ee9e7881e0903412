/*
 * Counts labelled operations under one lock and makes the armed one fail or block, before or after
 * its real effect. The bucket and keyring wrappers ask Step first, run the real call unless told
 * otherwise, then report through Landed, where the two "after" modes take hold. An operation that
 * Step lets through must therefore reach Landed with the same label, or the armed fault stays
 * pending. The wrappers share the plan by pointer, so a test can arm, release and inspect it from
 * another thread.
 */
#include "support/fault_plan.h"

#include <map>
#include <utility>

namespace korvel::test {

namespace storage = sync::storage;

// The gate, the spoiler and the write answer survive a new Arm. `releases_` is left alone too: a
// thread still held from the previous arming compares against it and must keep waiting for a real
// Release.
void FaultPlan::Arm(int k, Mode mode) {
  std::lock_guard lock(mutex_);
  target_ = k;
  mode_ = mode;
  operations_.clear();
  failed_.reset();
  landing_ = held_ = false;
}

bool FaultPlan::Step(const std::string& label) {
  std::function<void(const std::string&)> gate;
  {
    // The gate is copied under the lock and called without it, so it may block or call back into
    // the plan without deadlocking on the non-recursive mutex.
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  if (gate) gate(label);
  std::unique_lock lock(mutex_);
  operations_.push_back(label);
  // The label was just appended, so the size is this operation's 1-based number. With k = 3 the
  // third call makes the size 3 and fires, and the fourth makes it 4 and passes. The size is at
  // least 1 here, so k = 0 matches nothing.
  if (static_cast<int>(operations_.size()) != target_) return false;
  failed_ = label;
  switch (mode_) {
    case Mode::kFailBefore:
      return true;
    case Mode::kHoldBefore:
      HoldLocked(lock);
      // Even after the Release the operation is reported as failed, so its real effect does not
      // happen.
      return true;
    case Mode::kFailAfter:
    case Mode::kHoldAfter:
      // The operation must run first; this flag carries the decision over to Landed.
      landing_ = true;
      return false;
  }
  return false;
}

// The label check matters while a writer is open. If the armed operation is "store write a", a
// "store read b" finishing before that writer closes gets false here and leaves the fault pending
// for the write.
bool FaultPlan::Landed(const std::string& label) {
  std::unique_lock lock(mutex_);
  if (!landing_ || failed_ != label) return false;
  // Cleared before failing or holding, so the fault fires once.
  landing_ = false;
  if (mode_ == Mode::kFailAfter) return true;
  HoldLocked(lock);
  return false;
}

// Setting `held_` and notifying wakes WaitHeld. The wait gives up the mutex while it blocks, which
// is what lets Release and the other calls in.
void FaultPlan::HoldLocked(std::unique_lock<std::mutex>& lock) {
  held_ = true;
  changed_.notify_all();
  // Released by the next Release, even when the plan is armed anew before this thread wakes.
  const std::uint64_t release = releases_;
  changed_.wait(lock, [&] { return releases_ != release; });
}

// `held_` is cleared only by Arm, so this stays true after the hold has been released.
bool FaultPlan::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return held_; });
}

// A Release is not saved up for a later hold, because HoldLocked reads the count when it starts.
// Call WaitHeld first to be sure the release reaches the held operation.
void FaultPlan::Release() {
  std::lock_guard lock(mutex_);
  ++releases_;
  changed_.notify_all();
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

void FaultPlan::AnswerLandedWrites(StoreAnswer answer) {
  std::lock_guard lock(mutex_);
  storeAnswer_ = answer;
}

FaultPlan::StoreAnswer FaultPlan::LandedWriteAnswer() const {
  std::lock_guard lock(mutex_);
  return storeAnswer_;
}

namespace {

// A write whose object is written at Close, and then answers as the plan says.
class LandingWriter : public storage::Writer {
 public:
  LandingWriter(std::unique_ptr<storage::Writer> inner, std::shared_ptr<FaultPlan> plan,
                std::string label)
      : inner_(std::move(inner)), plan_(std::move(plan)), label_(std::move(label)) {}

  // Dropped without Close, the write never landed; the plan hears of its end all the same.
  ~LandingWriter() override {
    // Without this the pending flag would outlive the writer and match a later write to the same
    // key, whose label is equal. An armed kHoldAfter blocks here, in the destructor, until
    // Release.
    if (!closed_) (void)plan_->Landed(label_);
  }
  Status Write(std::string_view bytes) override { return inner_->Write(bytes); }
  Status Close() override {
    // Set before the inner Close so that the destructor does not report the landing a second time.
    closed_ = true;
    auto closed = inner_->Close();
    // Landed comes first in the condition so that the fault is spent even when the real Close
    // failed; the real error is then the one returned.
    if (!plan_->Landed(label_) || !closed) return closed;
    const std::string why = " (injected after the write landed: " + label_ + ")";
    if (plan_->LandedWriteAnswer() == FaultPlan::StoreAnswer::kTimedOut) {
      return Fail(Error("Timeout was reached" + why).Wrap("Http"));
    }
    return Fail(Error("500 Internal Server Error" + why).Wrap("API"));
  }

 private:
  std::unique_ptr<storage::Writer> inner_;
  std::shared_ptr<FaultPlan> plan_;
  std::string label_;
  bool closed_ = false;
};

// Each call builds its label, lets Fault decide whether the inner bucket is reached, and passes
// the result through Answer. Writes differ: opening a writer lands nothing yet, so the returned
// LandingWriter reports the landing instead.
class CountedBucket : public storage::Bucket {
 public:
  CountedBucket(std::shared_ptr<storage::Bucket> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  Result<storage::ListPage> ListPaged(storage::Deadline deadline,
                                      const storage::PageOptions& options) override {
    const std::string label = Label("list", options.prefix);
    if (auto failed = Fault(label, "list", options.prefix)) return Fail(*failed);
    return Answer(label, inner_->ListPaged(deadline, options));
  }
  Result<storage::Attributes> GetAttributes(storage::Deadline deadline,
                                            const std::string& key) override {
    const std::string label = Label("attributes", key);
    if (auto failed = Fault(label, "attributes", key)) return Fail(*failed);
    return Answer(label, inner_->GetAttributes(deadline, key));
  }
  Result<storage::Attributes> ReadRange(storage::Deadline deadline, const std::string& key,
                                        std::int64_t offset, std::int64_t length,
                                        const storage::PieceSink& sink) override {
    const std::string label = Label("read", key);
    if (auto failed = Fault(label, "read", key)) return Fail(*failed);
    return Answer(label, inner_->ReadRange(deadline, key, offset, length, sink));
  }
  Result<std::unique_ptr<storage::Writer>> NewTypedWriter(
      storage::Deadline deadline, const std::string& key, const std::string& contentType,
      const storage::WriterOptions& options) override {
    const std::string label = Label("write", key);
    if (auto failed = Fault(label, "write", key, options.size)) return Fail(*failed);
    auto writer = inner_->NewTypedWriter(deadline, key, contentType, options);
    // No writer exists to report the end of this operation, so it is reported here and the inner
    // error is passed on.
    if (!writer) {
      (void)plan_->Landed(label);
      return writer;
    }
    return std::unique_ptr<storage::Writer>(
        std::make_unique<LandingWriter>(std::move(*writer), plan_, label));
  }
  Status Delete(storage::Deadline deadline, const std::string& key) override {
    const std::string label = Label("delete", key);
    if (auto failed = Fault(label, "delete", key)) return Fail(*failed);
    return Answer(label, inner_->Delete(deadline, key));
  }

 private:
  static std::string Label(const std::string& call, const std::string& key) {
    return "store " + call + " " + key;
  }
  // An error means the inner bucket must not be called. With a spoiler set, nullopt is returned
  // after it ran, so the real call goes ahead and meets the failure arranged for it. `size` is -1
  // for calls other than writes.
  std::optional<Error> Fault(const std::string& label, const std::string& call,
                             const std::string& key, long long size = -1) {
    if (!plan_->Step(label)) return std::nullopt;
    if (auto spoil = plan_->StoreSpoiler()) {
      spoil(call, key, size);
      return std::nullopt;
    }
    return FaultPlan::Injected(label);
  }
  // `answer`, unless the plan fails the call after it ran.
  template <typename T>
  std::expected<T, Error> Answer(const std::string& label, std::expected<T, Error> answer) {
    // The inner call has already run, as it was evaluated for the argument. Landed is asked even
    // when it failed, to spend the fault, but a real error is kept over the injected one.
    const bool fail = plan_->Landed(label);
    if (answer && fail) return Fail(FaultPlan::InjectedAfter(label));
    return answer;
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
  // Both functions share this store, which lives as long as either of them or a copy does. Each
  // MemoryKeyring call starts with an empty one.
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

// Labels name the service but not the user, so accesses for two users of one service look alike in
// the plan's record.
keyring::Access FaultKeyring(std::shared_ptr<FaultPlan> plan, keyring::Access keyring) {
  return {.get = [plan, get = keyring.get](std::string_view service,
                                           std::string_view user) -> Result<std::string> {
            const std::string label = "keyring get " + std::string(service);
            if (plan->Step(label)) return Fail(FaultPlan::Injected(label));
            auto text = get(service, user);
            const bool fail = plan->Landed(label);
            if (text && fail) return Fail(FaultPlan::InjectedAfter(label));
            return text;
          },
          .set = [plan, set = keyring.set](std::string_view service, std::string_view user,
                                           std::string_view text) -> Status {
            const std::string label = "keyring set " + std::string(service);
            if (plan->Step(label)) return Fail(FaultPlan::Injected(label));
            // The text is stored by now, so a fault injected after it answers an error while a
            // later get finds the new text.
            auto kept = set(service, user, text);
            const bool fail = plan->Landed(label);
            if (kept && fail) return Fail(FaultPlan::InjectedAfter(label));
            return kept;
          }};
}

}  // namespace korvel::test
