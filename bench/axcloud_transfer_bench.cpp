// Upload and download of one large file through the application-cloud service (hosted in this
// process on a private bus, against korvel-devcloud's object store), each beside the same work
// done by standard tools in the same run: md5sum then curl -T for the upload, curl -o for the
// download. Also the service's MD5 pass against md5sum, and how much the process's resident
// memory grows during a transfer (files are streamed, so it should stay small).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "axcloud/daemon.h"
#include "axcloud/file_server_api.h"
#include "common/crypto.h"
#include "common/process.h"
#include "session/event_queue.h"
#include "support/devcloud_client.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ax = korvel::axcloud;

constexpr std::int64_t kFileSize = 200LL * 1024 * 1024;
constexpr int kRounds = 3;
const std::string kHardwareID(64, 'c');

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "axcloud_transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

// A kB figure of /proc/self/status.
long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Starts a new peak: the kernel resets VmHWM to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Timed {
  double seconds = 0;
  long peakGrowthKb = 0;
};

// The median time of kRounds runs, and the largest growth of the peak resident size over the
// resident size before a run.
Timed Measure(const std::function<void()>& once) {
  std::vector<double> seconds;
  long growth = 0;
  for (int i = 0; i < kRounds; ++i) {
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    once();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    growth = std::max(growth, StatusKb("VmHWM:") - before);
  }
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], growth};
}

void Run(const std::vector<std::string>& argv) {
  auto result = korvel::RunProgram(argv, 120s);
  if (!result || result->exitStatus != 0) {
    Die(argv[0] + " failed: " + (result ? result->output : result.error().Text()));
  }
}

std::string Capture(const std::vector<std::string>& argv) {
  auto result = korvel::RunProgram(argv, 120s, {.separateStderr = true});
  if (!result || result->exitStatus != 0) Die(argv[0] + " failed");
  return result->output;
}

void MakeFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(128 * 1024);
  for (std::int64_t done = 0; done < kFileSize;
       done += static_cast<std::int64_t>(block.size() * 8)) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}

void Print(const char* what, const Timed& ours, const Timed& baseline, const char* baselineName) {
  std::printf(
      "%-10s service %7.3f s (%6.1f MiB/s)  %-22s %7.3f s  ratio %.2f  peak RSS growth %ld KiB\n",
      what, ours.seconds, kFileSize / 1048576.0 / ours.seconds, baselineName, baseline.seconds,
      ours.seconds / baseline.seconds, ours.peakGrowthKb);
}

}  // namespace

int main() {
  korvel::test::TestEnv env({.devcloud = true});
  env.ExportEnvironment();
  const int port = env.DevcloudPort();
  const std::string server = env.DevcloudUrl() + "/axcloud";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (!korvel::test::DevcloudPost(port, "/axcloud/devcloud/limits",
                                  {{"file_size_max", kFileSize}, {"total_size", 64 * kFileSize}}) ||
      !korvel::test::DevcloudPost(
          port, "/axcloud/devcloud/whitelist",
          nlohmann::json::array({{{"name", "bench"}, {"appid", "app-bench"}, {"path", self}}}))) {
    Die("devcloud setup");
  }
  auto login = korvel::test::DevcloudAXCloudLogin(port, "ivy", kHardwareID);
  if (!login) Die(login.error().Text());
  korvel::session::SessionData sess;
  sess.Update([&](korvel::session::SessionRecord& r) {
    (void)r.MergeJson(*login);
    r.AXCloudLogin = true;
  });

  ax::WhiteList list;
  list.Replace(ax::WhiteListData::FromItems({ax::WhiteItem{.BinPath = self}}));
  auto service = korvel::dbus::Connection::Open(env.SessionBusAddress());
  auto client = korvel::dbus::Connection::Open(env.SessionBusAddress());
  if (!service || !client) Die("bus connections");
  const fs::path dir = env.Dir() / "bench";
  fs::create_directories(dir);
  korvel::Hardware machine;
  machine.ID = kHardwareID;
  ax::Daemon daemon(machine, sess, *service, ax::OsInfo{}, dir.string(), list,
                    {.server = server, .cacheDirSetting = (dir / "cache").string()});
  (void)daemon.loadSwitcher();
  if (!daemon.SwitcherSet("enabled", true) || !daemon.SwitcherSet(self, true) ||
      !daemon.SetupDBus(*service, daemon)) {
    Die("service setup");
  }
  // Nothing dispatches the events in this run; they are only counted away.
  std::jthread drain([](std::stop_token stop) {
    while (!stop.stop_requested()) (void)korvel::session::EventQueue().ReceiveFor(100ms);
  });

  const std::string file = (dir / "payload.bin").string();
  MakeFile(file);
  const korvel::dbus::ObjectRef axcloud{ax::kBusName, ax::kObjectPath, ax::kInterface};
  const std::string token = sess.Snapshot().AXCloudToken;

  // Warm the page cache and the connections once.
  Run({"md5sum", file});
  const std::string toolMd5 = Capture({"md5sum", file}).substr(0, 32);

  const Timed md5Ours = Measure([&] {
    auto md5 = korvel::Md5HexFile(file);
    if (!md5 || *md5 != toolMd5) Die("MD5 differs from md5sum");
  });
  const Timed md5Tool = Measure([&] { Run({"md5sum", file}); });

  const Timed upOurs = Measure([&] {
    auto reply =
        client->CallForReply(axcloud, "Upload", korvel::dbus::MakeTuple(file), nullptr, 600s);
    if (!reply) Die("Upload: " + reply.error().message);
  });
  const std::string baselineKey = file + ".curl";
  const Timed upTool = Measure([&] {
    const std::string md5 = Capture({"md5sum", file}).substr(0, 32);
    auto acl = ax::FetchACLFromSvc(server, token, self, baselineKey, "put", md5);
    if (!acl) Die("acl: " + acl.error().Text());
    Run({"curl", "-sSf", "-o", "/dev/null", "-H", "Expect:", "-H",
         "Content-MD5: " + korvel::Base64Encode(*korvel::HexDecode(md5)), "-T", file,
         acl->SignURL});
  });

  const std::string ourCopy = (dir / "down-service.bin").string();
  const std::string toolCopy = (dir / "down-curl.bin").string();
  const Timed downOurs = Measure([&] {
    auto reply = client->CallForReply(axcloud, "Download", korvel::dbus::MakeTuple(file, ourCopy),
                                      nullptr, 600s);
    if (!reply) Die("Download: " + reply.error().message);
  });
  const Timed downTool = Measure([&] {
    auto acl = ax::FetchACLFromSvc(server, token, self, file, "get", "");
    if (!acl) Die("acl: " + acl.error().Text());
    Run({"curl", "-sSf", "-o", toolCopy, acl->SignURL});
  });
  if (korvel::Md5HexFile(ourCopy).value_or("") != toolMd5 ||
      korvel::Md5HexFile(toolCopy).value_or("") != toolMd5) {
    Die("a downloaded copy differs");
  }

  std::printf("file %lld MiB, median of %d rounds, loopback\n",
              static_cast<long long>(kFileSize / 1048576), kRounds);
  Print("MD5", md5Ours, md5Tool, "md5sum");
  Print("upload", upOurs, upTool, "md5sum + curl -T");
  Print("download", downOurs, downTool, "curl -o");
  const long worst = std::max({upOurs.peakGrowthKb, downOurs.peakGrowthKb, md5Ours.peakGrowthKb});
  std::printf("largest peak RSS growth of the process hosting the service: %ld KiB (%s 8 MiB)\n",
              worst, worst <= 8 * 1024 ? "within" : "OVER");
  drain.request_stop();
  service->Close();
  client->Close();
  return 0;
}
