#include "sync/storage/cloud_storage.h"

#include <mutex>

#include "common/log.h"
#include "common/settings.h"

namespace korvel::sync::storage {

namespace {

Deadline OperationDeadline() { return Clock::now() + CloudStorage::kOperationTime; }

}  // namespace

CloudStorage::CloudStorage(std::unique_ptr<Storage> core, TokenSource token, std::string hwID,
                           std::string account,
                           std::optional<std::chrono::system_clock::time_point> expiresAt)
    : core_(std::move(core)),
      token_(std::move(token)),
      hwID_(std::move(hwID)),
      account_(std::move(account)),
      expiresAt_(expiresAt) {}

bool CloudStorage::Fresh() const {
  return !expiresAt_ || std::chrono::system_clock::now() + kCredentialMargin < *expiresAt_;
}

Result<GetResult> CloudStorage::Get(const std::string& key,
                                    const std::optional<GetOptions>& options) {
  return core_->Get(OperationDeadline(), key, options);
}

Result<GetResult> CloudStorage::GetLatest(const std::string& key) {
  return Get(key, GetOptions{.Version = std::string(kLatest)});
}

Result<std::string> CloudStorage::Set(const std::string& key, std::string_view data,
                                      const SetOptions& options) {
  return core_->Set(OperationDeadline(), key, data, options);
}

Result<std::string> CloudStorage::GetInto(const std::string& key,
                                          const std::optional<GetOptions>& options,
                                          const PieceSink& sink) {
  return core_->GetInto(OperationDeadline(), key, options, sink);
}

Result<std::string> CloudStorage::SetFrom(const std::string& key, long long size,
                                          const BodyReader& body, const std::string& contentMD5,
                                          const SetOptions& options) {
  return core_->SetFrom(OperationDeadline(), key, size, body, contentMD5, options);
}

Result<std::shared_ptr<CloudStorage>> CloudConnect(const TokenSource& token,
                                                   const std::string& hwID,
                                                   const std::string& account) {
  if (!token) return Fail("empty token");
  static std::mutex mutex;
  static std::shared_ptr<CloudStorage>* kept = new std::shared_ptr<CloudStorage>();
  std::lock_guard lock(mutex);
  if (*kept && (*kept)->Account() == account && (*kept)->Fresh()) return *kept;
  if (*kept) {
    KLOG_INFO("settings store reopened: {}",
              (*kept)->Account() != account ? "another account" : "credentials ending");
  }
  const auto& conf = config::GetAXCloudConf().Sync;
  auto opened =
      NewStorage(token, hwID, {.upyun = conf.UpyunEndpoint, .ucloud = conf.UcloudEndpoint});
  if (!opened) return Fail(opened.error());
  *kept = std::make_shared<CloudStorage>(std::move(opened->storage), token, hwID, account,
                                         opened->expiresAt);
  return *kept;
}

}  // namespace korvel::sync::storage
