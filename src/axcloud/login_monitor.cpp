/*
 * Keeps the daemon's login state in step with the account service from one background task.
 * MonitorLogin adds the match rule, subscribes, renews the session once and builds the
 * LoginMonitor, whose task then waits on the signal channel. A received signal goes to SignalPass;
 * a wait that runs out goes to TimerPass. Both passes decide on a snapshot of the session and act
 * through the daemon or the session's event queue.
 */
#include "axcloud/login_monitor.h"

#include <ctime>

#include "common/log.h"
#include "common/recovery_guard.h"
#include "session/event_queue.h"

namespace korvel::axcloud {

namespace {

constexpr std::size_t kSignalQueueCapacity = 20;
// A session this close to its expiry is logged out rather than used.
constexpr std::chrono::seconds kExpiryMargin{10};

}  // namespace

// Breaks the time down in the local zone, zeroes the clock fields and converts back: 15:42:07
// becomes 00:00:00 of the same local day.
std::chrono::system_clock::time_point LocalMidnight(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // -1 makes mktime work out daylight saving for midnight itself; the flag taken from `now` can be
  // wrong on a day the clocks change.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// task_ is the last member, so the thread starts once the others are built; declared earlier, Run
// could read unbuilt members.
LoginMonitor::LoginMonitor(Daemon& daemon, dbus::Connection conn,
                           std::shared_ptr<dbus::SignalChannel> signals, MonitorOptions options)
    : daemon_(daemon),
      conn_(std::move(conn)),
      signals_(std::move(signals)),
      options_(std::move(options)),
      task_([this](std::stop_token stop) { Run(stop); }) {}

// The stop is requested before the channel closes, so the woken task sees it. The join happens
// when task_ is destroyed, before the members it uses.
LoginMonitor::~LoginMonitor() {
  task_.request_stop();
  // Wakes the task; the subscription drops what arrives later.
  signals_->Close();
}

void LoginMonitor::Run(std::stop_token stop) {
  RunGuarded("MonitorLogin fail", [&] {
    while (!stop.stop_requested()) {
      auto signal = signals_->ReceiveFor(options_.period);
      // Checked again after the wait, so nothing is handled once shutdown has begun.
      if (stop.stop_requested()) return;
      if (signal) {
        SignalPass(*signal);
      } else if (signals_->Closed()) {
        return;
      } else {
        TimerPass();
      }
    }
  });
}

void LoginMonitor::TimerPass() {
  const session::SessionRecord record = daemon_.Session().Snapshot();
  if (record.VordaID.empty()) return;
  const auto now = options_.now();
  // With an expiry at 12:00:08, a pass at 12:00:00 logs out, because 08 is less than 10; an expiry
  // at 12:00:10 is left alone.
  if (record.AXCloudLogin && record.Expiry < now + kExpiryMargin) {
    if (auto out = daemon_.Logout(); !out) {
      const Error* e = out.error().AsError();
      KLOG_ERROR("axDaemon.Logout fail err={}", e ? e->Text() : "");
      return;
    }
  }
  if (record.AXCloudLogin && record.RefreshSessionTime < LocalMidnight(now)) {
    if (auto st = daemon_.AutoRenewalSess(); !st) {
      KLOG_ERROR("AutoRenewalSess fail err={},continue", st.error().Text());
    }
  }
}

// Signals carry the sender's unique bus name, so the well-known name is resolved first. A failed
// lookup counts as no match.
bool LoginMonitor::FromAccountService(const std::string& sender) const {
  auto owner =
      conn_.CallTyped<std::string>(dbus::BusDaemon(), "GetNameOwner", std::string(kAccountBusName));
  return owner && *owner == sender;
}

void LoginMonitor::SignalPass(const dbus::SignalMessage& signal) {
  if (signal.path != kAccountPath || signal.interface != kAccountInterface ||
      signal.member != "LoginState") {
    return;
  }
  KLOG_DEBUG("LoginState signal sender={} name={}.{} path={} args={}", signal.sender,
             signal.interface, signal.member, signal.path,
             signal.body ? signal.body.Print() : "()");
  // The match rule names the account service, but the library's own subscription does not:
  // anyone else could otherwise log the application cloud out.
  if (!FromAccountService(signal.sender)) {
    KLOG_WARN("LoginState from {} ignored: not the account service", signal.sender);
    return;
  }
  if (!signal.body || g_variant_n_children(signal.body.get()) == 0) return;
  const dbus::Variant first(g_variant_get_child_value(signal.body.get(), 0));
  auto state = dbus::FromVariant<std::int32_t>(first);
  if (!state) return;
  if (*state == kLoginStateOut) {
    const session::SessionRecord record = daemon_.Session().Snapshot();
    if (record.VordaID.empty()) return;
    daemon_.SetLastSyncTm(0);
    // The token comes from the snapshot taken above and travels with the event.
    session::EventQueue().Send(
        session::MsgSt{.IType = session::MsgSessionClear, .Data = record.AXCloudToken});
  } else if (*state == kLoginStateIn) {
    daemon_.SetLastSyncTm(daemon_.Switches().LastSyncTm());
  }
}

std::unique_ptr<LoginMonitor> MonitorLogin(Daemon& daemon, dbus::Connection conn,
                                           MonitorOptions options) {
  if (!conn) return nullptr;
  const std::string rule = std::string("type='signal',sender='") + kAccountBusName + "',path='" +
                           kAccountPath + "',interface='" + kAccountInterface +
                           "',member='LoginState'";
  if (auto st = conn.AddMatch(rule); !st) {
    KLOG_ERROR("sync add match signal error:{}", st.error().Text());
    return nullptr;
  }
  // Subscribing before the renewal lets signals that arrive meanwhile wait in the channel.
  auto signals = dbus::SubscribeSignals(
      conn, {.interface = kAccountInterface, .member = "LoginState", .path = kAccountPath},
      kSignalQueueCapacity);
  if (auto st = daemon.AutoRenewalSess(); !st) {
    KLOG_ERROR("AutoRenewalSess fail err={},continue", st.error().Text());
  }
  return std::make_unique<LoginMonitor>(daemon, std::move(conn), std::move(signals),
                                        std::move(options));
}

}  // namespace korvel::axcloud
