// Filling the white list from the application-cloud server (or the keyring copy) and using it to
// identify callers.
#pragma once

#include <string>

#include "axcloud/os_info.h"
#include "axcloud/white_list.h"
#include "common/error.h"
#include "dbus/connection.h"
#include "session/session_data.h"

namespace korvel::axcloud {

// The server's white list for this system (GET <API>/access/list), replacing `list` as a whole
// and stored in the keyring; the store's result is the result. Any failure before that leaves
// `list` as it was.
Status RefreshWhiteList(session::SessionData& sess, const OsInfo& os,
                        WhiteList& list = ProcessWhiteList());

// At start: RefreshWhiteList, else the keyring copy.
Status Attach(session::SessionData& sess, const OsInfo& os, WhiteList& list = ProcessWhiteList());

// The white-list entry of the process calling as `sender`: ErrParamInvalid without a
// connection, the session token's failure when the application cloud is not authorized, the
// caller lookup's failure, ErrAccessForbidden for an executable that is not listed.
Result<WhiteItem> CheckDbusSender(const std::string& sender, const dbus::Connection& conn,
                                  session::SessionData& sess,
                                  const WhiteList& list = ProcessWhiteList());

}  // namespace korvel::axcloud
