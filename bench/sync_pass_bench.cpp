// One settings pass with every module name registered (owners answering from memory on the bus)
// against s3rver: the first pass of a new account, then a pass where nothing changed, beside the
// same store reads made back to back by curl plus the same keyring lookups made by secret-tool.
// Counts the store requests of the unchanged pass (from s3rver's request log) and the growth of
// the process's resident memory over 100 unchanged passes.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/env_config.h"
#include "common/process.h"
#include "common/settings.h"
#include "dbus/connection.h"
#include "memory_owner.h"
#include "session/session_data.h"
#include "support/child_process.h"
#include "support/devcloud_client.h"
#include "support/sync_settings.h"
#include "support/test_env.h"
#include "sync/daemon.h"
#include "sync/local_cache.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using namespace korvel;
namespace fs = std::filesystem;

// Runs the sync daemon inside this process and drives it by calling DoSync directly. The session
// record is filled first, then the daemon is exported, the owners register over D-Bus and are
// switched on, and only then does the first pass run. That pass must come before the baseline,
// which takes object versions from the local caches and repeats the keyring lookups. Store
// requests are counted by reading s3rver's log before and after a pass.
constexpr int kRounds = 5;
constexpr int kMemoryPasses = 100;
const std::string kMachine(64, 'b');

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sync_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads the resident size of this process, which holds the owners as well as the daemon. The
// substr skips the six characters of the label, and stol skips the blanks and stops at the unit.
// Returns -1 when the line is not found.
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

using bench::Median;
using bench::Seconds;

// Requests s3rver logged ("<path> <status> <n>ms").
int LoggedRequests(const fs::path& log) {
  // Counts over the whole log from its start, so a caller has to take the difference of two
  // readings. A log that cannot be opened counts as 0.
  std::ifstream in(log);
  std::string line;
  int count = 0;
  // Matches a three-digit status followed by a duration, as in " 200 12ms"; other log lines are
  // ignored. Being static, the expression is compiled once.
  static const std::regex request(R"( [0-9]{3} [0-9]+ms)");
  while (std::getline(in, line)) count += std::regex_search(line, request) ? 1 : 0;
  return count;
}

}  // namespace

int main() {
  test::TestEnv env({.keyring = true, .devcloud = true, .s3rver = true});
  test::UseDevcloudSettings(env);

  auto login = test::DevcloudAXCloudLogin(env.DevcloudPort(), "bench-pass", kMachine);
  if (!login) Die(login.error().Text());
  const std::string token = (*login)["token"];
  const std::int64_t uid = std::stoll((*login)["uid"].get<std::string>());
  // The daemon below is given this same process-wide session, so the record is filled before any
  // pass can need the token or the user ID.
  session::ProcessSession().Update([&](session::SessionRecord& r) {
    r.VordaID = "vorda";
    r.OpenID = "open";
    r.UID = std::to_string(uid);
    r.AXCloudToken = token;
    r.Region = "CN";
    r.Expiry = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() + 24h);
  });

  auto conn = dbus::Connection::Open(env.SessionBusAddress());
  if (!conn) Die("no session bus");
  Hardware hardware;
  hardware.ID = kMachine;
  sync::Daemon daemon({.hardware = hardware,
                       .session = &session::ProcessSession(),
                       .conn = *conn,
                       .home = env.Home().string(),
                       .loginSyncDelay = 0s,
                       .minPassGap = 0s});
  if (!daemon.SetupDBus(*conn, daemon)) Die("cannot export the sync service");

  // One owner per module name, each with the realistic document of the fuzzing corpus.
  std::vector<std::unique_ptr<bench::MemoryOwner>> owners;
  std::vector<std::string> withDocuments;
  for (const std::string_view name : sync::kModuleNames) {
    // A module without a seed file is still registered, but with an empty document, and is left
    // out of withDocuments. The baseline therefore fetches nothing for it.
    const fs::path seed = fs::path(KORVEL_SOURCE_DIR) / "fuzz/corpus/module_document_fuzz" / name;
    std::string document;
    if (fs::exists(seed)) {
      std::ifstream in(seed);
      document.assign(std::istreambuf_iterator<char>(in), {});
      document.erase(0, 1);  // the corpus's module selector
      withDocuments.emplace_back(name);
    }
    auto owner = std::make_unique<bench::MemoryOwner>(std::string(name), document);
    auto ownerConn = dbus::Connection::Open(env.SessionBusAddress());
    if (!ownerConn || !owner->SetupDBus(*ownerConn, *owner)) Die("cannot export an owner");
    // Sent on the connection that exports the owner, so the sender of the call is also where the
    // given path can be reached.
    if (!ownerConn->CallTyped<void>({sync::kBusName, sync::kObjectPath, sync::kInterface},
                                    "Register", std::string(name), owner->GetDBusPath())) {
      Die("cannot register an owner");
    }
    if (!daemon.Core()->SwitcherSet(std::string(name), true)) Die("cannot switch on");
    owners.push_back(std::move(owner));
  }
  if (!daemon.Core()->SwitcherSet("enabled", true)) Die("cannot switch on");

  // Timed once, without a median, because an account has only one first pass.
  const double first = Seconds([&] { daemon.DoSync(); });
  if (std::get<0>(daemon.CurrentState()) != sync::kStateSynchronized) Die("the first pass failed");

  const fs::path s3log = env.S3rverStore()->OutputPath();
  std::vector<double> unchanged;
  int requests = 0;
  for (int i = 0; i < kRounds; ++i) {
    // The log is read outside the timed part. With 40 requests logged before a pass and 52 after
    // it, requests becomes 12; the value of the last round is the one printed.
    const int before = LoggedRequests(s3log);
    unchanged.push_back(Seconds([&] { daemon.DoSync(); }));
    requests = LoggedRequests(s3log) - before;
  }

  // The same reads by curl (one program, one connection) and secret-tool.
  const auto* s3 = env.S3rverStore();
  const std::string base = s3->Url() + "/" + s3->Bucket() + "/";
  const std::string prefix = "u/" + std::to_string(uid) + "/";
  const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::vector<std::string> curl = s3->SignedCurl(emptyHash);
  // Each URL added to this command gets its own -o, since curl applies one -o to one URL. Without
  // it the object would go to standard output.
  curl.insert(curl.end(),
              {"-o", "/dev/null",
               base + "?list-type=2&max-keys=1000&prefix=u%2F" + std::to_string(uid) + "%2Findex"});
  auto listing = RunProgram(
      [&] {
        // A separate, untimed command, because this listing has to be captured and searched while
        // the timed one discards its output.
        auto argv = s3->SignedCurl(emptyHash);
        argv.push_back(base + "?list-type=2&max-keys=1000&prefix=" + "u%2F" + std::to_string(uid) +
                       "%2F");
        return argv;
      }(),
      60s, {.separateStderr = true});
  if (!listing) Die("cannot list");
  std::smatch match;
  std::string rest = listing->output;
  std::string latestIndex;
  std::vector<std::string> moduleObjects;
  while (std::regex_search(rest, match, std::regex("<Key>([^<]+)</Key>"))) {
    // The key is copied out before rest is replaced below, because match refers to positions
    // inside rest.
    const std::string key = match[1];
    // Keeps the greatest key by text comparison, which is the newest index as long as the versions
    // have equally many digits.
    if (key.rfind(prefix + "index.", 0) == 0) latestIndex = std::max(latestIndex, key);
    rest = match.suffix();
  }
  curl.push_back("-o");
  curl.push_back("/dev/null");
  curl.push_back(base + latestIndex);
  for (const auto& module : withDocuments) {
    // The passes above left the version of each module's stored document in its cache, and that
    // version completes the object key. The check covers both a failed lookup and one that found
    // no entry.
    auto cache = sync::LoadLocalCache(module, uid);
    if (!cache || !*cache) Die("no cache for " + module);
    curl.push_back("-o");
    curl.push_back("/dev/null");
    curl.push_back(base + prefix + module + "." + (*cache)->version);
  }
  std::vector<double> baseline;
  for (int i = 0; i < kRounds; ++i) {
    baseline.push_back(Seconds([&] {
      // One curl program fetches the whole list, followed by one secret-tool program per module
      // with a document: ten documents make eleven programs a round.
      auto fetched = RunProgram(curl, 60s, {.separateStderr = true});
      if (!fetched || fetched->exitStatus != 0) Die("curl failed");
      for (const auto& module : withDocuments) {
        auto looked =
            RunProgram({"secret-tool", "lookup", "service", sync::LocalCacheService(module),
                        "username", sync::LocalCacheUser(uid)},
                       30s, {.separateStderr = true});
        if (!looked || looked->exitStatus != 0) Die("secret-tool failed for " + module);
      }
    }));
  }

  // Taken after the first and the timed passes, so memory that those passes allocated and kept is
  // not counted as growth.
  const long rssBefore = RssKb();
  for (int i = 0; i < kMemoryPasses; ++i) daemon.DoSync();
  const long rssAfter = RssKb();

  std::printf("modules registered %zu, with documents %zu\n", sync::kModuleNames.size(),
              withDocuments.size());
  std::printf("first pass of a new account      %8.1f ms\n", first * 1e3);
  std::printf(
      "unchanged pass (median of %d)     %8.1f ms   curl + secret-tool %8.1f ms   ratio %.2f\n",
      kRounds, Median(unchanged) * 1e3, Median(baseline) * 1e3,
      Median(unchanged) / Median(baseline));
  std::printf(
      "store requests of an unchanged pass: %d (target %zu: index list, index read, one "
      "read per module)\n",
      requests, withDocuments.size() + 2);
  std::printf("resident memory over %d unchanged passes: %ld KiB -> %ld KiB (growth %ld KiB)\n",
              kMemoryPasses, rssBefore, rssAfter, rssAfter - rssBefore);
  // Withdraws the service while conn is still open and before the owners go: declared after the
  // daemon, they are destroyed ahead of it on return.
  daemon.Unexport();
  return 0;
}
