// The account service com.korvel.korvelid: the desktop's view of the cloud account. The login
// client hands the account session over (Set), desktop programs read the login state and the
// profile, privacy confirmations pass through to the system helper, and login and logout are
// carried out by the application-cloud service.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hardware_record.h"
#include "dbus/connection.h"
#include "dbus/dbus_proxy.h"
#include "dbus/service_spec.h"
#include "dbus/variant.h"

namespace korvel::account {

inline constexpr const char* kBusName = "com.korvel.korvelid";
inline constexpr const char* kObjectPath = "/com/korvel/korvelid";
inline constexpr const char* kInterface = "com.korvel.korvelid";

class KorvelID : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  KorvelID(Hardware hardware, dbus::Connection sessionBus);
  ~KorvelID() override;

  std::string GetDBusInterface() const override { return kInterface; }
  std::string GetDBusName() const override { return kBusName; }
  std::string GetDBusPath() const override { return kObjectPath; }
  // Every method, property and signal of the service.
  dbus::ServiceSpec MakeDBusSpec() override;

  // D-Bus methods.
  dbus::Reply<> Set(const dbus::Sender& caller, const dbus::VariantMap& handOver);
  dbus::Reply<std::vector<std::uint8_t>> Get(const dbus::Sender& caller);
  dbus::Reply<> Login();
  dbus::Reply<> Logout();
  dbus::Reply<bool> HasConfirmPrivacy(const std::string& key);
  dbus::Reply<> ConfirmPrivacy(const std::string& key);
  dbus::Reply<> FlushUseInfo(const dbus::Sender& caller);

  // Account operations of the control centre; MeteInfo answers any caller, since it gives the
  // user's own profile to the user's own programs. Errors in the numbered form.
  dbus::Reply<std::string> Checkpwd(const dbus::Sender& caller, const std::string& password);
  dbus::Reply<std::string> DeviceList(const dbus::Sender& caller, std::int32_t pageIndex,
                                      std::int32_t pageSize);
  dbus::Reply<> DeviceRemove(const dbus::Sender& caller, const std::string& deviceID);
  dbus::Reply<> ResetPassword(const dbus::Sender& caller, const std::string& oldPassword,
                              const std::string& password);
  dbus::Reply<std::string> SendCode(const dbus::Sender& caller, const std::string& phoneOrEmail);
  dbus::Reply<std::string> UpdatePhoneEmail(const dbus::Sender& caller,
                                            const std::string& phoneOrEmail,
                                            const std::string& code,
                                            const std::string& passwordToken,
                                            const std::string& bindKey);
  dbus::Reply<> UnBindPlatform(const dbus::Sender& caller, const std::string& platform);
  dbus::Reply<std::string> MeteInfo();
  dbus::Reply<> SetPassword(const dbus::Sender& caller, const std::string& password);

  // Local user binding. LocalBindCheck also asks settings sync for a quick pass, however it
  // ends. Errors in the numbered form.
  dbus::Reply<std::string> LocalBindCheck(const dbus::Sender& caller, const std::string& uuid);
  dbus::Reply<std::string> BindLocalUUid(const dbus::Sender& caller, const std::string& uuid,
                                         const std::string& name);
  dbus::Reply<std::string> UnBindLocalUUid(const dbus::Sender& caller, const std::string& ubid);
  dbus::Reply<std::string> GetRSAKey();

  // The check every control-centre method makes first.
  dbus::Reply<> CheckControlCenterCaller(const dbus::Sender& caller) const;

  // Starts the LoginState listener; without it the UserData watcher still refreshes the
  // properties.
  void Monitor();
  // Re-reads the session into UserInfo and IsLogin, announcing what changed.
  void NotifyLoginChange();
  // The application cloud's access-token getter; an empty function is ignored.
  void SetTokenGenerator(std::function<std::string()> generator);
  // How FlushUseInfo renews the session; the application-cloud service installs its own. Until
  // then the session renews itself from the server and the properties are re-read.
  void SetSessionRenewer(std::function<Status()> renewer);
  // How LocalBindCheck asks settings sync for a quick pass; it must not block (the sync
  // service's quick trigger coalesces). None installed: nothing is asked.
  void SetQuickSyncRequester(std::function<void()> requester);

  // Live property values, for tests and logs.
  bool IsLogin() const { return Load(isLogin_); }
  dbus::VariantMap UserInfo() const { return Load(userInfo_); }

 private:
  // Renews the session through the installed renewer, else from the server directly.
  Status RenewSession();
  dbus::Reply<std::string> CheckLocalBinding(const dbus::Sender& caller, const std::string& uuid);
  void RequestQuickSync();

  dbus::Connection sessionBus_;
  Hardware hardware_;
  // Property fields, guarded by the frame's property lock.
  bool isLogin_ = false;
  bool deviceUnlocked_ = false;  // developer-mode protection is not built: never unlocked
  dbus::VariantMap userInfo_;

  mutable std::mutex hooksMutex_;
  std::function<std::string()> tokenGenerator_;
  std::function<Status()> sessionRenewer_;
  std::function<void()> quickSyncRequester_;
};

// What the account service borrows from the other services of the process (see the setters of
// KorvelID); an empty member leaves the service's own way.
struct AccountHooks {
  std::function<std::string()> tokenGenerator;
  std::function<Status()> sessionRenewer;
  std::function<void()> quickSyncRequester;
};

// What NewClient gives: the service and the step that exports it. The step installs the hooks
// first, so that the call that started the process, served as soon as the name is claimed,
// already finds them.
struct NewClientResult {
  KorvelID* client = nullptr;
  std::function<Status(AccountHooks)> setupDBus;
};

// Creates the process-wide account service on the shared session connection.
Result<NewClientResult> NewClient(const Hardware& hardware);

// The process-wide account service; null before NewClient.
KorvelID* ProcessAccount();

// The account service's IsLogin read over the session bus; false on any failure.
bool GetKorvelIDLoginState();

}  // namespace korvel::account
