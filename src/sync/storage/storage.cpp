/*
 * Stores documents in a bucket under a prefix, optionally as versions named by a 14-digit stamp
 * after the key, and finds the newest of them again. NewStorage asks the backend which service to
 * use, opens that bucket and hands it to a Storage. Versioned writes obtain a stamp first; reads
 * of the latest version list the key and compare stamps. Names go out through ToPath and come back
 * through ListIterator, which strips the prefix and splits off the stamp. NewVersion records the
 * newest server second in shared state, from which Latest recognises stamps in the future.
 */
#include "sync/storage/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "sync/storage/s3_bucket.h"
#include "sync/storage/ucloud_bucket.h"
#include "sync/storage/upyun_bucket.h"

namespace korvel::sync::storage {

namespace {

// Versions are 14 digits: with their dot, the extension is 15 characters.
constexpr size_t kVersionExtensionLength = 15;
constexpr int kListPageSize = 1000;

}  // namespace

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrStoreNotFound() {
  static const Error* error = new Error("key or version does not Found", ErrorId::kStoreNotFound);
  return *error;
}

bool IsStoreNotFound(const Error& error) { return error.Is(ErrorId::kStoreNotFound); }

// Dots are refused so that the name stays a single label and cannot add levels to a host; 63 is
// the DNS limit. "my-bucket" passes, "a.b" and "-a" do not.
bool IsHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Equal length and digits alone make string order the same as numeric order, which the comparisons
// in SetFrom and ListNewest rely on.
bool IsVersionStamp(std::string_view version) {
  return version.size() + 1 == kVersionExtensionLength &&
         std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the position of the last dot counts, so whoever needs a real stamp also calls
// IsVersionStamp. "a/b.17000000001234" gives "a/b" and the stamp, while "a/b.json" stays whole. A
// dot before the last slash belongs to a directory.
std::pair<std::string, std::string> SplitKeyVersion(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
      name.size() - dot != kVersionExtensionLength) {
    return {std::string(name), std::string()};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// Cleans the path by its text alone: empty and "." elements vanish, ".." removes the element
// before it, and a trailing slash is lost. "a/" and "/b/../c" give "a/c". Two empty parts give "",
// but parts that cancel out, such as "a" and "..", give ".".
std::string JoinPath(std::string_view first, std::string_view second) {
  std::string joined;
  if (!first.empty()) joined = std::string(first);
  if (!second.empty()) joined += (joined.empty() ? "" : "/") + std::string(second);
  if (joined.empty()) return "";
  const bool rooted = joined.front() == '/';
  // The elements are views into `joined`, which must stay unchanged until they are copied out.
  std::vector<std::string_view> elements;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // With nothing left to remove, a relative path keeps its ".." while a rooted one drops it:
      // "/../x" becomes "/x".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

ListIterator::ListIterator(std::shared_ptr<Bucket> bucket, std::string storePrefix,
                           std::string listPrefix)
    : bucket_(std::move(bucket)),
      storePrefix_(std::move(storePrefix)),
      listPrefix_(std::move(listPrefix)) {}

Result<std::optional<ListObject>> ListIterator::Next(Deadline deadline) {
  // A loop, since a page may be empty and still name a next one. `started_` tells the first
  // request, which has no token either, from the end of the listing. A failed request leaves page
  // and token as they were, so another call asks for the same page.
  while (index_ >= page_.objects.size()) {
    if (started_ && page_.nextPageToken.empty()) return std::optional<ListObject>();
    auto page = bucket_->ListPaged(
        deadline,
        {.prefix = listPrefix_, .pageSize = kListPageSize, .pageToken = page_.nextPageToken});
    if (!page) return Fail(page.error().Wrap("Next"));
    started_ = true;
    page_ = std::move(*page);
    index_ = 0;
  }
  const ListedObject& entry = page_.objects[index_++];
  std::string_view name = entry.key;
  // Keys are handed out relative to the store, so that ToPath can add the prefix again: with
  // prefix "p", "p/k.17000000001234" gives key "k" and its stamp.
  if (!storePrefix_.empty() && name.starts_with(storePrefix_)) {
    name.remove_prefix(storePrefix_.size());
    if (name.starts_with('/')) name.remove_prefix(1);
  }
  auto [key, version] = SplitKeyVersion(name);
  return std::optional<ListObject>(ListObject{std::move(key), std::move(version), entry.size});
}

Storage::Storage(std::string prefix, std::shared_ptr<Bucket> bucket, TokenSource token)
    : prefix_(std::move(prefix)), bucket_(std::move(bucket)), token_(std::move(token)) {}

std::string Storage::ToPath(std::string_view key, std::string_view version) const {
  if (version.empty()) return JoinPath(prefix_, key);
  return JoinPath(prefix_, std::string(key) + "." + std::string(version));
}

namespace {

// The first ten digits are Unix seconds: "17000000001234" gives 1700000000. stoll throws on text
// that is no number, so callers check IsVersionStamp first.
std::int64_t StampSecond(std::string_view version) {
  return std::stoll(std::string(version.substr(0, 10)));
}

}  // namespace

Result<std::string> Storage::NewVersion(Deadline deadline) {
  auto stamp = RequestTimeVersion(token_, deadline);
  if (stamp && IsVersionStamp(*stamp)) {
    const std::int64_t second = StampSecond(*stamp);
    std::int64_t seen = serverSecond_.load();
    // Raises the shared second to the maximum without a lock. A failed exchange reloads `seen`, so
    // the loop ends once another thread has stored an equal or later second.
    while (second > seen && !serverSecond_.compare_exchange_weak(seen, second)) {
    }
  }
  // A malformed stamp is returned as it came; SetFrom refuses it.
  return stamp;
}

Result<std::string> Storage::Set(Deadline deadline, const std::string& key, std::string_view data,
                                 const SetOptions& options) {
  auto md5 = HexDecode(Md5Hex(data));
  if (!md5) return Fail(md5.error());
  return SetFrom(deadline, key, static_cast<long long>(data.size()), MemoryBody(data), *md5,
                 options);
}

Result<std::string> Storage::SetFrom(Deadline deadline, const std::string& key, long long size,
                                     const BodyReader& body, const std::string& contentMD5,
                                     const SetOptions& options) {
  // Without NewVersion this stays empty: the object goes under the plain key and the caller gets
  // an empty string back.
  std::string version;
  if (options.NewVersion) {
    auto stamp = NewVersion(deadline);
    if (!stamp) return Fail(stamp.error().Wrap("NewVersion"));
    version = std::move(*stamp);
  }
  if (options.NewVersion && !IsVersionStamp(version)) {
    return Fail(fmt::format("NewVersion: \"{}\" is not a version stamp", ValidUtf8(version)));
  }
  // An equal stamp is refused as well, since the same key and stamp name the same object.
  if (options.NewVersion && !options.NewerThan.empty() && version <= options.NewerThan) {
    return Fail(fmt::format("NewVersion: the stamp {} is not newer than {}", version,
                            ValidUtf8(options.NewerThan)));
  }
  const std::string name = ToPath(key, version);
  if (auto written =
          WriteFrom(*bucket_, deadline, name, size, body, contentMD5, options.NewVersion);
      !written) {
    return Fail(written.error().Wrap("WriteAll spath:" + name));
  }
  return version;
}

Result<GetResult> Storage::Get(Deadline deadline, const std::string& key,
                               const std::optional<GetOptions>& options) {
  std::string content;
  bool tooLarge = false;
  auto version = GetInto(deadline, key, options, [&](std::string_view piece) {
    if (content.size() + piece.size() > kDocumentSizeLimit) {
      tooLarge = true;
      return false;
    }
    content.append(piece);
    return true;
  });
  // The flag is tested before `version`, because a read stopped by the sink may come back as an
  // error that would hide the reason.
  if (tooLarge) return Fail(fmt::format("{} is larger than {} bytes", key, kDocumentSizeLimit));
  if (!version) return Fail(version.error());
  return GetResult{std::move(*version), std::move(content)};
}

Result<std::string> Storage::GetInto(Deadline deadline, const std::string& key,
                                     const std::optional<GetOptions>& options,
                                     const PieceSink& sink) {
  // No options or an empty version means the object under the plain key.
  std::string version = options ? options->Version : std::string();
  if (version == kLatest) {
    auto latest = Latest(deadline, key);
    if (!latest) return Fail(latest.error().Wrap("Latest"));
    version = std::move(*latest);
  }
  // The version becomes part of the object's name, so text such as "../x" has to be stopped before
  // ToPath.
  if (!version.empty() && !IsVersionStamp(version)) {
    return Fail(fmt::format("version \"{}\" is not a version stamp", ValidUtf8(version)));
  }
  auto read = bucket_->ReadRange(deadline, ToPath(key, version), 0, -1, sink);
  if (!read) {
    if (IsNotExist(read.error())) return Fail(ErrStoreNotFound());
    return Fail(read.error().Wrap("ReadAll"));
  }
  return version;
}

Result<Storage::Newest> Storage::ListNewest(Deadline deadline, const std::string& key,
                                            std::int64_t limit) {
  // The listing matches by name prefix, so "k" also brings "k2" and "k/x"; comparing the whole key
  // below drops them.
  auto iterator = List(deadline, {.Prefix = key});
  if (!iterator) return Fail(iterator.error().Wrap("List"));
  Newest newest;
  while (true) {
    auto object = iterator->Next(deadline);
    if (!object) return Fail(object.error().Wrap("Next"));
    if (!*object) break;
    // An object whose extension is no stamp is no version of the key.
    if ((*object)->Key != key || !IsVersionStamp((*object)->Version)) continue;
    const std::string& version = (*object)->Version;
    // With a limit of 1700000600, the stamps 17000000001234 and 17000100001234 leave the second in
    // `any` and the first in `within`.
    if (!newest.any || version > *newest.any) newest.any = version;
    if (StampSecond(version) <= limit && (!newest.within || version > *newest.within)) {
      newest.within = version;
    }
  }
  return newest;
}

Result<std::string> Storage::Latest(Deadline deadline, const std::string& key) {
  // Evaluated anew for each listing, because NewVersion may raise serverSecond_ in between.
  const auto limit = [&] {
    return std::max<std::int64_t>(serverSecond_.load(), std::time(nullptr)) + kFutureStampMargin;
  };
  auto newest = ListNewest(deadline, key, limit());
  if (!newest) return Fail(newest.error());
  // The server is asked only if a stamp lies beyond the limit. The new stamp itself is dropped;
  // what counts is the second NewVersion records. `within` depends on the limit, so the listing
  // has to run again.
  if (newest->any && newest->any != newest->within) {
    // This machine's clock may be behind: the server's own time decides.
    if (auto stamp = NewVersion(deadline); !stamp) return Fail(stamp.error().Wrap("NewVersion"));
    newest = ListNewest(deadline, key, limit());
    if (!newest) return Fail(newest.error());
    // `within` is set only after `any`, so `any` holds a value whenever the two differ.
    if (newest->any != newest->within) {
      KLOG_WARN("{}: version {} is stamped in the future; ignored", key, ValidUtf8(*newest->any));
    }
  }
  if (!newest->within) return Fail(ErrStoreNotFound());
  return *newest->within;
}

// Sends nothing: Next fetches the pages under its own deadline, so request failures appear there.
// ToPath drops a trailing slash, so the prefix "dir/" also lists "dir2".
Result<ListIterator> Storage::List(Deadline, const ListOptions& options) {
  return ListIterator(bucket_, prefix_, ToPath(options.Prefix, ""));
}

Status Storage::Remove(Deadline deadline, const std::string& key, const DeleteOptions& options) {
  if (!options.Version.empty()) {
    if (!IsVersionStamp(options.Version)) {
      return Fail(fmt::format("version \"{}\" is not a version stamp", ValidUtf8(options.Version)));
    }
    if (auto deleted = bucket_->Delete(deadline, ToPath(key, options.Version)); !deleted) {
      return Fail(deleted.error().Wrap("Delete"));
    }
    return {};
  }
  // Without a version, the plain object goes along with the versions. A failure midway leaves
  // earlier deletions in place, and another call goes on with what is left.
  auto iterator = List(deadline, {.Prefix = key});
  if (!iterator) return Fail(iterator.error().Wrap("List"));
  bool matched = false;
  while (true) {
    auto object = iterator->Next(deadline);
    if (!object) return Fail(object.error().Wrap("Next"));
    if (!*object) break;
    if ((*object)->Key != key) continue;
    matched = true;
    if (auto deleted = bucket_->Delete(deadline, ToPath(key, (*object)->Version)); !deleted) {
      return Fail(deleted.error().Wrap("Delete"));
    }
  }
  if (!matched) return Fail("Not Found");
  return {};
}

Result<OpenedStorage> NewStorage(const TokenSource& token, const std::string& hwID,
                                 const StoreEndpoints& endpoints, Deadline deadline) {
  auto backend = RequestBackend(token, deadline);
  if (!backend) return Fail(backend.error().Wrap("Backend"));
  OpenedStorage opened;
  std::shared_ptr<Bucket> bucket;
  if (backend->service == "minio") {
    auto credentials = RequestCredentials(token, hwID, deadline);
    if (!credentials) {
      // State shows the error's text: the cause is for the log only.
      KLOG_ERROR("minio service token errors: {}", credentials.error().Text());
      return Fail("minio service token errors");
    }
    bucket = OpenS3Bucket({.endpoint = credentials->minioURL,
                           .bucket = credentials->bucket,
                           .region = credentials->region,
                           .accessKeyID = credentials->accessKeyID,
                           .secretAccessKey = credentials->secretAccessKey,
                           .sessionToken = credentials->sessionToken});
    // Set on this branch alone, the one that works with fetched credentials that expire.
    opened.expiresAt = credentials->expiration;
  } else if (backend->service == "upyun") {
    bucket =
        OpenUpyunBucket(endpoints.upyun, backend->bucket, KorvelSyncAuth("upyun", hwID, token));
  } else if (backend->service == "ucloud") {
    // The bucket becomes the first label of the host the signed requests go to.
    if (!IsHostLabel(backend->bucket)) {
      return Fail(
          fmt::format("ucloud bucket \"{}\" is not a host name label", ValidUtf8(backend->bucket)));
    }
    bucket =
        OpenUcloudBucket(endpoints.ucloud, backend->bucket, KorvelSyncAuth("ucloud", hwID, token));
  } else {
    return Fail("Unknown service");
  }
  KLOG_INFO("settings store opened: service={}", backend->service);
  // The token source goes along because NewVersion requests stamps with it later.
  opened.storage = std::make_unique<Storage>(backend->pathPrefix, std::move(bucket), token);
  return opened;
}

}  // namespace korvel::sync::storage
