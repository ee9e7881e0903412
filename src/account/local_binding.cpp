/*
 * Each operation on a local binding runs the same course: the account session is taken first, the
 * identifiers are encrypted for the account server, and the request is posted in the session's
 * name. A step that fails ends the call, so without a session no binding request is posted.
 * Binding and checking also send the device identifier and read a UBID from the answer; unbinding
 * needs just the UBID it is given.
 */
#include "account/local_binding.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "account/account_operations.h"
#include "common/data_record.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/rsa_key_request.h"
#include "dbus/helper_client.h"

namespace korvel::account {

bool IsLocalBindCheckCaller(std::string_view executable) {
  return std::ranges::find(kLocalBindCheckCallers, executable) != kLocalBindCheckCallers.end();
}

Result<std::string> GetQOVID() {
  auto qovid = helper_client::QOVID();
  if (!qovid) KLOG_ERROR("get qovid error:[{}]", qovid.error().Text());
  return qovid;
}

Result<std::string> doBind(const std::string& uuid, const std::string& name) {
  auto sessionID = CurrentSessionID();
  if (!sessionID) return Fail(sessionID.error());
  auto qovid = GetQOVID();
  // GetQOVID has already logged the helper's own error, so the caller gets the general network
  // error in its place.
  if (!qovid) return Fail(ErrNetworkFail);
  const std::string base = AccountServer();
  auto fields = EncryptFieldsAt(base, {*qovid, uuid});
  if (!fields) return Fail(fields.error());
  const std::string path = "/api/localbind/user/bind";
  // The encrypted fields are used by position: [0] is the device identifier and [1] the uuid, so a
  // change to the list above has to be matched here.
  auto data =
      RequestAs(*sessionID, "POST", path, {},
                nlohmann::json{{"QOVID", (*fields)[0]}, {"UUID", (*fields)[1]}, {"Name", name}});
  if (!data) {
    KLOG_ERROR("bind local user error:[{}],uri={}", data.error().Text(), base + path);
    return data;
  }
  auto ubid = DataRecord::StringIn(*data, "UBID");
  if (!ubid) {
    KLOG_ERROR("bind local user resp data unmarshal error:[{}]", ubid.error().Text());
    return Fail(ErrNetworkFail);
  }
  return ubid;
}

Status doUnBind(const std::string& ubid) {
  auto sessionID = CurrentSessionID();
  if (!sessionID) return Fail(sessionID.error());
  const std::string base = AccountServer();
  auto fields = EncryptFieldsAt(base, {ubid});
  if (!fields) return Fail(fields.error());
  auto data = RequestAs(*sessionID, "POST", "/api/localbind/user/unbind", {},
                        nlohmann::json{{"UBID", (*fields)[0]}});
  if (!data) {
    KLOG_ERROR("unbind local user error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  // The answer's content is not read: a request that succeeds counts as unbound.
  return {};
}

Result<std::string> doCheckBind(const std::string& uuid) {
  auto sessionID = CurrentSessionID();
  if (!sessionID) {
    KLOG_ERROR("doCheckBind sessionid is nil err=errno.ErrLoginExpired");
    return Fail(sessionID.error());
  }
  auto qovid = GetQOVID();
  if (!qovid) return Fail(ErrNetworkFail);
  const std::string base = AccountServer();
  auto fields = EncryptFieldsAt(base, {*qovid, uuid});
  if (!fields) return Fail(fields.error());
  auto data = RequestAs(*sessionID, "POST", "/api/localbind/user/bindcheckuser", {},
                        nlohmann::json{{"QOVID", (*fields)[0]}, {"UUID", (*fields)[1]}});
  if (!data) {
    KLOG_ERROR("check local user bind error:[{}]", data.error().Text());
    return data;
  }
  auto ubid = DataRecord::StringIn(*data, "UBID");
  // Unlike doBind, this passes the read error on unchanged; an empty UBID is a valid answer and
  // means not bound.
  if (!ubid)
    KLOG_ERROR("check local user bind resp data unmarshal error:[{}]", ubid.error().Text());
  return ubid;
}

}  // namespace korvel::account
