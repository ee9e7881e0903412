// What the application cloud does with a server message on the session bus: the call to the
// method an application declared in its white-list entry, and the desktop notification that the
// account's password was changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "axcloud/white_list.h"
#include "common/error.h"
#include "dbus/connection.h"

namespace korvel::axcloud {

// The desktop's notification service.
inline const dbus::ObjectRef kNotification{"com.korvel.zvk.osd", "/com/korvel/zvk/Notification",
                                           "com.korvel.zvk.Notification"};

// Where an application takes its messages: a bus name, an object path and a method given with
// its interface ("<interface>.<member>").
struct CallBackInfo {
  std::string name;
  std::string path;
  std::string method;
};

// The callback of the application `appId`, from its white-list entry's msg_callback.
Result<CallBackInfo> GetAppidCallBackInfo(const WhiteListData& list, const std::string& appId);

// Calls the application's method with `message` as its one "ay" argument and waits for the
// reply, whose contents are ignored. Names that are not valid D-Bus names fail before any call.
Status DistributeMsg(const dbus::Connection& conn, const CallBackInfo& callback,
                     const std::vector<std::uint8_t>& message);

// The password-change notice in the language `lang` (one of zh_CN, zh_HK, zh_TW exactly, else
// English).
std::string PasswordChangedText(const std::string& lang);

// Shows the password-change notice in the language of the LANGUAGE setting.
Status DoNotifyUserMsg(const dbus::Connection& conn);

}  // namespace korvel::axcloud
