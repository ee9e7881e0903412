// The process's versioned store, bound to the signed-in account: each operation gets five
// minutes, a renewal of the credentials it needs included. The store is opened on first use
// (within five minutes too) and kept; it is opened anew when another account
// asks for it, so that a store opened for one account never serves another. Object-store
// credentials that have run out or are about to are renewed before the next operation, also in
// the middle of a pass; the renewed store must be the same account's.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync/storage/storage.h"

namespace korvel::sync::storage {

class CloudStorage {
 public:
  static constexpr std::chrono::seconds kOperationTime{300};
  // Credentials this close to their end are not used for a new operation.
  static constexpr std::chrono::seconds kCredentialMargin{300};

  // `operationTime`: how long each operation may take.
  CloudStorage(OpenedStorage opened, TokenSource token, std::string hwID, StoreEndpoints endpoints,
               std::string account, std::chrono::milliseconds operationTime = kOperationTime);

  Result<GetResult> Get(const std::string& key, const std::optional<GetOptions>& options);
  Result<GetResult> GetLatest(const std::string& key);
  // The newest version of `key` (Storage::Latest).
  Result<std::string> Latest(const std::string& key);
  Result<std::string> Set(const std::string& key, std::string_view data, const SetOptions& options);
  // The streamed forms (Storage::GetInto, Storage::SetFrom).
  Result<std::string> GetInto(const std::string& key, const std::optional<GetOptions>& options,
                              const PieceSink& sink);
  Result<std::string> SetFrom(const std::string& key, long long size, const BodyReader& body,
                              const std::string& contentMD5, const SetOptions& options);

  // The store the next operation runs on.
  std::shared_ptr<Storage> Core();
  const std::string& Account() const { return account_; }

 private:
  Deadline OperationDeadline() const { return Clock::now() + operationTime_; }
  // Core(), renewed first when its credentials are within kCredentialMargin of their end, by
  // `deadline` (the operation's). Fails when they cannot be renewed, or the renewed store is
  // another account's (its token changed).
  Result<std::shared_ptr<Storage>> Renewed(Deadline deadline);

  TokenSource token_;
  std::string hwID_;
  StoreEndpoints endpoints_;
  std::string account_;
  std::chrono::milliseconds operationTime_;
  std::mutex mutex_;
  std::shared_ptr<Storage> core_;
  std::optional<std::chrono::system_clock::time_point> expiresAt_;
};

// The process's store for `account` (the signed-in user's id): the kept one when it was opened
// for this account and is still fresh, otherwise a newly opened one, which is then kept. Fails
// with "empty token" without a token source, and with NewStorage's failure (nothing is kept
// then, so the next call tries again). Calls are serialised; opening takes at most
// CloudStorage::kOperationTime.
Result<std::shared_ptr<CloudStorage>> CloudConnect(const TokenSource& token,
                                                   const std::string& hwID,
                                                   const std::string& account);

}  // namespace korvel::sync::storage
