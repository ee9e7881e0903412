// SPDX-License-Identifier: GPL-3.0-or-later
// Two machines of one account at once: each with its engine, its settings owners and its keyring,
// both against one store (s3rver). A test scheduler stops every store, owner and keyring
// operation of both passes and lets them go in an order the schedule chooses; a user edit can
// arrive before any operation, and the store can misbehave once (a listing that does not show the
// newest version yet, a named version that is not found once, two uploads given one stamp). After
// each schedule both machines pass, unscheduled, until quiet, and then every edit made on either
// machine must be in both owners' documents and in the cloud's newest, whole documents compared
// with the test's own model. KORVEL_EXPLORE_WIDE=1 explores every schedule of the enumeration
// (scripts/soak), for at most KORVEL_EXPLORE_MINUTES when set; KORVEL_EXPLORE_ONLY=N replays
// schedule N.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "dbus/connection.h"
#include "support/checked_owner.h"
#include "support/devcloud_client.h"
#include "support/fault_plan.h"
#include "support/module_docs.h"
#include "support/scheduler.h"
#include "support/sync_settings.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "sync/local_cache.h"
#include "sync/manager.h"
#include "sync/module_index.h"
#include "sync/storage/s3_bucket.h"
#include "sync/storage/store_server.h"

namespace korvel::sync {
namespace {

using Json = nlohmann::json;

constexpr std::array<const char*, 2> kExploredModules = {"dock", "launcher"};
constexpr std::array<const char*, 2> kMachineNames = {"x", "y"};

// How the two machines stand when their passes begin.
enum class Start {
  kBothEditDock,  // both synchronised; each edited another member of the dock
  kApartModules,  // both synchronised; x edited the dock, y the launcher
  kFirstSync,     // nothing in the cloud yet; only x synchronises these modules
};

// The store misbehaving once, on one machine's n-th call of a kind.
enum class Anomaly { kNone, kStaleListing, kMissingOnce, kSameStamp };

struct Schedule {
  Start start = Start::kBothEditDock;
  int first = 0;            // whose pass takes the first operation
  std::vector<int> runs{};  // operations each turn takes before the other machine's turn
  int editAt = -1;          // before this operation (of both), the user edits on its machine
  Anomaly anomaly = Anomaly::kNone;
  int anomalyMachine = 0;
  int anomalyAt = 0;  // the machine's n-th listing or read (1-based)

  std::string Text() const {
    static const char* const kStarts[] = {"both-edit-dock", "apart-modules", "first-sync"};
    static const char* const kAnomalies[] = {"", "stale-listing", "missing-once", "same-stamp"};
    std::string text = std::string(kStarts[static_cast<int>(start)]) + ", " + kMachineNames[first] +
                       " first, turns";
    for (const int run : runs) text += " " + std::to_string(run);
    text += " then to the end";
    if (editAt >= 0) text += ", edit before operation " + std::to_string(editAt);
    if (anomaly != Anomaly::kNone) {
      text += std::string(", ") + kAnomalies[static_cast<int>(anomaly)] + " on " +
              kMachineNames[anomalyMachine] + " call " + std::to_string(anomalyAt);
    }
    return text;
  }
};

// The bucket of one machine, misbehaving once as armed: a listing without its greatest name, or
// a read of a version that answers not found.
class AnomalousBucket : public storage::Bucket {
 public:
  explicit AnomalousBucket(std::shared_ptr<storage::Bucket> inner) : inner_(std::move(inner)) {}

  void Arm(Anomaly anomaly, int at) {
    anomaly_ = anomaly;
    at_ = at;
    lists_ = reads_ = 0;
  }

  Result<storage::ListPage> ListPaged(storage::Deadline deadline,
                                      const storage::PageOptions& options) override {
    auto page = inner_->ListPaged(deadline, options);
    if (!page || anomaly_ != Anomaly::kStaleListing || ++lists_ != at_) return page;
    // Not replicated yet: the newest version of the key is missing from the listing.
    auto newest = std::max_element(page->objects.begin(), page->objects.end(),
                                   [](const auto& a, const auto& b) { return a.key < b.key; });
    if (newest != page->objects.end() && page->objects.size() > 1) page->objects.erase(newest);
    return page;
  }
  Result<storage::Attributes> GetAttributes(storage::Deadline deadline,
                                            const std::string& key) override {
    return inner_->GetAttributes(deadline, key);
  }
  Result<storage::Attributes> ReadRange(storage::Deadline deadline, const std::string& key,
                                        std::int64_t offset, std::int64_t length,
                                        const storage::PieceSink& sink) override {
    if (anomaly_ == Anomaly::kMissingOnce && ++reads_ == at_) return Fail(storage::ErrNotFound());
    return inner_->ReadRange(deadline, key, offset, length, sink);
  }
  Result<std::unique_ptr<storage::Writer>> NewTypedWriter(
      storage::Deadline deadline, const std::string& key, const std::string& contentType,
      const storage::WriterOptions& options) override {
    return inner_->NewTypedWriter(deadline, key, contentType, options);
  }
  Status Delete(storage::Deadline deadline, const std::string& key) override {
    return inner_->Delete(deadline, key);
  }

 private:
  std::shared_ptr<storage::Bucket> inner_;
  Anomaly anomaly_ = Anomaly::kNone;
  int at_ = 0;
  int lists_ = 0;
  int reads_ = 0;
};

// A member a user edits: before the passes (`before`) or during them (`during`), per machine and
// module; empty where that machine does not edit that module.
struct EditedMember {
  const char* module;
  std::array<const char*, 2> during;
};
constexpr std::array<EditedMember, 2> kDuringEdits = {{
    {"dock", {"/display_mode", "/icon_size"}},
    {"launcher", {"/fullscreen", ""}},
}};

// A value other than `current`.
Json OtherValue(const Json& current, const std::string& text) {
  if (current.is_boolean()) return !current.get<bool>();
  if (current.is_number()) return current.get<std::int64_t>() + 1;
  return text;
}

class InterleavingTest : public test::TestEnvSuite<InterleavingTest> {
 public:
  static test::TestEnvOptions EnvOptions() {
    return {.keyring = false, .devcloud = true, .s3rver = true};
  }

 protected:
  struct Machine {
    std::shared_ptr<test::FaultPlan> plan = std::make_shared<test::FaultPlan>();
    keyring::Access keyring = test::MemoryKeyring();
    std::vector<std::unique_ptr<test::CheckedOwner>> owners{};
    std::shared_ptr<AnomalousBucket> bucket{};
    std::shared_ptr<storage::CloudStorage> store{};
    std::unique_ptr<Manager> manager{};
    test::CheckedOwner& Owner(const std::string& module) {
      for (auto& owner : owners) {
        if (owner->Module() == module) return *owner;
      }
      throw std::logic_error("no owner of " + module);
    }
  };

  void SetUp() override {
    TestEnvSuite::SetUp();
    if (HasFatalFailure()) return;
    test::UseDevcloudSettings(Env());
    auto conn = dbus::Connection::Open(Env().SessionBusAddress());
    ASSERT_TRUE(conn);
    conn_ = *conn;
    auto session = test::DevcloudAXCloudLogin(Env().DevcloudPort(), "explorer", "explorer-x");
    ASSERT_TRUE(session) << session.error().Text();
    token_ = (*session)["token"].get<std::string>();
    auto backend =
        storage::RequestBackend(Source(), storage::Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(backend) << backend.error().Text();
    prefix_ = backend->pathPrefix;
    for (int m = 0; m < 2; ++m) {
      for (const char* module : kExploredModules) {
        machines_[m].owners.push_back(std::make_unique<test::CheckedOwner>(
            module, machines_[m].plan, violations_, kMachineNames[m], machines_[m].keyring));
        ASSERT_TRUE(machines_[m].owners.back()->SetupDBus(conn_, *machines_[m].owners.back()));
      }
    }
  }

  void TearDown() override {
    for (auto& machine : machines_) machine.owners.clear();
    if (conn_) conn_.Close();
  }

  storage::TokenSource Source() const {
    return [token = token_] { return Result<std::string>(token); };
  }

  // A store of its own for schedule `n`, below the account's prefix, as machine `m` sees it.
  void OpenStore(int m, int n) {
    auto credentials = storage::RequestCredentials(
        Source(), "explorer", storage::Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(credentials) << credentials.error().Text();
    machines_[m].bucket = std::make_shared<AnomalousBucket>(
        storage::OpenS3Bucket({.endpoint = credentials->minioURL,
                               .bucket = credentials->bucket,
                               .region = credentials->region,
                               .accessKeyID = credentials->accessKeyID,
                               .secretAccessKey = credentials->secretAccessKey,
                               .sessionToken = credentials->sessionToken}));
    auto core = std::make_unique<storage::Storage>(
        prefix_ + "/schedule-" + std::to_string(n),
        test::FaultBucket(machines_[m].bucket, machines_[m].plan), Source());
    machines_[m].store = std::make_shared<storage::CloudStorage>(
        storage::OpenedStorage{.storage = std::move(core), .expiresAt = std::nullopt}, Source(),
        kMachineNames[m], storage::StoreEndpoints{}, "explorer");
    // The test's own look at the store, outside every schedule.
    auto unscheduled = std::make_unique<storage::Storage>(
        prefix_ + "/schedule-" + std::to_string(n),
        storage::OpenS3Bucket({.endpoint = credentials->minioURL,
                               .bucket = credentials->bucket,
                               .region = credentials->region,
                               .accessKeyID = credentials->accessKeyID,
                               .secretAccessKey = credentials->secretAccessKey,
                               .sessionToken = credentials->sessionToken}),
        Source());
    lookStore_ = std::make_shared<storage::CloudStorage>(
        storage::OpenedStorage{.storage = std::move(unscheduled), .expiresAt = std::nullopt},
        Source(), "look", storage::StoreEndpoints{}, "explorer");
  }

  // A pass reports an upload done only when, as it ends (no other pass runs then under the
  // scheduler), the index names it or a version made from it.
  void CheckReported(int m, const Manager::PassOutcome& outcome) {
    const ModuleIndex index = test::IndexOf(*lookStore_);
    for (const auto& report : outcome.modules) {
      const bool uploaded =
          report.outcome == "A" || report.outcome == "C" || report.outcome == "D1";
      const Ancestry named = index.AncestryOf(report.name);
      const bool inIndex = index.Get(report.name) == report.version ||
                           std::find(named.begin(), named.end(), report.version) != named.end();
      if (uploaded && !report.error && !inIndex) {
        violations_.Add(std::string(kMachineNames[m]) + " reported its upload of " + report.name +
                        " " + report.version + " done, but the index names " +
                        index.Get(report.name));
      }
    }
  }

  // Both machines for schedule `n` (user id `uid`, a keyring name of its own), as `start` says;
  // the model's documents in `expected`.
  void Prepare(const Schedule& schedule, std::int64_t uid, const std::string& home,
               std::map<std::string, Json>& expected) {
    SCOPED_TRACE("prepare");
    for (int m = 0; m < 2; ++m) machines_[m].plan->Gate(nullptr);
    storage::CloudStorage& store = *machines_[0].store;
    ModuleIndex index;
    for (const char* module : kExploredModules) {
      const std::string document = test::ModuleDocsOf(module).a;
      expected[module] = Json::parse(document);
      for (auto& machine : machines_) machine.Owner(module).Reset(document, uid);
      if (schedule.start == Start::kFirstSync) continue;
      auto version = store.Set(module, document, {.NewVersion = true});
      ASSERT_TRUE(version) << version.error().Text();
      index.Update(module, *version, {*version});
      for (auto& machine : machines_) {
        ASSERT_TRUE(SaveLocalCache(module, uid,
                                   {.version = *version, .data = document, .ancestry = {*version}},
                                   machine.keyring));
      }
    }
    if (schedule.start != Start::kFirstSync) {
      ASSERT_TRUE(store.Set("index", index.Bytes(), {.NewVersion = true}));
    }
    for (int m = 0; m < 2; ++m) {
      Machine& machine = machines_[m];
      const std::string machineHome = home + "/" + kMachineNames[m];
      std::filesystem::create_directories(machineHome);
      machine.manager = std::make_unique<Manager>(Manager::Options{
          .hwID = kMachineNames[m],
          .token = Source(),
          .bus = conn_,
          .home = machineHome,
          .userID = [uid] { return uid; },
          .ownerCallTimeout = std::chrono::milliseconds(10000),
          .connect = [store = machine.store](const storage::TokenSource&, const std::string&,
                                             const std::string&)
              -> Result<std::shared_ptr<storage::CloudStorage>> { return store; },
          .keyring = test::FaultKeyring(machine.plan, machine.keyring)});
      // On a first synchronisation only x has these modules on.
      const bool on = schedule.start != Start::kFirstSync || m == 0;
      for (const char* module : kExploredModules) {
        machine.manager->Register(module,
                                  {conn_.UniqueName(), machine.Owner(module).GetDBusPath()});
        EXPECT_TRUE(machine.manager->SwitcherSet(module, on));
      }
      EXPECT_TRUE(machine.manager->SwitcherSet("enabled", true));
    }
    const auto edit = [&](int m, const std::string& module, const std::string& pointer) {
      Edit(m, module, pointer, "before", expected);
    };
    if (schedule.start == Start::kBothEditDock) {
      edit(0, "dock", "/position");
      edit(1, "dock", "/hide_mode");
    } else if (schedule.start == Start::kApartModules) {
      edit(0, "dock", "/position");
      edit(1, "launcher", "/display_mode");
    }
  }

  // The user of machine `m` changes `pointer` of `module`; the model follows.
  void Edit(int m, const std::string& module, const std::string& pointer, const std::string& when,
            std::map<std::string, Json>& expected) {
    test::CheckedOwner& owner = machines_[m].Owner(module);
    Json document = Json::parse(owner.Document());
    const Json value = OtherValue(document[Json::json_pointer(pointer)],
                                  std::string(kMachineNames[m]) + "-" + when);
    document[Json::json_pointer(pointer)] = value;
    owner.SetDocument(document.dump());
    expected[module][Json::json_pointer(pointer)] = value;
  }

  // The edit during the passes, before the operation `label` of machine `m`: of the module the
  // operation concerns, where that machine edits it.
  void EditDuring(int m, const std::string& label, std::map<std::string, Json>& expected) {
    // On a first synchronisation only x has the modules on: its user edits.
    if (start_ == Start::kFirstSync) m = 0;
    for (const EditedMember& member : kDuringEdits) {
      if (label.find(member.module) != std::string::npos && *member.during[m] != '\0') {
        return Edit(m, member.module, member.during[m], "during", expected);
      }
    }
    Edit(m, "dock", kDuringEdits[0].during[m], "during", expected);
  }

  // Runs `schedule` as the n-th; the violations found.
  std::vector<std::string> Run(const Schedule& schedule, int n) {
    test::TempDir home;
    const std::int64_t uid = 1000 + n;
    for (int m = 0; m < 2; ++m) {
      OpenStore(m, n);
      if (HasFatalFailure()) return {"no store"};
    }
    std::map<std::string, Json> expected;
    start_ = schedule.start;
    Prepare(schedule, uid, home.Path().string(), expected);
    if (HasFatalFailure()) return {"not prepared"};
    if (schedule.anomaly == Anomaly::kStaleListing || schedule.anomaly == Anomaly::kMissingOnce) {
      machines_[schedule.anomalyMachine].bucket->Arm(schedule.anomaly, schedule.anomalyAt);
    }
    if (schedule.anomaly == Anomaly::kSameStamp) QueueSameStamps();

    std::string editedAt;
    {
      test::Scheduler scheduler(2);
      for (int m = 0; m < 2; ++m) {
        machines_[m].plan->Gate(
            [&scheduler, m](const std::string& label) { scheduler.Step(m, label); });
      }
      for (int m = 0; m < 2; ++m) {
        // What a pass reports rests on its read of the index after writing it. The index as the
        // pass ends is that read only when nothing else wrote between (at most one change of
        // turns), and when the store did not hide the newest index or a version from it.
        const bool misled =
            schedule.runs.size() > 1 ||
            (schedule.anomalyMachine == m && (schedule.anomaly == Anomaly::kStaleListing ||
                                              schedule.anomaly == Anomaly::kMissingOnce));
        scheduler.Start(m, [this, m, misled] {
          const auto outcome = machines_[m].manager->Sync();
          if (!misled) CheckReported(m, outcome);
        });
        scheduler.Waiting(m);
      }
      int taken = 0;
      const auto take = [&](int m) {
        const auto label = scheduler.Waiting(m);
        if (!label) return false;
        // An owner takes Set as one step: a change the user makes while it runs comes after it.
        // (Between the engine's last read and its Set nothing else of the pass runs; a change
        // made in that instant is the owner protocol's own limit.)
        const bool editNow = taken == schedule.editAt;
        const bool afterSet = editNow && label->starts_with("owner set");
        if (editNow) editedAt = std::string(kMachineNames[m]) + ":" + *label;
        if (editNow && !afterSet) EditDuring(m, *label, expected);
        scheduler.Release(m);
        if (afterSet) EditDuring(m, *label, expected);
        ++taken;
        return true;
      };
      int current = schedule.first;
      for (const int run : schedule.runs) {
        for (int i = 0; i < run && take(current); ++i) {
        }
        current = 1 - current;
      }
      while (take(current)) {
      }
      while (take(1 - current)) {
      }
    }
    for (auto& machine : machines_) {
      machine.plan->Gate(nullptr);
      machine.bucket->Arm(Anomaly::kNone, 0);
    }

    // Quiet: both pass in turn until a round changes nothing anywhere.
    std::vector<std::string> found;
    bool quiet = false;
    for (int round = 0; round < 6 && !quiet; ++round) {
      quiet = true;
      for (auto& machine : machines_) {
        const auto pass = machine.manager->Sync();
        if (pass.error) quiet = false;
        for (const auto& module : pass.modules) {
          if (module.error || (module.outcome != "B2" && module.outcome != "disabled")) {
            quiet = false;
          }
        }
      }
    }
    if (!quiet) found.push_back("the machines never became quiet");
    CheckQuiet(schedule, uid, expected, found);
    for (auto& violation : violations_.Take()) found.push_back(std::move(violation));
    if (!found.empty() && !editedAt.empty()) found.push_back("the edit came before " + editedAt);
    return found;
  }

  // Every document where the model puts it: both owners (those that synchronise the module), the
  // cloud's newest; the caches at the index's versions.
  void CheckQuiet(const Schedule& schedule, std::int64_t uid,
                  const std::map<std::string, Json>& expected, std::vector<std::string>& found) {
    storage::CloudStorage& store = *machines_[0].store;
    const ModuleIndex index = test::IndexOf(store);
    for (const char* module : kExploredModules) {
      const Json& want = expected.at(module);
      auto cloud = store.Get(module, storage::GetOptions{.Version = index.Get(module)});
      const Json newest = cloud ? Json::parse(cloud->Content, nullptr, false) : Json();
      if (newest != want) {
        found.push_back(std::string("the cloud's newest ") + module + " is " + newest.dump() +
                        ", not " + want.dump());
      }
      for (int m = 0; m < 2; ++m) {
        if (schedule.start == Start::kFirstSync && m == 1) continue;
        const Json held = Json::parse(machines_[m].Owner(module).Document(), nullptr, false);
        if (held != want) {
          found.push_back(std::string(kMachineNames[m]) + "'s " + module + " is " + held.dump() +
                          ", not " + want.dump());
        }
        auto cache = LoadLocalCache(module, uid, machines_[m].keyring);
        if (!cache || !*cache || (*cache)->version != index.Get(module)) {
          found.push_back(std::string(kMachineNames[m]) + "'s cache of " + module +
                          " is not at the index's version " + index.Get(module));
        }
      }
    }
  }

  // The next two version stamps korvel-devcloud hands out are the same one.
  void QueueSameStamps() {
    auto latest =
        storage::RequestTimeVersion(Source(), storage::Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(latest) << latest.error().Text();
    const std::string stamp = fmt::format("{:014d}", std::stoll(*latest) + 1);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(test::DevcloudPost(
          Env().DevcloudPort(), "/devcloud/answers",
          {{"method", "GET"}, {"path", "/sync/timeVersion"}, {"body", {{"timeVersion", stamp}}}}));
    }
  }

  // The operations of each machine's pass when it runs alone from `start`, x first.
  std::array<int, 2> CountOperations(Start start, int n) {
    std::array<int, 2> counts{};
    Schedule alone{.start = start, .first = 0, .runs = {1000}};
    for (int m = 0; m < 2; ++m) OpenStore(m, n);
    std::map<std::string, Json> expected;
    Prepare(alone, 1000 + n, test::TempDir().Path().string(), expected);
    for (int m = 0; m < 2; ++m) {
      machines_[m].plan->Arm(0);
      machines_[m].manager->Sync();
      counts[m] = static_cast<int>(machines_[m].plan->Operations().size());
    }
    violations_.Take();
    return counts;
  }

  dbus::Connection conn_;
  std::string token_;
  std::string prefix_;
  std::array<Machine, 2> machines_{};
  std::shared_ptr<storage::CloudStorage> lookStore_;
  Start start_ = Start::kBothEditDock;
  test::Violations violations_;
};

// The schedules explored: every point at which one machine's pass can take over from the other
// once (and, wide, twice) from each start; an edit before every operation of passes run one after
// the other; each store anomaly at every listing and read of either machine.
std::vector<Schedule> Enumerate(const std::map<Start, std::array<int, 2>>& counts, bool wide) {
  std::vector<Schedule> schedules;
  for (const auto& [start, ops] : counts) {
    for (int first = 0; first < 2; ++first) {
      const int mine = ops[first], theirs = ops[1 - first];
      for (int k = 0; k <= mine; ++k) {
        schedules.push_back({.start = start, .first = first, .runs = {k}});
        if (!wide) continue;
        for (int j = 1; j < theirs; ++j) {
          schedules.push_back({.start = start, .first = first, .runs = {k, j}});
        }
      }
      for (int at = 0; at < mine + theirs; ++at) {
        schedules.push_back({.start = start, .first = first, .runs = {mine}, .editAt = at});
      }
      // An edit in the middle of the crossing passes of the dock.
      if (start == Start::kBothEditDock || wide) {
        for (int k = 1; k < mine; k += wide ? 1 : 4) {
          for (int at = 0; at < mine + theirs; at += wide ? 1 : 3) {
            schedules.push_back({.start = start, .first = first, .runs = {k}, .editAt = at});
          }
        }
      }
    }
    for (const Anomaly anomaly : {Anomaly::kStaleListing, Anomaly::kMissingOnce}) {
      for (int m = 0; m < 2; ++m) {
        for (int at = 1; at <= 8; ++at) {
          schedules.push_back({.start = start,
                               .first = m,
                               .runs = {ops[m] / 2},
                               .anomaly = anomaly,
                               .anomalyMachine = m,
                               .anomalyAt = at});
        }
      }
    }
    for (int first = 0; first < 2; ++first) {
      for (int k = 0; k <= ops[first]; k += wide ? 1 : 3) {
        schedules.push_back(
            {.start = start, .first = first, .runs = {k}, .anomaly = Anomaly::kSameStamp});
      }
    }
  }
  return schedules;
}

TEST_F(InterleavingTest, NoInterleavingOfTwoMachinesAndTheUserLosesAnEdit) {
  const bool wide = std::getenv("KORVEL_EXPLORE_WIDE") != nullptr;
  const char* only = std::getenv("KORVEL_EXPLORE_ONLY");
  int n = 0;
  std::map<Start, std::array<int, 2>> counts;
  for (const Start start : {Start::kBothEditDock, Start::kApartModules, Start::kFirstSync}) {
    counts[start] = CountOperations(start, n++);
    ASSERT_FALSE(HasFatalFailure());
  }
  const std::vector<Schedule> schedules = Enumerate(counts, wide);
  // A long run may be given minutes to explore for (KORVEL_EXPLORE_MINUTES); it says how far it
  // came.
  const char* minutes = std::getenv("KORVEL_EXPLORE_MINUTES");
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::minutes(minutes != nullptr ? std::stoi(minutes) : 24 * 60);
  int explored = 0, failed = 0;
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    if (only != nullptr && std::to_string(i) != only) continue;
    if (std::chrono::steady_clock::now() > until) break;
    const auto found = Run(schedules[i], n++);
    ++explored;
    if (found.empty()) continue;
    ++failed;
    std::string text;
    for (const auto& violation : found) text += "\n  " + violation;
    ADD_FAILURE() << "schedule " << i << " (" << schedules[i].Text()
                  << "; KORVEL_EXPLORE_ONLY=" << i << " replays it):" << text;
    if (failed >= 5 && only == nullptr) break;
  }
  std::printf("interleavings: %d schedules explored of %zu, %d failed\n", explored,
              schedules.size(), failed);
}

}  // namespace
}  // namespace korvel::sync
