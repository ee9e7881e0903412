#include "sync/wake_watch.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/recovery_guard.h"
#include "dbus/signal_queue.h"
#include "dbus/variant.h"

namespace korvel::sync {

namespace {

constexpr std::size_t kQueueCapacity = 16;
// NetworkManager answers its state at once; one that hangs must not hold the watch for long.
constexpr std::chrono::milliseconds kNetworkStateTimeout{2000};

struct Source {
  const char* name;
  const char* interface;
  const char* member;
  const char* path;
};

constexpr Source kLogind = {kLogindName, "org.freedesktop.login1.Manager", "PrepareForSleep",
                            "/org/freedesktop/login1"};
constexpr Source kNetworkManager = {kNetworkManagerName, "org.freedesktop.NetworkManager",
                                    "StateChanged", "/org/freedesktop/NetworkManager"};

bool HasOwner(const dbus::Connection& bus, const char* name) {
  auto has = bus.CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner", std::string(name));
  return has && *has;
}

// The first argument of `signal` as a T; nothing when it has another type or none.
template <typename T>
std::optional<T> FirstArgument(const dbus::SignalMessage& signal) {
  if (!signal.body || g_variant_n_children(signal.body.get()) == 0) return std::nullopt;
  auto value = dbus::FromVariant<T>(dbus::Variant(g_variant_get_child_value(signal.body.get(), 0)));
  if (!value) return std::nullopt;
  return *value;
}

// NetworkManager's global state now; nothing when it is not on the bus or does not answer in
// time. Blocks for up to kNetworkStateTimeout.
std::optional<std::uint32_t> NetworkState(const dbus::Connection& bus) {
  auto reply =
      bus.Call({kNetworkManagerName, kNetworkManager.path, "org.freedesktop.DBus.Properties"},
               "Get", dbus::MakeTuple(std::string(kNetworkManager.interface), std::string("State")),
               "(v)", kNetworkStateTimeout);
  if (!reply) return std::nullopt;
  dbus::Variant boxed(g_variant_get_child_value(reply->get(), 0));
  dbus::Variant value(g_variant_get_variant(boxed.get()));
  auto state = dbus::FromVariant<std::uint32_t>(value);
  if (!state) return std::nullopt;
  return *state;
}

// Subscribes to `source` and, on a task of its own, runs `start` and then `handle` for each of
// its signals that comes from the current owner of its name.
Status Watch(const dbus::Connection& bus, const Source& source, std::function<void()> start,
             std::function<void(const dbus::SignalMessage&)> handle) {
  const std::string rule = std::string("type='signal',sender='") + source.name + "',interface='" +
                           source.interface + "',member='" + source.member + "',path='" +
                           source.path + "'";
  if (auto st = bus.AddMatch(rule); !st) return st;
  auto signals = dbus::SubscribeSignals(
      bus, {.interface = source.interface, .member = source.member, .path = source.path},
      kQueueCapacity);
  GoGuarded("sync wake watch", [bus, source, signals, start = std::move(start),
                                handle = std::move(handle)] {
    if (start) start();
    while (auto signal = signals->Receive()) {
      auto owner =
          bus.CallTyped<std::string>(dbus::BusDaemon(), "GetNameOwner", std::string(source.name));
      if (!owner || *owner != signal->sender) {
        KLOG_WARN("{} from {} ignored: not {}", source.member, signal->sender, source.name);
        continue;
      }
      handle(*signal);
    }
  });
  return {};
}

}  // namespace

Status WatchWakeUps(const dbus::Connection& systemBus, std::function<void()> trigger) {
  for (const char* name : {kLogindName, kNetworkManagerName}) {
    if (!HasOwner(systemBus, name)) {
      KLOG_DEBUG("{} is not on the system bus: no quick pass on its events", name);
    }
  }
  // The network's last known state, so that only a return to connected counts.
  auto network = std::make_shared<std::atomic<std::uint32_t>>(0u);
  auto wake = Watch(systemBus, kLogind, nullptr,
                    [systemBus, trigger, network](const dbus::SignalMessage& signal) {
                      // PrepareForSleep(true) comes before the sleep, (false) after the wake-up.
                      if (FirstArgument<bool>(signal) != false) return;
                      // The network is seldom back when logind announces the wake-up: a pass now
                      // would only fail. NetworkManager's return to connected asks for the pass
                      // instead.
                      if (auto state = NetworkState(systemBus);
                          state && *state != kNetworkConnectedGlobal) {
                        network->store(*state);
                        KLOG_INFO("woken from sleep: the settings pass waits for the network");
                        return;
                      }
                      KLOG_INFO("woken from sleep: quick settings pass");
                      trigger();
                    });
  if (!wake) return wake;

  // The state it is in now is asked on the watch's own task, never on the caller's.
  return Watch(
      systemBus, kNetworkManager,
      [systemBus, network] {
        if (auto state = NetworkState(systemBus)) network->store(*state);
      },
      [trigger, network](const dbus::SignalMessage& signal) {
        const auto state = FirstArgument<std::uint32_t>(signal);
        if (!state) return;
        const std::uint32_t previous = network->exchange(*state);
        if (*state == kNetworkConnectedGlobal && previous != kNetworkConnectedGlobal) {
          KLOG_INFO("network connected: quick settings pass");
          trigger();
        }
      });
}

}  // namespace korvel::sync
