/*
 * Gates three account requests by the calling program. Each function rejects empty arguments
 * first, then has Admit compare the caller's path with the programs allowed for that request, and
 * only then contacts the server. No state is kept here; the server and the caller lookup are
 * passed in.
 */
#include "helper/bind_checks.h"

#include <algorithm>

#include "common/log.h"
#include "common/numbered_errors.h"

namespace korvel::helper {

namespace {

// Fails unless the caller's executable is one of `admitted`.
template <typename Paths>
Status Admit(const CallerLookup& caller, const Paths& admitted) {
  // A caller that cannot be identified is refused with the lookup's own error.
  auto path = caller();
  if (!path) return Fail(path.error());
  if (std::ranges::find(admitted, std::string_view(*path)) == std::ranges::end(admitted)) {
    KLOG_WARN("caller refused: {}", *path);
    return Fail(ErrAccessForbidden);
  }
  return {};
}

}  // namespace

Result<std::string> LocalBindCheck(const BindRequests& server, const CallerLookup& caller,
                                   const std::string& qovid, const std::string& uuid) {
  if (qovid.empty() || uuid.empty()) return Fail(ErrParamInvalid);
  if (auto admitted = Admit(caller, kTrustedCallers); !admitted) return Fail(admitted.error());
  // A failed request and a negative answer stay apart: the first returns the server error, the
  // second ErrQovID. The bind request is sent only for a known identifier.
  auto known = server.DoCheckQOVID(qovid);
  if (!known) return Fail(known.error());
  if (!*known) return Fail(ErrQovID);
  return server.DoCheckBind(qovid, uuid);
}

Result<std::int32_t> SendResetCaptcha(const BindRequests& server, const CallerLookup& caller,
                                      const std::string& ubid, const std::string& account) {
  if (ubid.empty() || account.empty()) return Fail(ErrParamInvalid);
  // Admit takes a range, so the single path is wrapped in an array of one.
  const std::array<std::string_view, 1> dialog{kResetPasswordDialog};
  if (auto admitted = Admit(caller, dialog); !admitted) return Fail(admitted.error());
  return server.DoSendResetCaptcha(ubid, account);
}

Result<bool> VerifyResetCaptcha(const BindRequests& server, const CallerLookup& caller,
                                const std::string& ubid, const std::string& account,
                                const std::string& code) {
  if (ubid.empty() || account.empty() || code.empty()) return Fail(ErrParamInvalid);
  const std::array<std::string_view, 1> dialog{kResetPasswordDialog};
  if (auto admitted = Admit(caller, dialog); !admitted) return Fail(admitted.error());
  return server.DoVerifyResetCaptcha(ubid, account, code);
}

}  // namespace korvel::helper
