/*
 * Runs settings sync as a D-Bus service. Login signals, the timer, SyncNow and changes of the
 * master switch set off triggers_, and the loop in StartTimer waits on it and runs one pass at a
 * time. DoSync checks login, region and minimum gap, core_ does the pass, and FinishPass publishes
 * what came of it. The account can change while a pass runs, so State, LastSyncTime and LastReport
 * are written under accountMutex_, for a pass only after AsUser has compared the user again.
 * accountMutex_ is taken before passTimesMutex_, and that order must be kept.
 */
#include "sync/daemon.h"

#include <strings.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "axcloud/core.h"
#include "axcloud/daemon.h"
#include "common/env_config.h"
#include "common/file_util.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/recovery_guard.h"
#include "common/response_envelope.h"
#include "common/settings.h"
#include "common/ticker.h"
#include "dbus/shared_bus.h"

namespace korvel::sync {

namespace {

constexpr std::size_t kSignalQueueCapacity = 20;
// Used when StartTimer is given zero or a negative interval; 900 seconds are a quarter of an hour.
constexpr std::chrono::seconds kDefaultInterval{900};
// A change of this switch also prompts a pass and is forwarded to the axcloud service. While it is
// off, a finished pass leaves the last sync time alone.
constexpr const char* kMasterSwitch = "enabled";

const dbus::ObjectRef kAccountService{axcloud::kAccountBusName, axcloud::kAccountPath,
                                      axcloud::kAccountInterface};
const dbus::ObjectRef kAXCloudService{axcloud::kBusName, axcloud::kObjectPath, axcloud::kInterface};

// The member `key` of a message map, its name compared without regard to letter case; empty
// when absent or not a string.
std::string MessageText(const dbus::VariantMap& message, const char* key) {
  for (const auto& [name, value] : message) {
    // The first name that matches decides, even when its value turns out not to be a string.
    if (strcasecmp(name.c_str(), key) != 0) continue;
    GVariant* inner = value.get();
    // A value can arrive wrapped in one more variant. One such layer is taken off before the
    // string is read.
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
      dbus::Variant unboxed(g_variant_get_variant(inner));
      auto text = dbus::FromVariant<std::string>(unboxed);
      return text ? *text : std::string();
    }
    auto text = dbus::FromVariant<std::string>(value);
    return text ? *text : std::string();
  }
  return "";
}

// The signed-in user's id; 0 when nobody is.
std::int64_t LoggedInUser(const session::SessionRecord& record) {
  const std::int64_t userID = session::ParseUserID(record.UID);
  // Both identifiers must be there: UID "42" with an empty VordaID gives 0, and so does a UID that
  // is not a positive number.
  return record.VordaID.empty() || userID <= 0 ? 0 : userID;
}

}  // namespace

std::string StateText(std::int32_t code) {
  // Codes other than these two have no fixed text. A failed pass puts the error's JSON into the
  // state message instead.
  if (code == kStateSynchronizing) return "Synchronizing";
  if (code == kStateSynchronized) return "Synchronized";
  return "";
}

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {
  // The engine exists before anything can reach the service: the UserData watcher and the bus
  // call NotifyLoginChange and the switch methods from their own threads.
  session::SessionData* session = options_.session;
  // The callbacks hold the session pointer, not the daemon, so the session has to outlive the
  // engine.
  core_ = std::make_unique<Manager>(Manager::Options{
      .hwID = options_.hardware.ID,
      .token = [session]() { return session->Token(); },
      .bus = options_.conn,
      .home = options_.home,
      .userID = [session]() { return session != nullptr ? session->UserID() : 0; },
      .ownerCallTimeout = options_.ownerCallTimeout,
  });
}

Daemon::~Daemon() {
  // The order matters: first no new bus calls, then the waiting tasks are released, and only then
  // are they awaited. Waiting before Close could last as long as the login delay.
  Unexport();
  // Trigger senders may be waiting for room or for the login delay.
  triggers_.Close();
  std::unique_lock lock(tasksMutex_);
  tasksDone_.wait(lock, [this] { return tasks_ == 0; });
}

void Daemon::Go(std::string name, std::function<void()> work) {
  {
    // Counted before the thread starts, so that a task that ends at once cannot bring the count
    // below zero and the destructor cannot overlook one that is just starting.
    std::lock_guard lock(tasksMutex_);
    ++tasks_;
  }
  const bool started = GoGuarded(std::move(name), [this, work = std::move(work)] {
    // The destructor of this local counts the task as ended even when work() leaves by an
    // exception.
    struct Done {
      Daemon* daemon;
      ~Done() { daemon->TaskEnded(); }
    } done{this};
    work();
  });
  // A task whose thread never started never ends on its own.
  if (!started) TaskEnded();
}

void Daemon::TaskEnded() {
  std::lock_guard lock(tasksMutex_);
  // Notified with the lock held: otherwise the daemon's destructor could see zero, return and
  // destroy the condition variable while it is still being notified.
  if (--tasks_ == 0) tasksDone_.notify_all();
}

dbus::ServiceSpec Daemon::MakeDBusSpec() {
  using dbus::Method;
  // The handlers capture this and the properties point at members, so the exported service must
  // not outlive the daemon; the destructor unexports before anything else.
  return {
      .methods =
          {
              Method("Register",
                     [this](const dbus::Sender& caller, const std::string& name,
                            const std::string& path) { return Register(caller, name, path); }),
              Method("SwitcherSet",
                     [this](const std::string& name, bool on) { return SwitcherSet(name, on); }),
              Method("SwitcherGet", [this](const std::string& name) { return SwitcherGet(name); }),
              Method("SwitcherDump", this, &Daemon::SwitcherDump),
              Method("IsOnline", this, &Daemon::IsOnline),
              Method("Login", this, &Daemon::Login),
              Method("Logout", this, &Daemon::Logout),
              Method("OnMessage",
                     [this](const dbus::VariantMap& message) { return OnMessage(message); }),
              Method("OnCancel", this, &Daemon::OnCancel),
          },
      .properties =
          {
              dbus::Property("State", &state_),
              dbus::Property("LastSyncTime", &lastSyncTime_),
              dbus::Property("UserInfo", &userInfo_),
              dbus::Property("MachineName", &machineName_),
          },
      .signals =
          {
              dbus::Signal("SwitcherChange", {{"switcher", "s"}, {"enabled", "b"}}),
              dbus::Signal("LoginCancel", {}),
          },
      .moreInterfaces =
          {
              {.name = kReportInterface,
               .methods = {Method("SyncNow", this, &Daemon::SyncNow),
                           Method("RestoreModule", this, &Daemon::RestoreModule)},
               .properties = {dbus::Property("LastReport", &lastReport_)}},
          },
  };
}

dbus::Reply<> Daemon::Register(const dbus::Sender& caller, const std::string& name,
                               const std::string& path) {
  // Checked at registration, so that a bad path is reported to the module that sent it rather than
  // turning up in a later call to its settings.
  if (!g_variant_is_object_path(path.c_str())) {
    return std::unexpected(Error("not an object path: the module's settings cannot be called"));
  }
  KLOG_INFO("register module {} at {} {}", name, caller.name, path);
  // The service name is the caller's own bus name, not an argument, so a program registers a
  // module only at its own connection. What the engine returns does not reach the caller.
  if (core_) (void)core_->Register(name, {.ServiceName = caller.name, .Path = path});
  return {};
}

dbus::Reply<> Daemon::SwitcherSet(const std::string& name, bool enabled) {
  if (!core_) return std::unexpected(Error("the sync engine is not ready"));
  auto changed = core_->SwitcherSet(name, enabled);
  if (!changed) return std::unexpected(changed.error());
  // Setting a switch to the value it already has ends here: no signal, no pass and no forwarding.
  if (!*changed) return {};
  if (name == kMasterSwitch) {
    SendQuickSignal();
    // The switch has already changed in the engine by now, so a failed forward is logged and the
    // caller still gets success.
    auto forwarded = options_.conn.CallTyped<void>(kAXCloudService, "SwitcherSet", name, enabled);
    if (!forwarded) {
      KLOG_ERROR("Failed call axcloud SwitcherSet error:[{}]", forwarded.error().Text());
    }
  }
  if (auto st = SignalEmit("SwitcherChange", {dbus::ToVariant(name), dbus::ToVariant(enabled)});
      !st) {
    KLOG_WARN("Failed to emit switcher change signal: {}", st.error().Text());
  }
  return {};
}

dbus::Reply<bool> Daemon::SwitcherGet(const std::string& name) {
  // Without an engine a switch reads as off, whereas setting or dumping the switches reports an
  // error.
  return core_ ? core_->SwitcherGet(name) : false;
}

dbus::Reply<std::string> Daemon::SwitcherDump() {
  if (!core_) return std::unexpected(Error("the sync engine is not ready"));
  auto bytes = core_->SwitcherDump();
  if (!bytes) return std::unexpected(bytes.error());
  return *bytes;
}

dbus::Reply<bool> Daemon::IsOnline() {
  auto token = options_.session->Token();
  if (!token) return std::unexpected(token.error());
  if (token->empty()) return std::unexpected(Error("getMachineData get Token empty"));
  // Made on the first call, shared by later ones and never destroyed, so no call can meet it half
  // torn down at process exit.
  static auto* client = new HTTPClient();
  const std::string url =
      config::GetSetting(config::kKorvelSyncServerApi) + "/machines/" + options_.hardware.ID;
  auto request = BuildHTTPRequest("GET", url, HTTPHeaders{}, std::nullopt, std::nullopt,
                                  HTTPHeaders{{"token", *token}}, HTTPRequestRules{});
  if (!request) return std::unexpected(request.error());
  auto response = client->Send(*request);
  if (!response) return std::unexpected(response.error());
  if (!response->body) return std::unexpected(response->body.error());
  const std::string& body = *response->body;
  // For any status but 200 the server's answer itself becomes the error text.
  if (response->status != 200) return std::unexpected(Error(body));
  // The depth is checked on the raw text, before the parser builds a tree from it.
  if (!JsonWithinDepth(body)) return std::unexpected(Error("machine answer nested too deeply"));
  // Parsing without exceptions: malformed text comes back as a discarded value, which the next
  // check catches.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::unexpected(Error("machine answer is not a JSON object"));
  }
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    // The member's name is matched without regard to case. An object without it counts as offline,
    // while a value of another type is an error.
    if (strcasecmp(it.key().c_str(), "online") == 0) {
      if (!it->is_boolean()) return std::unexpected(Error("\"Online\" is not a boolean"));
      return it->get<bool>();
    }
  }
  return false;
}

dbus::Reply<> Daemon::Login() {
  auto called = options_.conn.CallTyped<void>(kAXCloudService, "Login");
  if (!called) {
    KLOG_ERROR("korvelid call axcloud fail err={}", called.error().Text());
    return std::unexpected(called.error());
  }
  return {};
}

dbus::Reply<> Daemon::Logout() {
  if (auto out = axcloud::AXCloudLogout(); !out) return std::unexpected(out.error());
  return {};
}

dbus::Reply<> Daemon::OnMessage(const dbus::VariantMap& message) {
  const std::string action = MessageText(message, "action");
  KLOG_INFO("receive message action={}", action);
  // The replies of the account service are ignored and other actions do nothing, so the sender of
  // a message gets success in each case.
  if (action == "logout") {
    (void)options_.conn.CallTyped<void>(kAccountService, "Logout");
  } else if (action == "revoke_access") {
    (void)options_.conn.CallTyped<void>(kAccountService, "RevokeAccess",
                                        MessageText(message, "access_token"));
  }
  return {};
}

dbus::Reply<> Daemon::OnCancel() {
  KLOG_INFO("on cancel");
  if (auto st = SignalEmit("LoginCancel", {}); !st) {
    KLOG_ERROR("Failed to emit LoginCancel signal, error:[{}]", st.error().Text());
    return std::unexpected(st.error());
  }
  return {};
}

void Daemon::Monitor() {
  // The bus routes broadcast signals only to connections with a matching rule, so the rule is
  // added before the local subscription. If adding it fails, login changes are not watched, but
  // the other triggers still work.
  const std::string rule = std::string("type='signal',sender='") + axcloud::kAccountBusName +
                           "',path='" + axcloud::kAccountPath + "',interface='" +
                           axcloud::kAccountInterface + "',member='LoginState'";
  if (auto st = options_.conn.AddMatch(rule); !st) {
    KLOG_ERROR("sync add match signal error: {}", st.error().Text());
    return;
  }
  auto signals = dbus::SubscribeSignals(options_.conn,
                                        {.interface = axcloud::kAccountInterface,
                                         .member = "LoginState",
                                         .path = axcloud::kAccountPath},
                                        kSignalQueueCapacity);
  GoGuarded("sync MonitorNew fail", [this, signals] { MonitorLoop(signals); });
}

void Daemon::MonitorLoop(std::shared_ptr<dbus::SignalChannel> signals) {
  // The loop ends when the channel yields no further signal.
  while (auto signal = signals->Receive()) {
    if (signal->path != axcloud::kAccountPath || signal->interface != axcloud::kAccountInterface ||
        signal->member != "LoginState") {
      continue;
    }
    // Only the account service may change the login state this service acts on.
    auto owner = options_.conn.CallTyped<std::string>(dbus::BusDaemon(), "GetNameOwner",
                                                      std::string(axcloud::kAccountBusName));
    // A signal carries its sender's unique connection name, not the well-known one, so the current
    // owner is looked up and compared. It is asked for each signal because the owner changes when
    // the service restarts.
    if (!owner || *owner != signal->sender) {
      KLOG_WARN("LoginState from {} ignored: not the account service", signal->sender);
      continue;
    }
    KLOG_DEBUG("sync LoginState signal {}", signal->body ? signal->body.Print() : "()");
    // The child count is checked first because asking a GVariant for a child it does not have is a
    // programming error in GLib.
    if (!signal->body || g_variant_n_children(signal->body.get()) == 0) continue;
    const dbus::Variant first(g_variant_get_child_value(signal->body.get(), 0));
    auto state = dbus::FromVariant<std::int32_t>(first);
    if (!state) continue;
    if (*state == axcloud::kLoginStateIn) {
      // The properties show the new account right away, while the pass it calls for waits for the
      // login delay.
      InitSyncProp();
      SendLoginSyncSignal();
    } else if (*state == axcloud::kLoginStateOut) {
      CleanSyncProp();
    }
    // Reached for any state that reads as a number, also one that is neither in nor out, so user
    // data and switches are reloaded then too.
    NotifyLoginChange();
  }
}

[[noreturn]] void Daemon::StartTimer(std::int64_t intervalSeconds) {
  const std::chrono::seconds period =
      intervalSeconds > 0 ? std::chrono::seconds(intervalSeconds) : kDefaultInterval;
  Ticker ticker(period, [this] { triggers_.Tick(); });
  // The first pass follows the login delay after start instead of waiting a whole timer period.
  SendLoginSyncSignal();
  for (;;) {
    (void)triggers_.Wait();
    // The guard is inside the loop, so a pass that fails by an exception costs only that pass and
    // the loop goes on to the next trigger.
    RunGuarded("sync pass fail", [this] { DoSync(); });
  }
}

void Daemon::DoSync() {
  const std::int64_t started = std::time(nullptr);
  // One copy serves all the checks below, so user, region and login state belong to the same
  // moment.
  const session::SessionRecord record = options_.session->Snapshot();
  const std::int64_t userID = LoggedInUser(record);
  if (!core_ || userID == 0 || record.Region != "CN") {
    KLOG_DEBUG("sync skipped: engine={} session={} uid={} region={}", core_ != nullptr,
               !record.VordaID.empty(), userID, record.Region);
    // The skip is reported only if the same user, or still nobody, is logged in; userID may be 0
    // here.
    AsUser(userID, [&] {
      Report(started, "skipped",
             userID == 0 ? "nobody is logged in" : "only accounts of region CN are synchronised",
             std::nullopt, {});
    });
    return;
  }
  {
    std::lock_guard lock(passTimesMutex_);
    const auto last = lastPassTimes_.find(userID);
    // With a gap of 60 s and a last pass that ended at second 100, a trigger at 130 is put off to
    // 160. At 160 the comparison is no longer true and the pass runs. The map is keyed by user, so
    // a change of account does not wait for the other's gap.
    if (last != lastPassTimes_.end() &&
        last->second + options_.minPassGap > Triggers::Clock::now()) {
      // Too soon after the account's last pass: the pass comes when the gap ends, once, however
      // many triggers fall inside it.
      KLOG_DEBUG("sync pass waits for the end of the minimum gap of {} s",
                 options_.minPassGap.count());
      triggers_.GapEnd(last->second + options_.minPassGap);
      return;
    }
  }
  // An account logged out since the gate gets no pass: the engine would run it for whoever is
  // logged in now, and nothing of it could be published.
  if (!AsUser(userID, [&] { SetState(kStateSynchronizing, StateText(kStateSynchronizing)); })) {
    return;
  }
  // The pass runs without accountMutex_, so a login or logout need not wait for it. That is why
  // FinishPass has to compare the user again.
  FinishPass(userID, started, core_->Sync());
}

void Daemon::FinishPass(std::int64_t userID, std::int64_t started,
                        const Manager::PassOutcome& outcome) {
  if (outcome.error) {
    // The delay comes before accountMutex_ is taken, so it does not hold up a login. It also comes
    // before the end time is read: with a delay of 5 s and a gap of 60 s, a pass that fails at
    // second 100 and is to run again does so at 165.
    std::this_thread::sleep_for(options_.errorDelay);
    KLOG_WARN("Failed to sync modules: {}", outcome.error->Json());
  }
  const Triggers::Clock::time_point ended = Triggers::Clock::now();
  // What the pass leaves is its account's: after a logout, or once another account logged in,
  // it would stand for the wrong one (and the logout's State 0 would turn into 200).
  const bool published = AsUser(userID, [&] {
    if (outcome.error) {
      SetState(outcome.error->Code, outcome.error->Json());
      Report(started, "failed", "", outcome.error, outcome.modules);
      return;
    }
    // Also shown when the pass did not run because the master switch is off; only the report tells
    // the two apart.
    SetState(kStateSynchronized, StateText(kStateSynchronized));
    // The bookkeeping of the pass comes before its report, which nothing may keep from it.
    if (outcome.ran) {
      if (core_->SwitcherGet(kMasterSwitch)) {
        // The time the pass ended.
        const std::int64_t unixNow = std::time(nullptr);
        // The property is set before the file is written, so a failed write costs only the value
        // read back by InitSyncProp at a later login.
        SetLastSyncTime(unixNow);
        const std::string file = LastSyncTimeFile(userID);
        // The part before the last slash is the directory, which may not exist yet on a first
        // pass.
        Status written = MakeDirs(file.substr(0, file.rfind('/')), 0755);
        if (written) written = WriteFileAtomic(file, std::to_string(unixNow), 0644);
        if (!written) KLOG_WARN("Failed to set last sync time: {}", written.error().Text());
      }
      std::lock_guard lock(passTimesMutex_);
      // Only a pass that ran without an error is entered, so after a failed or skipped one a new
      // trigger is not held back by the gap.
      lastPassTimes_[userID] = ended;
    }
    Report(started, outcome.ran ? "synchronized" : "skipped",
           outcome.ran ? "" : "the master switch is off", std::nullopt, outcome.modules);
  });
  if (!published) {
    KLOG_INFO("sync pass outlived its account's login; nothing of it published");
    return;
  }
  if (outcome.again) {
    // Something of the pass is not written back yet: the next pass finishes it as soon as the
    // gap allows, rather than a timer period later. A failed pass keeps the gap too, so that
    // a store that keeps failing is not asked again at once.
    KLOG_INFO("sync pass left something to write back; another follows in {} s",
              options_.minPassGap.count());
    // This is the same moment up to which DoSync holds passes back, so the trigger is not put off
    // a second time.
    triggers_.GapEnd(ended + options_.minPassGap);
  }
}

bool Daemon::AsUser(std::int64_t userID, const std::function<void()>& publish) {
  std::lock_guard lock(accountMutex_);
  // The lock is held from this comparison to the end of publish(), so InitSyncProp and
  // CleanSyncProp cannot come between them. Whatever publish() calls must therefore not take
  // accountMutex_ again.
  if (LoggedInUser(options_.session->Snapshot()) != userID) return false;
  publish();
  // Remembered so that InitSyncProp can tell a repeated notice about the same account from a
  // change of account.
  shownUser_ = userID;
  return true;
}

std::string Daemon::LastSyncTimeFile(std::int64_t userID) const {
  // The user id is part of the name, so accounts sharing a home directory keep separate times:
  // user 42 has 42_last_sync_time.
  return options_.home + "/.cache/korvel/korvel-sync-daemon/" + std::to_string(userID) +
         "_last_sync_time";
}

void Daemon::SetState(std::int32_t code, std::string message) {
  // Stored and announced in one step, so that announcements come in the order of the values.
  Publish(state_, "State", State{code, std::move(message)});
}

void Daemon::SetLastSyncTime(std::int64_t unixSeconds) {
  SetInt64Prop(lastSyncTime_, "LastSyncTime", unixSeconds);
}

void Daemon::NotifyLoginChange() {
  // User data and switches are refreshed before the sync properties. InitSyncProp takes
  // accountMutex_ itself, so this must not be called with that lock held.
  SetMapProp(userInfo_, "UserInfo", options_.session->KorvelIDData());
  if (core_) core_->LoadSwitcher();
  InitSyncProp();
}

void Daemon::NotifySwitcherChange() {
  if (core_) core_->LoadSwitcher();
}

void Daemon::SendQuickSignal() { triggers_.Quick(); }

dbus::Reply<> Daemon::SyncNow() {
  // Coalesces with a request already waiting: any program may call this in a loop.
  triggers_.Quick();
  return {};
}

dbus::Reply<> Daemon::RestoreModule(const std::string& module) {
  if (!core_) return Fail("settings sync is not ready");
  if (auto st = core_->RestoreModule(module); !st) return Fail(st.error());
  return {};
}

void Daemon::Report(std::int64_t started, const std::string& outcome, const std::string& reason,
                    const std::optional<SyncError>& error,
                    const std::vector<Manager::ModuleReport>& modules) {
  const auto errorJson = [](const SyncError& e) {
    return nlohmann::ordered_json{{"code", e.Code}, {"module", e.Module}, {"message", e.Message}};
  };
  // The ordered JSON type keeps members in the order they are added. Reason, error and version are
  // left out when there is none, so readers must treat them as optional.
  nlohmann::ordered_json report = {
      {"started", started}, {"ended", std::time(nullptr)}, {"outcome", outcome}};
  if (!reason.empty()) report["reason"] = reason;
  if (error) report["error"] = errorJson(*error);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Manager::ModuleReport& m : modules) {
    nlohmann::ordered_json entry = {{"module", m.name}, {"result", m.outcome}};
    if (!m.version.empty()) entry["version"] = m.version;
    entry["bytes_sent"] = m.bytesSent;
    entry["bytes_received"] = m.bytesReceived;
    if (m.error) entry["error"] = errorJson(*m.error);
    list.push_back(std::move(entry));
  }
  report["modules"] = std::move(list);
  // Error texts are outside text (file names among them) and need not be UTF-8.
  SetStrProp(lastReport_, "LastReport",
             report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Daemon::SendLoginSyncSignal() {
  const auto delay = options_.loginSyncDelay;
  Go("sync login trigger", [this, delay] {
    // Started through Go, so the destructor waits for it. When the sleep is cut short by Close, no
    // trigger is sent.
    if (triggers_.SleepUnlessClosed(delay)) triggers_.Login();
  });
}

void Daemon::InitSyncProp() {
  // A pass that ends meanwhile publishes either before the change, which then wins, or not at
  // all.
  std::lock_guard lock(accountMutex_);
  // The user is read under the lock, so the values set below belong to the account AsUser would
  // compare against.
  const std::int64_t userID = LoggedInUser(options_.session->Snapshot());
  std::int64_t stored = 0;
  if (userID > 0) {
    if (auto text = ReadFileAll(LastSyncTimeFile(userID)); text) {
      // A missing file, or a text that does not start with a number, leaves 0, which stands for no
      // known time.
      stored = std::strtoll(text->c_str(), nullptr, 10);
    }
  }
  // A logged-in account starts out as synchronized before any pass of this process has run;
  // without one the state is idle with no text.
  SetState(userID > 0 ? kStateSynchronized : kStateIdle,
           userID > 0 ? StateText(kStateSynchronized) : "");
  // On a change of account the time is set even when it is 0, or the former account's time would
  // stay. If 42 is shown and 7 logs in without a file, LastSyncTime becomes 0.
  if (userID != shownUser_) {
    // Another account's last pass says nothing of this one's.
    SetStrProp(lastReport_, "LastReport", "");
    SetLastSyncTime(stored);
    shownUser_ = userID;
  } else if (stored > 0) {
    // For the same account a missing file does not wipe the time already shown, and its last
    // report stays as well.
    SetLastSyncTime(stored);
  }
}

void Daemon::CleanSyncProp() {
  std::lock_guard lock(accountMutex_);
  SetState(kStateIdle, "");
  SetLastSyncTime(0);
  SetStrProp(lastReport_, "LastReport", "");
  // With nobody shown, the next login counts as a change of account, even of the same user, and
  // its stored time is read again from the file.
  shownUser_ = 0;
}

NewSyncDaemonResult NewSyncDaemon(const Hardware& hardware) {
  auto conn = dbus::SessionBus();
  if (!conn) KLOG_FATAL("failed to new daemon:{}", conn.error().Text());
  const auto& conf = config::GetAXCloudConf().Sync;
  const char* home = std::getenv("HOME");
  // Allocated here and not deleted here: the pointer goes to the caller, and the export function
  // returned with it uses it too, so the daemon must still exist when that is called.
  auto* daemon = new Daemon({.hardware = hardware,
                             .session = &session::ProcessSession(),
                             .conn = *conn,
                             .home = home ? home : "",
                             .loginSyncDelay = std::chrono::seconds(conf.LoginSyncDelay),
                             .minPassGap = std::chrono::seconds(conf.MinPassGap)});
  // Exporting is a separate step, so the caller can finish its own setup before bus calls can
  // reach the daemon.
  return {daemon, [daemon, bus = *conn] {
            if (auto st = daemon->SetupDBus(bus, *daemon); !st) {
              KLOG_FATAL("failed to export manager bus:{}", st.error().Text());
            }
          }};
}

}  // namespace korvel::sync
