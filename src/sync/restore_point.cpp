/*
 * Keeps a settings document and its time in the keyring as JSON text, and reads them back. Saving
 * encodes, then sets the entry; loading gets the entry, then decodes it. Both find it by the same
 * service and user, so a change to either name leaves earlier points unfound.
 */
#include "sync/restore_point.h"

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/response_envelope.h"
#include "keyring/keyring.h"
#include "sync/local_cache.h"

namespace korvel::sync {

std::string RestorePointService(const std::string& module) {
  return "korvelid-sync-daemon-restore-" + module;
}

Result<RestorePoint> DecodeRestorePoint(std::string_view text) {
  // Checked on the raw text, before the parser builds a tree from it.
  if (!JsonWithinDepth(text)) return Fail("restore point: nested too deeply");
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Fail("restore point: not a JSON object");
  const auto time = parsed.find("time");
  const auto document = parsed.find("document");
  if (time == parsed.end() || !time->is_number_integer()) {
    return Fail("restore point: \"time\" is not a number");
  }
  if (document == parsed.end() || !document->is_string()) {
    return Fail("restore point: \"document\" is not a string");
  }
  auto bytes = Base64Decode(document->get<std::string>());
  if (!bytes) return Fail("restore point: \"document\" is not Base64");
  return RestorePoint{.document = std::move(*bytes), .time = time->get<std::int64_t>()};
}

// Base64, because a JSON string must be UTF-8 and the document may hold other bytes: time 5 with
// document "hi" gives {"time":5,"document":"aGk="}.
std::string EncodeRestorePoint(const RestorePoint& point) {
  return nlohmann::ordered_json{{"time", point.time}, {"document", Base64Encode(point.document)}}
      .dump();
}

Result<RestorePoint> LoadRestorePoint(const std::string& module, std::int64_t userID,
                                      const keyring::Access& keyring) {
  auto text = keyring.get(RestorePointService(module), LocalCacheUser(userID));
  if (!text) return Fail(text.error());
  return DecodeRestorePoint(*text);
}

Status SaveRestorePoint(const std::string& module, std::int64_t userID, const RestorePoint& point,
                        const keyring::Access& keyring) {
  return keyring.set(RestorePointService(module), LocalCacheUser(userID),
                     EncodeRestorePoint(point));
}

}  // namespace korvel::sync
