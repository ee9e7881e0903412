// The wallpaper pictures of a settings pass against s3rver: the first pass of an account, which
// uploads four 4 MiB workspace pictures and a 4 MiB greeter picture, and the pass on another
// machine of the account (another home, no cache) that downloads them. Each beside the same
// transfers made by one curl program (--aws-sigv4) plus md5sum of the same files, and with the
// growth of the process's peak resident memory during the pass. Fresh account per round; prints
// the medians and ratios.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/process.h"
#include "dbus/connection.h"
#include "memory_owner.h"
#include "session/session_data.h"
#include "support/devcloud_client.h"
#include "support/sync_settings.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "sync/daemon.h"
#include "sync/local_cache.h"
#include "sync/modules/wallpaper_files.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using namespace korvel;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// An odd count gives Median a true middle value: of 3 sorted times it takes index 3 / 2 = 1.
constexpr int kRounds = 3;
// A multiple of 8, so WritePicture's loop of 8-byte words fills a picture to its last byte.
constexpr size_t kPictureBytes = 4 * 1024 * 1024;
const std::string kMachine(64, 'w');

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "wallpaper_bench: %s\n", what.c_str());
  std::exit(1);
}

// `field` must include the colon and is matched only at the start of a line. std::stol skips the
// blanks after it and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Returns -1 if no line
// matches.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Starts a new peak: VmHWM becomes the present VmRSS.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

using bench::Median;
using bench::Seconds;

// The caller's generator is taken by reference, so each picture continues the random sequence and
// no two get the same stretch of it. The output stream is a temporary that closes at the end of
// its statement, so the file is complete on return.
void WritePicture(const fs::path& path, std::mt19937_64& random) {
  std::string bytes(kPictureBytes, '\0');
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  // A JPEG's first bytes: only pictures are uploaded.
  bytes.replace(0, 4, "\xFF\xD8\xFF\xE0", 4);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Figures {
  double seconds = 0;
  long growthKb = 0;
};

// One pass of `daemon`, timed, with its peak memory growth.
Figures MeasurePass(sync::Daemon& daemon) {
  // The order matters: reset the peak, read the present size, run the pass, then read the peak.
  // With 50000 KiB before and a peak of 53000 KiB the growth is 3000. Without the reset, an
  // earlier, larger peak would be counted as this pass's.
  ResetPeak();
  const long before = StatusKb("VmRSS:");
  Figures figures;
  figures.seconds = Seconds([&] { daemon.DoSync(); });
  figures.growthKb = StatusKb("VmHWM:") - before;
  // Checked after the clock has stopped. A pass that gave up early would look fast, so it ends the
  // benchmark instead of entering the medians.
  if (std::get<0>(daemon.CurrentState()) != sync::kStateSynchronized) Die("a pass failed");
  return figures;
}

// A program that gives no result and one that exits with a nonzero status both end the benchmark,
// so a failed transfer never adds a time.
void RunOrDie(const std::vector<std::string>& argv, const char* what) {
  auto ran = RunProgram(argv, 120s, {.separateStderr = true});
  if (!ran || ran->exitStatus != 0) Die(std::string(what) + " failed");
}

}  // namespace

int main() {
  test::TestEnv env({.keyring = true, .devcloud = true, .s3rver = true});
  test::UseDevcloudSettings(env);
  const auto* s3 = env.S3rverStore();
  const std::vector<std::string> curlBase = s3->SignedCurl("UNSIGNED-PAYLOAD");
  // The fixed seed gives the same picture bytes in every run of the benchmark.
  std::mt19937_64 random(42);
  // The times get one entry per round and are reduced by Median at the end; the two growth figures
  // keep the largest value of all rounds.
  std::vector<double> upload, download, curlUpload, curlDownload;
  long uploadGrowth = 0, downloadGrowth = 0;

  for (int round = 0; round < kRounds; ++round) {
    auto login = test::DevcloudAXCloudLogin(env.DevcloudPort(),
                                            "bench-wallpaper-" + std::to_string(round), kMachine);
    if (!login) Die(login.error().Text());
    // The login reply holds the uid as a string. The number is needed for SaveLocalCache below,
    // and the session record gets it back as text.
    const std::int64_t uid = std::stoll((*login)["uid"].get<std::string>());
    // Both passes of the round use this process-wide session, so it must hold the round's account
    // before the first daemon is built. The expiry lies a day ahead, far beyond the length of a
    // round.
    session::ProcessSession().Update([&](session::SessionRecord& r) {
      r.VordaID = "vorda";
      r.OpenID = "open";
      r.UID = std::to_string(uid);
      r.AXCloudToken = (*login)["token"];
      r.Region = "CN";
      r.Expiry = std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() + 24h);
    });

    test::TempDir first, second;
    const fs::path pictures = first.Path() / "Pictures";
    std::vector<fs::path> files;
    Json uris = Json::array();
    // Pictures 0 to 3 go into the workspace list; picture 4 is left out of it and becomes the
    // greeter's background.
    for (int i = 0; i < 5; ++i) {
      files.push_back(pictures / ("w" + std::to_string(i) + ".jpg"));
      WritePicture(files.back(), random);
      if (i < 4) uris.push_back("file://" + files.back().string());
    }
    const Json document = {{"version", "1.0"},
                           {"greeter_background", "file://" + files[4].string()},
                           {"background_uris", uris}};

    // A machine's pass: its own daemon, home and owner.
    const auto pass = [&](const fs::path& home, const std::string& ownerDocument) {
      // The daemon and the owner get a connection each, so the owner registers over the bus as a
      // separate client would.
      auto conn = dbus::Connection::Open(env.SessionBusAddress());
      auto ownerConn = dbus::Connection::Open(env.SessionBusAddress());
      if (!conn || !ownerConn) Die("no session bus");
      Hardware hardware;
      hardware.ID = kMachine;
      sync::Daemon daemon({.hardware = hardware,
                           .session = &session::ProcessSession(),
                           .conn = *conn,
                           .home = home.string(),
                           .loginSyncDelay = 0s,
                           .minPassGap = 0s});
      if (!daemon.SetupDBus(*conn, daemon)) Die("cannot export the sync service");
      // The owner is exported before Register hands its path to the daemon, so the path already
      // answers when the daemon learns of it.
      bench::MemoryOwner owner("background", ownerDocument);
      if (!owner.SetupDBus(*ownerConn, owner)) Die("cannot export the owner");
      if (!ownerConn->CallTyped<void>({sync::kBusName, sync::kObjectPath, sync::kInterface},
                                      "Register", std::string("background"), owner.GetDBusPath())) {
        Die("cannot register the owner");
      }
      if (!daemon.Core()->SwitcherSet("enabled", true) ||
          !daemon.Core()->SwitcherSet("background", true)) {
        Die("cannot switch on");
      }
      // Connecting, exporting, registering and switching on are all done by now, so only the pass
      // itself is timed.
      const Figures figures = MeasurePass(daemon);
      // Both objects leave the bus before their connections close, while the daemon and the owner
      // still exist.
      owner.Unexport();
      daemon.Unexport();
      ownerConn->Close();
      conn->Close();
      return figures;
    };

    const Figures up = pass(first.Path(), document.dump());
    upload.push_back(up.seconds);
    // Memory keeps the worst round, not the median, because the target is an upper bound.
    uploadGrowth = std::max(uploadGrowth, up.growthKb);

    // The same uploads by curl, one program and connection, and the same MD5s.
    const std::string base =
        s3->Url() + "/" + s3->Bucket() + "/curl/" + std::to_string(round) + "/";
    std::vector<std::string> curlUp = curlBase;
    std::vector<std::string> curlDown = curlBase;
    std::vector<std::string> md5sum = {"md5sum"};
    const fs::path fetched = second.Path() / "curl";
    fs::create_directories(fetched);
    // One curl command line collects all five transfers. In round 0 the third file goes to
    // ".../curl/0/w2.jpg" and is later fetched from the same URL into `fetched`.
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string url = base + files[i].filename().string();
      curlUp.insert(curlUp.end(), {"-T", files[i].string(), url});
      curlDown.insert(curlDown.end(), {"-o", (fetched / files[i].filename()).string(), url});
      md5sum.push_back(files[i].string());
    }
    curlUpload.push_back(Seconds([&] {
      RunOrDie(md5sum, "md5sum");
      RunOrDie(curlUp, "curl upload");
    }));

    // The other machine: no picture at the paths, no cache.
    fs::rename(pictures, first.Path() / "elsewhere");
    // Overwrites whatever cache entry the upload pass left for this uid, so the second pass starts
    // without knowledge of the first.
    if (!sync::SaveLocalCache("background", uid, {.version = "", .data = ""})) Die("no keyring");
    // The owner's document names no pictures, so the ones that land can only come from the cloud
    // copy of the first pass.
    const Figures down = pass(second.Path(), R"({"version":"1.0"})");
    download.push_back(down.seconds);
    downloadGrowth = std::max(downloadGrowth, down.growthKb);
    const fs::path landed = second.Path() / std::string(sync::modules::kCustomWallpaperDir);
    // Done outside the timing. A wrong size ends the run here, and a missing file makes
    // fs::file_size throw.
    for (const fs::path& file : files) {
      if (fs::file_size(landed / file.filename()) != kPictureBytes) Die("a picture did not land");
    }

    std::vector<std::string> md5Fetched = {"md5sum"};
    for (const fs::path& file : files) md5Fetched.push_back((fetched / file.filename()).string());
    // The checksums come second here, since the files exist only after curl has fetched them.
    curlDownload.push_back(Seconds([&] {
      RunOrDie(curlDown, "curl download");
      RunOrDie(md5Fetched, "md5sum");
    }));
  }

  std::printf("five 4 MiB pictures per pass, median of %d rounds\n", kRounds);
  // Times are kept in seconds and printed in milliseconds. The ratio is pass over curl: 120 ms
  // against 100 ms gives 1.20, and below 1 the pass was faster.
  std::printf("upload pass     %7.1f ms   curl + md5sum %7.1f ms   ratio %.2f (target <= 1.3)\n",
              Median(upload) * 1e3, Median(curlUpload) * 1e3, Median(upload) / Median(curlUpload));
  std::printf("download pass   %7.1f ms   curl + md5sum %7.1f ms   ratio %.2f (target <= 1.3)\n",
              Median(download) * 1e3, Median(curlDownload) * 1e3,
              Median(download) / Median(curlDownload));
  std::printf(
      "peak resident memory growth during a pass: upload %ld KiB, download %ld KiB "
      "(target <= 4096)\n",
      uploadGrowth, downloadGrowth);
  return 0;
}
