// korvel-korvelid-daemon: the per-user session service. Start-up runs in a fixed order; every
// return from it releases the single-instance lock and ends the process with status 0.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "account/korvel_id.h"
#include "axcloud/daemon.h"
#include "axcloud/login_monitor.h"
#include "axcloud/task_dealing.h"
#include "common/instance_lock.h"
#include "common/log.h"
#include "common/stop_guard.h"
#include "dbus/graceful_exit.h"
#include "dbus/helper_client.h"
#include "dbus/shared_bus.h"
#include "dbus/user_data_watcher.h"
#include "session/session_data.h"
#include "sync/daemon.h"
#include "sync/wake_watch.h"

namespace {

// The application cloud's login monitor, kept for the life of the process and never destroyed,
// so that no exit waits for its task; null means no expiry check and no renewal.
korvel::axcloud::LoginMonitor* loginMonitor = nullptr;

struct Options {
  std::int64_t interval = 0;  // -d: the sync period in seconds, 0 for the default
};

void Usage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -d int\n    \tthe timer interval\n", program);
}

[[noreturn]] void BadUsage(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  Usage(program);
  std::exit(2);
}

// Flags as "-d 60", "-d=60", "--d 60" or "--d=60"; parsing stops at the first argument that is
// not a flag, or after "--".
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      std::exit(0);
    }
    if (name != "d") BadUsage(argv[0], "flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= argc) BadUsage(argv[0], "flag needs an argument: -d");
      value = argv[++i];
    }
    std::int64_t interval = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), interval);
    if (ec != std::errc() || end != value->data() + value->size()) {
      BadUsage(argv[0], "invalid value \"" + std::string(*value) + "\" for flag -d: parse error");
    }
    if (interval < 0) {
      BadUsage(argv[0], "invalid value \"" + std::string(*value) +
                            "\" for flag -d: the timer interval must not be negative");
    }
    options.interval = interval;
  }
  return options;
}

// Ends the process once the idle-exit watcher decides so.
void StartExitTask(std::shared_ptr<korvel::Channel<int>> exitQueue) {
  std::thread([exitQueue] {
    if (!exitQueue->Receive()) return;
    KLOG_INFO("no D-Bus activity and no session, the daemon exits");
    if (!korvel::StopGuard::WaitNone(korvel::kStopWait)) {
      KLOG_ERROR("exiting with keyring work still running after {} s", korvel::kStopWait.count());
    }
    korvel::log::Flush();
    std::_Exit(0);
  }).detach();
}

int Start(const Options& options) {
  korvel::InstanceLock lock(
      korvel::InstanceLock::PathFor("korvel-korvelid-daemon-" + std::to_string(getuid())));
  auto locked = lock.TryLock();
  if (!locked) KLOG_FATAL("failed to start: {}", locked.error().Text());
  if (!*locked) KLOG_FATAL("quit with another process running");

  if (auto st = korvel::helper_client::Init(); !st) {
    KLOG_ERROR("failed to init helper: {}", st.error().Text());
    return 0;
  }
  auto hardware = korvel::helper_client::GetHardware();
  if (!hardware) {
    KLOG_ERROR("failed to get hardware info: {}", hardware.error().Text());
    return 0;
  }
  KLOG_INFO("hardware id {}", hardware->ID);

  korvel::session::SessionData& session = korvel::session::ProcessSession();
  session.Update([&](korvel::session::SessionRecord& record) { record.HardwareID = hardware->ID; });

  // Loads the stored session; its failures to reach the session bus or to export end the
  // process inside.
  korvel::axcloud::NewDaemonResult axcloud = korvel::axcloud::NewAXCloudDaemon(*hardware, session);
  korvel::axcloud::Daemon* axDaemon = axcloud.daemon;

  auto account = korvel::account::NewClient(*hardware);
  if (!account) {
    KLOG_ERROR("failed to new korvelid: {}", account.error().Text());
    return 0;
  }
  korvel::account::KorvelID* korvelID = account->client;

  // Its construction and export failures end the process inside.
  korvel::sync::NewSyncDaemonResult sync = korvel::sync::NewSyncDaemon(*hardware);
  korvel::sync::Daemon* syncDaemon = sync.daemon;

  StartExitTask(korvel::dbus::GracefulExit([axDaemon] {
    if (axDaemon->GetUserInfo().UserID <= 0) {
      KLOG_INFO("no application-cloud session exists");
      return true;
    }
    KLOG_INFO("an application-cloud session exists, the daemon keeps running");
    return false;
  }));

  if (auto st = korvel::dbus::Monitor([syncDaemon] { syncDaemon->NotifyLoginChange(); },
                                      [korvelID] { korvelID->NotifyLoginChange(); });
      !st) {
    KLOG_ERROR("session.Monitor fail err={}", st.error().Text());
    return 0;
  }

  axcloud.setupDBus();
  sync.setupDBus();
  // Without the account object the process still serves; the failure is only logged.
  // FlushUseInfo renews through the application cloud, which announces the renewed profile in
  // UserData and logs out on an expired login.
  if (auto st = account->setupDBus(
          {.tokenGenerator = [axDaemon] { return axDaemon->GetAccessToken(); },
           .sessionRenewer = [axDaemon] { return axDaemon->AutoRenewalSess(); },
           .quickSyncRequester = [syncDaemon] { syncDaemon->SendQuickSignal(); }});
      !st) {
    KLOG_ERROR("korvelIDSetupDbusfunc fail err={}", st.error().Text());
  }

  loginMonitor = korvel::axcloud::MonitorLogin(*axDaemon, axDaemon->Bus()).release();
  syncDaemon->Monitor();
  korvelID->Monitor();
  korvel::axcloud::TaskDealing();
  // Waking from sleep and the network coming back ask for a pass too (the gap still applies).
  if (auto systemBus = korvel::dbus::SystemBus(); systemBus) {
    if (auto st =
            korvel::sync::WatchWakeUps(*systemBus, [syncDaemon] { syncDaemon->SendQuickSignal(); });
        !st) {
      KLOG_WARN("no quick passes on wake-ups: {}", st.error().Text());
    }
  }
  korvelID->NotifyLoginChange();
  syncDaemon->NotifyLoginChange();
  axDaemon->AXCloudTokenErrLogout();

  KLOG_INFO("daemon started, sync interval {}", options.interval);
  // The settings-sync schedule; signals and the idle exit end the process.
  syncDaemon->StartTimer(options.interval);
}

}  // namespace

int main(int argc, char** argv) {
  korvel::log::Init("daemon-", argv[0]);
  const Options options = ParseOptions(argc, argv);
  return Start(options);
}
