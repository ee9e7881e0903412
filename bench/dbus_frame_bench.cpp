// Round trips through the service frame against org.freedesktop.DBus.Peer.Ping to the same
// connection, on a private bus in the same run: a trivial method (answered from a worker) and
// Properties.Get (answered on the bus thread), once on a one-method service and once on the
// account service with its whole surface (MeteInfo without a session answers its numbered error
// at once, without a server call). The floor is a bare GLib object on the same connection and bus
// thread whose method is answered from a GLib thread pool: what any service answering from a
// worker pays. Prints the ratios to Ping and, for methods, to the floor.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "account/korvel_id.h"
#include "dbus/bus_thread.h"
#include "dbus/dbus_proxy.h"
#include "dbus/shared_bus.h"
#include "support/test_env.h"

namespace {

using namespace korvel;
using namespace korvel::dbus;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 20000;
constexpr int kRounds = 10;  // interleaved, so that drift of the machine hits all three alike
constexpr int kWarmUp = 1000;

class Trivial : public DBusCore, public DBusProxy {
 public:
  ~Trivial() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.korvel.bench.Frame"; }
  std::string GetDBusName() const override { return "com.korvel.bench.Frame"; }
  std::string GetDBusPath() const override { return "/com/korvel/bench/Frame"; }
  ServiceSpec MakeDBusSpec() override {
    return {.methods = {Method("Nop", []() -> Reply<> { return {}; })},
            .properties = {Property("Value", &value_)}};
  }

 private:
  std::string value_ = "some value";
};

// The floor: a method registered with GDBus alone, answered by a GLib pool thread.
class BareWorkerService {
 public:
  static constexpr const char* kPath = "/com/korvel/bench/Bare";
  static constexpr const char* kInterface = "com.korvel.bench.Bare";

  explicit BareWorkerService(GDBusConnection* conn) : conn_(conn) {
    pool_ = g_thread_pool_new(
        [](gpointer invocation, gpointer) {
          g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(invocation),
                                                nullptr);
        },
        nullptr, 4, FALSE, nullptr);
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='com.korvel.bench.Bare'><method name='Nop'/></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable kVTable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer pool) {
          g_thread_pool_push(static_cast<GThreadPool*>(pool), invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    BusThread::Instance().Invoke([&] {
      id_ = g_dbus_connection_register_object(conn_, kPath, node_->interfaces[0], &kVTable, pool_,
                                              nullptr, nullptr);
    });
  }
  ~BareWorkerService() {
    BusThread::Instance().Invoke([&] { g_dbus_connection_unregister_object(conn_, id_); });
    g_thread_pool_free(pool_, FALSE, TRUE);
    g_dbus_node_info_unref(node_);
  }
  bool Registered() const { return id_ != 0; }

 private:
  GDBusConnection* conn_;
  GThreadPool* pool_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  unsigned id_ = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of every thread of this process (the bus daemon's is not counted): on a loaded machine
// it shows what a call costs here when wall time does not.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// `--only NAME` measures one series beside Ping, for a profiler.
int main(int argc, char** argv) {
  const std::string only = argc == 3 && std::string(argv[1]) == "--only" ? argv[2] : "";
  test::TestEnv env({.sessionBus = true});
  env.ExportEnvironment();
  auto shared = SessionBus();
  auto client = Connection::Open(env.SessionBusAddress());
  if (!shared || !client) {
    std::fprintf(stderr, "no bus connection\n");
    return 1;
  }
  Trivial service;
  if (auto st = service.SetupDBus(*shared, service); !st) {
    std::fprintf(stderr, "export failed: %s\n", st.error().Text().c_str());
    return 1;
  }

  BareWorkerService bare(shared->get());
  if (!bare.Registered()) {
    std::fprintf(stderr, "bare service not registered\n");
    return 1;
  }
  const ObjectRef bareRef{service.GetDBusName(), BareWorkerService::kPath,
                          BareWorkerService::kInterface};

  Hardware hardware;
  hardware.ID = std::string(64, 'b');
  account::KorvelID accountService(hardware, *shared);
  if (auto st = accountService.SetupDBus(*shared, accountService); !st) {
    std::fprintf(stderr, "account export failed: %s\n", st.error().Text().c_str());
    return 1;
  }
  const ObjectRef account{account::kBusName, account::kObjectPath, account::kInterface};
  const ObjectRef accountProps{account::kBusName, account::kObjectPath,
                               "org.freedesktop.DBus.Properties"};
  const Variant isLoginArgs = MakeTuple(std::string(account::kInterface), std::string("IsLogin"));

  const ObjectRef peer{service.GetDBusName(), service.GetDBusPath(), "org.freedesktop.DBus.Peer"};
  const ObjectRef frame{service.GetDBusName(), service.GetDBusPath(), service.GetDBusInterface()};
  const ObjectRef props{service.GetDBusName(), service.GetDBusPath(),
                        "org.freedesktop.DBus.Properties"};
  const Variant getArgs = MakeTuple(service.GetDBusInterface(), std::string("Value"));
  const Variant none = MakeTuple();
  struct Series {
    const char* name;
    std::function<bool()> call;
    Clock::duration total{};
    double cpu = 0;  // seconds of CPU of this process, every thread
  } series[] = {
      {"Peer.Ping", [&] { return client->Call(peer, "Ping", none, "()").has_value(); }},
      {"GLib worker", [&] { return client->Call(bareRef, "Nop", none, "()").has_value(); }},
      {"frame method", [&] { return client->Call(frame, "Nop", none, "()").has_value(); }},
      {"Properties.Get", [&] { return client->Call(props, "Get", getArgs, "(v)").has_value(); }},
      {"account method",
       [&] {
         auto reply = client->CallForReply(account, "MeteInfo", none, "(s)");
         return !reply && reply.error().message.find("7502") != std::string::npos;
       }},
      {"account Get",
       [&] { return client->Call(accountProps, "Get", isLoginArgs, "(v)").has_value(); }},
  };

  for (auto& s : series) {
    // With --only, the other series (but Ping and the floor) do nothing.
    if (!only.empty() && only != s.name && &s != &series[0] && &s != &series[1]) {
      s.call = [] { return true; };
    }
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
      const double cpuStart = ProcessCpuSeconds();
      for (int i = 0; i < kCalls / kRounds; ++i) {
        if (!s.call()) {
          std::fprintf(stderr, "%s failed\n", s.name);
          return 1;
        }
      }
      s.total += Clock::now() - start;
      s.cpu += ProcessCpuSeconds() - cpuStart;
    }
  }

  std::printf("%d calls each on a private bus\n", kCalls);
  for (const auto& s : series) {
    std::printf("  %-15s %8.1f us per call, %6.1f us of this process's CPU\n", s.name,
                1e6 * Seconds(s.total) / kCalls, 1e6 * s.cpu / kCalls);
  }
  const double ping = Seconds(series[0].total);
  const double floor = Seconds(series[1].total);
  std::printf("%-21s = %.2f\n", "GLib worker / Ping", floor / ping);
  // Methods answered from a worker also print their ratio to the floor.
  const auto ratio = [&](const char* label, const Series& s, double target, bool worker) {
    const double r = Seconds(s.total) / ping;
    std::printf("%-21s = %.2f (target <= %.1f) %-6s", label, r, target,
                r <= target ? "ok" : "MISSED");
    if (worker) std::printf("  / floor = %.2f", Seconds(s.total) / floor);
    std::printf("\n");
  };
  ratio("frame method / Ping", series[2], 1.3, true);
  ratio("Properties.Get / Ping", series[3], 1.1, false);
  ratio("account method / Ping", series[4], 1.3, true);
  ratio("account Get / Ping", series[5], 1.1, false);
  return 0;
}
