// The versioned cloud store: the user's settings as immutable objects named
// <prefix>/<key>.<version> in a bucket that the server assigns (an S3-compatible store, UpYun or
// UCloud). A version is a 14-digit stamp from the sync server; a greater string is a newer version.
// Nothing here retries; every failure carries the words of the step that failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "sync/storage/bucket.h"
#include "sync/storage/store_server.h"

namespace korvel::sync::storage {

inline constexpr std::string_view kLatest = "latest";
// A version stamped more than this after the newest stamp the server gave (or this machine's
// clock, whichever is later) is taken for a broken or hostile writer's: Latest ignores it, so
// that it cannot hide every later upload.
inline constexpr std::int64_t kFutureStampMargin = 3600;

// The largest object Get reads into memory: settings documents and the index are kilobytes (a
// network module with certificates some hundreds), so 16 MiB is far above any real one and keeps
// a hostile store from filling the daemon's memory. What a document may parse into is bounded
// apart, by its values (kDocumentValueLimit).
inline constexpr std::size_t kDocumentSizeLimit = 16 * 1024 * 1024;

// "key or version does not Found": the one error callers recognise by identity.
const Error& ErrStoreNotFound();
bool IsStoreNotFound(const Error& error);

// A DNS label as bucket names are: 1-63 lower-case letters, digits and inner hyphens.
bool IsHostLabel(std::string_view label);

// A version as the sync server stamps them: 14 digits. Nothing else is put into a key: a version
// comes from servers and documents, and "../x" would climb out of the user's prefix.
bool IsVersionStamp(std::string_view version);

struct GetOptions {
  std::string Version;  // kLatest or an exact version
};
struct SetOptions {
  bool NewVersion = false;
  // With NewVersion: a stamp not greater than this is refused before anything is written (two
  // uploads given one stamp would write one object).
  std::string NewerThan{};
};
struct ListOptions {
  std::string Prefix;
};
struct DeleteOptions {
  std::string Version;
};
struct GetResult {
  std::string Version;
  std::string Content;
};
struct ListObject {
  std::string Key;
  std::string Version;
  std::int64_t Size = 0;
};

// Object name -> key and version: the extension of the last path element, when it is a dot and
// 14 characters, is the version; otherwise the whole name is the key.
std::pair<std::string, std::string> SplitKeyVersion(std::string_view name);
// Joins path elements with "/" and cleans the result ("a//b/" -> "a/b", "a/./b" -> "a/b",
// "a/../b" -> "b").
std::string JoinPath(std::string_view first, std::string_view second);

class ListIterator {
 public:
  ListIterator(std::shared_ptr<Bucket> bucket, std::string storePrefix, std::string listPrefix);
  // The next object, nullopt at the end of the listing. Failures are wrapped with "Next".
  Result<std::optional<ListObject>> Next(Deadline deadline);

 private:
  std::shared_ptr<Bucket> bucket_;
  std::string storePrefix_;
  std::string listPrefix_;
  ListPage page_;
  size_t index_ = 0;
  bool started_ = false;
};

// Where the own drivers' requests go.
struct StoreEndpoints {
  std::string upyun;
  std::string ucloud;
};

class Storage {
 public:
  Storage(std::string prefix, std::shared_ptr<Bucket> bucket, TokenSource token);

  // Writes `data` as a new object; with NewVersion under a fresh version stamp, which is
  // answered (empty otherwise).
  Result<std::string> Set(Deadline deadline, const std::string& key, std::string_view data,
                          const SetOptions& options);
  // Set of `size` bytes streamed from `body`, whose 16-byte MD5 is `contentMD5`.
  Result<std::string> SetFrom(Deadline deadline, const std::string& key, long long size,
                              const BodyReader& body, const std::string& contentMD5,
                              const SetOptions& options);
  // The object of exactly `options.Version`, or of the newest version for kLatest. A missing
  // exact version fails with ErrStoreNotFound itself; a missing key under kLatest with it behind
  // "Latest". Content above kDocumentSizeLimit fails the read: Get keeps it in memory.
  Result<GetResult> Get(Deadline deadline, const std::string& key,
                        const std::optional<GetOptions>& options);
  // Get that streams the content into `sink` and answers the version read.
  Result<std::string> GetInto(Deadline deadline, const std::string& key,
                              const std::optional<GetOptions>& options, const PieceSink& sink);
  // The newest version of exactly `key` ("index" never picks up "index2"), ignoring (and logging)
  // versions stamped beyond kFutureStampMargin. ErrStoreNotFound when the listing has none.
  Result<std::string> Latest(Deadline deadline, const std::string& key);
  Result<ListIterator> List(Deadline deadline, const ListOptions& options);
  // One version, or every version of `key` when options.Version is empty ("Not Found" when there
  // was none).
  Status Remove(Deadline deadline, const std::string& key, const DeleteOptions& options);
  std::string ToPath(std::string_view key, std::string_view version) const;
  Result<std::string> NewVersion(Deadline deadline);

  const std::string& Prefix() const { return prefix_; }
  Bucket& GetBucket() { return *bucket_; }

 private:
  // The newest version in `key`'s listing whose stamp second is at most `limit`, and the
  // newest of all.
  struct Newest {
    std::optional<std::string> within;
    std::optional<std::string> any;
  };
  Result<Newest> ListNewest(Deadline deadline, const std::string& key, std::int64_t limit);

  std::string prefix_;
  std::shared_ptr<Bucket> bucket_;
  TokenSource token_;
  // The second of the newest stamp the server gave this store.
  std::atomic<std::int64_t> serverSecond_{0};
};

struct OpenedStorage {
  std::unique_ptr<Storage> storage;
  // When the object-store credentials end (S3-compatible stores only).
  std::optional<std::chrono::system_clock::time_point> expiresAt;
};

// Asks the server which store the account has and opens it, by `deadline`.
Result<OpenedStorage> NewStorage(const TokenSource& token, const std::string& hwID,
                                 const StoreEndpoints& endpoints, Deadline deadline);

}  // namespace korvel::sync::storage
