// Every single fault of a settings pass, walked: the outside operations of one clean pass over a
// fixed scenario (every module registered, each in one of the cases of a pass) are counted, then
// for each k the same state is set up again, operation k fails (before it takes effect, or a
// write after it landed), the pass runs, a clean pass follows, and the invariants of a sync that
// loses nothing are checked after both: whole documents against the scenario's model, the index
// and the caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/settings.h"
#include "dbus/connection.h"
#include "support/checked_owner.h"
#include "support/devcloud_client.h"
#include "support/fault_plan.h"
#include "support/module_docs.h"
#include "support/picture.h"
#include "support/sync_settings.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "sync/local_cache.h"
#include "sync/manager.h"
#include "sync/module_index.h"
#include "sync/modules/wallpaper_files.h"
#include "sync/restore_point.h"
#include "sync/storage/s3_bucket.h"
#include "sync/storage/store_server.h"
#include "sync/storage/upyun_bucket.h"

namespace korvel::sync {
namespace {

using Json = nlohmann::json;
using test::FaultPlan;

constexpr const char* kMachine = "fault-walk-machine";
// How long a store call may take in the transport walk, where spoilt calls stall past it.
constexpr std::chrono::milliseconds kTransportTime{1500};
// The UpYun stand-in's bucket of settings.
constexpr std::string_view kUpyunBucket = "korvel-settings";

// `text` with the JSON member at `pointer` set to `value`.
std::string Edited(const std::string& text, const std::string& pointer, const Json& value) {
  Json json = Json::parse(text);
  json[Json::json_pointer(pointer)] = value;
  return json.dump();
}

// How one module starts and what must hold after the clean pass: `local` is the owner's document;
// `cache` and `cloud` what this machine last synchronised and the cloud's newest (empty: none);
// `cacheIsCloud` when the index names the cached version (the cloud has nothing newer). `final`
// is the whole document that the owner and the cloud's newest must hold in the end: the test's
// own model of the edits made here and elsewhere.
struct ModuleCase {
  std::string name{};
  std::string outcome{};
  std::string local{};
  std::string cache{};
  std::string cloud{};
  bool cacheIsCloud = false;
  Json final{};
  // The cloud's document at the start, empty when it has none.
  std::string CloudAtStart() const { return cacheIsCloud ? cache : cloud; }
};

// Every module of the engine but the wallpapers, each in one case of a pass.
std::vector<ModuleCase> Scenario() {
  const auto& appearance = test::ModuleDocsOf("appearance");
  const auto& launcher = test::ModuleDocsOf("launcher");
  const auto& dock = test::ModuleDocsOf("dock");
  const auto& power = test::ModuleDocsOf("power");
  const auto& audio = test::ModuleDocsOf("audio");
  const auto& edge = test::ModuleDocsOf("screen_edge");
  const auto& peripherals = test::ModuleDocsOf("peripherals");
  const auto& saver = test::ModuleDocsOf("screensaver");
  const auto& network = test::ModuleDocsOf("network");
  const auto& updater = test::ModuleDocsOf("updater");
  const Json cafe = {{"type", "wifi"}, {"filename", "cafe"}, {"contents", "cHNrPWNvZmZlZQo="}};
  Json networkHere = Json::parse(network.a);
  networkHere["connections"].push_back(cafe);
  // Edits made here (local) and by another machine (cloud) to other members of one document:
  // both are kept.
  const std::string edgeHere = Edited(edge.a, "/left_top", "desktop");
  const std::string peripheralsHere = Edited(peripherals.a, "/touchpad/natural_scroll", true);
  const std::string saverHere = Edited(saver.a, "/current", "ripple");
  return {
      {.name = "appearance",
       .outcome = "A",
       .local = appearance.a,
       .final = Json::parse(appearance.a)},
      {.name = "launcher", .outcome = "A", .local = launcher.b, .final = Json::parse(launcher.b)},
      {.name = "dock",
       .outcome = "B1",
       .local = dock.a,
       .cache = dock.a,
       .cloud = dock.b,
       .final = Json::parse(dock.b)},
      {.name = "power",
       .outcome = "B2",
       .local = power.a,
       .cache = power.a,
       .cloud = power.a,
       .cacheIsCloud = true,
       .final = Json::parse(power.a)},
      {.name = "audio",
       .outcome = "B2",
       .local = audio.b,
       .cache = audio.b,
       .cloud = audio.b,
       .cacheIsCloud = true,
       .final = Json::parse(audio.b)},
      {.name = "screen_edge",
       .outcome = "C",
       .local = edgeHere,
       .cache = edge.a,
       .cloud = Edited(edge.a, "/right_top", "launcher"),
       .final = Json::parse(Edited(edgeHere, "/right_top", "launcher"))},
      {.name = "peripherals",
       .outcome = "C",
       .local = peripheralsHere,
       .cache = peripherals.a,
       .cloud = Edited(peripherals.a, "/mouse/natural_scroll", false),
       .final = Json::parse(Edited(peripheralsHere, "/mouse/natural_scroll", false))},
      {.name = "screensaver",
       .outcome = "C",
       .local = saverHere,
       .cache = saver.a,
       .cloud = saver.a,
       .cacheIsCloud = true,
       .final = Json::parse(saverHere)},
      // The cloud's connections and the one only this machine has.
      {.name = "network",
       .outcome = "D1",
       .local = networkHere.dump(),
       .cloud = network.a,
       .final = networkHere},
      {.name = "updater",
       .outcome = "D2",
       .local = updater.a,
       .cloud = updater.b,
       .final = Json::parse(updater.b)},
  };
}

// An operation's label without what differs between runs of one pass: the account in store keys
// and the version stamps.
std::string WalkStep(const std::string& label) {
  static const std::regex account("u/[0-9]+/"), stamp("\\.[0-9]{14}");
  return std::regex_replace(std::regex_replace(label, account, "u/<account>/"), stamp, ".<stamp>");
}

// The JSON of `text`; discarded when it is none.
Json WalkJson(const std::string& text) { return Json::parse(text, nullptr, false); }

class FaultWalkTest : public test::TestEnvSuite<FaultWalkTest> {
 public:
  static test::TestEnvOptions EnvOptions() {
    return {.keyring = true, .devcloud = true, .s3rver = true};
  }

 protected:
  struct Account {
    std::string token;
    std::int64_t uid = 0;
    storage::TokenSource Source() const {
      return [token = token] { return Result<std::string>(token); };
    }
  };

  void SetUp() override {
    TestEnvSuite::SetUp();
    if (HasFatalFailure()) return;
    test::UseDevcloudSettings(Env());
    auto conn = dbus::Connection::Open(Env().SessionBusAddress());
    ASSERT_TRUE(conn);
    conn_ = *conn;
    for (const auto& module : Scenario()) {
      owners_.push_back(std::make_unique<test::CheckedOwner>(module.name, plan_, violations_));
      ASSERT_TRUE(owners_.back()->SetupDBus(conn_, *owners_.back()));
    }
    owners_.push_back(std::make_unique<test::CheckedOwner>("background", plan_, violations_));
    ASSERT_TRUE(owners_.back()->SetupDBus(conn_, *owners_.back()));
  }

  void TearDown() override {
    owners_.clear();
    if (conn_) conn_.Close();
  }

  test::CheckedOwner& Owner(const std::string& module) {
    for (std::size_t i = 0; i < owners_.size(); ++i) {
      if (i < Scenario().size() ? Scenario()[i].name == module : module == "background")
        return *owners_[i];
    }
    throw std::logic_error("no owner of " + module);
  }

  Account NewAccount(const std::string& user, bool upyun) {
    auto session = test::DevcloudAXCloudLogin(Env().DevcloudPort(), user, kMachine);
    EXPECT_TRUE(session) << session.error().Text();
    if (!session) return {};
    if (upyun) {
      auto set = test::DevcloudPost(Env().DevcloudPort(), "/devcloud/storage",
                                    Json{{"user", user}, {"service", "upyun"}});
      EXPECT_TRUE(set) << set.error().Text();
    }
    return {(*session)["token"].get<std::string>(),
            std::stoll((*session)["uid"].get<std::string>())};
  }

  // The account's store with every bucket call counted by the plan: in s3rver, or in
  // korvel-devcloud's UpYun stand-in (whose answers a test can spoil) with operations of
  // kTransportTime.
  Result<std::shared_ptr<storage::CloudStorage>> CountedStore(const Account& account, bool upyun) {
    auto backend =
        storage::RequestBackend(account.Source(), storage::Clock::now() + std::chrono::seconds(30));
    if (!backend) return Fail(backend.error());
    std::shared_ptr<storage::Bucket> bucket;
    if (upyun) {
      bucket =
          storage::OpenUpyunBucket(config::GetAXCloudConf().Sync.UpyunEndpoint, backend->bucket,
                                   storage::KorvelSyncAuth("upyun", kMachine, account.Source()));
    } else {
      auto credentials = storage::RequestCredentials(
          account.Source(), kMachine, storage::Clock::now() + std::chrono::seconds(30));
      if (!credentials) return Fail(credentials.error());
      bucket = storage::OpenS3Bucket({.endpoint = credentials->minioURL,
                                      .bucket = credentials->bucket,
                                      .region = credentials->region,
                                      .accessKeyID = credentials->accessKeyID,
                                      .secretAccessKey = credentials->secretAccessKey,
                                      .sessionToken = credentials->sessionToken});
    }
    auto core = std::make_unique<storage::Storage>(
        backend->pathPrefix, test::FaultBucket(std::move(bucket), plan_), account.Source());
    return std::make_shared<storage::CloudStorage>(
        storage::OpenedStorage{.storage = std::move(core), .expiresAt = std::nullopt},
        account.Source(), kMachine, storage::StoreEndpoints{}, std::to_string(account.uid),
        upyun ? kTransportTime : storage::CloudStorage::kOperationTime);
  }

  // The same state for every run: what earlier passes here and another machine left in the
  // store and the keyring, the owners' documents, and a home with the custom directory empty.
  // Nothing of it is counted.
  void Prepare(const Account& account, storage::CloudStorage& store, const std::string& home) {
    SCOPED_TRACE("prepare");
    plan_->Arm(0);
    ModuleIndex index;
    for (const ModuleCase& module : Scenario()) {
      Owner(module.name).Reset(module.local, account.uid);
      std::string cacheVersion;
      if (!module.cache.empty()) {
        auto version = store.Set(module.name, module.cache, {.NewVersion = true});
        ASSERT_TRUE(version) << version.error().Text();
        cacheVersion = *version;
        ASSERT_TRUE(SaveLocalCache(module.name, account.uid,
                                   {.version = cacheVersion, .data = module.cache}));
      }
      if (module.cacheIsCloud) {
        index.Update(module.name, cacheVersion);
      } else if (!module.cloud.empty()) {
        auto version = store.Set(module.name, module.cloud, {.NewVersion = true});
        ASSERT_TRUE(version) << version.error().Text();
        index.Update(module.name, *version);
      }
    }
    // The wallpapers: unchanged here since the last pass, and another machine's newer document
    // names a picture it uploaded, which this home lacks (B1 with a download).
    Owner("background").Reset(R"({"version":"1.0"})", account.uid);
    auto synchronised = store.Set("background", R"({"version":"1.0"})", {.NewVersion = true});
    ASSERT_TRUE(synchronised) << synchronised.error().Text();
    ASSERT_TRUE(SaveLocalCache("background", account.uid,
                               {.version = *synchronised, .data = R"({"version":"1.0"})"}));
    {
      test::TempDir elsewhere;
      const auto picture = elsewhere.Write("w.jpg", test::Png("another machine's wallpaper"));
      modules::Background record{.Version = "1.0"};
      record.Workspace = {{.URI = "file://" + picture.string(),
                           .CloudName = "workspace0",
                           .Md5 = Md5Hex(test::Png("another machine's wallpaper"))}};
      record.BackgroundURIs = std::vector<std::string>{"file://" + picture.string()};
      ASSERT_TRUE(modules::WallpaperFiles(store, elsewhere.Path().string())
                      .Upload(record, {picture.string()}, {}));
      auto version =
          store.Set("background", modules::BackgroundModule(record).Encode(), {.NewVersion = true});
      ASSERT_TRUE(version) << version.error().Text();
      index.Update("background", *version);
    }
    ASSERT_TRUE(store.Set("index", index.Bytes(), {.NewVersion = true}));
    std::filesystem::create_directories(home);
    plan_->Arm(0);
  }

  std::unique_ptr<Manager> NewManager(const Account& account,
                                      std::shared_ptr<storage::CloudStorage> store,
                                      const std::string& home) {
    auto manager = std::make_unique<Manager>(Manager::Options{
        .hwID = kMachine,
        .token = account.Source(),
        .bus = conn_,
        .home = home,
        .userID = [uid = account.uid] { return uid; },
        .ownerCallTimeout = std::chrono::milliseconds(5000),
        .connect = [store](const storage::TokenSource&, const std::string&, const std::string&)
            -> Result<std::shared_ptr<storage::CloudStorage>> { return store; },
        .keyring = test::FaultKeyring(plan_)});
    for (const ModuleCase& module : Scenario()) {
      manager->Register(module.name, {conn_.UniqueName(), Owner(module.name).GetDBusPath()});
      EXPECT_TRUE(manager->SwitcherSet(module.name, true));
    }
    manager->Register("background", {conn_.UniqueName(), Owner("background").GetDBusPath()});
    EXPECT_TRUE(manager->SwitcherSet("background", true));
    EXPECT_TRUE(manager->SwitcherSet("enabled", true));
    return manager;
  }

  // The document of `module`'s `version`, discarded when there is none or it is unreadable. A
  // version's object is never rewritten: each is read once per run (stored_).
  Json Stored(storage::CloudStorage& store, const std::string& module, const std::string& version) {
    if (version.empty()) return Json::value_t::discarded;
    const std::string key = module + "." + version;
    if (const auto it = stored_.find(key); it != stored_.end()) return it->second;
    auto got = store.Get(module, storage::GetOptions{.Version = version});
    const Json document = got ? WalkJson(got->Content) : Json(Json::value_t::discarded);
    if (got) stored_.emplace(key, document);
    return document;
  }

  // The caches of `account` against `index` (`when` names the moment): none names a version
  // beyond the index's, and one that is not a base holds the document of the version it names;
  // with `atIndex`, every module's is the index's version.
  void CheckCaches(storage::CloudStorage& store, const Account& account, const ModuleIndex& index,
                   bool atIndex, const std::string& when) {
    for (const ModuleCase& module : Scenario()) {
      auto cache = LoadLocalCache(module.name, account.uid);
      if (!cache) {
        violations_.Add(when + ": the cache of " + module.name + " not read");
        continue;
      }
      const std::string named = *cache ? (*cache)->version : "";
      if (named > index.Get(module.name)) {
        violations_.Add(when + ": the cache of " + module.name + " names " + named +
                        ", beyond the index's " + index.Get(module.name));
      }
      if (atIndex && named != index.Get(module.name)) {
        violations_.Add(when + ": the cache of " + module.name + " names " + named +
                        ", not the index's " + index.Get(module.name));
      }
      if (!*cache || (*cache)->localBase) continue;
      if (Stored(store, module.name, named) != WalkJson((*cache)->data)) {
        violations_.Add(when + ": the cache of " + module.name + " holds " + (*cache)->data +
                        ", not the document of " + named);
      }
    }
  }

  // The state after a failed pass: every owner holds its document from the start or its final
  // one, the index names for each module the cloud's document from the start or the final one,
  // and the caches are sound.
  void CheckFailed(storage::CloudStorage& store, const Account& account, const ModuleIndex& index) {
    for (const ModuleCase& module : Scenario()) {
      const Json owner = WalkJson(Owner(module.name).Document());
      if (owner != WalkJson(module.local) && owner != module.final) {
        violations_.Add("after the failed pass the owner of " + module.name + " holds " +
                        owner.dump() + ", neither its document nor the final one");
      }
      const Json cloud = Stored(store, module.name, index.Get(module.name));
      const Json start = module.CloudAtStart().empty() ? Json(Json::value_t::discarded)
                                                       : WalkJson(module.CloudAtStart());
      // (A discarded value equals nothing, not even itself.)
      const bool none = cloud.is_discarded() && start.is_discarded();
      if (!none && cloud != start && cloud != module.final) {
        violations_.Add("after the failed pass the index names " + cloud.dump() + " for " +
                        module.name + ", neither the cloud's document nor the final one");
      }
    }
    CheckCaches(store, account, index, false, "failed pass");
  }

  // The state after the clean pass: every owner and the cloud's newest hold the final document
  // of the module's case, the caches are at the index's versions, the pass was clean.
  void CheckEnd(storage::CloudStorage& store, const Account& account,
                const Manager::PassOutcome& clean, const std::string& home) {
    if (clean.error) violations_.Add("the clean pass failed: " + clean.error->Json());
    for (const auto& report : clean.modules) {
      if (report.error) {
        violations_.Add("the clean pass failed " + report.name + ": " + report.error->Json());
      }
    }
    const ModuleIndex index = test::IndexOf(store);
    for (const ModuleCase& module : Scenario()) {
      const Json owner = WalkJson(Owner(module.name).Document());
      if (owner != module.final) {
        violations_.Add("owner of " + module.name + " holds " + owner.dump() + ", not " +
                        module.final.dump());
      }
      const Json cloud = Stored(store, module.name, index.Get(module.name));
      if (cloud != module.final) {
        violations_.Add("the cloud's newest " + module.name + " is " + cloud.dump() + ", not " +
                        module.final.dump());
      }
    }
    CheckCaches(store, account, index, true, "clean pass");
    const Json background = Json::parse(Owner("background").Document());
    const std::string expected =
        "file://" + home + "/" + std::string(modules::kCustomWallpaperDir) + "/w.jpg";
    if (background.value("background_uris", Json()) != Json::array({expected})) {
      violations_.Add("the wallpaper owner holds " + background.dump());
    }
  }

  // Counts the operations of a clean pass, then makes each one `chosen` picks fail, in turn, from
  // the same state (`mode`: before it takes effect, or after), and checks the invariants after
  // the failed and after a clean pass. With `upyun` the store is korvel-devcloud's UpYun
  // stand-in and a store call failed before it takes effect goes through the real transport: a
  // write's body is cut off halfway, any other call stalls past its deadline. A store write that
  // fails after it landed answers a server error and a time-out in turn.
  struct WalkCount {
    int operations = 0;  // of the clean pass
    int chosen = 0;
    int walked = 0;  // faults that fired
  };
  WalkCount RunWalk(bool upyun, FaultPlan::Mode mode,
                    const std::function<bool(const std::string&)>& chosen) {
    const std::string kind = std::string(upyun ? "transport-" : "walk-") +
                             (mode == FaultPlan::Mode::kFailAfter ? "after-" : "");
    std::vector<std::string> operations;
    stored_.clear();
    {
      test::TempDir home;
      const Account account = NewAccount(kind + "count", upyun);
      auto store = CountedStore(account, upyun);
      EXPECT_TRUE(store) << store.error().Text();
      if (!store) return {};
      Prepare(account, **store, home.Path().string());
      if (HasFatalFailure()) return {};
      auto manager = NewManager(account, *store, home.Path().string());
      plan_->Arm(0);
      const auto pass = manager->Sync();
      operations = plan_->Operations();
      EXPECT_FALSE(pass.error) << pass.error->Json();
      for (const auto& report : pass.modules) {
        EXPECT_FALSE(report.error) << report.name << ": " << report.error->Json();
        for (const ModuleCase& module : Scenario()) {
          if (module.name == report.name) {
            EXPECT_EQ(report.outcome, module.outcome) << report.name;
          }
        }
      }
      CheckEnd(**store, account, pass, home.Path().string());
      const auto found = violations_.Take();
      for (const auto& violation : found) ADD_FAILURE() << "clean: " << violation;
      if (!found.empty()) return {};
    }
    const int n = static_cast<int>(operations.size());
    if (upyun) plan_->SpoilStoreCalls([this](auto&&... call) { Spoil(call...); });
    WalkCount count{.operations = n};
    int storeWrites = 0;
    for (int k = 1; k <= n; ++k) {
      const std::string& label = operations[k - 1];
      if (!chosen(label)) continue;
      ++count.chosen;
      std::string when = "k=" + std::to_string(k) + " (" + label + ")";
      if (mode == FaultPlan::Mode::kFailAfter && label.starts_with("store write")) {
        const bool timedOut = storeWrites++ % 2 == 1;
        plan_->AnswerLandedWrites(timedOut ? FaultPlan::StoreAnswer::kTimedOut
                                           : FaultPlan::StoreAnswer::kServerError);
        when += timedOut ? " landed, then timed out" : " landed, then answered 500";
      }
      SCOPED_TRACE(when);
      stored_.clear();
      test::TempDir home;
      const Account account = NewAccount(kind + std::to_string(k), upyun);
      auto store = CountedStore(account, upyun);
      EXPECT_TRUE(store) << store.error().Text();
      if (!store) break;
      Prepare(account, **store, home.Path().string());
      if (HasFatalFailure()) break;
      auto manager = NewManager(account, *store, home.Path().string());
      const ModuleIndex start = test::IndexOf(**store);

      plan_->Arm(k, mode);
      const auto failed = manager->Sync();
      const auto fault = plan_->Failed();
      plan_->Arm(0);
      const ModuleIndex afterFault = test::IndexOf(**store);
      if (fault) {
        ++count.walked;
        // A pass takes the same steps up to its fault: the fault is the one counted.
        if (WalkStep(*fault) != WalkStep(label)) {
          violations_.Add("the fault hit " + *fault + ", not " + label);
        }
        const bool shown = failed.error || std::ranges::any_of(failed.modules, [](const auto& m) {
                             return m.error.has_value();
                           });
        if (!shown) violations_.Add("the pass reported success");
      } else {
        violations_.Add("the pass never came to operation k");
      }
      test::CheckIndex(**store, start, afterFault, "failed pass", violations_);
      CheckFailed(**store, account, afterFault);
      const auto clean = manager->Sync();
      test::CheckIndex(**store, afterFault, test::IndexOf(**store), "clean pass", violations_);
      CheckEnd(**store, account, clean, home.Path().string());
      for (const auto& violation : violations_.Take()) ADD_FAILURE() << when << ": " << violation;
    }
    plan_->SpoilStoreCalls(nullptr);
    plan_->AnswerLandedWrites(FaultPlan::StoreAnswer::kServerError);
    return count;
  }

  // Queues korvel-devcloud's answer that makes the UpYun request of a bucket call fail on the
  // wire.
  void Spoil(const std::string& call, const std::string& key, long long size) {
    static const std::map<std::string, std::string> kMethods = {{"list", "GET"},
                                                                {"attributes", "HEAD"},
                                                                {"read", "GET"},
                                                                {"write", "PUT"},
                                                                {"delete", "DELETE"}};
    // A listing names its directory.
    const std::string path = "/" + std::string(kUpyunBucket) + "/" +
                             (call == "list" ? key.substr(0, key.rfind('/') + 1) : key);
    Json answer = {{"method", kMethods.at(call)}, {"path", path}, {"host", "upyun.localhost"}};
    if (call == "write" && size > 1) {
      answer["close_after_bytes"] = size / 2;
    } else {
      answer["delay_ms"] = (kTransportTime + std::chrono::seconds(1)).count();
    }
    auto queued = test::DevcloudPost(Env().DevcloudPort(), "/devcloud/answers", answer);
    EXPECT_TRUE(queued) << queued.error().Text();
  }

  dbus::Connection conn_;
  std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
  test::Violations violations_;
  std::vector<std::unique_ptr<test::CheckedOwner>> owners_;
  std::map<std::string, Json> stored_;
};

TEST_F(FaultWalkTest, EverySingleFaultOfAPassLosesNothing) {
  const WalkCount count =
      RunWalk(false, FaultPlan::Mode::kFailBefore, [](const std::string&) { return true; });
  std::printf("fault walk: %d operations in a clean pass, %d faults walked\n", count.operations,
              count.walked);
  EXPECT_GT(count.operations, 40);
  EXPECT_EQ(count.walked, count.operations);
}

// Every write of a pass (an owner's Set, a keyring item, a store object) takes effect and then
// answers an error, as a write whose answer is lost does: the engine must not take it for one
// that never happened, nor for one that did.
TEST_F(FaultWalkTest, EveryWriteThatLandsAndThenFailsLosesNothing) {
  const auto write = [](const std::string& label) {
    return label.starts_with("owner set") || label.starts_with("keyring set") ||
           label.starts_with("store write");
  };
  const WalkCount count = RunWalk(false, FaultPlan::Mode::kFailAfter, write);
  std::printf("landed-write walk: %d operations in a clean pass, %d writes failed after landing\n",
              count.operations, count.walked);
  EXPECT_GT(count.chosen, 20);
  EXPECT_EQ(count.walked, count.chosen);
}

TEST_F(FaultWalkTest, EveryStoreCallStalledOrCutOffLosesNothing) {
  const WalkCount count = RunWalk(true, FaultPlan::Mode::kFailBefore, [](const std::string& label) {
    return label.starts_with("store ");
  });
  std::printf("transport walk: %d operations in a clean pass, %d store calls spoilt\n",
              count.operations, count.walked);
  EXPECT_GT(count.chosen, 10);
  EXPECT_EQ(count.walked, count.chosen);
}

// An upload that the index does not name when the pass ends (another machine uploaded the module
// while the pass ran) is reported as not written back, and the pass asks for another, which
// merges this machine's edit with the other machine's document.
TEST_F(FaultWalkTest, AnUploadNoIndexNamesIsNotReportedDone) {
  test::TempDir home;
  const Account account = NewAccount("unnamed-upload", false);
  auto store = CountedStore(account, false);
  ASSERT_TRUE(store) << store.error().Text();
  Prepare(account, **store, home.Path().string());
  ASSERT_FALSE(HasFatalFailure());
  auto manager = NewManager(account, *store, home.Path().string());
  const std::string edge = test::ModuleDocsOf("screen_edge").a;
  const std::string elsewhere =
      Edited(Edited(edge, "/right_top", "launcher"), "/right_bottom", "desktop");
  int lists = 0;
  plan_->Gate([&](const std::string& label) {
    if (!label.starts_with("store list") || !label.ends_with("/index") || ++lists != 2) return;
    // Before the pass reads the newest index: another machine's upload of the screen edges.
    plan_->Gate(nullptr);
    ModuleIndex index = test::IndexOf(**store);
    auto version = (*store)->Set("screen_edge", elsewhere, {.NewVersion = true});
    ASSERT_TRUE(version) << version.error().Text();
    index.Update("screen_edge", *version);
    ASSERT_TRUE((*store)->Set("index", index.Bytes(), {.NewVersion = true}));
  });
  const auto pass = manager->Sync();
  plan_->Gate(nullptr);
  EXPECT_EQ(lists, 2);
  EXPECT_TRUE(pass.again);
  for (const auto& report : pass.modules) {
    if (report.name != "screen_edge") continue;
    EXPECT_EQ(report.outcome, "C");
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->Code, kErrModuleUpload);
  }
  const auto next = manager->Sync();
  EXPECT_FALSE(next.error);
  const Json owner = Json::parse(Owner("screen_edge").Document());
  const Json cloud = Json::parse(
      (*store)
          ->Get("screen_edge",
                storage::GetOptions{.Version = test::IndexOf(**store).Get("screen_edge")})
          ->Content);
  for (const Json& document : {owner, cloud}) {
    EXPECT_EQ(document["left_top"], "desktop") << document.dump();
    EXPECT_EQ(document["right_top"], "launcher") << document.dump();
    EXPECT_EQ(document["right_bottom"], "desktop") << document.dump();
  }
  for (const auto& violation : violations_.Take()) ADD_FAILURE() << violation;
}

// A restore point is kept before the document it holds is replaced, and stays what it was when no
// write-back follows: a write-back that finds the user's change since the module's turn puts back
// the point it had replaced, and a restore whose point cannot be kept writes nothing.
TEST_F(FaultWalkTest, RestorePointsAreKeptFirstAndPutBackWhenNothingIsWritten) {
  test::TempDir home;
  const Account account = NewAccount("restore-points", false);
  auto store = CountedStore(account, false);
  ASSERT_TRUE(store) << store.error().Text();
  Prepare(account, **store, home.Path().string());
  ASSERT_FALSE(HasFatalFailure());
  auto manager = NewManager(account, *store, home.Path().string());
  const std::string earlier = test::ModuleDocsOf("dock").b;
  ASSERT_TRUE(SaveRestorePoint("dock", account.uid, {.document = earlier, .time = 1}));
  // The dock takes the cloud's document (B1); the user changes it after its turn.
  const std::string edited = Edited(test::ModuleDocsOf("dock").a, "/position", "top");
  int gets = 0;
  plan_->Gate([&](const std::string& label) {
    if (label == "owner get dock" && ++gets == 2) Owner("dock").SetDocument(edited);
  });
  const auto pass = manager->Sync();
  plan_->Gate(nullptr);
  EXPECT_EQ(gets, 2);
  EXPECT_EQ(Owner("dock").Document(), edited);
  EXPECT_EQ(LoadRestorePoint("dock", account.uid)->document, earlier);
  EXPECT_TRUE(pass.again);
  for (const auto& report : pass.modules) {
    if (report.name == "dock") {
      ASSERT_TRUE(report.error);
      EXPECT_EQ(report.error->Code, kErrWriteBack);
    }
  }

  // The restore keeps what it replaces first; failing that, it writes nothing.
  plan_->Arm(3);
  EXPECT_FALSE(manager->RestoreModule("dock"));
  EXPECT_EQ(plan_->Failed(), "keyring set korvelid-sync-daemon-restore-dock");
  plan_->Arm(0);
  EXPECT_EQ(Owner("dock").Document(), edited);
  EXPECT_EQ(LoadRestorePoint("dock", account.uid)->document, earlier);
  ASSERT_TRUE(manager->RestoreModule("dock"));
  EXPECT_EQ(Owner("dock").Document(), earlier);
  EXPECT_EQ(LoadRestorePoint("dock", account.uid)->document, edited);
  for (const auto& violation : violations_.Take()) ADD_FAILURE() << violation;
}

}  // namespace
}  // namespace korvel::sync
