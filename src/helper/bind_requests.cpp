/*
 * Sends the four local-binding requests to the account server. Each method follows the same path:
 * encrypt the values, make the call, log and return a failure, then pick one member out of the
 * answer. The object holds only the base address, so the methods depend on no earlier call.
 */
#include "helper/bind_requests.h"

#include <nlohmann/json.hpp>

#include "common/data_record.h"
#include "common/http_call.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/rsa_key_request.h"

namespace korvel::helper {

Result<bool> BindRequests::DoCheckQOVID(const std::string& qovid) const {
  // The encrypted values are used by position, so the indexes below must follow the order of this
  // list.
  auto fields = EncryptFieldsAt(base_, {qovid});
  if (!fields) return Fail(fields.error());
  // This GET passes its value in HTTPCall's fourth argument; the POST requests below use the
  // fifth.
  auto data = HTTPCall("GET", base_ + "/api/localbind/qovid", {},
                       nlohmann::json{{"QOVID", (*fields)[0]}}, {}, {});
  if (!data) {
    KLOG_ERROR("qovid check error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto flag = DataRecord::BoolIn(*data, "Flag");
  // The failure is only logged here; the same result, value or error, is then returned, so the
  // caller sees the parser's own error.
  if (!flag) KLOG_ERROR("qovid check resp data unmarshal error:[{}]", flag.error().Text());
  return flag;
}

Result<std::string> BindRequests::DoCheckBind(const std::string& qovid,
                                              const std::string& uuid) const {
  auto fields = EncryptFieldsAt(base_, {qovid, uuid});
  if (!fields) return Fail(fields.error());
  auto data = HTTPCall("POST", base_ + "/api/localbind/user/bindcheck", {}, {},
                       nlohmann::json{{"QOVID", (*fields)[0]}, {"UUID", (*fields)[1]}}, {});
  if (!data) {
    KLOG_ERROR("bind check error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto ubid = DataRecord::StringIn(*data, "UBID");
  // As in DoCheckQOVID, a read failure is logged and returned unchanged.
  if (!ubid) KLOG_ERROR("bind check resp data unmarshal error:[{}]", ubid.error().Text());
  return ubid;
}

Result<std::int32_t> BindRequests::DoSendResetCaptcha(const std::string& ubid,
                                                      const std::string& account) const {
  auto fields = EncryptFieldsAt(base_, {ubid, account});
  if (!fields) return Fail(fields.error());
  auto data = HTTPCall("POST", base_ + "/api/localbind/send/captcha", {}, {},
                       nlohmann::json{{"UBID", (*fields)[0]}, {"Account", (*fields)[1]}}, {});
  if (!data) {
    KLOG_ERROR("send reset captcha error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto cd = DataRecord::Int32In(*data, "cd");
  // Unlike the two checks above, the read error goes only to the log and the caller gets
  // ErrNetworkFail. A failed call, by contrast, keeps its own error.
  if (!cd) {
    KLOG_ERROR("send reset captcha resp data unmarshal error:[{}]", cd.error().Text());
    return Fail(ErrNetworkFail);
  }
  return cd;
}

Result<bool> BindRequests::DoVerifyResetCaptcha(const std::string& ubid, const std::string& account,
                                                const std::string& code) const {
  auto fields = EncryptFieldsAt(base_, {ubid, account, code});
  if (!fields) return Fail(fields.error());
  auto data = HTTPCall(
      "POST", base_ + "/api/localbind/valid", {}, {},
      nlohmann::json{{"UBID", (*fields)[0]}, {"Account", (*fields)[1]}, {"Code", (*fields)[2]}},
      {});
  if (!data) {
    KLOG_ERROR("verify captcha error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto flag = DataRecord::BoolIn(*data, "flag");
  // An unreadable answer is an error and must not be confused with false, which is a valid answer
  // from the server.
  if (!flag) {
    KLOG_ERROR("verify captcha resp data unmarshal error:[{}]", flag.error().Text());
    return Fail(ErrNetworkFail);
  }
  return flag;
}

}  // namespace korvel::helper
