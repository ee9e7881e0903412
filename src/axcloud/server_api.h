// The application cloud's own server requests: the logouts, the account server's auto-login key
// and nickname change, and the vorda access token of the application-cloud server.
#pragma once

#include <string>

#include "common/error.h"

namespace korvel::axcloud {

// GET <application-cloud API>/logout with the token; the answer is ignored (a failure is logged).
void SessLogout(const std::string& token);

// GET <account server>/oauth2/logout with the account session in the "halvenco" cookie; the
// answer is only logged.
void SvcLogout(const std::string& sessionId);

// The account server's auto-login key for `username`; failures are plain errors (7500 on the
// bus).
Result<std::string> GetVordaLoginToken(const std::string& username, const std::string& sessionId);

// The vorda access token for the application-cloud `token`, signed with the client secret
// (setting axcloud.ClientSecret). Every failure is ErrNetworkFail.
Result<std::string> GetVordaAccessToken(const std::string& token);

// Changes the account's nickname on the account server.
Status SetNickname(const std::string& nickname, const std::string& sessionId);

}  // namespace korvel::axcloud
