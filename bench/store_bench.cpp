// The versioned settings store against each of its three backends (s3rver, and korvel-devcloud's
// UpYun and UCloud stand-ins), each operation beside curl sending the same requests in the same
// run: Set and Get of a 64 KiB document and of a 10 MiB picture, and Latest over a key with
// 2,000 versions beside curl listing the same pages. Prints medians and ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/env_config.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/devcloud_client.h"
#include "support/sync_settings.h"
#include "support/test_env.h"
#include "sync/storage/s3_bucket.h"
#include "sync/storage/storage.h"

namespace {

using namespace std::chrono_literals;
using namespace korvel::sync::storage;
using korvel::Result;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Runs in two parts. The first loops over the backends: it logs in a user for each, selects the
// backend for that user, opens a Storage and times Set and Get against curl, with both sides
// reading the version that the last timed Set returned. The second fills one key through a
// CountingBucket and times Latest against a curl loop over the list pages. Timings go through
// Median, and failed operations end the process through Die, so a printed ratio comes from
// completed runs.
constexpr int kRounds = 5;
constexpr int kVersions = 2000;
constexpr const char* kMachine = "store-bench-machine";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Puts the common options in front of the caller's arguments and returns the response body. With
// --fail an HTTP error status becomes a non-zero exit, so an error page is not timed as a success.
// Stderr is kept apart because callers parse the output as JSON or as an S3 listing.
std::string Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--fail", "--noproxy", "*"});
  auto result = korvel::RunProgram(args, 120s, {.separateStderr = true});
  if (!result || result->exitStatus != 0) {
    Die("curl failed: " + (result ? result->output : result.error().Text()));
  }
  return result->output;
}

// Runs once kRounds times in a row, so its side effects happen that often too: a timed Set stores
// five versions. With five sorted times the result is index 2, the third fastest, so one slow
// first run does not move it.
double Median(const std::function<void()>& once) {
  std::vector<double> seconds;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// Takes seconds and prints milliseconds. A ratio below 1 means the store was faster: 0.030 against
// 0.040 prints 30.00 ms, 40.00 ms and 0.75.
void Print(const std::string& what, double ours, double curl) {
  std::printf("%-34s store %8.2f ms   curl %8.2f ms   ratio %.2f\n", what.c_str(), ours * 1e3,
              curl * 1e3, ours / curl);
}

// The fixed seed gives the same bytes for every backend and every run. The first byte matters
// beyond realism: curlSet picks the content type by whether it is an opening brace.
std::string Payload(size_t size, bool picture) {
  std::mt19937_64 random(7);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  if (picture) {
    bytes.replace(0, 8, "\x89PNG\r\n\x1a\n");
  } else {
    // The cast to unsigned char keeps the remainder from going negative where char is signed. Byte
    // 200 gives 200 % 26 = 18, the letter s; as a signed -56 it would give -4 and land outside the
    // alphabet.
    for (auto& c : bytes) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    bytes.front() = '{';
    bytes.back() = '}';
  }
  return bytes;
}

// Counts the list pages a Storage asks its bucket for.
class CountingBucket : public Bucket {
 public:
  // Takes ownership of the wrapped bucket. The counters go up before a call is forwarded, so calls
  // that fail are counted as well.
  explicit CountingBucket(std::unique_ptr<Bucket> inner) : inner_(std::move(inner)) {}
  Result<ListPage> ListPaged(Deadline d, const PageOptions& o) override {
    ++lists;
    return inner_->ListPaged(d, o);
  }
  Result<Attributes> GetAttributes(Deadline d, const std::string& k) override {
    ++others;
    return inner_->GetAttributes(d, k);
  }
  Result<Attributes> ReadRange(Deadline d, const std::string& k, std::int64_t o, std::int64_t l,
                               const PieceSink& s) override {
    ++others;
    return inner_->ReadRange(d, k, o, l, s);
  }
  Result<std::unique_ptr<Writer>> NewTypedWriter(Deadline d, const std::string& k,
                                                 const std::string& t,
                                                 const WriterOptions& o) override {
    // Counts the opening of a writer only. The inner bucket's own writer is returned, so what is
    // written through it does not pass this counter.
    ++others;
    return inner_->NewTypedWriter(d, k, t, o);
  }
  korvel::Status Delete(Deadline d, const std::string& k) override {
    ++others;
    return inner_->Delete(d, k);
  }
  int lists = 0;
  int others = 0;

 private:
  std::unique_ptr<Bucket> inner_;
};

struct Account {
  std::string token;
  std::string uid;
};

}  // namespace

int main() {
  korvel::test::TestEnv env({.devcloud = true, .s3rver = true});
  korvel::test::UseDevcloudSettings(env);
  const std::string port = std::to_string(env.DevcloudPort());
  const std::string sync = env.DevcloudUrl() + "/sync";
  const std::string axcloud = env.DevcloudUrl() + "/axcloud";
  const auto& conf = korvel::config::GetAXCloudConf().Sync;
  const auto* s3 = env.S3rverStore();
  // The form curl's --aws-sigv4 expects: two provider names, region, service. For a region
  // us-east-1 it would be aws:amz:us-east-1:s3.
  const std::string sigv4 = std::string("aws:amz:") + s3->Region() + ":s3";
  const std::string keys = s3->AccessKey() + ":" + s3->SecretKey();
  const fs::path scratch = env.Dir() / "bench-payload";

  std::printf("median of %d runs each; curl runs as a program per request sequence\n", kRounds);
  for (const std::string service : {"minio", "upyun", "ucloud"}) {
    auto session =
        korvel::test::DevcloudAXCloudLogin(env.DevcloudPort(), "bench-" + service, kMachine);
    if (!session) Die(session.error().Text());
    const Account account{(*session)["token"], (*session)["uid"]};
    // The choice is stored per user, so it has to be made before NewStorage opens this user's
    // store.
    if (!korvel::test::DevcloudPost(env.DevcloudPort(), "/devcloud/storage",
                                    {{"user", "bench-" + service}, {"service", service}})) {
      Die("cannot choose the backend");
    }
    // Captures account by reference. That holds because account is declared before opened and so
    // outlives the store using this source within the iteration.
    const TokenSource token = [&account]() -> korvel::Result<std::string> { return account.token; };
    auto opened =
        NewStorage(token, kMachine, {.upyun = conf.UpyunEndpoint, .ucloud = conf.UcloudEndpoint},
                   Clock::now() + 300s);
    if (!opened) Die(opened.error().Text());
    // Only a reference into opened, which must stay alive as long as store and the lambdas below
    // use it.
    Storage& store = *opened->storage;
    const std::string cookie = "token=" + account.token;

    // The requests a Set and a Get make, sent by curl: version stamp (Set), signature (own
    // drivers), then the transfer.
    auto signature = [&](const std::string& method, const std::string& path,
                         const std::string& type, const std::string& md5) {
      // Each signature costs a curl program and a round trip of its own, which is part of the time
      // measured for curl. The answer's date has to be sent along with its auth value, so both are
      // returned as a pair.
      const Json request = {{"method", method},
                            {"path", path},
                            {"contentType", type},
                            {"contentMd5", md5},
                            {"listPrefix", ""}};
      const Json answer =
          Json::parse(Curl({"-b", cookie, "-H", std::string("X-Machine-ID: ") + kMachine, "-H",
                            "Content-Type: application/json", "--data-binary", request.dump(),
                            axcloud + "/api/v1/" + service + "/signature"}));
      return std::make_pair(answer["auth"].get<std::string>(), answer["date"].get<std::string>());
    };
    auto curlSet = [&](const std::string& key, const std::string& bytes) {
      const Json stamp = Json::parse(Curl({"-b", cookie, sync + "/timeVersion"}));
      // ToPath gives the curl upload the same object naming as the store's own versions.
      const std::string name = store.ToPath(key, stamp["timeVersion"].get<std::string>());
      const std::string md5 = korvel::Md5Hex(bytes);
      const std::string type = bytes.front() == '{' ? "text/plain; charset=utf-8" : "image/png";
      if (service == "minio") {
        // UNSIGNED-PAYLOAD lets curl sign the request without hashing the file first. The -T
        // option uploads it with PUT.
        Curl({"--aws-sigv4", sigv4, "--user", keys, "-H", "Content-Type: " + type, "-H",
              "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", scratch.string(),
              s3->Url() + "/" + s3->Bucket() + "/" + name});
      } else if (service == "upyun") {
        // The signed path includes the bucket, and the content type is signed as empty although
        // the header is sent. The method must be PUT because -T uploads that way.
        const auto [auth, date] = signature("PUT", "/korvel-settings/" + name, "", md5);
        Curl({"-H", "Authorization: " + auth, "-H", "Date: " + date, "-H", "Content-MD5: " + md5,
              "-H", "Content-Type: " + type, "-T", scratch.string(),
              "http://upyun.localhost:" + port + "/korvel-settings/" + name});
      } else {
        // Here the bucket is in the host name, so only the object name is signed, this time with
        // the content type. The --data-binary option makes curl send a POST, matching the signed
        // method.
        const auto [auth, date] = signature("POST", name, type, md5);
        Curl({"-H", "Authorization: " + auth, "-H", "Date: " + date, "-H", "Content-MD5: " + md5,
              "-H", "Content-Type: " + type, "--data-binary", "@" + scratch.string(),
              "http://korvel-settings.ucloud.localhost:" + port + "/" + name});
      }
    };
    auto curlGet = [&](const std::string& name) {
      if (service == "minio") {
        Curl({"--aws-sigv4", sigv4, "--user", keys, "-H",
              "x-amz-content-sha256: "
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
              "-o", "/dev/null", s3->Url() + "/" + s3->Bucket() + "/" + name});
      } else if (service == "upyun") {
        const auto [auth, date] = signature("GET", "/korvel-settings/" + name, "", "");
        Curl({"-H", "Authorization: " + auth, "-H", "Date: " + date, "-o", "/dev/null",
              "http://upyun.localhost:" + port + "/korvel-settings/" + name});
      } else {
        // A read asks for its range, then for the attributes.
        const auto [auth, date] = signature("GET", name, "", "");
        Curl({"-H", "Authorization: " + auth, "-H", "Date: " + date, "-H", "Range: bytes=0-", "-o",
              "/dev/null", "http://korvel-settings.ucloud.localhost:" + port + "/" + name});
        // The method is one of the signed fields, so the HEAD request needs a signature of its own
        // and cannot reuse the one made for GET.
        const auto [headAuth, headDate] = signature("HEAD", name, "", "");
        Curl({"-I", "-H", "Authorization: " + headAuth, "-H", "Date: " + headDate,
              "http://korvel-settings.ucloud.localhost:" + port + "/" + name});
      }
    };

    for (const auto& [label, size, picture] :
         {std::tuple{"64 KiB document", size_t{64 << 10}, false},
          std::tuple{"10 MiB picture", size_t{10 << 20}, true}}) {
      const std::string bytes = Payload(size, picture);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // curl uploads it.
      std::ofstream(scratch, std::ios::binary) << bytes;
      std::string version;
      const double oursSet = Median([&] {
        auto set = store.Set(Clock::now() + 300s, "bench", bytes, {.NewVersion = true});
        if (!set) Die(set.error().Text());
        // Each round overwrites this, leaving the version of the last Set for both Get
        // measurements.
        version = *set;
      });
      const double curlSetTime = Median([&] { curlSet("bench", bytes); });
      const double oursGet = Median([&] {
        auto got = store.Get(Clock::now() + 300s, "bench", GetOptions{.Version = version});
        // Comparing sizes keeps a shortened download from counting as a fast Get.
        if (!got || got->Content.size() != bytes.size()) Die("Get failed");
      });
      const double curlGetTime = Median([&] { curlGet(store.ToPath("bench", version)); });
      Print(service + " Set " + label, oursSet, curlSetTime);
      Print(service + " Get " + label, oursGet, curlGetTime);
    }
  }

  // Latest over 2,000 versions in the S3-compatible store: one request per list page.
  auto bucket = std::make_shared<CountingBucket>(OpenS3Bucket({.endpoint = s3->Url(),
                                                               .bucket = s3->Bucket(),
                                                               .region = s3->Region(),
                                                               .accessKeyID = s3->AccessKey(),
                                                               .secretAccessKey = s3->SecretKey(),
                                                               .sessionToken = ""}));
  // The store shares ownership of the bucket, so the counters stay readable here. The first
  // argument has to agree with the u/latest/dock prefix that the curl loop lists.
  Storage store("u/latest", bucket, nullptr);
  for (int i = 0; i < kVersions; ++i) {
    // All versions have 14 digits, so text order and numeric order agree. The last one written,
    // and the newest, is 17000000001999.
    const std::string version = std::to_string(17000000000000LL + i);
    if (!WriteAll(*bucket, Clock::now() + 60s, store.ToPath("dock", version), "{}",
                  *korvel::HexDecode(korvel::Md5Hex("{}")))) {
      Die("cannot write a version");
    }
  }
  // Clears what the 2,000 writes above added, so that only the Latest calls are counted.
  bucket->lists = 0;
  bucket->others = 0;
  std::string newest;
  const double oursLatest = Median([&] {
    auto latest = store.Latest(Clock::now() + 300s, "dock");
    if (!latest) Die(latest.error().Text());
    newest = *latest;
  });
  // The counters cover all rounds together: 10 requests over 5 rounds come out as 2 per Latest.
  const int requests = (bucket->lists + bucket->others) / kRounds;
  const double curlLatest = Median([&] {
    // Declared inside the timed function so that each round starts again from the first page. The
    // loop ends at the page that names no successor.
    std::string token;
    do {
      const std::string query =
          S3ListQuery({.prefix = "u/latest/dock", .pageSize = 0, .pageToken = token});
      auto page = ParseS3Listing(Curl({"--aws-sigv4", sigv4, "--user", keys, "-H",
                                       "x-amz-content-sha256: "
                                       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca49599"
                                       "1b7852b855",
                                       s3->Url() + "/" + s3->Bucket() + "/?" + query}));
      if (!page) Die(page.error().Text());
      token = page->nextPageToken;
    } while (!token.empty());
  });
  Print("minio Latest over 2,000 versions", oursLatest, curlLatest);
  // The page figure is computed, not measured: (2000 + 999) / 1000 rounds up to 2. The request
  // count beside it comes from the counters.
  std::printf("Latest found %s with %d requests (%d list pages of 1,000)\n", newest.c_str(),
              requests, (kVersions + 999) / 1000);
  return 0;
}
