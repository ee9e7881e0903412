/*
 * Keeps a JSON object from OpenID to number in a single keyring item. Reading takes the lock
 * shared; saving holds it exclusively over the whole read, change and write, since two interleaved
 * saves would lose one account's number.
 */
#include "axcloud/seq_store.h"

#include <map>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "common/log.h"
#include "keyring/keyring.h"

namespace korvel::axcloud {

namespace {

std::shared_mutex& StoreMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// The item's JSON object of numbers; null reads as an empty object.
Result<std::map<std::string, std::int64_t>> ParseSeqIDs(const std::string& text) {
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    std::map<std::string, std::int64_t> ids;
    if (json.is_null()) return ids;
    if (!json.is_object()) return Fail("the sequence numbers are not a JSON object");
    for (const auto& [openId, value] : json.items()) {
      // Only whole numbers pass; even 5.0 is refused, and one bad value fails the whole item.
      if (!value.is_number_integer())
        return Fail("the sequence number of an account is not an integer");
      ids[openId] = value.get<std::int64_t>();
    }
    return ids;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<std::int64_t> SeqID(const std::string& openId) {
  std::shared_lock lock(StoreMutex());
  auto text = keyring::Get(kSeqIDService, kSeqIDUser);
  if (!text) {
    // No item yet is the normal first state and reads as 0; any other keyring failure is passed
    // on, so it cannot be mistaken for a fresh account.
    if (text.error().Is(keyring::ErrSecretNotFound())) return 0;
    KLOG_ERROR("keyring get error:{}", text.error().Text());
    return std::unexpected(text.error());
  }
  auto ids = ParseSeqIDs(*text);
  if (!ids) {
    KLOG_ERROR("seqids unmarshal error:{}", ids.error().Text());
    return std::unexpected(ids.error());
  }
  const auto it = ids->find(openId);
  return it == ids->end() ? 0 : it->second;
}

Status SeqIDSave(const std::string& openId, std::int64_t seqId) {
  std::unique_lock lock(StoreMutex());
  std::map<std::string, std::int64_t> ids;
  auto text = keyring::Get(kSeqIDService, kSeqIDUser);
  // Saving stops here, and likewise on unreadable text below, because writing a map without the
  // old entries would wipe the other accounts.
  if (!text && !text.error().Is(keyring::ErrSecretNotFound())) {
    KLOG_ERROR("keyring get error:{}", text.error().Text());
    return std::unexpected(text.error());
  }
  if (text) {
    auto parsed = ParseSeqIDs(*text);
    if (!parsed) {
      KLOG_ERROR("seqids unmarshal error:[{}], value:[{}]", parsed.error().Text(), *text);
      return std::unexpected(parsed.error());
    }
    ids = std::move(*parsed);
  }
  // With {"a":5} stored, saving 7 for "b" writes {"a":5,"b":7}. The number is taken as given, even
  // when it is lower than the stored one.
  ids[openId] = seqId;
  // The replace handler matters because dump would otherwise throw on an OpenID that is not valid
  // UTF-8.
  const std::string json =
      nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  KLOG_DEBUG("save seqid:{}", json);
  return keyring::Set(kSeqIDService, kSeqIDUser, json);
}

}  // namespace korvel::axcloud
