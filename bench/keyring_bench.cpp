// Keyring round trips against a real gnome-keyring on a private session bus, each set against a
// bare D-Bus ping of the same keyring daemon measured in the same run.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "keyring/keyring.h"
#include "support/test_env.h"

namespace {

constexpr int kSamples = 50;

struct Figures {
  double median = 0;
  double p90 = 0;
};

Figures Measure(const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

}  // namespace

int main() {
  korvel::test::TestEnv env({.keyring = true});
  env.ExportEnvironment();
  namespace keyring = korvel::keyring;

  // The store and the ping share the process's session connection; it must outlive the bus
  // without ending the process.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  const auto ping = [bus] {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  };
  const std::string text(600, 'x');  // about the size of a session record
  const std::string service = "axcloud_session";
  const std::string user = "korvelid-sync-daemon";
  int round = 0;

  // Warm up: the first operation connects and opens the transfer session.
  if (!ping() || !keyring::Set(service, user, text)) return 1;

  const Figures pingFigures = Measure(ping);
  const Figures setFigures = Measure(
      [&] { return keyring::Set(service, user, text + std::to_string(++round)).has_value(); });
  const Figures getFigures = Measure([&] { return keyring::Get(service, user).has_value(); });
  const Figures missFigures = Measure([&] {
    const auto got = keyring::Get("never_written", user);
    return !got && got.error().Is(keyring::ErrSecretNotFound());
  });
  const Figures deleteFigures = Measure([&] {
    return keyring::Set("bench_delete", user, text).has_value() &&
           keyring::Delete("bench_delete", user).has_value();
  });

  std::printf("%d samples each; milliseconds; ratio = median / median of the ping\n", kSamples);
  std::printf("%-22s %9s %9s %9s\n", "operation", "median", "p90", "ratio");
  const auto row = [&](const char* name, Figures f) {
    std::printf("%-22s %9.2f %9.2f %9.1f\n", name, f.median, f.p90, f.median / pingFigures.median);
  };
  row("ping (baseline)", pingFigures);
  row("Set (replace)", setFigures);
  row("Get", getFigures);
  row("Get (not found)", missFigures);
  row("Set + Delete", deleteFigures);
  g_object_unref(bus);
  return 0;
}
