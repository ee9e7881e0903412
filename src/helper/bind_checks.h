// The binding check and the password-reset captcha requests, admitted for a fixed set of trusted
// programs identified by their executable path (compared byte for byte, never normalised).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "helper/bind_requests.h"

namespace korvel::helper {

inline constexpr std::array<std::string_view, 5> kTrustedCallers = {
    "/usr/bin/lightdm-korvel-greeter",
    "/usr/bin/zvk-lock",
    "/usr/bin/zvk-control-center",
    "/usr/lib/zvk-control-center/reset-password-dialog",
    "/usr/lib/zvk-control-center/modules/libkqz-accounts-plugin.so",
};
// The only program admitted to the captcha requests.
inline constexpr std::string_view kResetPasswordDialog = kTrustedCallers[3];

// The calling program's executable path.
using CallerLookup = std::function<Result<std::string>()>;

// Arguments are checked before the caller is looked up, and the caller before any request.
// QOVID known to the server, then the binding id of the local user.
Result<std::string> LocalBindCheck(const BindRequests& server, const CallerLookup& caller,
                                   const std::string& qovid, const std::string& uuid);
Result<std::int32_t> SendResetCaptcha(const BindRequests& server, const CallerLookup& caller,
                                      const std::string& ubid, const std::string& account);
Result<bool> VerifyResetCaptcha(const BindRequests& server, const CallerLookup& caller,
                                const std::string& ubid, const std::string& account,
                                const std::string& code);

}  // namespace korvel::helper
