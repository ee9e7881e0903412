// The settings-sync service com.korvel.sync.Daemon: accepts the settings owners' registrations,
// exposes the sync switches, runs the synchronisation schedule (a timer, a quick trigger after
// switch changes, a delayed one after login, and the end of the minimum gap for a pass asked for
// inside it or one that must follow the last) and publishes the state of the last pass and the
// time of the last successful one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/hardware_record.h"
#include "dbus/connection.h"
#include "dbus/dbus_proxy.h"
#include "dbus/service_spec.h"
#include "dbus/signal_queue.h"
#include "dbus/variant.h"
#include "session/session_data.h"
#include "sync/manager.h"
#include "sync/triggers.h"

namespace korvel::sync {

inline constexpr const char* kBusName = "com.korvel.sync.Daemon";
inline constexpr const char* kObjectPath = "/com/korvel/sync/Daemon";
inline constexpr const char* kInterface = "com.korvel.sync.Daemon";
// The second interface of the same object: what the last pass did, and a pass on request.
inline constexpr const char* kReportInterface = "com.korvel.sync.Report";

// The State property: code and message.
using State = std::tuple<std::int32_t, std::string>;

// "Synchronizing" for 100, "Synchronized" for 200, empty for any other code.
std::string StateText(std::int32_t code);

struct DaemonOptions {
  Hardware hardware;
  session::SessionData* session = nullptr;
  dbus::Connection conn;
  std::string home;  // HOME at start
  std::chrono::seconds loginSyncDelay{30};
  // After an account's pass, the time before its next one; a pass asked for sooner runs when
  // the gap ends.
  std::chrono::seconds minPassGap{30};
  // How long a failed pass waits before it shows its error.
  std::chrono::milliseconds errorDelay{3000};
  std::chrono::milliseconds ownerCallTimeout = Manager::kOwnerCallTimeout;
};

class Daemon : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  // Builds the engine too; the service is ready for every call once constructed.
  explicit Daemon(DaemonOptions options);
  ~Daemon() override;

  std::string GetDBusInterface() const override { return kInterface; }
  std::string GetDBusName() const override { return kBusName; }
  std::string GetDBusPath() const override { return kObjectPath; }
  dbus::ServiceSpec MakeDBusSpec() override;

  // D-Bus methods.
  dbus::Reply<> Register(const dbus::Sender& caller, const std::string& name,
                         const std::string& path);
  dbus::Reply<> SwitcherSet(const std::string& name, bool enabled);
  dbus::Reply<bool> SwitcherGet(const std::string& name);
  dbus::Reply<std::string> SwitcherDump();
  dbus::Reply<bool> IsOnline();
  dbus::Reply<> Login();
  dbus::Reply<> Logout();
  dbus::Reply<> OnMessage(const dbus::VariantMap& message);
  dbus::Reply<> OnCancel();
  // Report interface: puts one quick trigger and answers at once; the pass still keeps the gap.
  dbus::Reply<> SyncNow();
  // Report interface: writes the module's restore point back through its owner.
  dbus::Reply<> RestoreModule(const std::string& module);

  // Starts the login monitor: LoginState of the account service.
  void Monitor();
  // Runs the schedule on the calling thread; never returns.
  [[noreturn]] void StartTimer(std::int64_t intervalSeconds);
  // One pass attempt: the gate, the gap, the pass and the State and LastSyncTime it leaves.
  // What the pass leaves is published only while its account is still the one logged in.
  void DoSync();
  // The end of DoSync's pass for `userID`, begun at `started` (Unix seconds): publishes what
  // `outcome` leaves while `userID` is still logged in and then, when the outcome asks for
  // another pass, puts a gap end one minimum gap from now. Public so that what the schedule makes
  // of each outcome can be checked without an engine that produces it.
  void FinishPass(std::int64_t userID, std::int64_t started, const Manager::PassOutcome& outcome);

  void NotifyLoginChange();
  void NotifySwitcherChange();
  void SendQuickSignal();
  void SendLoginSyncSignal();
  // The properties of the session's account after a login change: State, its LastSyncTime
  // from its file, and no report of another account's pass.
  void InitSyncProp();
  // The properties after a logout: State 0, LastSyncTime 0, no report.
  void CleanSyncProp();

  Manager* Core() { return core_.get(); }
  Triggers& Schedule() { return triggers_; }
  State CurrentState() const { return Load(state_); }
  std::int64_t LastSyncTime() const { return Load(lastSyncTime_); }
  // The LastReport property: JSON of the last pass attempt (empty before the first).
  std::string LastReport() const { return Load(lastReport_); }
  // <home>/.cache/korvel/korvel-sync-daemon/<user id>_last_sync_time
  std::string LastSyncTimeFile(std::int64_t userID) const;

 private:
  void SetState(std::int32_t code, std::string message);
  // Publishes the report of the attempt begun at `started` (Unix seconds).
  void Report(std::int64_t started, const std::string& outcome, const std::string& reason,
              const std::optional<SyncError>& error,
              const std::vector<Manager::ModuleReport>& modules);
  void SetLastSyncTime(std::int64_t unixSeconds);
  // Runs `publish` while the session's user is `userID` (0: nobody), with no login change in
  // between, and makes `userID` the account the properties speak of; false when another one is
  // logged in by now.
  bool AsUser(std::int64_t userID, const std::function<void()>& publish);
  void MonitorLoop(std::shared_ptr<dbus::SignalChannel> signals);
  // Runs `work` on a task of its own that the destructor waits for.
  void Go(std::string name, std::function<void()> work);
  void TaskEnded();

  DaemonOptions options_;
  std::unique_ptr<Manager> core_;
  Triggers triggers_;
  std::mutex tasksMutex_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
  std::mutex passTimesMutex_;
  // When each account's last pass ended, on the steady clock: a step of the wall clock neither
  // holds passes nor lets them come closer than the gap.
  std::map<std::int64_t, Triggers::Clock::time_point> lastPassTimes_;
  // Held while the properties follow a login change, and while a pass publishes what it left,
  // so that a pass cannot publish for an account just logged out.
  std::mutex accountMutex_;
  // The account whose pass LastReport and LastSyncTime show; 0 for nobody.
  std::int64_t shownUser_ = 0;
  // Property fields, under the frame's property lock.
  State state_{0, ""};
  std::int64_t lastSyncTime_ = 0;
  std::string lastReport_;
  dbus::VariantMap userInfo_;
  std::string machineName_;
};

struct NewSyncDaemonResult {
  Daemon* daemon = nullptr;
  std::function<void()> setupDBus;
};

// The process-wide service with its engine on the shared session connection (failing to reach
// the bus ends the process) and its set-up step, the export (its failure ends the process).
NewSyncDaemonResult NewSyncDaemon(const Hardware& hardware);

}  // namespace korvel::sync
