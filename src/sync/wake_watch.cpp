#include "sync/wake_watch.h"

#include <memory>
#include <string>

#include "common/log.h"
#include "common/recovery_guard.h"
#include "dbus/signal_queue.h"
#include "dbus/variant.h"

namespace korvel::sync {

namespace {

constexpr std::size_t kQueueCapacity = 16;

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

// Subscribes to `source` and runs `handle` on a task of its own for each of its signals that
// comes from the current owner of its name.
Status Watch(const dbus::Connection& bus, const Source& source,
             std::function<void(const dbus::SignalMessage&)> handle) {
  const std::string rule = std::string("type='signal',sender='") + source.name + "',interface='" +
                           source.interface + "',member='" + source.member + "',path='" +
                           source.path + "'";
  if (auto st = bus.AddMatch(rule); !st) return st;
  auto signals = dbus::SubscribeSignals(
      bus, {.interface = source.interface, .member = source.member, .path = source.path},
      kQueueCapacity);
  GoGuarded("sync wake watch", [bus, source, signals, handle = std::move(handle)] {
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
  auto wake = Watch(systemBus, kLogind, [trigger](const dbus::SignalMessage& signal) {
    // PrepareForSleep(true) comes before the sleep, (false) after the wake-up.
    if (FirstArgument<bool>(signal) == false) {
      KLOG_INFO("woken from sleep: quick settings pass");
      trigger();
    }
  });
  if (!wake) return wake;

  // The state it is in now, so that only a return to connected counts.
  auto initial = systemBus.CallTyped<dbus::Variant>(
      {kNetworkManagerName, kNetworkManager.path, "org.freedesktop.DBus.Properties"}, "Get",
      std::string(kNetworkManager.interface), std::string("State"));
  auto current = initial ? dbus::FromVariant<std::uint32_t>(*initial) : Result<std::uint32_t>(0u);
  auto last = std::make_shared<std::uint32_t>(current ? *current : 0u);
  return Watch(systemBus, kNetworkManager, [trigger, last](const dbus::SignalMessage& signal) {
    const auto state = FirstArgument<std::uint32_t>(signal);
    if (!state) return;
    const bool reconnected = *state == kNetworkConnectedGlobal && *last != kNetworkConnectedGlobal;
    *last = *state;
    if (reconnected) {
      KLOG_INFO("network connected: quick settings pass");
      trigger();
    }
  });
}

}  // namespace korvel::sync
