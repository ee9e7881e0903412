// korvel-korvelid-daemon over many settings passes: a user logged in (korvel-devcloud behind it,
// its UpYun stand-in as the settings store, the helper's stand-in on the system bus), ten settings
// owners in this process whose documents change between passes, passes back to back (SyncNow, no
// gap between passes), message pulls every second and white-list refreshes every minute, and a
// caller making account and application-cloud calls beside every pass. Resident, proportional
// and private memory (/proc/PID/smaps_rollup), threads and open descriptors are sampled every
// SOAK_SAMPLE passes (1,000) up to SOAK_PASSES (10,000), each the least of twenty readings over a
// second. Target: after the first sample, growth under 1 MiB and threads and descriptors exactly
// flat.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "account/korvel_id.h"
#include "axcloud/daemon.h"
#include "dbus/connection.h"
#include "dbus/signal_queue.h"
#include "memory_owner.h"
#include "support/devcloud_client.h"
#include "support/module_docs.h"
#include "support/test_env.h"
#include "sync/daemon.h"
#include "sync/sync_error.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHardwareID(64, '5');
const dbus::ObjectRef kSync{sync::kBusName, sync::kObjectPath, sync::kInterface};
const dbus::ObjectRef kReport{sync::kBusName, sync::kObjectPath, sync::kReportInterface};
const dbus::ObjectRef kAccount{account::kBusName, account::kObjectPath, account::kInterface};
const dbus::ObjectRef kAccountProps{account::kBusName, account::kObjectPath,
                                    "org.freedesktop.DBus.Properties"};
const dbus::ObjectRef kAXCloud{axcloud::kBusName, axcloud::kObjectPath, axcloud::kInterface};

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

struct Sample {
  int passes = 0;
  long rssKiB = 0, pssKiB = 0, privateKiB = 0;
  long threads = 0, fds = 0;
};

// The "Key:   N kB" value of `key` in a /proc file.
long Field(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

Sample MeasureOnce(pid_t pid, int passes) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Sample s;
  s.passes = passes;
  s.rssKiB = Field(proc + "/status", "VmRSS");
  s.threads = Field(proc + "/status", "Threads");
  s.pssKiB = Field(proc + "/smaps_rollup", "Pss");
  s.privateKiB = Field(proc + "/smaps_rollup", "Private_Clean") +
                 Field(proc + "/smaps_rollup", "Private_Dirty");
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    (void)entry;
    ++s.fds;
  }
  return s;
}

// Threads and descriptors that come and go with one operation (a keyring task, a connection to
// the server, a worker answering a call) are not growth: each figure is the least of twenty
// readings over a second, taken between passes.
Sample Measure(pid_t pid, int passes) {
  Sample least = MeasureOnce(pid, passes);
  for (int i = 0; i < 19; ++i) {
    std::this_thread::sleep_for(50ms);
    const Sample s = MeasureOnce(pid, passes);
    least.rssKiB = std::min(least.rssKiB, s.rssKiB);
    least.pssKiB = std::min(least.pssKiB, s.pssKiB);
    least.privateKiB = std::min(least.privateKiB, s.privateKiB);
    least.threads = std::min(least.threads, s.threads);
    least.fds = std::min(least.fds, s.fds);
  }
  return least;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return false;
}

// The sync State code a PropertiesChanged signal of the sync object announces; -1 for others.
int AnnouncedState(const dbus::SignalMessage& message) {
  GVariant* changed = g_variant_get_child_value(message.body.get(), 1);
  GVariant* state = g_variant_lookup_value(changed, "State", nullptr);
  int code = -1;
  if (state != nullptr) {
    GVariant* first = g_variant_get_child_value(state, 0);
    code = g_variant_get_int32(first);
    g_variant_unref(first);
    g_variant_unref(state);
  }
  g_variant_unref(changed);
  return code;
}

}  // namespace

int main() {
  const int passes = EnvInt("SOAK_PASSES", 10000);
  const int every = EnvInt("SOAK_SAMPLE", 1000);
  test::TestEnv env({.systemBus = true, .keyring = true, .devcloud = true});
  const auto sysroot = env.Dir() / "sysroot";
  const auto settings = sysroot / "usr/share/korvel-korvelid-daemon/settings";
  std::filesystem::create_directories(settings);
  const std::string port = std::to_string(env.DevcloudPort());
  std::ofstream(settings / "settings.ini")
      << "[axcloud]\nServer=" << env.DevcloudUrl()
      << "/axcloud\nClientID=korvel-axcloud-desktop\nScope=base user\nState=korvel-axcloud\n"
         "LogLevel=info\nMsgPullCycle=1\nWhiteListCycle=1\n"
      << "[sync]\nUpyunEndpoint=http://upyun.localhost:" << port
      << "\nUcloudEndpoint=http://ucloud.localhost:" << port
      << "\nMinPassGap=0\nLoginSyncDelay=3600\n";
  std::filesystem::create_directories(sysroot / "etc");
  std::ofstream(sysroot / "etc/os-version")
      << "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=1\n";
  std::filesystem::create_directories(env.Dir() / "tmp");

  auto session = dbus::Connection::Open(env.SessionBusAddress());
  auto ownerBus = dbus::Connection::Open(env.SessionBusAddress());
  if (!session || !ownerBus || !test::StoreDevcloudSession(env, "soak-user", kHardwareID)) {
    std::fprintf(stderr, "no bus connection or no sign-in at korvel-devcloud\n");
    return 1;
  }
  test::ChildProcess helper, daemon;
  if (!helper.Start(env.ProcessOptions(
          "helper",
          {(test::BuildDir() / "bin" / "korvel-helper-stand-in").string(), "--id", kHardwareID}))) {
    std::fprintf(stderr, "the helper stand-in did not start\n");
    return 1;
  }
  auto system = dbus::Connection::Open(env.SystemBusAddress());
  const auto helperUp = [&] {
    auto owned = system->CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner",
                                         std::string("com.korvel.sync.Helper"));
    return owned && *owned;
  };
  if (!system || !WaitFor(helperUp, 15s)) {
    std::fprintf(stderr, "the helper stand-in did not come up\n");
    return 1;
  }
  test::ChildOptions options = env.ProcessOptions(
      "daemon", {(test::BuildDir() / "bin" / "korvel-korvelid-daemon").string()});
  options.env["KORVEL_SYSROOT"] = sysroot.string();
  options.env["TMPDIR"] = (env.Dir() / "tmp").string();
  options.env["KORVELID_OAUTH_URI"] = env.DevcloudUrl() + "/account";
  options.env["KORVEL_SYNC_SERVER_API"] = env.DevcloudUrl() + "/sync";
  if (!daemon.Start(std::move(options))) return 1;
  const auto loggedIn = [&] {
    auto login = session->CallTyped<dbus::Variant>(
        kAccountProps, "Get", std::string(account::kInterface), std::string("IsLogin"));
    return login && *login == dbus::ToVariant(true);
  };
  if (!WaitFor(loggedIn, 30s)) {
    std::fprintf(stderr, "the daemon did not log in:\n%s\n", daemon.Output().c_str());
    return 1;
  }

  // Ten owners, every switch on.
  std::vector<std::unique_ptr<bench::MemoryOwner>> owners;
  for (const auto& docs : test::AllModuleDocs()) {
    owners.push_back(std::make_unique<bench::MemoryOwner>(docs.name, docs.a));
    if (!owners.back()->SetupDBus(*ownerBus, *owners.back())) return 1;
    if (!ownerBus->CallTyped<void>(kSync, "Register", std::string(docs.name),
                                   owners.back()->GetDBusPath())) {
      std::fprintf(stderr, "cannot register %s\n", docs.name);
      return 1;
    }
    (void)session->CallTyped<void>(kSync, "SwitcherSet", std::string(docs.name), true);
  }
  (void)session->CallTyped<void>(kSync, "SwitcherSet", std::string("enabled"), true);

  if (!session->AddMatch(std::string("type='signal',member='PropertiesChanged',path='") +
                         sync::kObjectPath + "'")) {
    return 1;
  }
  auto signals = dbus::SubscribeSignals(*session,
                                        {.interface = "org.freedesktop.DBus.Properties",
                                         .member = "PropertiesChanged",
                                         .path = sync::kObjectPath},
                                        1024);
  const dbus::Variant none = dbus::MakeTuple();
  long callErrors = 0, calls = 0, failedPasses = 0;
  std::map<std::string, std::string> firstErrors;
  std::vector<Sample> samples;
  const auto started = Clock::now();
  for (int pass = 1; pass <= passes; ++pass) {
    // One or two documents change here before each pass.
    const auto& docs = test::AllModuleDocs();
    for (std::size_t k : {pass % docs.size(), (pass * 7) % docs.size()}) {
      owners[k]->SetDocument(pass % 2 ? docs[k].b : docs[k].a);
    }
    if (!session->CallTyped<void>(kReport, "SyncNow")) {
      std::fprintf(stderr, "SyncNow failed at pass %d\n", pass);
      return 1;
    }
    // The caller beside the pass.
    const dbus::Variant uid = dbus::MakeTuple(std::string("1000"));
    for (const auto& [target, method, args] :
         {std::tuple{kAccount, "MeteInfo", none}, std::tuple{kAXCloud, "Available", none},
          std::tuple{kAXCloud, "SwitcherDump", none},
          std::tuple{kAccount, "HasConfirmPrivacy", uid}}) {
      ++calls;
      if (auto reply = session->CallForReply(target, method, args, nullptr); !reply) {
        ++callErrors;
        firstErrors.try_emplace(method, reply.error().message);
      }
    }
    ++calls;
    if (!loggedIn()) ++callErrors;
    // The pass ends with a state other than synchronizing, after one that was.
    bool running = false, ended = false;
    for (auto end = Clock::now() + 60s; !ended && Clock::now() < end;) {
      auto message = signals->ReceiveFor(1s);
      if (!message) continue;
      const int code = AnnouncedState(*message);
      if (code == sync::kStateSynchronizing) running = true;
      if (code >= 0 && code != sync::kStateSynchronizing && running) {
        ended = true;
        if (code != sync::kStateSynchronized) ++failedPasses;
      }
    }
    if (!ended || !daemon.Running()) {
      std::fprintf(stderr, "pass %d did not end:\n%s\n", pass, daemon.Output().c_str());
      return 1;
    }
    if (pass % every == 0) {
      samples.push_back(Measure(daemon.Pid(), pass));
      const Sample& s = samples.back();
      std::printf(
          "%6d passes  RSS %7.1f MiB  PSS %7.1f MiB  private %7.1f MiB  threads %ld  "
          "fds %ld  (%.0f s)\n",
          s.passes, s.rssKiB / 1024.0, s.pssKiB / 1024.0, s.privateKiB / 1024.0, s.threads, s.fds,
          std::chrono::duration<double>(Clock::now() - started).count());
      std::fflush(stdout);
    }
  }
  owners.clear();
  daemon.Signal(SIGINT);
  daemon.Wait(10s);

  std::printf("%d passes (%ld not synchronized), %ld calls beside them (%ld errors)\n", passes,
              failedPasses, calls, callErrors);
  for (const auto& [method, error] : firstErrors) {
    std::printf("  %s answered errors, the first: %s\n", method.c_str(), error.c_str());
  }
  if (samples.size() < 2) return 0;
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const long growth = last.rssKiB - first.rssKiB;
  const long privateGrowth = last.privateKiB - first.privateKiB;
  bool flat = true;
  for (const Sample& s : samples) flat = flat && s.threads == first.threads && s.fds == first.fds;
  // The target holds for resident memory. Private and proportional memory also move when other
  // programs that map the same libraries start or end, so they are shown, not judged.
  std::printf("after the first %d passes: RSS %+ld KiB (target < 1024) %s; private %+ld KiB\n",
              first.passes, growth, growth < 1024 ? "ok" : "MISSED", privateGrowth);
  std::printf("threads and descriptors %s\n", flat ? "flat: ok" : "NOT flat: MISSED");
  return 0;
}
