// The account server's local-binding requests the helper makes for trusted programs. They carry
// no user's session; every value they send is encrypted with a public key fetched for that one
// request.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace korvel::helper {

class BindRequests {
 public:
  // `accountServer` is the account server's base address (KORVELID_OAUTH_URI).
  explicit BindRequests(std::string accountServer) : base_(std::move(accountServer)) {}

  // Whether the server knows the device identifier ("Flag").
  Result<bool> DoCheckQOVID(const std::string& qovid) const;
  // The binding id of the local user on that device; empty when the server sends none.
  Result<std::string> DoCheckBind(const std::string& qovid, const std::string& uuid) const;
  // The server's "cd". An unreadable answer is ErrNetworkFail.
  Result<std::int32_t> DoSendResetCaptcha(const std::string& ubid,
                                          const std::string& account) const;
  // The server's "flag". An unreadable answer is ErrNetworkFail.
  Result<bool> DoVerifyResetCaptcha(const std::string& ubid, const std::string& account,
                                    const std::string& code) const;

  const std::string& AccountServer() const { return base_; }

 private:
  std::string base_;
};

}  // namespace korvel::helper
