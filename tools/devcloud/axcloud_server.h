// Stand-in for the application-cloud server (the address in the axcloud.Server setting): login and
// refresh, logout, white list, vorda access token; application files, messages and settings-store
// descriptions as they come.
#pragma once

#include <string_view>

#include "devcloud/server.h"

namespace korvel::devcloud {

// Its base address is the devcloud address followed by this.
inline constexpr std::string_view kAxcloudPrefix = "/axcloud";

// The client signing secret the stand-in shares with the daemons it serves (their setting
// axcloud.ClientSecret); a development value, never a deployment's.
inline constexpr std::string_view kDevClientSecret = "devcloudClientSecret0123456789ab";

// Besides the server's own requests: POST <axcloud>/devcloud/whitelist with a JSON array of
// white-list items sets what GET <axcloud>/api/v0/access/list answers (empty until set);
// POST <axcloud>/devcloud/messages with {"username": ..., "messages": [...]} sets the messages
// GET <axcloud>/api/v0/msg/client sends that account (those after the asked sequence number).
void RegisterAxcloudServer(Server& server);

// The application-cloud token of a request: the "token" header, else the cookie.
std::string RequestToken(const httplib::Request& request);
// The grant of a token that exists and has not expired ({"username","expires","machine_id"});
// null otherwise.
Json ValidGrant(StateStore& state, const std::string& token);
// True when a token that has not expired was issued to the machine `machineId`.
bool HasLiveToken(StateStore& state, const std::string& machineId);

}  // namespace korvel::devcloud
