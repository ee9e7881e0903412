// korvel-sync-helper on a private system bus with the fixture machine: start to name owned
// (median of 20 starts), and GetHardware against org.freedesktop.DBus.Peer.Ping to the helper on
// the same bus in the same run. Prints the figures and the ratio.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dbus/connection.h"
#include "support/helper_machine.h"
#include "support/test_env.h"

namespace {

using namespace korvel;
using namespace korvel::dbus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStarts = 20;
constexpr int kCalls = 20000;
constexpr int kRounds = 10;  // interleaved, so that drift of the machine hits both alike
constexpr int kWarmUp = 1000;

const ObjectRef kHelper{"com.korvel.sync.Helper", "/com/korvel/sync/Helper",
                        "com.korvel.sync.Helper"};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool NameOwned(const Connection& conn) {
  auto owned = conn.CallTyped<bool>(BusDaemon(), "NameHasOwner", kHelper.destination);
  return owned && *owned;
}

// Starts the helper and waits, polling the bus daemon, until it owns its name.
std::optional<Clock::duration> StartHelper(const test::TestEnv& env,
                                           const test::HelperMachine& machine,
                                           const Connection& conn, test::ChildProcess& helper) {
  test::ChildOptions options = env.ProcessOptions("helper", {test::HelperProgram().string()});
  for (auto& [key, value] : machine.Env("http://127.0.0.1:9/account")) options.env[key] = value;
  const auto start = Clock::now();
  if (!helper.Start(options)) return std::nullopt;
  while (!NameOwned(conn)) {
    if (!helper.Running() || Clock::now() - start > 15s) return std::nullopt;
  }
  return Clock::now() - start;
}

}  // namespace

int main() {
  test::TestEnv env({.sessionBus = false, .systemBus = true});
  test::HelperMachine machine;
  auto conn = Connection::Open(env.SystemBusAddress());
  if (!conn) {
    std::fprintf(stderr, "no bus connection\n");
    return 1;
  }

  std::vector<double> starts;
  for (int i = 0; i < kStarts; ++i) {
    test::ChildProcess helper;
    auto took = StartHelper(env, machine, *conn, helper);
    if (!took) {
      std::fprintf(stderr, "the helper did not start:\n%s\n", helper.Output().c_str());
      return 1;
    }
    starts.push_back(Millis(*took));
    helper.Signal(SIGINT);
    helper.Wait(10s);
    while (NameOwned(*conn)) std::this_thread::sleep_for(1ms);
  }
  std::ranges::sort(starts);
  const double median = (starts[kStarts / 2 - 1] + starts[kStarts / 2]) / 2;

  test::ChildProcess helper;
  if (!StartHelper(env, machine, *conn, helper)) {
    std::fprintf(stderr, "the helper did not start:\n%s\n", helper.Output().c_str());
    return 1;
  }
  const ObjectRef peer{kHelper.destination, kHelper.path, "org.freedesktop.DBus.Peer"};
  const Variant none = MakeTuple();
  struct Series {
    const char* name;
    std::function<bool()> call;
    Clock::duration total{};
  } series[] = {
      {"Peer.Ping", [&] { return conn->Call(peer, "Ping", none, "()").has_value(); }},
      {"GetHardware",
       [&] {
         return conn->Call(kHelper, "GetHardware", none, "((sssssbxxss(ssssssssssss)))")
             .has_value();
       }},
  };
  for (auto& s : series) {
    for (int i = 0; i < kWarmUp; ++i) {
      if (!s.call()) {
        std::fprintf(stderr, "%s failed\n", s.name);
        return 1;
      }
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    for (auto& s : series) {
      const auto start = Clock::now();
      for (int i = 0; i < kCalls / kRounds; ++i) {
        if (!s.call()) {
          std::fprintf(stderr, "%s failed\n", s.name);
          return 1;
        }
      }
      s.total += Clock::now() - start;
    }
  }

  std::printf(
      "start to name owned, %d starts: median %.1f ms (min %.1f, max %.1f) "
      "(target < 100) %s\n",
      kStarts, median, starts.front(), starts.back(), median < 100 ? "ok" : "MISSED");
  std::printf("%d calls each on a private system bus\n", kCalls);
  for (const auto& s : series) {
    std::printf("  %-12s %8.1f us per call\n", s.name, 1000 * Millis(s.total) / kCalls);
  }
  const double ratio = Millis(series[1].total) / Millis(series[0].total);
  std::printf("GetHardware / Ping = %.2f (target <= 2) %s\n", ratio, ratio <= 2 ? "ok" : "MISSED");
  return 0;
}
