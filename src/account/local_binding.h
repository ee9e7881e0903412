// Binding local user accounts of this machine to the logged-in cloud account, in the name of the
// account session. Every identifier sent is encrypted with the account server's public key,
// fetched anew for each request; the device identifier comes from the system helper.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::account {

// The programs that may ask whether a local user is bound: the greeter, the lock screen, the
// control centre, its reset-password dialog and its accounts module.
inline constexpr std::array<std::string_view, 5> kLocalBindCheckCallers = {
    "/usr/bin/lightdm-korvel-greeter",
    "/usr/bin/zvk-lock",
    "/usr/bin/zvk-control-center",
    "/usr/lib/zvk-control-center/reset-password-dialog",
    "/usr/lib/zvk-control-center/modules/libkqz-accounts-plugin.so",
};

bool IsLocalBindCheckCaller(std::string_view executable);

// The device identifier from the system helper; its failure is logged and returned.
Result<std::string> GetQOVID();

// Binds the local user `uuid` under `name`; the binding id. No session: ErrLoginExpired; no
// device identifier: ErrNetworkFail; an unreadable answer: ErrNetworkFail.
Result<std::string> doBind(const std::string& uuid, const std::string& name);
// Ends the binding `ubid`. No session: ErrLoginExpired.
Status doUnBind(const std::string& ubid);
// The binding id of the local user `uuid`, empty when it is not bound. No session:
// ErrLoginExpired; no device identifier: ErrNetworkFail; an unreadable answer: its own error.
Result<std::string> doCheckBind(const std::string& uuid);

}  // namespace korvel::account
