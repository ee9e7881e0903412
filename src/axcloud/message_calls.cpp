/*
 * Carries server messages out over the session bus, either to the method an application declared
 * or to the desktop's notification service. GetAppidCallBackInfo turns an application id into a
 * callback, which DistributeMsg checks and calls. DoNotifyUserMsg is independent of both and takes
 * its language from the settings. Failed bus calls are logged here and also returned.
 */
#include "axcloud/message_calls.h"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "common/env_config.h"
#include "common/log.h"
#include "common/response_envelope.h"
#include "dbus/variant.h"

namespace korvel::axcloud {

namespace {

// A missing member and one of another type both give an empty string, which the caller refuses.
std::string StringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Looks up twice: Path gives the key under which List holds the entry. A miss in either gives the
// same error.
Result<CallBackInfo> GetAppidCallBackInfo(const WhiteListData& list, const std::string& appId) {
  const auto path = list.Path.find(appId);
  if (path == list.Path.end()) return Fail("the appuuid not in the white list");
  const auto item = list.List.find(path->second);
  if (item == list.List.end()) return Fail("the appuuid not in the white list");
  // Checked before parsing, since dump in the error text below recurses once per level.
  if (!JsonWithinDepth(item->second.MsgCallBack)) {
    return Fail("parse callback info: nested too deeply");
  }
  nlohmann::json callback;
  try {
    callback = nlohmann::json::parse(item->second.MsgCallBack);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  CallBackInfo info;
  if (callback.is_object()) {
    info = {StringMember(callback, "dbus_name"), StringMember(callback, "dbus_path"),
            StringMember(callback, "dbus_method")};
  }
  // Valid JSON that is not an object leaves all three fields empty and ends here too.
  if (info.name.empty() || info.path.empty() || info.method.empty()) {
    return Fail("parse callback info:[" +
                callback.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                "] error");
  }
  return info;
}

Status DistributeMsg(const dbus::Connection& conn, const CallBackInfo& callback,
                     const std::vector<std::uint8_t>& message) {
  KLOG_DEBUG("Distribute message to name:[{}], path:[{}], method:[{}]", callback.name,
             callback.path, callback.method);
  // Splits at the last dot: "a.b.Take" gives interface "a.b" and member "Take". Without a dot both
  // stay empty and the name checks below refuse them.
  const auto dot = callback.method.rfind('.');
  const std::string interface = dot == std::string::npos ? "" : callback.method.substr(0, dot);
  const std::string member = dot == std::string::npos ? "" : callback.method.substr(dot + 1);
  Status called;
  // The names come from the server; the bus library must never see invalid ones.
  if (!g_dbus_is_name(callback.name.c_str()) || !g_variant_is_object_path(callback.path.c_str()) ||
      !g_dbus_is_interface_name(interface.c_str()) || !g_dbus_is_member_name(member.c_str())) {
    called = Fail("invalid D-Bus name, path or method in the application's callback");
  } else {
    auto reply = conn.Call({callback.name, callback.path, interface}, member,
                           dbus::MakeTuple(message), nullptr);
    if (!reply) called = std::unexpected(reply.error());
  }
  if (!called) {
    KLOG_ERROR("Failed launch the method:[{}], error:[{}]", callback.method, called.error().Text());
  }
  return called;
}

// The comparison is exact, so "zh_CN.UTF-8" gets the English text.
std::string PasswordChangedText(const std::string& lang) {
  if (lang == "zh_CN") return "您的QOV ID密码已被修改，需要重新登录以确保帐号安全。";
  if (lang == "zh_HK") return "您的QOV ID密碼已被修改，需要重新登錄以確保帳號安全。";
  if (lang == "zh_TW") return "您的QOV ID密碼已被修改，需要重新登入以確保帳號安全。";
  return "Your QOV ID password has been modified. Log in again to ensure account security.";
}

Status DoNotifyUserMsg(const dbus::Connection& conn) {
  const std::string body = PasswordChangedText(config::GetSetting(config::kLanguage));
  // In the standard Notify call the 0 replaces no earlier notification and the -1 leaves the
  // display time to the notification service. The summary is empty; the notice is the body.
  auto reply = conn.Call(
      kNotification, "Notify",
      dbus::MakeTuple(std::string("QOV ID"), std::uint32_t{0}, std::string("qov-id"), std::string(),
                      body, std::vector<std::string>{}, dbus::VariantMap{}, std::int32_t{-1}),
      nullptr);
  if (!reply) {
    KLOG_ERROR("Failed call dbus error:[{}]", reply.error().Text());
    return std::unexpected(reply.error());
  }
  return {};
}

}  // namespace korvel::axcloud
