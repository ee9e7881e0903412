// Stand-in for the account server (the address in KORVELID_OAUTH_URI): account operations, key and
// binding requests, logout, login key and user information.
//
// Its sign-in is what the desktop's login client does in the OAuth dialogue: POST
// <account>/devcloud/signin {"username", "state"} signs the user in (creating the account on
// first use) and answers the account session the login client hands to the daemon
// ("vordaid", "session_id", "client_id") plus a one-time authorization "code" for the
// application cloud, bound to the given state.
//
// For the application cloud it also answers the auto-login key (bare JSON {"autoLoginKey"}, no
// envelope) and nickname changes (at most once a day), both for the session named by
// X-KorvelID-SessionID.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

// The account server's codes for refusals.
inline constexpr int kParamMissing = 10000;
inline constexpr int kParamInvalid = 10001;
inline constexpr int kParamUndecryptable = 10002;
inline constexpr int kCodeCheck = 10006;
inline constexpr int kCodeTooFast = 10007;
inline constexpr int kPasswordWrong = 10016;
inline constexpr int kTokenInvalid = 10017;
inline constexpr int kAddressTaken = 10022;
inline constexpr int kPasswordSet = 10023;
inline constexpr int kRecordNotExist = 2004;

// Its base address is the devcloud address followed by this.
inline constexpr std::string_view kAccountPrefix = "/account";

// The client id the stand-in login client signs in with.
inline constexpr std::string_view kLoginClientID = "korvel-login-client";

void RegisterAccountServer(Server& server);

// Takes a code issued by the sign-in (once) and answers the account it was issued for: its
// profile as the application cloud's login answer carries it ("vordaid", "uid", "username",
// "nickname", "region", "profile_image", "email", "phone", "wechat_nickname"). Fails for an
// unknown or used code and for a state other than the one the code was issued with.
korvel::Result<Json> RedeemCode(StateStore& state, const std::string& code,
                                const std::string& stateText);

// The profile of the account `username`, as RedeemCode answers it; null when there is none.
Json AccountProfile(StateStore& state, const std::string& username);

// The account of the session named by X-KorvelID-SessionID (or its cookie); empty when unknown.
std::string SessionUser(StateStore& state, const httplib::Request& request);

// Changes the profile of `username` (a member of the "accounts" document); false when there is
// no such account or `change` returns false.
bool UpdateAccount(StateStore& state, const std::string& username,
                   const std::function<bool(Json& profile)>& change);

// The user names of every account.
std::vector<std::string> AccountNames(StateStore& state);

}  // namespace korvel::devcloud
