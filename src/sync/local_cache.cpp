/*
 * Turns a module's last synchronised state into JSON text and back, and keeps that text in the
 * keyring under a pair of names made from the module and the user id. Loading fetches the text and
 * decodes it; saving encodes the whole record and hands it to the keyring. No state is held
 * between calls, so callers order their own loads and saves.
 */
#include "sync/local_cache.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/log.h"
#include "common/response_envelope.h"
#include "keyring/keyring.h"

namespace korvel::sync {

namespace {

// Part of both keyring names: with another prefix the caches already stored are no longer found,
// and a pass then treats each module as never synchronised here.
constexpr std::string_view kCachePrefix = "korvelid-sync-daemon-";

}  // namespace

std::string LocalCacheService(const std::string& module) {
  return fmt::format("{}{}", kCachePrefix, module);
}

std::string LocalCacheUser(std::int64_t userID) {
  return fmt::format("{}{}", kCachePrefix, userID);
}

Result<LocalCache> DecodeLocalCache(std::string_view text) {
  if (!JsonWithinDepth(text)) return Fail("local cache: nested too deeply");
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Fail("local cache: not a JSON object");
  LocalCache cache;
  const auto version = parsed.find("version");
  // A missing key and a null both leave the field at its default; a value of another type fails
  // the whole text.
  if (version != parsed.end() && !version->is_null()) {
    if (!version->is_string()) return Fail("local cache: \"version\" is not a string");
    cache.version = version->get<std::string>();
  }
  const auto data = parsed.find("data");
  if (data != parsed.end() && !data->is_null()) {
    if (!data->is_string()) return Fail("local cache: \"data\" is not a string");
    auto bytes = Base64Decode(data->get<std::string>());
    if (!bytes) return Fail("local cache: \"data\" is not Base64");
    cache.data = std::move(*bytes);
  }
  const auto ancestry = parsed.find("ancestry");
  if (ancestry != parsed.end() && !ancestry->is_null()) {
    if (!ancestry->is_array()) return Fail("local cache: \"ancestry\" is not a list");
    for (const auto& version : *ancestry) {
      if (!version.is_string()) return Fail("local cache: \"ancestry\" holds a non-string");
      cache.ancestry.push_back(version.get<std::string>());
    }
    // Not one the engine wrote: merged as without.
    if (!IsAncestry(cache.ancestry)) cache.ancestry.clear();
  }
  const auto localBase = parsed.find("local_base");
  if (localBase != parsed.end() && !localBase->is_null()) {
    if (!localBase->is_boolean()) return Fail("local cache: \"local_base\" is not true or false");
    cache.localBase = localBase->get<bool>();
  }
  const auto contentMD5 = parsed.find("content_md5");
  if (contentMD5 != parsed.end() && !contentMD5->is_null()) {
    if (!contentMD5->is_string()) return Fail("local cache: \"content_md5\" is not a string");
    cache.contentMD5 = contentMD5->get<std::string>();
  }
  return cache;
}

std::string EncodeLocalCache(const LocalCache& cache) {
  // Base64 lets `data` hold any bytes, since dump() throws on a string that is not UTF-8. Version
  // "5" with data "{}" and nothing else known gives {"version":"5","data":"e30="}.
  nlohmann::ordered_json json = {{"version", cache.version}, {"data", Base64Encode(cache.data)}};
  if (!cache.ancestry.empty()) json["ancestry"] = cache.ancestry;
  if (cache.localBase) json["local_base"] = true;
  if (!cache.contentMD5.empty()) json["content_md5"] = cache.contentMD5;
  return json.dump();
}

Result<std::optional<LocalCache>> LoadLocalCache(const std::string& module, std::int64_t userID,
                                                 const keyring::Access& keyring) {
  auto text = keyring.get(LocalCacheService(module), LocalCacheUser(userID));
  if (!text) {
    // Kept apart from other failures because SyncModule ends the module's turn on an error, but on
    // nullopt may write the cloud's document over the local one.
    if (text.error().Is(keyring::ErrSecretNotFound())) return std::optional<LocalCache>();
    return Fail(text.error().Wrap("keyring"));
  }
  auto cache = DecodeLocalCache(*text);
  if (!cache) {
    KLOG_WARN("local cache of {} taken as none: {}", module, cache.error().Text());
    return std::optional<LocalCache>();
  }
  return std::optional<LocalCache>(std::move(*cache));
}

Status SaveLocalCache(const std::string& module, std::int64_t userID, const LocalCache& cache,
                      const keyring::Access& keyring) {
  // Nothing is merged with the stored text: a field left at its default is dropped, so callers
  // pass the ancestry and MD5 again each time.
  return keyring.set(LocalCacheService(module), LocalCacheUser(userID), EncodeLocalCache(cache));
}

}  // namespace korvel::sync
