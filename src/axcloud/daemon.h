// The application-cloud service com.korvel.axcloud.Daemon: logs the application cloud in and
// out with the account, keeps the session fresh, and holds the white list and the switches that
// decide which desktop applications may use it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "axcloud/core.h"
#include "axcloud/file_storage.h"
#include "axcloud/os_info.h"
#include "axcloud/switcher.h"
#include "axcloud/white_list.h"
#include "common/error.h"
#include "common/hardware_record.h"
#include "dbus/connection.h"
#include "dbus/dbus_proxy.h"
#include "dbus/service_spec.h"
#include "dbus/variant.h"
#include "session/session_data.h"

namespace korvel::axcloud {

// LoginStatus values.
inline constexpr std::int32_t kStatusAuthorized = 1;
inline constexpr std::int32_t kStatusCancelled = 2;
inline constexpr std::int32_t kStatusLoggedOut = 3;
inline constexpr std::int32_t kStatusSwitchesRefreshed = 4;

// The session's public fields as UserData publishes them.
dbus::VariantMap PublicFields(const session::SessionRecord& record);

class Daemon : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  // `home` is the user's home directory as read at start; `list` the white list to use.
  // `files` says where application files go; by default, as the settings say.
  Daemon(Hardware hardware, session::SessionData& sess, dbus::Connection conn, OsInfo os,
         std::string home, WhiteList& list = ProcessWhiteList(), FileStorageOptions files = {});
  ~Daemon() override;

  std::string GetDBusInterface() const override { return kInterface; }
  std::string GetDBusName() const override { return kBusName; }
  std::string GetDBusPath() const override { return kObjectPath; }
  dbus::ServiceSpec MakeDBusSpec() override;

  // The construction steps after the object exists: the session from the keyring, the white
  // list, UserData and the switches. Failures are logged.
  void Init();

  // D-Bus methods.
  dbus::Reply<> Login();
  dbus::Reply<> OnAuthorized(const dbus::Sender& caller, const std::string& code,
                             const std::string& state);
  dbus::Reply<> OnCancel();
  dbus::Reply<> Logout();
  dbus::Reply<std::string> VordaLoginToken();
  dbus::Reply<bool> SetNickname(const std::string& nickname);
  dbus::Reply<bool> Available();
  dbus::Reply<> SwitcherSet(const std::string& name, bool on);
  dbus::Reply<bool> SwitcherGet(const std::string& name);
  dbus::Reply<std::string> SwitcherDump();
  // Pulls the server's messages now; the current time in Unix seconds.
  dbus::Reply<std::int64_t> PullMessage();

  // One pull of the server's messages, each new one handled in order. ErrRecordNotExist when
  // there was nothing new or an invalid message stopped the pull.
  Status PullMsg();

  // Empties the user's file store and announces CloudStorageEmpty.
  dbus::Reply<> Empty();

  // The switches of the session's account: read from its file, then refreshed.
  Status loadSwitcher();
  // Application switches against the white list; without an authorized account, only emptied.
  void RefreshSwitcher();
  // Stores the application cloud's last sync time in the switcher file.
  Status SetLastSyncTime(std::int64_t unixSeconds);
  bool IsEnabled(const std::string& name) const { return switcher_.IsEnabled(name); }

  // The one place where the application cloud logs out (the MsgSessionClear event).
  void SessionClear();
  // Renews the session; a session the server no longer knows is logged out.
  Status AutoRenewalSess();
  // At start-up: an account without an application-cloud token counts as logged out.
  void AXCloudTokenErrLogout();

  session::UserInfo GetUserInfo() const;
  // The vorda access token, empty on any failure.
  std::string GetAccessToken() const;
  std::string GetMachineID() const { return hardware_.ID; }

  // The LastSyncTime property: set and announced when it differs.
  void SetLastSyncTm(std::int64_t unixSeconds);
  std::int64_t LastSyncTm() const { return Load(lastSyncTm_); }
  // UserData from the session's public fields, announced when it differs.
  void UpdateUserData();
  dbus::VariantMap UserData() const { return Load(userInfo_); }

  session::SessionData& Session() { return sess_; }
  const Switcher& Switches() const { return switcher_; }
  const OsInfo& Os() const { return osinfo_; }
  WhiteList& Apps() { return whiteList_; }
  // Application files; its DoClear is the cache clean-up.
  FileStorage& Files() { return files_; }
  const dbus::Connection& Bus() const { return conn_; }
  // The switcher file of the session's account.
  std::string SwitcherPath() const;

 private:
  Status EmitLoginStatus(std::int32_t status);

  Hardware hardware_;
  session::SessionData& sess_;
  dbus::Connection conn_;
  OsInfo osinfo_;
  std::string home_;
  WhiteList& whiteList_;
  Switcher switcher_;
  // Property fields, under the frame's property lock.
  dbus::VariantMap userInfo_;
  std::int64_t lastSyncTm_ = 0;
  FileStorage files_;
};

// What NewAXCloudDaemon gives: the service and the step that exports it.
struct NewDaemonResult {
  Daemon* daemon = nullptr;
  std::function<void()> setupDBus;
};

// Builds the process-wide service on the shared session connection, reading the settings, the
// os-version file (its absence ends the process) and HOME. Failing to reach the session bus ends
// the process; so does a failing export.
NewDaemonResult NewAXCloudDaemon(const Hardware& hardware, session::SessionData& sess);

// The process-wide service; null before NewAXCloudDaemon.
Daemon* ProcessAXCloud();

// Calls this service's own Logout over the session bus.
Status AXCloudLogout();

}  // namespace korvel::axcloud
