/*
 * Fetches the white list with the session token, publishes it and stores its text in the keyring,
 * then uses the published list to decide which D-Bus callers are admitted. Attach fills the list
 * at start, from the server or else from the stored copy. CheckDbusSender only reads the list, so
 * its answer depends on what was last published.
 */
#include "axcloud/white_list_refresh.h"

#include <nlohmann/json.hpp>

#include "common/axcloud_http_call.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "dbus/caller_lookup.h"
#include "keyring/keyring.h"
#include "session/server_api.h"

namespace korvel::axcloud {

namespace {

Result<WhiteListData> GetWhiteList(const std::string& token, const OsInfo& os) {
  auto data = HTTPCall(
      "GET", session::AXCloudServerAPI() + "/access/list", HTTPHeaders{{"token", token}},
      nlohmann::json{
          {"os_name", os.OsName}, {"os_edition", os.OsEdition}, {"os_version", os.OsVerion}},
      std::nullopt);
  if (!data) {
    // This error is passed on to the caller like the others, just without an error line in the
    // log.
    if (!data.error().Is(ErrRecordNotExist)) {
      KLOG_ERROR("get whitelist error:[{}] ", data.error().Text());
    }
    return std::unexpected(data.error());
  }
  auto items = ParseWhiteItems(*data);
  if (!items) {
    KLOG_ERROR("get whitelist unmarshal error:[{}] ", items.error().Text());
    return std::unexpected(items.error());
  }
  return WhiteListData::FromItems(*items);
}

}  // namespace

Status RefreshWhiteList(session::SessionData& sess, const OsInfo& os, WhiteList& list) {
  auto token = sess.Token();
  if (!token) {
    KLOG_DEBUG("RefreshWhiteList fail sess.Token() err={}", token.error().Text());
    return std::unexpected(token.error());
  }
  auto fresh = GetWhiteList(*token, os);
  if (!fresh) return std::unexpected(fresh.error());
  // The text has to be made before the next line moves the contents out of fresh.
  const std::string text = fresh->ToText();
  list.Replace(std::move(*fresh));
  return keyring::Set(kWhiteListService, kWhiteListUser, text);
}

Status Attach(session::SessionData& sess, const OsInfo& os, WhiteList& list) {
  auto refreshed = RefreshWhiteList(sess, os, list);
  if (refreshed) return {};
  KLOG_DEBUG("get whitelist from server error:[{}]", refreshed.error().Text());
  // Reached after a refresh failure of whatever kind, a missing token included, so the list can be
  // filled without the server.
  auto text = keyring::Get(kWhiteListService, kWhiteListUser);
  if (!text) return std::unexpected(text.error());
  // Parsed completely before Replace, so a stored text that does not parse leaves list unchanged.
  auto stored = WhiteListData::FromText(*text);
  if (!stored) return std::unexpected(stored.error());
  list.Replace(std::move(*stored));
  return {};
}

Result<WhiteItem> CheckDbusSender(const std::string& sender, const dbus::Connection& conn,
                                  session::SessionData& sess, const WhiteList& list) {
  if (!conn) return Fail(ErrParamInvalid);
  // Checked before the caller is looked up: without a session token even a listed executable gets
  // the token's error.
  auto token = sess.Token();
  if (!token) return std::unexpected(token.error());
  auto exe = dbus::GetDbusSender(sender, conn);
  if (!exe) {
    KLOG_ERROR("GetDbusSender error: {}", exe.error().Text());
    return std::unexpected(exe.error());
  }
  // The match is on the exact executable path, with no normalizing here, so a path spelled
  // differently from the list entry is refused.
  if (auto item = list.Find(*exe)) return *item;
  KLOG_WARN("CheckSender path:[\"{}\"] is invalid.", *exe);
  return Fail(ErrAccessForbidden);
}

}  // namespace korvel::axcloud
