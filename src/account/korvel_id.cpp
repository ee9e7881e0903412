/*
 * Implements the account object on the session bus: its methods hand their work to the account
 * operations, the local binding, the helper or the application cloud, and turn errors into D-Bus
 * replies. The login itself lives in session::ProcessSession, which Set writes, Get reads and
 * RenewSession refreshes. NotifyLoginChange copies that session into the published properties; it
 * runs after a refresh made here and after each LoginState signal that Monitor can read. NewClient
 * creates the object, and the setupDBus function it returns must be called to install the hooks
 * and put the object on the bus.
 */
#include "account/korvel_id.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>

#include "account/account_operations.h"
#include "account/caller_check.h"
#include "account/local_binding.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/recovery_guard.h"
#include "common/rsa_key_request.h"
#include "common/settings.h"
#include "dbus/caller_lookup.h"
#include "dbus/helper_client.h"
#include "dbus/shared_bus.h"
#include "dbus/signal_queue.h"
#include "session/session_data.h"

namespace korvel::account {

namespace {

// Handed to SubscribeSignals as the size of the queue between the bus and the Monitor loop.
constexpr std::size_t kLoginStateQueueCapacity = 20;

// Null until NewClient has stored the object. Being atomic, it can be read through ProcessAccount
// on one thread while another stores it.
std::atomic<KorvelID*> processAccount{nullptr};

dbus::ObjectRef AXCloudObject() {
  return {"com.korvel.axcloud.Daemon", "/com/korvel/axcloud/Daemon", "com.korvel.axcloud.Daemon"};
}

// The caller's executable for the debug log; the lookup's failure text when it has none.
std::string CallerForLog(const dbus::Connection& conn, const dbus::Sender& caller) {
  // A failed lookup only changes the logged text, put in parentheses to tell it from a path; the
  // admission checks do their own lookup.
  auto exe = dbus::GetDbusSender(caller.name, conn);
  return exe ? *exe : "(" + exe.error().Text() + ")";
}

// A string entry of the hand-over; missing or not a string reads as empty.
std::string StringEntry(const dbus::VariantMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return "";
  auto value = dbus::FromVariant<std::string>(it->second);
  return value ? *value : "";
}

// Calls `method` of the application-cloud service on the shared session connection.
Status CallAXCloud(const std::string& method) {
  auto conn = dbus::SessionBus();
  if (!conn) return Fail(conn.error());
  return conn->CallTyped<void>(AXCloudObject(), method);
}

// An error answered in the numbered form.
std::unexpected<dbus::MethodError> Numbered(const Error& err) {
  return std::unexpected<dbus::MethodError>(GenErrorByErr(err));
}

// A JSON value as the text a method answers.
std::string JsonText(const nlohmann::ordered_json& value) { return value.dump(); }

}  // namespace

KorvelID::KorvelID(Hardware hardware, dbus::Connection sessionBus)
    : sessionBus_(std::move(sessionBus)), hardware_(std::move(hardware)) {}

// Runs in the destructor's body, while the members still exist: the exported spec points at them
// and at this object.
KorvelID::~KorvelID() { Unexport(); }

dbus::ServiceSpec KorvelID::MakeDBusSpec() {
  using dbus::Method;
  using dbus::Property;
  using dbus::Signal;
  // Methods are bound to `this` and properties to the addresses of members, so the object must
  // stay where it is for as long as it is exported. The names and signatures are what bus clients
  // use. In LoginState, loginType must stay the first argument and an int32, because Monitor reads
  // it by position.
  return {
      .methods =
          {
              Method("Set", this, &KorvelID::Set),
              Method("Get", this, &KorvelID::Get),
              Method("Login", this, &KorvelID::Login),
              Method("Logout", this, &KorvelID::Logout),
              Method("HasConfirmPrivacy", this, &KorvelID::HasConfirmPrivacy),
              Method("ConfirmPrivacy", this, &KorvelID::ConfirmPrivacy),
              Method("FlushUseInfo", this, &KorvelID::FlushUseInfo),
              Method("Checkpwd", this, &KorvelID::Checkpwd),
              Method("DeviceList", this, &KorvelID::DeviceList),
              Method("DeviceRemove", this, &KorvelID::DeviceRemove),
              Method("ResetPassword", this, &KorvelID::ResetPassword),
              Method("SendCode", this, &KorvelID::SendCode),
              Method("UpdatePhoneEmail", this, &KorvelID::UpdatePhoneEmail),
              Method("UnBindPlatform", this, &KorvelID::UnBindPlatform),
              Method("MeteInfo", this, &KorvelID::MeteInfo),
              Method("SetPassword", this, &KorvelID::SetPassword),
              Method("LocalBindCheck", this, &KorvelID::LocalBindCheck),
              Method("BindLocalUUid", this, &KorvelID::BindLocalUUid),
              Method("UnBindLocalUUid", this, &KorvelID::UnBindLocalUUid),
              Method("GetRSAKey", this, &KorvelID::GetRSAKey),
          },
      .properties =
          {
              Property("HardwareID", &hardware_.ID),
              Property("IsLogin", &isLogin_),
              Property("UserInfo", &userInfo_),
              Property("DeviceUnlocked", &deviceUnlocked_),
          },
      .signals =
          {
              Signal("LoginState", {{"loginType", "i"}, {"VordaID", "s"}, {"UID", "s"}}),
              Signal("Error", {{"errType", "i"}, {"errMsg", "s"}}),
          },
  };
}

dbus::Reply<> KorvelID::Set(const dbus::Sender& caller, const dbus::VariantMap& handOver) {
  std::string keys;
  // Only the entry names are collected for the log, since the values include the session id.
  // Entries "a" and "b" give "a,b".
  for (const auto& [key, value] : handOver) keys += (keys.empty() ? "" : ",") + key;
  KLOG_DEBUG("Set caller={} keys=[{}]", CallerForLog(sessionBus_, caller), keys);
  // Whoever hands a session over replaces the user's account: only the login client may.
  if (auto admitted = CheckLoginClient(sessionBus_, caller); !admitted) {
    return Fail(admitted.error());
  }
  // Only a wholly empty map is refused. A map that lacks an entry is accepted, and that id is then
  // stored as empty text.
  if (handOver.empty()) return Fail("wrong session data");

  const std::string clientID = StringEntry(handOver, "client_id");
  const std::string vordaID = StringEntry(handOver, "vordaid");
  const std::string sessionID = StringEntry(handOver, "session_id");
  session::SessionData& session = session::ProcessSession();
  // Replaces just these two ids. The other fields of the record stay as they were, OpenID among
  // them, and the login decision below reads it.
  session.Update([&](session::SessionRecord& record) {
    record.SessionID = sessionID;
    record.VordaID = vordaID;
  });
  // Saving comes before any follow-up login, so a failed save ends the call without involving the
  // application cloud.
  if (auto saved = session.Save(); !saved) {
    KLOG_ERROR("session save fail err={}", saved.error().Text());
    return Fail("save session fail");
  }

  const std::string& axcloudClientID = config::GetAXCloudConf().AXCloudClientID;
  KLOG_INFO("Set client_id={} axcloud client_id={} vordaid={}", clientID, axcloudClientID, vordaID);
  // A login made in the login client by another program leads to the application-cloud login;
  // the application cloud's own logins are already on their way.
  if (!clientID.empty() && !vordaID.empty() && clientID != axcloudClientID &&
      session.Snapshot().OpenID.empty()) {
    // Runs in the background, so the login client's call does not wait for the other service, and
    // a failure there can only be logged. With "b" configured, a hand-over with client_id "a" and
    // a vordaid gets here if no OpenID is stored; with client_id "b", or with an OpenID present,
    // it does not.
    GoGuarded("korvelid Set login", [] {
      if (auto st = CallAXCloud("Login"); !st) {
        KLOG_ERROR("korvelid Set login fail err={}", st.error().Text());
      }
    });
    return {};
  }
  KLOG_INFO("Set triggered no login");
  return {};
}

dbus::Reply<std::vector<std::uint8_t>> KorvelID::Get(const dbus::Sender& caller) {
  KLOG_DEBUG("Get caller={}", CallerForLog(sessionBus_, caller));
  const session::SessionRecord s = session::ProcessSession().Snapshot();
  // No login is answered with zero bytes, not with an empty JSON object, so readers must test the
  // length before parsing. This is also why IsLoggedIn below can be a constant true.
  if (s.VordaID.empty()) return std::vector<std::uint8_t>{};
  // A plain nlohmann::json sorts its members by name, so the text does not follow the order
  // written here. Phone and Mobile carry the same value.
  const nlohmann::json data = {
      {"SessionID", s.SessionID},
      {"VordaID", s.VordaID},
      {"UserID", session::ParseUserID(s.UID)},
      {"Region", s.Region},
      {"Nickname", s.Nickname},
      {"ProfileImage", s.ProfileImage},
      {"Phone", s.Phone},
      {"Mobile", s.Phone},
      {"Email", s.Email},
      {"WechatNickname", s.WechatNickname},
      {"Username", s.Username},
      {"HardwareID", s.HardwareID},
      {"IsLoggedIn", true},
  };
  std::string text;
  // dump() throws when a string is not valid UTF-8, for instance a nickname cut in the middle of a
  // character. Catching it here makes that an error reply to this one call.
  try {
    text = data.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Errors go back with their own text here and in Logout, not in the numbered form the account
// management methods use.
dbus::Reply<> KorvelID::Login() {
  if (auto st = CallAXCloud("Login"); !st) {
    KLOG_ERROR("korvelid call axcloud fail err={}", st.error().Text());
    return Fail(st.error());
  }
  return {};
}

dbus::Reply<> KorvelID::Logout() {
  if (auto st = CallAXCloud("Logout"); !st) return Fail(st.error());
  return {};
}

dbus::Reply<bool> KorvelID::HasConfirmPrivacy(const std::string& key) {
  auto confirmed = helper_client::HasConfirmPrivacy(key);
  if (!confirmed) return Fail(confirmed.error());
  return *confirmed;
}

dbus::Reply<> KorvelID::ConfirmPrivacy(const std::string& key) {
  if (auto st = helper_client::ConfirmPrivacy(key); !st) return Fail(st.error());
  return {};
}

dbus::Reply<> KorvelID::FlushUseInfo(const dbus::Sender& caller) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) return admitted;
  // The renewal is the request itself here, so its failure is the answer; after an address change
  // or an unlinking it is a follow-up and is only logged.
  if (auto renewed = RenewSession(); !renewed) return Numbered(renewed.error());
  return {};
}

dbus::Reply<> KorvelID::CheckControlCenterCaller(const dbus::Sender& caller) const {
  return CheckControlCenter(sessionBus_, caller);
}

// An installed renewer takes over the whole job, so NotifyLoginChange is not called here in that
// case. Without one, an expired login is returned and nothing is published. Any other refresh
// failure is logged, the properties are set from the session as it stands, and the result is
// success.
Status KorvelID::RenewSession() {
  std::function<Status()> renewer;
  {
    // The hook is copied under the lock and called after it is released, so a slow renewer does
    // not block the setters, and replacing the hook meanwhile does not destroy the one that is
    // running.
    std::lock_guard lock(hooksMutex_);
    renewer = sessionRenewer_;
  }
  if (renewer) return renewer();
  if (auto st = session::ProcessSession().RefreshSession(); !st) {
    if (st.error().Is(ErrLoginExpired)) return st;
    KLOG_ERROR("RefreshSession fail err={}", st.error().Text());
  }
  NotifyLoginChange();
  return {};
}

dbus::Reply<std::string> KorvelID::Checkpwd(const dbus::Sender& caller,
                                            const std::string& password) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) {
    // The admission error is already in numbered form, so it is only moved into this method's
    // reply type and does not pass through Numbered again.
    return std::unexpected(admitted.error());
  }
  auto token = CheckpwdLogic(password);
  if (!token) return Numbered(token.error());
  return *token;
}

dbus::Reply<std::string> KorvelID::DeviceList(const dbus::Sender& caller, std::int32_t pageIndex,
                                              std::int32_t pageSize) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) {
    return std::unexpected(admitted.error());
  }
  // Reached only by an admitted caller, so a refused one causes no request to the account server.
  // The other methods with this check keep the same order.
  auto page = DeviceListLogic(pageIndex, pageSize);
  if (!page) return Numbered(page.error());
  return JsonText(*page);
}

dbus::Reply<> KorvelID::DeviceRemove(const dbus::Sender& caller, const std::string& deviceID) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) return admitted;
  if (auto st = DeviceRemoveLogic(deviceID); !st) return Numbered(st.error());
  return {};
}

dbus::Reply<> KorvelID::ResetPassword(const dbus::Sender& caller, const std::string& oldPassword,
                                      const std::string& password) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) return admitted;
  if (auto st = ResetPasswordLogic(oldPassword, password); !st) return Numbered(st.error());
  return {};
}

dbus::Reply<std::string> KorvelID::SendCode(const dbus::Sender& caller,
                                            const std::string& phoneOrEmail) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) {
    return std::unexpected(admitted.error());
  }
  auto cd = SendCodeLogic(phoneOrEmail);
  if (!cd) return Numbered(cd.error());
  // A bare number as JSON is just its digits, so a "cd" of 60 is answered as the string "60".
  return JsonText(*cd);
}

dbus::Reply<std::string> KorvelID::UpdatePhoneEmail(const dbus::Sender& caller,
                                                    const std::string& phoneOrEmail,
                                                    const std::string& code,
                                                    const std::string& passwordToken,
                                                    const std::string& bindKey) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) {
    return std::unexpected(admitted.error());
  }
  auto data = UpdatePhoneEmailLogic(phoneOrEmail, code, passwordToken, bindKey);
  if (!data) return Numbered(data.error());
  // The changed address reaches the session and the published profile; the change itself is
  // made whatever the renewal says.
  if (auto renewed = RenewSession(); !renewed) {
    KLOG_ERROR("UpdatePhoneEmail renewal fail err={}", renewed.error().Text());
  }
  return *data;
}

dbus::Reply<> KorvelID::UnBindPlatform(const dbus::Sender& caller, const std::string& platform) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) return admitted;
  // Tested before the request because the platform name becomes part of the URL path; from here
  // only the one fixed name can get into it.
  if (platform != kUnbindablePlatform) return Numbered(ErrParamsFormat);
  if (auto st = UnBindPlatformLogic(platform); !st) return Numbered(st.error());
  // The account is already unlinked at this point, so a failed renewal must not make the call look
  // failed.
  if (auto renewed = RenewSession(); !renewed) {
    KLOG_ERROR("UnBindPlatform renewal fail err={}", renewed.error().Text());
  }
  return {};
}

dbus::Reply<std::string> KorvelID::MeteInfo() {
  auto profile = MeteInfoLogic();
  if (!profile) return Numbered(profile.error());
  return JsonText(*profile);
}

dbus::Reply<> KorvelID::SetPassword(const dbus::Sender& caller, const std::string& password) {
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) return admitted;
  if (auto st = SetPasswordLogic(password); !st) return Numbered(st.error());
  return {};
}

// The quick sync is requested whatever the check said, refusals and errors included, and only once
// the answer has been worked out.
dbus::Reply<std::string> KorvelID::LocalBindCheck(const dbus::Sender& caller,
                                                  const std::string& uuid) {
  auto answer = CheckLocalBinding(caller, uuid);
  RequestQuickSync();
  return answer;
}

dbus::Reply<std::string> KorvelID::CheckLocalBinding(const dbus::Sender& caller,
                                                     const std::string& uuid) {
  // The argument is tested first, so an empty uuid is answered without asking the bus about the
  // caller.
  if (uuid.empty()) return Numbered(ErrParamInvalid);
  auto exe = dbus::GetDbusSender(caller.name, sessionBus_);
  if (!exe) return Numbered(exe.error());
  // Admission goes by the executable through IsLocalBindCheckCaller, not by the control centre
  // check that binding and unbinding use.
  if (!IsLocalBindCheckCaller(*exe)) return Numbered(ErrAccessForbidden);
  auto ubid = doCheckBind(uuid);
  if (!ubid) return Numbered(ubid.error());
  return *ubid;
}

dbus::Reply<std::string> KorvelID::BindLocalUUid(const dbus::Sender& caller,
                                                 const std::string& uuid, const std::string& name) {
  // Comes before the caller check, so a call with an empty uuid or name gets ErrParamInvalid
  // whoever makes it.
  if (uuid.empty() || name.empty()) return Numbered(ErrParamInvalid);
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) {
    return std::unexpected(admitted.error());
  }
  auto ubid = doBind(uuid, name);
  if (!ubid) return Numbered(ubid.error());
  KLOG_DEBUG("BindLocalUUid uuid={} ubid={}", uuid, *ubid);
  return *ubid;
}

dbus::Reply<std::string> KorvelID::UnBindLocalUUid(const dbus::Sender& caller,
                                                   const std::string& ubid) {
  if (ubid.empty()) return Numbered(ErrParamInvalid);
  if (auto admitted = CheckControlCenterCaller(caller); !admitted) {
    return std::unexpected(admitted.error());
  }
  if (auto st = doUnBind(ubid); !st) return Numbered(st.error());
  // doUnBind yields only a status, so the caller gets its own ubid back as the confirmation.
  return ubid;
}

dbus::Reply<std::string> KorvelID::GetRSAKey() {
  auto key = DoGetRSAKey();
  if (!key) return Numbered(key.error());
  // Decoding and encoding again changes only the label in the PEM's BEGIN and END lines; the key
  // bytes inside the block stay as they were received. Text that holds no PEM block is answered
  // with an error.
  auto block = PemDecode(*key);
  if (!block) return Numbered(Error("system error"));
  block->type = "PUBLIC KEY";
  std::string pem = PemEncode(*block);
  KLOG_INFO("GetRSAKey key={}", pem);
  return pem;
}

void KorvelID::RequestQuickSync() {
  std::function<void()> requester;
  {
    // Copied under the lock and called outside it, as in RenewSession. With no requester installed
    // the call does nothing.
    std::lock_guard lock(hooksMutex_);
    requester = quickSyncRequester_;
  }
  // The sync service's quick trigger never waits: asking costs the caller nothing.
  if (requester) requester();
}

// Starts following the LoginState signals sent under this service's own bus name. Without a
// session bus, or when the match rule is refused, it returns with no loop started, and the
// properties then change only through RenewSession.
void KorvelID::Monitor() {
  auto conn = dbus::SessionBus();
  if (!conn) return;
  const std::string rule = std::string("type='signal',sender='") + kBusName + "',interface='" +
                           kInterface + "',member='LoginState',path='" + kObjectPath + "'";
  // The match rule makes the bus daemon route the broadcast signal to this connection, and the
  // subscription below picks it out of what arrives there. Both are needed.
  if (auto st = conn->AddMatch(rule); !st) {
    KLOG_ERROR("sync add match signal error: {}", st.error().Text());
    return;
  }
  auto queue = dbus::SubscribeSignals(
      *conn, {.interface = kInterface, .member = "LoginState", .path = kObjectPath},
      kLoginStateQueueCapacity);
  // The loop ends when Receive returns nothing. It shares ownership of nothing but the queue and
  // uses `this` as a plain pointer, so the object has to outlive it.
  GoGuarded("korvelid Monitor", [this, queue] {
    while (auto signal = queue->Receive()) {
      if (signal->path != kObjectPath || signal->interface != kInterface ||
          signal->member != "LoginState") {
        continue;
      }
      KLOG_DEBUG("LoginState sender={} name={}.{} path={} args={}", signal->sender,
                 signal->interface, signal->member, signal->path, signal->body.Print());
      // GLib does not allow asking for a child that is not there, so a signal without arguments
      // has to be skipped before the first one is read.
      if (g_variant_n_children(signal->body.get()) == 0) continue;
      dbus::Variant first(g_variant_get_child_value(signal->body.get(), 0));
      auto loginType = dbus::FromVariant<std::int32_t>(first);
      if (!loginType) continue;
      KLOG_DEBUG("LoginState {}", *loginType == 1   ? "login"
                                  : *loginType == 2 ? "logout"
                                                    : std::to_string(*loginType));
      // Any int32 loginType leads here, not just 1 and 2: the signal only says that something
      // changed, and the new state is read from the session.
      NotifyLoginChange();
    }
  });
}

void KorvelID::NotifyLoginChange() {
  session::SessionData& session = session::ProcessSession();
  // UserInfo is set before IsLogin, so a client that reacts to IsLogin finds the profile already
  // updated. As in Get, a non-empty VordaID is what makes a login.
  SetMapProp(userInfo_, "UserInfo", session.KorvelIDData());
  SetBoolProp(isLogin_, "IsLogin", !session.Snapshot().VordaID.empty());
}

void KorvelID::SetTokenGenerator(std::function<std::string()> generator) {
  // An empty generator is ignored and the earlier one stays. The two setters below do accept an
  // empty function, which removes the hook: RenewSession then refreshes the session itself, and
  // RequestQuickSync does nothing.
  if (!generator) return;
  std::lock_guard lock(hooksMutex_);
  tokenGenerator_ = std::move(generator);
}

void KorvelID::SetSessionRenewer(std::function<Status()> renewer) {
  std::lock_guard lock(hooksMutex_);
  sessionRenewer_ = std::move(renewer);
}

void KorvelID::SetQuickSyncRequester(std::function<void()> requester) {
  std::lock_guard lock(hooksMutex_);
  quickSyncRequester_ = std::move(requester);
}

Result<NewClientResult> NewClient(const Hardware& hardware) {
  auto conn = dbus::SessionBus();
  if (!conn) {
    KLOG_ERROR("get session bus failed: {}", conn.error().Text());
    return Fail(conn.error());
  }
  // Nothing here deletes the object: processAccount and the setupDBus closure both keep its plain
  // pointer, so it has to live as long as either is used.
  auto* client = new KorvelID(hardware, *conn);
  processAccount.store(client);
  // The hooks are installed before SetupDBus, so the first call to arrive over the bus already
  // finds them in place. The closure holds its own copy of the connection object.
  return NewClientResult{.client = client, .setupDBus = [client, conn = *conn](AccountHooks hooks) {
                           client->SetTokenGenerator(std::move(hooks.tokenGenerator));
                           client->SetSessionRenewer(std::move(hooks.sessionRenewer));
                           client->SetQuickSyncRequester(std::move(hooks.quickSyncRequester));
                           return client->SetupDBus(conn, *client);
                         }};
}

KorvelID* ProcessAccount() { return processAccount.load(); }

// Asks over the bus instead of looking at ProcessAccount, so it also works in a process that does
// not host the account object. False covers "not known" too: no session bus, a failed call or an
// answer that is not a boolean.
bool GetKorvelIDLoginState() {
  auto conn = dbus::SessionBus();
  if (!conn) {
    KLOG_ERROR("GetKorvelIDLoginState session bus err={}", conn.error().Text());
    return false;
  }
  auto value =
      conn->CallTyped<dbus::Variant>({kBusName, kObjectPath, "org.freedesktop.DBus.Properties"},
                                     "Get", std::string(kInterface), std::string("IsLogin"));
  if (!value) {
    KLOG_ERROR("GetKorvelIDLoginState err={}", value.error().Text());
    return false;
  }
  // Properties.Get wraps the value in a variant whatever its type, so the boolean is unpacked in a
  // step that can fail on its own.
  auto isLogin = dbus::FromVariant<bool>(*value);
  if (!isLogin) {
    KLOG_ERROR("GetKorvelIDLoginState err={}", isLogin.error().Text());
    return false;
  }
  return *isLogin;
}

}  // namespace korvel::account
