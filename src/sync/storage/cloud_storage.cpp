/*
 * Runs each store operation on a versioned store whose credentials are renewed when needed, and
 * keeps one such store for the process. An operation fixes its deadline, asks Renewed for the
 * current core and forwards the call to it. The mutex guards the core and its expiry, which are
 * replaced together; the forwarded call runs outside that lock. CloudConnect has a lock of its own
 * and replaces the kept store when the account differs.
 */
#include "sync/storage/cloud_storage.h"

#include <mutex>

#include "common/log.h"
#include "common/settings.h"

namespace korvel::sync::storage {

CloudStorage::CloudStorage(OpenedStorage opened, TokenSource token, std::string hwID,
                           StoreEndpoints endpoints, std::string account,
                           std::chrono::milliseconds operationTime)
    : token_(std::move(token)),
      hwID_(std::move(hwID)),
      endpoints_(std::move(endpoints)),
      account_(std::move(account)),
      operationTime_(operationTime),
      core_(std::move(opened.storage)),
      expiresAt_(opened.expiresAt) {}

std::shared_ptr<Storage> CloudStorage::Core() {
  // The caller gets its own shared pointer, so a core replaced by a renewal lives on until its
  // last user is done.
  std::lock_guard lock(mutex_);
  return core_;
}

Result<std::shared_ptr<Storage>> CloudStorage::Renewed(Deadline deadline) {
  // Held through the renewal too, so operations that arrive meanwhile wait and then find the fresh
  // core instead of each opening another. The wait counts against their deadlines.
  std::lock_guard lock(mutex_);
  // A store without an expiry is never renewed. With the 300 s margin and an expiry at 12:10, an
  // operation at 12:04 uses the core as it is, and one at 12:05 renews it first.
  if (!expiresAt_ || std::chrono::system_clock::now() + kCredentialMargin < *expiresAt_) {
    return core_;
  }
  auto opened = NewStorage(token_, hwID_, endpoints_, deadline);
  // The old core and expiry stay in place on failure, so the next operation tries again.
  if (!opened) return Fail(opened.error().Wrap("renew credentials"));
  // The token is whoever is signed in now: a store of another account must not take over
  // the rest of this one's pass.
  if (opened->storage->Prefix() != core_->Prefix()) {
    return Fail("renew credentials: the account changed");
  }
  KLOG_INFO("settings store credentials renewed");
  core_ = std::move(opened->storage);
  expiresAt_ = opened->expiresAt;
  return core_;
}

Result<GetResult> CloudStorage::Get(const std::string& key,
                                    const std::optional<GetOptions>& options) {
  // Taken before Renewed, so that a renewal spends part of this operation's time rather than
  // adding to it.
  const Deadline deadline = OperationDeadline();
  auto core = Renewed(deadline);
  if (!core) return Fail(core.error());
  return (*core)->Get(deadline, key, options);
}

Result<GetResult> CloudStorage::GetLatest(const std::string& key) {
  return Get(key, GetOptions{.Version = std::string(kLatest)});
}

Result<std::string> CloudStorage::Latest(const std::string& key) {
  const Deadline deadline = OperationDeadline();
  auto core = Renewed(deadline);
  if (!core) return Fail(core.error());
  return (*core)->Latest(deadline, key);
}

Result<std::string> CloudStorage::Set(const std::string& key, std::string_view data,
                                      const SetOptions& options) {
  const Deadline deadline = OperationDeadline();
  auto core = Renewed(deadline);
  if (!core) return Fail(core.error());
  return (*core)->Set(deadline, key, data, options);
}

Result<std::string> CloudStorage::GetInto(const std::string& key,
                                          const std::optional<GetOptions>& options,
                                          const PieceSink& sink) {
  const Deadline deadline = OperationDeadline();
  auto core = Renewed(deadline);
  if (!core) return Fail(core.error());
  return (*core)->GetInto(deadline, key, options, sink);
}

Result<std::string> CloudStorage::SetFrom(const std::string& key, long long size,
                                          const BodyReader& body, const std::string& contentMD5,
                                          const SetOptions& options) {
  const Deadline deadline = OperationDeadline();
  auto core = Renewed(deadline);
  if (!core) return Fail(core.error());
  return (*core)->SetFrom(deadline, key, size, body, contentMD5, options);
}

Result<std::shared_ptr<CloudStorage>> CloudConnect(const TokenSource& token,
                                                   const std::string& hwID,
                                                   const std::string& account) {
  if (!token) return Fail("empty token");
  static std::mutex mutex;
  // The pointer is never freed, so the kept store is not destroyed at process exit.
  static std::shared_ptr<CloudStorage>* kept = new std::shared_ptr<CloudStorage>();
  // Held while a store is opened, so two first callers cannot open one each.
  std::lock_guard lock(mutex);
  // Only the account is compared. Expiry is left to Renewed, which uses the token source and hwID
  // the store was opened with, not those of this call.
  if (*kept && (*kept)->Account() == account) return *kept;
  if (*kept) KLOG_INFO("settings store reopened for another account");
  const auto& conf = config::GetAXCloudConf().Sync;
  StoreEndpoints endpoints{.upyun = conf.UpyunEndpoint, .ucloud = conf.UcloudEndpoint};
  auto opened = NewStorage(token, hwID, endpoints, Clock::now() + CloudStorage::kOperationTime);
  if (!opened) return Fail(opened.error());
  *kept = std::make_shared<CloudStorage>(std::move(*opened), token, hwID, std::move(endpoints),
                                         account);
  return *kept;
}

}  // namespace korvel::sync::storage
