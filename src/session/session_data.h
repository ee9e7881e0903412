// The process's account session: the account identifiers the login client hands over, the
// application-cloud token and its expiry, and the profile shown to the desktop. It is kept in the
// keyring (migrated from the item earlier versions wrote), renewed from the application-cloud
// server, and it is the token source of the sync store.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dbus/variant.h"
#include "session/time_text.h"

namespace korvel::session {

// The keyring item of the session, and the one earlier versions wrote (read and deleted only).
inline constexpr std::string_view kSessionService = "axcloud_session";
inline constexpr std::string_view kOldSessionService = "korvelid-sync-daemon-session";
inline constexpr std::string_view kSessionUser = "korvelid-sync-daemon";

// The reduced user record the account and sync services publish, keyed by these field names.
struct UserInfo {
  std::int64_t UserID = 0;
  std::string Username;
  std::string Nickname;
  std::string ProfileImage;
  std::string Region;
  std::string HardwareID;
  std::string Phone;
  std::string Mobile;  // never filled
  std::string Email;
  std::string WechatNickname;
  bool IsLoggedIn = false;
};

// The record's fields as a plain value, with its JSON form.
struct SessionRecord {
  std::string VordaID;  // empty: the account is not logged in
  std::string OpenID;   // empty: the session is expired
  std::string UID;      // decimal text
  std::string AXCloudToken;
  std::string Username;
  std::string Nickname;
  std::string Region;
  std::string ProfileImage;
  std::string MachineID;
  std::string Email;
  std::string Phone;
  std::string WechatNickname;
  Time Expiry = kZeroTime;
  std::int64_t FileSzMax = 0;
  std::int64_t RefreshCycle = 0;
  std::string SessionID;  // sent as X-KorvelID-SessionID
  std::string HardwareID;
  Time RefreshSessionTime = kZeroTime;
  bool AXCloudLogin = false;
  std::string SID;  // the session id as earlier versions stored it; read only while migrating

  // The JSON form: "refresh_cycle", "session_id", "hardware_id" and "SessionID" are left out
  // when empty or zero.
  nlohmann::ordered_json ToJson() const;
  // Overwrites the fields whose members are present (null members change nothing). Members of
  // the wrong type are skipped and reported; the others are still taken.
  Status MergeJson(const nlohmann::json& json);
  // MergeJson of a JSON text; an empty or malformed text changes nothing and is an error.
  Status MergeJsonText(std::string_view text);

  bool operator==(const SessionRecord&) const = default;
};

// UID read as a decimal signed 64-bit number; 0 when it is not one.
std::int64_t ParseUserID(std::string_view uid);

class SessionData : public SessionRecord {
 public:
  SessionData() = default;
  SessionData(const SessionData&) = delete;
  SessionData& operator=(const SessionData&) = delete;

  // Reads the keyring item into the record, migrating the item of earlier versions when the
  // current one lacks the account identifiers. Does not save.
  Status Load();
  // Writes the record to the keyring.
  Status Save();
  // Deletes both keyring items and empties the record, but only when `token` is the current
  // application-cloud token: a logout meant for an earlier token leaves a newer session alone.
  Status Clear(const std::string& token);
  // Every field empty, zero or false.
  void Empty();
  // No OpenID, or the expiry has passed (a margin of 60 nanoseconds).
  bool IsExpired();
  // The application-cloud token. On an expired session with a token, queues MsgSessionClear with
  // it and fails with ErrLoginExpired; without a token, ErrParamInvalid.
  Result<std::string> Token();
  // Exchanges an authorization code for the application-cloud session and saves it.
  Status DoAuthorized(const std::string& code, const std::string& state,
                      const std::string& machineId);
  // Renews the token, the expiry and the profile from the application-cloud server and saves.
  // Renewals run one at a time: the server takes each token once, so a second renewal sent with
  // the same token would be refused as an expired login.
  Status RefreshSession();

  session::UserInfo UserInfo() const;
  // UserInfo as a map keyed by field name.
  dbus::VariantMap KorvelIDData() const;
  std::int64_t UserID() const;

  // The fields are also read and written by the services. These take the session lock, so that
  // a copy or a change never meets a keyring write or another change half-way.
  SessionRecord Snapshot() const;
  void Update(const std::function<void(SessionRecord&)>& change);

 private:
  SessionRecord& Fields() { return *this; }
  const SessionRecord& Fields() const { return *this; }

  mutable std::shared_mutex mutex_;
  std::mutex renewalMutex_;
};

// The one session of the process, created empty on first use and never destroyed.
SessionData& ProcessSession();

}  // namespace korvel::session
