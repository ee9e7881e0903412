// korvel-korvelid-daemon with a user logged in (the session in a real keyring, korvel-devcloud
// behind it, the helper's stand-in answering on the system bus): exec to all its bus names owned
// (median of 20 starts) and resident memory once it has gone idle. The baseline, measured in the
// same run, is korvel-helper-stand-in: a process with the same bus frame and one name, and no
// work of its own. Prints the figures and the ratios.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbus/connection.h"
#include "support/devcloud_client.h"
#include "support/test_env.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStarts = 20;
constexpr auto kSettle = 5s;  // start-up work (renewal, white list, first pull) is over by then
const std::string kHardwareID(64, '3');
const std::vector<std::string> kDaemonNames = {"com.korvel.korvelid", "com.korvel.axcloud.Daemon",
                                               "com.korvel.sync.Daemon"};
const std::vector<std::string> kHelperNames = {"com.korvel.sync.Helper"};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool AllOwned(const dbus::Connection& conn, const std::vector<std::string>& names) {
  return std::ranges::all_of(names, [&](const std::string& name) {
    auto owned = conn.CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner", name);
    return owned && *owned;
  });
}

bool NoneOwned(const dbus::Connection& conn, const std::vector<std::string>& names) {
  return std::ranges::none_of(names, [&](const std::string& name) {
    auto owned = conn.CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner", name);
    return owned && *owned;
  });
}

// Starts `options` and polls the bus daemon until every one of `names` is owned.
std::optional<Clock::duration> StartUntilOwned(test::ChildProcess& child,
                                               test::ChildOptions options,
                                               const dbus::Connection& conn,
                                               const std::vector<std::string>& names) {
  const auto start = Clock::now();
  if (!child.Start(std::move(options))) return std::nullopt;
  while (!AllOwned(conn, names)) {
    if (!child.Running() || Clock::now() - start > 15s) return std::nullopt;
  }
  return Clock::now() - start;
}

void StopAndRelease(test::ChildProcess& child, const dbus::Connection& conn,
                    const std::vector<std::string>& names) {
  child.Signal(SIGINT);
  if (!child.Wait(10s)) child.Stop();
  while (!NoneOwned(conn, names)) std::this_thread::sleep_for(1ms);
}

// VmRSS of `pid` in KiB; 0 when unreadable.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct Figures {
  double medianMs = 0, minMs = 0, maxMs = 0;
  long idleKiB = 0;
  bool idleCheck = true;
};

// kStarts timed starts, then one more left to go idle for the memory figure.
std::optional<Figures> Measure(
    const char* what, const std::function<test::ChildOptions()>& make, const dbus::Connection& conn,
    const std::vector<std::string>& names,
    const std::function<bool()>& idleCheck = [] { return true; }) {
  std::vector<double> starts;
  for (int i = 0; i <= kStarts; ++i) {
    test::ChildProcess child;
    auto took = StartUntilOwned(child, make(), conn, names);
    if (!took) {
      std::fprintf(stderr, "%s did not start:\n%s\n", what, child.Output().c_str());
      return std::nullopt;
    }
    if (i < kStarts) {
      starts.push_back(Millis(*took));
      // Stopped before its start-up work is done, the daemon could lose the renewed session
      // that the next start needs.
      for (auto until = Clock::now() + 15s; !idleCheck() && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
      }
      StopAndRelease(child, conn, names);
      continue;
    }
    std::this_thread::sleep_for(kSettle);
    Figures figures;
    figures.idleKiB = ResidentKiB(child.Pid());
    figures.idleCheck = idleCheck();
    StopAndRelease(child, conn, names);
    std::ranges::sort(starts);
    figures.medianMs = (starts[kStarts / 2 - 1] + starts[kStarts / 2]) / 2;
    figures.minMs = starts.front();
    figures.maxMs = starts.back();
    return figures;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  test::TestEnv env({.systemBus = true, .keyring = true, .devcloud = true});
  const auto sysroot = env.Dir() / "sysroot";
  const auto settings = sysroot / "usr/share/korvel-korvelid-daemon/settings";
  std::filesystem::create_directories(settings);
  std::ofstream(settings / "settings.ini")
      << "[axcloud]\nServer=" << env.DevcloudUrl()
      << "/axcloud\nClientID=korvel-axcloud-desktop\nScope=base user\nState=korvel-axcloud\n"
         "LogLevel=info\n";
  std::filesystem::create_directories(sysroot / "etc");
  std::ofstream(sysroot / "etc/os-version")
      << "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=1\n";
  std::filesystem::create_directories(env.Dir() / "tmp");

  auto session = dbus::Connection::Open(env.SessionBusAddress());
  auto system = dbus::Connection::Open(env.SystemBusAddress());
  if (!session || !system) {
    std::fprintf(stderr, "no bus connection\n");
    return 1;
  }
  if (!test::StoreDevcloudSession(env, "bench-user", kHardwareID)) {
    std::fprintf(stderr, "could not sign the user in at korvel-devcloud\n");
    return 1;
  }
  const auto standIn = [&] {
    return env.ProcessOptions(
        "helper",
        {(test::BuildDir() / "bin" / "korvel-helper-stand-in").string(), "--id", kHardwareID});
  };
  const auto daemon = [&] {
    test::ChildOptions options = env.ProcessOptions(
        "daemon", {(test::BuildDir() / "bin" / "korvel-korvelid-daemon").string()});
    options.env["KORVEL_SYSROOT"] = sysroot.string();
    options.env["TMPDIR"] = (env.Dir() / "tmp").string();
    options.env["KORVELID_OAUTH_URI"] = env.DevcloudUrl() + "/account";
    return options;
  };

  const auto baseline = Measure("korvel-helper-stand-in", standIn, *system, kHelperNames);
  if (!baseline) return 1;
  test::ChildProcess helper;
  if (!StartUntilOwned(helper, standIn(), *system, kHelperNames)) {
    std::fprintf(stderr, "the helper stand-in did not start\n");
    return 1;
  }
  // A start that lost the session would measure the wrong thing.
  const auto loggedIn = [&] {
    auto login = session->CallTyped<dbus::Variant>(
        {"com.korvel.korvelid", "/com/korvel/korvelid", "org.freedesktop.DBus.Properties"}, "Get",
        std::string("com.korvel.korvelid"), std::string("IsLogin"));
    return login && *login == dbus::ToVariant(true);
  };
  const auto measured = Measure("korvel-korvelid-daemon", daemon, *session, kDaemonNames, loggedIn);
  if (!measured) return 1;

  std::printf("%d starts each, exec to names owned:\n", kStarts);
  std::printf("  helper stand-in (baseline)  median %6.1f ms (min %.1f, max %.1f)\n",
              baseline->medianMs, baseline->minMs, baseline->maxMs);
  std::printf(
      "  daemon, user logged in      median %6.1f ms (min %.1f, max %.1f) (target <= 100) %s\n",
      measured->medianMs, measured->minMs, measured->maxMs,
      measured->medianMs <= 100 ? "ok" : "MISSED");
  std::printf("  daemon / baseline = %.2f\n", measured->medianMs / baseline->medianMs);
  std::printf("resident memory after %lld s idle:\n", static_cast<long long>(kSettle.count()));
  std::printf("  helper stand-in (baseline)  %6.1f MiB\n", baseline->idleKiB / 1024.0);
  std::printf("  daemon, user logged in      %6.1f MiB (target <= 20) %s\n",
              measured->idleKiB / 1024.0, measured->idleKiB <= 20 * 1024 ? "ok" : "MISSED");
  std::printf("  daemon / baseline = %.2f\n",
              static_cast<double>(measured->idleKiB) / std::max(1L, baseline->idleKiB));
  std::printf("the user was %s while the daemon idled\n",
              measured->idleCheck ? "logged in" : "NOT logged in");
  return 0;
}
