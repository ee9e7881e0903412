// The helper's one object on the system bus: the machine's hardware record, the device
// identifier, the binding and captcha requests of trusted programs, privacy confirmations, and
// its property set (DeveloperMode).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hardware_record.h"
#include "dbus/connection.h"
#include "dbus/object_export.h"
#include "dbus/service_spec.h"
#include "helper/bind_checks.h"
#include "helper/bind_requests.h"
#include "helper/privacy.h"
#include "helper/property.h"
#include "helper/qovid.h"

namespace korvel::helper {

inline constexpr const char* kHelperName = "com.korvel.sync.Helper";
inline constexpr const char* kHelperPath = "/com/korvel/sync/Helper";
inline constexpr const char* kHelperInterface = "com.korvel.sync.Helper";
// The helper's state for tools such as korvelctl, on an object and interface of their own (the
// helper's object keeps exactly its three interfaces): questions only, answered without side
// effects.
inline constexpr const char* kHelperStatusPath = "/com/korvel/sync/Helper/Status";
inline constexpr const char* kHelperStatusInterface = "com.korvel.sync.Helper.Status";

class Helper {
 public:
  // Connects to the system bus and collects the hardware record.
  static Result<std::unique_ptr<Helper>> newHelper();
  Helper(dbus::Connection conn, Hardware hw, std::string accountServer);
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The process-wide helper; null before main() stores it.
  static Helper* Instance();
  static void SetInstance(Helper* helper);

  // Exports the object with its methods, properties and introspection document, then claims the
  // bus name (failing with "name com.korvel.sync.Helper already obtain" when another owns it).
  // An object whose properties cannot be exported ends the process.
  Status setupDBus();

  // The stored record with OS and host name read again.
  dbus::Reply<Hardware> GetHardware();
  dbus::Reply<std::string> QOVID();
  dbus::Reply<std::string> LocalBindCheck(const dbus::Sender& sender, const std::string& qovid,
                                          const std::string& uuid);
  dbus::Reply<std::int32_t> SendResetCaptcha(const dbus::Sender& sender, const std::string& ubid,
                                             const std::string& account);
  dbus::Reply<bool> VerifyResetCaptcha(const dbus::Sender& sender, const std::string& ubid,
                                       const std::string& account, const std::string& code);
  dbus::Reply<bool> HasConfirmPrivacy(const std::string& key);
  dbus::Reply<> ConfirmPrivacy(const std::string& key);

  // The published members with their option strings.
  std::vector<PropMember> DBusMembers();
  // The methods of the com.korvel.sync.Helper interface.
  std::vector<dbus::MethodSpec> Methods();
  std::vector<dbus::MethodSpec> StatusMethods();
  // The introspection document of the object path.
  Result<std::string> IntrospectionDocument(Property& described);

 private:
  CallerLookup Caller(const dbus::Sender& sender) const;

  dbus::Connection conn_;
  std::mutex hwMutex_;  // GetHardware's refresh and copy of hw_
  Hardware hw_;
  bool developerMode_ = false;
  BindRequests server_;
  QOVIDStore qovid_;
  PrivacyStore privacy_;
  MultiProp props_;
  std::vector<std::unique_ptr<dbus::InterfaceExport>> exports_;
};

}  // namespace korvel::helper
