/*
 * Serves the application cloud's D-Bus object and keeps the session record, the white list, the
 * switches and the published properties in step. NewAXCloudDaemon builds the daemon and loads its
 * state, and the step it returns then puts it on the bus. Login and logout each have two halves:
 * Login asks the login client and OnAuthorized completes the work, while Logout queues an event
 * and SessionClear does the clearing. Code here that changes the session record calls
 * UpdateUserData afterwards, so that UserData follows it.
 */
#include "axcloud/daemon.h"

#include <any>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "axcloud/server_api.h"
#include "axcloud/task_dealing.h"
#include "axcloud/white_list_refresh.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/recovery_guard.h"
#include "common/settings.h"
#include "common/text.h"
#include "dbus/caller_lookup.h"
#include "dbus/shared_bus.h"
#include "session/event_queue.h"

namespace korvel::axcloud {

namespace {

using dbus::Reply;

// Set once the daemon has been initialised, so ProcessAXCloud gives null until then and callers
// have to allow for it.
std::atomic<Daemon*> processDaemon{nullptr};

std::string Language() {
  const char* lang = std::getenv("LANGUAGE");
  return lang ? lang : "";
}

// Queues an event; a full queue makes the caller wait until the dispatch loop takes one.
void Queue(int kind, std::any data) {
  session::EventQueue().Send(session::MsgSt{.IType = kind, .Data = std::move(data)});
}

}  // namespace

// SessionID and AXCloudToken are not among these fields: the map is published as the UserData
// property, so whatever is added here can be read over the session bus. Empty values keep their
// keys, so after a logout the map has the same keys with empty strings.
dbus::VariantMap PublicFields(const session::SessionRecord& r) {
  dbus::VariantMap fields;
  // The pairs point into `r` and copy no strings; `r` outlives the loop, so the pointers stay
  // valid.
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string*>{"vordaid", &r.VordaID},
        {"openid", &r.OpenID},
        {"uid", &r.UID},
        {"username", &r.Username},
        {"nickname", &r.Nickname},
        {"region", &r.Region},
        {"profile_image", &r.ProfileImage},
        {"email", &r.Email},
        {"phone", &r.Phone},
        {"wechat_nickname", &r.WechatNickname}}) {
    fields[key] = dbus::ToVariant(*value);
  }
  return fields;
}

// Members are initialised in the order of their declaration, not of this list. files_ is built
// from sess_, conn_, whiteList_ and switcher_, so it has to stay declared after them.
Daemon::Daemon(Hardware hardware, session::SessionData& sess, dbus::Connection conn, OsInfo os,
               std::string home, WhiteList& list, FileStorageOptions files)
    : hardware_(std::move(hardware)),
      sess_(sess),
      conn_(std::move(conn)),
      osinfo_(std::move(os)),
      home_(std::move(home)),
      whiteList_(list),
      files_(sess_, conn_, whiteList_, switcher_, std::move(files)) {}

// The destructor's body runs before the members are destroyed, so the object leaves the bus while
// what its methods use still exists.
Daemon::~Daemon() { Unexport(); }

dbus::ServiceSpec Daemon::MakeDBusSpec() {
  using dbus::Method;
  // The spec holds `this` and the addresses of members, so the daemon must stay where it is in
  // memory for as long as it is exported. The file methods go straight to files_.
  return {
      .methods =
          {
              Method("Login", this, &Daemon::Login),
              Method(
                  "OnAuthorized",
                  [this](const dbus::Sender& caller, const std::string& code,
                         const std::string& state) { return OnAuthorized(caller, code, state); }),
              Method("OnCancel", this, &Daemon::OnCancel),
              Method("Logout", this, &Daemon::Logout),
              Method("VordaLoginToken", this, &Daemon::VordaLoginToken),
              Method("SetNickname", [this](const std::string& name) { return SetNickname(name); }),
              Method("Available", this, &Daemon::Available),
              Method("SwitcherSet",
                     [this](const std::string& name, bool on) { return SwitcherSet(name, on); }),
              Method("SwitcherGet", [this](const std::string& name) { return SwitcherGet(name); }),
              Method("SwitcherDump", this, &Daemon::SwitcherDump),
              Method("PullMessage", this, &Daemon::PullMessage),
              Method("Upload",
                     [this](const dbus::Sender& caller, const std::string& path) {
                       return files_.Upload(caller, path);
                     }),
              Method("Download",
                     [this](const dbus::Sender& caller, const std::string& key,
                            const std::string& destination) {
                       return files_.Download(caller, key, destination);
                     }),
              Method("Delete",
                     [this](const dbus::Sender& caller, const std::string& key) {
                       return files_.Delete(caller, key);
                     }),
              Method("Metadata",
                     [this](const dbus::Sender& caller, const std::string& key) {
                       return files_.Metadata(caller, key);
                     }),
              Method("Empty", this, &Daemon::Empty),
          },
      .properties =
          {
              dbus::Property("UserData", &userInfo_),
              dbus::Property("LastSyncTime", &lastSyncTm_),
              dbus::Property("MachineID", &hardware_.ID),
          },
      .signals =
          {
              dbus::Signal("SwitcherChange", {{"switcher", "s"}, {"enabled", "b"}}),
              dbus::Signal("LoginStatus", {{"status", "i"}}),
              dbus::Signal("CloudStorageEmpty", {{"Clean", "i"}}),
          },
  };
}

// The session is loaded first, since the white list, UserData and the path of the switch file
// depend on it. Failures are logged and the start goes on, so a machine without a saved session
// still gets a running service.
void Daemon::Init() {
  if (auto st = sess_.Load(); !st) KLOG_DEBUG("load session error:[{}]", st.error().Text());
  if (auto st = Attach(sess_, osinfo_, whiteList_); !st) {
    KLOG_DEBUG("attach white list error:[{}]", st.error().Text());
  }
  Store(userInfo_, PublicFields(sess_.Snapshot()));
  (void)loadSwitcher();
}

// Passing true makes DoLogin go on to Authorize without asking about the login state. Success
// means that the login client took the request; the session arrives later through OnAuthorized.
Reply<> Daemon::Login() {
  if (auto st = DoLogin(conn_, true, nullptr); !st) return Fail(st.error());
  return {};
}

Reply<> Daemon::OnAuthorized(const dbus::Sender& caller, const std::string& code,
                             const std::string& state) {
  // GetNameOwner gives a unique name such as ":1.42", which is compared with the caller's. A
  // failed lookup refuses the call too, while the executable found below serves the log and does
  // not affect the decision.
  auto owner = conn_.CallTyped<std::string>(dbus::BusDaemon(), "GetNameOwner",
                                            std::string(kLoginClientName));
  auto exe = dbus::GetDbusSender(caller.name, conn_);
  KLOG_DEBUG("OnAuthorized caller {} exe [{}]", caller.name, exe ? *exe : exe.error().Text());
  if (!owner || *owner != caller.name) {
    KLOG_WARN("OnAuthorized from {} refused: it does not own {}", caller.name, kLoginClientName);
    return Fail(ErrAccessForbidden);
  }
  // The session must be in place before the steps below, which read the new account's data from
  // it; a failure here leaves them undone.
  if (auto st = sess_.DoAuthorized(code, state, hardware_.ID); !st) {
    KLOG_ERROR("axcloud.onAuthorized failed: {}", st.error().Text());
    return Fail(st.error());
  }
  // The refresh comes before loadSwitcher, which builds the application switches from the white
  // list. If it fails, the login goes on with the list already held.
  if (auto st = RefreshWhiteList(sess_, osinfo_, whiteList_); !st) {
    KLOG_ERROR("login success refresh whitelist error:[{}]", st.error().Text());
  }
  (void)loadSwitcher();
  (void)EmitLoginStatus(kStatusAuthorized);
  // UserData is brought up to date before LoginState is sent, so a listener that reads the
  // property on that signal finds the new account.
  UpdateUserData();
  // One snapshot supplies both the queued event and the signal, so the two name the same account
  // even if the session changes in between.
  const session::SessionRecord record = sess_.Snapshot();
  // The queue may be full; the caller need not wait for room.
  GoGuarded("queue MsgLoginSucc",
            [vordaId = record.VordaID] { Queue(session::MsgLoginSucc, vordaId); });
  // The session is already established here, so an error tells the caller that the signal was not
  // sent, not that the authorization failed.
  if (auto st = EmitLoginState(conn_, record.VordaID, record.UID); !st) {
    KLOG_ERROR("Failed to emit login signal, error:[{}]", st.error().Text());
    return Fail(st.error());
  }
  return {};
}

Reply<> Daemon::OnCancel() {
  KLOG_INFO("on cancel");
  if (auto st = EmitLoginStatus(kStatusCancelled); !st) return Fail(st.error());
  return {};
}

// Success means that the logout is queued, not that it is done. Without a token nothing is queued
// and the token's error is returned.
Reply<> Daemon::Logout() {
  auto token = sess_.Token();
  if (!token) {
    KLOG_ERROR("Dbus Logout fail err={}", token.error().Text());
    return Fail(token.error());
  }
  Queue(session::MsgSessionClear, *token);
  return {};
}

Reply<std::string> Daemon::VordaLoginToken() {
  // An expired session is merely logged; the request is still made with the recorded SessionID,
  // and its failure is returned in the numbered form.
  if (sess_.IsExpired()) KLOG_DEBUG("axcloud session expired");
  const session::SessionRecord record = sess_.Snapshot();
  auto key = GetVordaLoginToken(record.Username, record.SessionID);
  if (!key) return std::unexpected(GenErrorByErr(key.error()));
  return *key;
}

Reply<bool> Daemon::SetNickname(const std::string& nickname) {
  // Names typed with an input method may carry wide spaces (U+3000) around them.
  const std::string name(TrimUnicodeSpace(nickname));
  if (name.empty()) return std::unexpected(GenErrorByErr(ErrParamInvalid));
  // The server is asked first, so a refused name leaves the local record as it was. The namespace
  // is spelled out because the member function of the same name would otherwise hide the free one.
  if (auto st = axcloud::SetNickname(name, sess_.Snapshot().SessionID); !st) {
    KLOG_ERROR("SetNickname fail err={}", st.error().Text());
    return std::unexpected(GenErrorByErr(st.error()));
  }
  sess_.Update([&](session::SessionRecord& r) { r.Nickname = name; });
  // A failed save does not fail the call: the server and the record in memory already have the new
  // name.
  if (auto st = sess_.Save(); !st) KLOG_ERROR("d.sess.Save fail err={}", st.error().Text());
  UpdateUserData();
  return true;
}

Reply<bool> Daemon::Available() { return true; }

Reply<> Daemon::SwitcherSet(const std::string& name, bool on) {
  auto changed = switcher_.Enable(name, on, SwitcherPath());
  if (!changed) return Fail(changed.error());
  // A value the switch already has ends here, so turning a switch on twice forwards and announces
  // it once.
  if (!*changed) return {};
  // Just the main switch is passed on to settings sync. If that fails, the local change stands and
  // SwitcherChange is still sent.
  if (name == kMainSwitch) {
    if (auto st = DoSyncSwitcherSet(conn_, name, on); !st) {
      KLOG_ERROR("core2.DoSyncSwitcherSet fail err={},name={},enabled={}", st.error().Text(), name,
                 on);
    }
  }
  if (auto st = SignalEmit("SwitcherChange", {dbus::ToVariant(name), dbus::ToVariant(on)}); !st) {
    KLOG_WARN("Failed to emit switcher change signal: {}", st.error().Text());
  }
  return {};
}

Reply<bool> Daemon::SwitcherGet(const std::string& name) { return switcher_.IsEnabled(name); }

Reply<std::string> Daemon::SwitcherDump() { return switcher_.Bytes(); }

Reply<> Daemon::Empty() {
  if (auto st = files_.Empty(); !st) {
    KLOG_ERROR("upload called error:[{}]", st.error().Text());
    return std::unexpected(GenErrorByErr(st.error()));
  }
  if (auto st = SignalEmit("CloudStorageEmpty", {dbus::ToVariant<std::int64_t>(1)}); !st) {
    KLOG_WARN("Failed to emit cloud storage empty signal: {}", st.error().Text());
  }
  return {};
}

// The path depends on the account logged in at this moment, so it is worked out for each use; a
// stored path would keep pointing at the previous account's file after a new login.
std::string Daemon::SwitcherPath() const {
  return SwitcherFilePath(home_, sess_.Snapshot().VordaID);
}

Status Daemon::loadSwitcher() {
  const std::string path = SwitcherPath();
  // A failed load does not stop the steps below: the sync time and the application switches are
  // still brought up to date, and the failure is returned at the end.
  auto loaded = switcher_.Load(path);
  if (!loaded) {
    KLOG_ERROR("[Modules] Failed to load axcloud switcher err:{},IsNotExist={}",
               loaded.error().Text(), false);
  }
  Store(lastSyncTm_, switcher_.LastSyncTm());
  RefreshSwitcher();
  return loaded;
}

// Application switches exist just for a logged-in account. Without a token or a VordaID they are
// cleared, so those of the previous account do not linger after a logout.
void Daemon::RefreshSwitcher() {
  auto token = sess_.Token();
  if (!token) {
    KLOG_DEBUG("d.sess.Token() fail err={}", token.error().Text());
    switcher_.ClearApps();
    return;
  }
  const std::string vordaId = sess_.Snapshot().VordaID;
  if (vordaId.empty()) {
    KLOG_DEBUG("d.sess.VordaID is empty");
    switcher_.ClearApps();
    return;
  }
  const auto list = whiteList_.Snapshot();
  // The path is built from the id checked above, not through SwitcherPath, which would take a new
  // snapshot and might see another account. The callback borrows vordaId by reference, so it must
  // be called before Refresh returns and not be kept.
  switcher_.Refresh(*list, Language(), SwitcherFilePath(home_, vordaId),
                    [&] { Queue(session::MsgSwitchRefresh, vordaId); });
}

// Records the time with the switches of the current account; the LastSyncTime property is left to
// SetLastSyncTm.
Status Daemon::SetLastSyncTime(std::int64_t unixSeconds) {
  return switcher_.SetLastSyncTime(unixSeconds, SwitcherPath());
}

void Daemon::SessionClear() {
  KLOG_INFO("axcloud logout triggered");
  // The snapshot is taken before anything is cleared, because the server calls below still need
  // the old session id and token.
  const session::SessionRecord record = sess_.Snapshot();
  // Both must be empty to stop here. When two logouts are queued, the second finds nothing left
  // and sends no further signals.
  if (record.AXCloudToken.empty() && record.SessionID.empty()) {
    KLOG_WARN("axcloud session already cleared");
    return;
  }
  // Runs in the background with its own copy of the id, so the local logout does not wait for the
  // server.
  GoGuarded("svcLogout fail", [sessionId = record.SessionID] { SvcLogout(sessionId); });
  const std::string token = record.AXCloudToken;
  // A failure is logged and the rest of the logout still runs, signals included.
  if (auto st = sess_.Clear(token); !st) KLOG_DEBUG("session clear error:[{}]", st.error().Text());
  UpdateUserData();
  (void)EmitLoginStatus(kStatusLoggedOut);
  if (auto st = EmitLogoutState(conn_); !st) {
    KLOG_ERROR("Failed to emit logout signal, error:[{}]", st.error().Text());
  }
  // Comes after the clearing: with the token gone, RefreshSwitcher takes the branch that removes
  // the application switches.
  RefreshSwitcher();
  GoGuarded("onMsgDeal call SessLogout fail", [token] { SessLogout(token); });
}

Status Daemon::AutoRenewalSess() {
  if (auto st = sess_.RefreshSession(); !st) {
    // Just an expired login ends the session. Another failure, such as a lost network, is logged
    // below, and the call still succeeds with the session kept for a later attempt.
    if (st.error().Is(ErrLoginExpired)) {
      if (auto out = Logout(); !out) {
        // A MethodError need not hold a plain error, so AsError is tested before its text is read.
        const dbus::MethodError& e = out.error();
        KLOG_ERROR("axDaemon.Logout fail err={}", e.AsError() ? e.AsError()->Text() : "");
      }
      return st;
    }
    KLOG_ERROR("RefreshSession fail err={}", st.error().Text());
  }
  UpdateUserData();
  return {};
}

void Daemon::AXCloudTokenErrLogout() {
  const session::SessionRecord record = sess_.Snapshot();
  // Acts just on a record that has lost its token but still names a user. Token "t1" returns at
  // once, and so does an empty token with an empty Username; an empty token with Username "user1"
  // goes on.
  if (!record.AXCloudToken.empty() || record.Username.empty()) return;
  // The whole record is replaced, so a second call finds Username empty and signals nothing.
  // Unlike SessionClear, this makes no logout call to the server.
  sess_.Update([](session::SessionRecord& r) { r = session::SessionRecord(); });
  UpdateUserData();
  (void)EmitLoginStatus(kStatusLoggedOut);
  if (auto st = EmitLogoutState(conn_); !st) {
    KLOG_ERROR("[AXCloudTokenErrLogout] Failed to emit logout signal, error:[{}]",
               st.error().Text());
  }
}

session::UserInfo Daemon::GetUserInfo() const {
  const session::SessionRecord record = sess_.Snapshot();
  session::UserInfo info;
  info.UserID = session::ParseUserID(record.UID);
  info.Region = record.Region;
  info.HardwareID = hardware_.ID;
  return info;
}

std::string Daemon::GetAccessToken() const {
  auto token = GetVordaAccessToken(sess_.Snapshot().AXCloudToken);
  // A failure becomes an empty string without a log entry, so callers must take empty to mean that
  // there is no token.
  return token ? *token : std::string();
}

// Changes and announces the property alone; SetLastSyncTime is what records the time with the
// switches.
void Daemon::SetLastSyncTm(std::int64_t unixSeconds) {
  SetInt64Prop(lastSyncTm_, "LastSyncTime", unixSeconds);
}

void Daemon::UpdateUserData() { SetMapProp(userInfo_, "UserData", PublicFields(sess_.Snapshot())); }

Status Daemon::EmitLoginStatus(std::int32_t status) {
  return SignalEmit("LoginStatus", {dbus::ToVariant(status)});
}

NewDaemonResult NewAXCloudDaemon(const Hardware& hardware, session::SessionData& sess) {
  auto conn = dbus::SessionBus();
  // The code below uses *conn and *os unconditionally, so it relies on KLOG_FATAL not returning.
  if (!conn) KLOG_FATAL("failed to new daemon:{}", conn.error().Text());
  config::GetAXCloudConf();
  auto os = FetchOsInfo();
  if (!os) KLOG_FATAL("os info fetch error:[{}]", os.error().Text());
  const char* home = std::getenv("HOME");
  // Nothing here deletes the daemon: the callbacks below and processDaemon hold plain pointers to
  // it and need it to live as long as the process.
  auto* daemon = new Daemon(hardware, sess, *conn, *os, home ? home : "");
  // Init runs before the export, so the first call from the bus already finds the session and the
  // switches loaded.
  daemon->Init();
  InitBackendCfg(*daemon, [daemon] { daemon->Files().DoClear(); });
  processDaemon.store(daemon);
  // Exporting is left to the caller, who can finish other preparations before calls start to
  // arrive.
  return {daemon, [daemon, bus = *conn] {
            if (auto st = daemon->SetupDBus(bus, *daemon); !st) {
              KLOG_FATAL("failed to export manager bus:{}", st.error().Text());
            }
          }};
}

Daemon* ProcessAXCloud() { return processDaemon.load(); }

Status AXCloudLogout() {
  auto conn = dbus::SessionBus();
  if (!conn) return std::unexpected(conn.error());
  // Goes over the bus to the daemon's Logout, so success here also means queued, not finished.
  auto reply = conn->CallTyped<void>({kBusName, kObjectPath, kInterface}, "Logout");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace korvel::axcloud
