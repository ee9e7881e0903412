// The sync service on a private session bus with settings owners as bus peers, a real keyring,
// korvel-devcloud as the servers and s3rver as the account's store: passes, their cases, State
// and LastSyncTime, the minimum gap between passes, and the service's methods.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/crypto.h"
#include "common/env_config.h"
#include "common/log.h"
#include "common/settings.h"
#include "dbus/connection.h"
#include "dbus/signal_queue.h"
#include "session/session_data.h"
#include "support/child_process.h"
#include "support/devcloud_client.h"
#include "support/picture.h"
#include "support/sync_settings.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "sync/daemon.h"
#include "sync/local_cache.h"
#include "sync/module_index.h"
#include "sync/modules/wallpaper_files.h"
#include "sync/storage/cloud_storage.h"

namespace korvel::sync {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kSyncMachine(64, 'd');

// A settings owner: answers Get from its document, records what Set brings.
class OwnerPeer : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  explicit OwnerPeer(std::string module) : module_(std::move(module)) {}
  ~OwnerPeer() override { Unexport(); }
  std::string GetDBusInterface() const override { return std::string(kConfigInterface); }
  std::string GetDBusName() const override { return "com.korvel.test.Owner." + module_; }
  std::string GetDBusPath() const override { return "/owner/" + module_; }
  dbus::ServiceSpec MakeDBusSpec() override {
    return {
        .methods = {dbus::Method("Get",
                                 [this]() -> dbus::Reply<std::vector<std::uint8_t>> {
                                   std::this_thread::sleep_for(getDelay.load());
                                   std::this_thread::sleep_for(
                                       nextGetDelay.exchange(std::chrono::milliseconds(0)));
                                   std::function<void()> during;
                                   {
                                     std::lock_guard lock(mutex);
                                     during.swap(duringNextGet);
                                   }
                                   if (during) during();
                                   std::lock_guard lock(mutex);
                                   ++gets;
                                   if (failGet) return std::unexpected(Error("owner broke"));
                                   // An owner that never answers the same bytes twice.
                                   const std::string answer =
                                       unstable && gets % 2 == 0
                                           ? nlohmann::json::parse(document).dump(gets % 4)
                                           : document;
                                   return std::vector<std::uint8_t>(answer.begin(), answer.end());
                                 }),
                    dbus::Method("Set",
                                 [this](const std::vector<std::uint8_t>& bytes) -> dbus::Reply<> {
                                   std::this_thread::sleep_for(setDelay.load());
                                   std::lock_guard lock(mutex);
                                   document.assign(bytes.begin(), bytes.end());
                                   sets.push_back(document);
                                   return {};
                                 })},
        .properties = {},
        .signals = {}};
  }
  std::string Document() {
    std::lock_guard lock(mutex);
    return document;
  }
  void SetDocument(std::string text) {
    std::lock_guard lock(mutex);
    document = std::move(text);
  }

  size_t SetCount() {
    std::lock_guard lock(mutex);
    return sets.size();
  }

  std::mutex mutex;
  std::string document;
  std::vector<std::string> sets;
  // Runs once, inside the next Get: something that happens while a pass is under way.
  std::function<void()> duringNextGet;
  // Set by the test while the owner answers on its own threads.
  std::atomic<int> gets = 0;
  std::atomic<bool> failGet = false;
  std::atomic<bool> unstable = false;
  std::atomic<std::chrono::milliseconds> getDelay{std::chrono::milliseconds(0)};
  // Delays only the next Get.
  std::atomic<std::chrono::milliseconds> nextGetDelay{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> setDelay{std::chrono::milliseconds(0)};

 private:
  std::string module_;
};

Hardware SyncHardware() {
  Hardware hardware;
  hardware.ID = kSyncMachine;
  return hardware;
}

Json DockDocument(const std::string& position, int iconSize) {
  return {{"version", "1.0"},          {"icon_size", iconSize},     {"window_size_efficient", 40},
          {"window_size_fashion", 48}, {"display_mode", "fashion"}, {"hide_mode", "keep-showing"},
          {"position", position},      {"docked_apps", {"a", "b"}}, {"plugins", nullptr}};
}

Json NetworkDocument(const std::vector<std::tuple<std::string, std::string, std::string>>& list) {
  Json connections = Json::array();
  for (const auto& [type, file, contents] : list) {
    connections.push_back({{"type", type}, {"filename", file}, {"contents", contents}});
  }
  return {{"version", "1.0"}, {"connections", connections}};
}

// The State code a PropertiesChanged announcement carries, if it carries State.
std::optional<std::int32_t> AnnouncedState(const dbus::SignalMessage& signal) {
  std::optional<std::int32_t> code;
  GVariant* changed = g_variant_get_child_value(signal.body.get(), 1);
  if (GVariant* state = g_variant_lookup_value(changed, "State", G_VARIANT_TYPE("(is)"))) {
    std::int32_t value = 0;
    g_variant_get_child(state, 0, "i", &value);
    code = value;
    g_variant_unref(state);
  }
  g_variant_unref(changed);
  return code;
}

// The LastReport a PropertiesChanged announcement carries, if it carries LastReport.
std::optional<std::string> AnnouncedReport(const dbus::SignalMessage& signal) {
  std::optional<std::string> report;
  GVariant* changed = g_variant_get_child_value(signal.body.get(), 1);
  if (GVariant* value = g_variant_lookup_value(changed, "LastReport", G_VARIANT_TYPE_STRING)) {
    report = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  g_variant_unref(changed);
  return report;
}

// Stands in for the account service: records Logout and RevokeAccess.
class AccountPeer : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  ~AccountPeer() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.korvel.korvelid"; }
  std::string GetDBusName() const override { return "com.korvel.korvelid"; }
  std::string GetDBusPath() const override { return "/com/korvel/korvelid"; }
  dbus::ServiceSpec MakeDBusSpec() override {
    return {.methods = {dbus::Method("Logout",
                                     [this]() -> dbus::Reply<> {
                                       std::lock_guard lock(mutex);
                                       calls.push_back("Logout");
                                       return {};
                                     }),
                        dbus::Method("RevokeAccess",
                                     [this](const std::string& token) -> dbus::Reply<> {
                                       std::lock_guard lock(mutex);
                                       calls.push_back("RevokeAccess " + token);
                                       return {};
                                     })},
            .properties = {},
            .signals = {}};
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class SyncServiceTest : public test::TestEnvSuite<SyncServiceTest> {
 public:
  static test::TestEnvOptions EnvOptions() {
    return {.keyring = true, .devcloud = true, .s3rver = true};
  }

 protected:
  void SetUp() override {
    TestEnvSuite::SetUp();
    if (HasFatalFailure()) return;
    ConfigureSyncProcess();
    // Each test is an account of its own, so that stores, caches and switch files never meet.
    const std::string user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto session = test::DevcloudAXCloudLogin(Env().DevcloudPort(), user, kSyncMachine);
    ASSERT_TRUE(session) << session.error().Text();
    token_ = (*session)["token"].get<std::string>();
    uid_ = std::stoll((*session)["uid"].get<std::string>());
    SignIn("CN");
    auto conn = dbus::Connection::Open(Env().SessionBusAddress());
    ASSERT_TRUE(conn);
    conn_ = *conn;
    StartService(0s, Manager::kOwnerCallTimeout);
  }

  // `home`: the home directory of this "machine", the test environment's when empty.
  void StartService(std::chrono::seconds gap, std::chrono::milliseconds ownerTimeout,
                    const std::string& home = "") {
    if (daemon_) daemon_->Unexport();
    daemon_ =
        std::make_unique<Daemon>(DaemonOptions{.hardware = SyncHardware(),
                                               .session = &session::ProcessSession(),
                                               .conn = conn_,
                                               .home = home.empty() ? Env().Home().string() : home,
                                               .loginSyncDelay = 0s,
                                               .minPassGap = gap,
                                               .errorDelay = 10ms,
                                               .ownerCallTimeout = ownerTimeout});
    ASSERT_TRUE(daemon_->SetupDBus(conn_, *daemon_));
  }

  void TearDown() override {
    owners_.clear();
    if (daemon_) daemon_->Unexport();
    daemon_.reset();
    if (conn_) conn_.Close();
    session::ProcessSession().Empty();
  }

  static void ConfigureSyncProcess() {
    static bool configured = false;
    if (!configured) test::UseDevcloudSettings(Env());
    configured = true;
  }

  void SignIn(const std::string& region) {
    session::ProcessSession().Update([&](session::SessionRecord& r) {
      r.VordaID = "vorda-" + std::to_string(uid_);
      r.OpenID = "open-" + std::to_string(uid_);
      r.UID = std::to_string(uid_);
      r.AXCloudToken = token_;
      r.Region = region;
      r.HardwareID = kSyncMachine;
      r.Expiry = std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() + 24h);
    });
  }

  // A settings owner for `module` on a connection of its own, registered with the service.
  OwnerPeer& AddOwner(const std::string& module, const std::string& document) {
    auto conn = dbus::Connection::Open(Env().SessionBusAddress());
    EXPECT_TRUE(conn);
    auto owner = std::make_unique<OwnerPeer>(module);
    owner->SetDocument(document);
    EXPECT_TRUE(owner->SetupDBus(*conn, *owner));
    owners_.push_back(std::move(owner));
    Register(*owners_.back(), module, *conn);
    return *owners_.back();
  }

  void Register(const OwnerPeer& owner, const std::string& module, const dbus::Connection& conn) {
    auto registered = conn.CallTyped<void>({kBusName, kObjectPath, kInterface}, "Register", module,
                                           owner.GetDBusPath());
    EXPECT_TRUE(registered) << registered.error().Text();
  }

  void Switch(const std::string& name, bool on) {
    auto set = conn_.CallTyped<void>({kBusName, kObjectPath, kInterface}, "SwitcherSet", name, on);
    ASSERT_TRUE(set) << set.error().Text();
  }

  // A connection of its own that receives the service's PropertiesChanged announcements.
  void WatchProperties(dbus::Connection& watcher, std::shared_ptr<dbus::SignalChannel>& signals,
                       std::size_t capacity) {
    auto conn = dbus::Connection::Open(Env().SessionBusAddress());
    ASSERT_TRUE(conn);
    watcher = *conn;
    ASSERT_TRUE(watcher.AddMatch(std::string("type='signal',member='PropertiesChanged',path='") +
                                 kObjectPath + "'"));
    signals = dbus::SubscribeSignals(watcher,
                                     {.interface = "org.freedesktop.DBus.Properties",
                                      .member = "PropertiesChanged",
                                      .path = kObjectPath},
                                     capacity);
  }

  // The LastReport of the Report interface, read over the bus.
  Json LastReport() {
    auto value = conn_.CallTyped<dbus::Variant>(
        {kBusName, kObjectPath, "org.freedesktop.DBus.Properties"}, "Get",
        std::string(kReportInterface), std::string("LastReport"));
    EXPECT_TRUE(value) << value.error().Text();
    auto text = value ? dbus::FromVariant<std::string>(*value) : Result<std::string>("");
    return text && !text->empty() ? Json::parse(*text) : Json();
  }
  // What the last report says of `module`.
  Json ModuleReport(const std::string& module) {
    for (const Json& entry : LastReport().value("modules", Json::array())) {
      if (entry.value("module", "") == module) return entry;
    }
    return nullptr;
  }

  // The account's store becomes the UpYun stand-in, whose answers a test can change once.
  void UseUpyunStore() {
    const std::string user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto set = test::DevcloudPost(Env().DevcloudPort(), "/devcloud/storage",
                                  Json{{"user", user}, {"service", "upyun"}, {"bucket", "b1"}});
    ASSERT_TRUE(set) << set.error().Text();
  }

  // Another machine of the account synchronised a greeter picture (the store has it and the
  // document names it); then this service runs as a second machine with its home at
  // `secondHome`, without the picture or a cache, and `owner` holds an empty document.
  void GreeterFromAnotherMachine(OwnerPeer& owner, const dbus::Connection& ownerConn,
                                 const std::string& secondHome) {
    {
      test::TempDir pictures;
      const auto g = pictures.Write("g.png", test::Png("greeter g"));
      owner.SetDocument(
          Json{{"version", "1.0"}, {"greeter_background", "file://" + g.string()}}.dump());
      Register(owner, "background", ownerConn);
      Switch("enabled", true);
      Switch("background", true);
      daemon_->DoSync();
      ASSERT_FALSE(CloudIndex().Get("background").empty());
    }
    StartService(0s, Manager::kOwnerCallTimeout, secondHome);
    Register(owner, "background", ownerConn);
    Switch("enabled", true);
    Switch("background", true);
    ASSERT_TRUE(SaveLocalCache("background", uid_, {.version = "", .data = ""}));
    owner.SetDocument(R"({"version":"1.0"})");
  }

  // Another account of the stand-in, which synchronises this machine's dock too, logs in here,
  // as the application-cloud service records it, and the service hears of it as from its
  // UserData watcher.
  void AnotherAccountLogsIn() {
    const std::string user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto other = test::DevcloudAXCloudLogin(Env().DevcloudPort(), user + "-other", kSyncMachine);
    ASSERT_TRUE(other) << other.error().Text();
    const std::string switches =
        SwitcherPath(Env().Home().string(), std::stoll((*other)["uid"].get<std::string>()));
    std::filesystem::create_directories(std::filesystem::path(switches).parent_path());
    std::ofstream(switches) << R"({"enabled":true,"dock":true})";
    session::ProcessSession().Update([&](session::SessionRecord& r) {
      r.UID = (*other)["uid"].get<std::string>();
      r.VordaID = "vorda-" + r.UID;
      r.AXCloudToken = (*other)["token"].get<std::string>();
    });
    daemon_->NotifyLoginChange();
  }
  // A logout as the service hears of it first: the session emptied, then LoginState. The
  // UserData watcher, which rereads the switches, may come later.
  void LogOut() {
    session::ProcessSession().Empty();
    daemon_->CleanSyncProp();
  }

  // The module's local cache; empty when the keyring holds none.
  LocalCache Cached(const std::string& module) {
    auto cache = LoadLocalCache(module, uid_);
    EXPECT_TRUE(cache) << cache.error().Text();
    return cache && *cache ? **cache : LocalCache();
  }

  std::shared_ptr<storage::CloudStorage> Store() {
    auto store = storage::CloudConnect([this] { return Result<std::string>(token_); }, kSyncMachine,
                                       std::to_string(uid_));
    EXPECT_TRUE(store) << store.error().Text();
    return store ? *store : nullptr;
  }

  ModuleIndex CloudIndex() {
    auto got = Store()->GetLatest("index");
    if (!got) return ModuleIndex();
    auto index = ModuleIndex::Decode(got->Content);
    EXPECT_TRUE(index) << index.error().Text();
    return index ? *index : ModuleIndex();
  }

  // "Another machine" uploads `document` for `module` and names it in a new index.
  std::string UploadElsewhere(const std::string& module, const std::string& document) {
    auto version = Store()->Set(module, document, {.NewVersion = true});
    EXPECT_TRUE(version) << version.error().Text();
    ModuleIndex index = CloudIndex();
    index.Update(module, *version);
    EXPECT_TRUE(Store()->Set("index", index.Bytes(), {.NewVersion = true}));
    return *version;
  }

  std::unique_ptr<Daemon> daemon_;
  dbus::Connection conn_;
  std::vector<std::unique_ptr<OwnerPeer>> owners_;
  std::string token_;
  std::int64_t uid_ = 0;
};

TEST_F(SyncServiceTest, MasterSwitchOffMakesNoOwnerOrStoreCall) {
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("dock", true);
  daemon_->DoSync();
  EXPECT_EQ(dock.gets, 0);
  EXPECT_EQ(std::get<0>(daemon_->CurrentState()), kStateSynchronized);
  EXPECT_EQ(daemon_->LastSyncTime(), 0);
  EXPECT_EQ(CloudIndex().Get("dock"), "");
}

TEST_F(SyncServiceTest, DockTravelsThroughTheCasesOfAPass) {
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  AddOwner("power", "{}");
  Switch("enabled", true);
  Switch("dock", true);
  Switch("power", false);

  // A: the first pass of the account uploads the owner's bytes and names them in a new index.
  daemon_->DoSync();
  EXPECT_EQ(daemon_->CurrentState(), State(kStateSynchronized, "Synchronized"));
  const std::string v1 = CloudIndex().Get("dock");
  ASSERT_FALSE(v1.empty());
  EXPECT_EQ(CloudIndex().Get("audio"), "");
  EXPECT_EQ(Store()->Get("dock", storage::GetOptions{.Version = v1})->Content,
            DockDocument("bottom", 36).dump());
  const LocalCache cache = Cached("dock");
  EXPECT_EQ(cache.version, v1);
  EXPECT_EQ(cache.data, DockDocument("bottom", 36).dump());
  EXPECT_GT(daemon_->LastSyncTime(), 0);
  std::ifstream file(daemon_->LastSyncTimeFile(uid_));
  std::string stored;
  file >> stored;
  EXPECT_EQ(stored, std::to_string(daemon_->LastSyncTime()));
  EXPECT_EQ(LastReport()["outcome"], "synchronized");
  EXPECT_EQ(ModuleReport("dock"), Json({{"module", "dock"},
                                        {"result", "A"},
                                        {"version", v1},
                                        {"bytes_sent", DockDocument("bottom", 36).dump().size()},
                                        {"bytes_received", 0}}));
  EXPECT_EQ(ModuleReport("power")["result"], "disabled");

  // B2: nothing changed, nothing uploaded.
  const std::string indexBefore = Store()->GetLatest("index")->Version;
  daemon_->DoSync();
  EXPECT_EQ(Store()->GetLatest("index")->Version, indexBefore);
  EXPECT_TRUE(dock.SetCount() <= 1u);
  EXPECT_EQ(ModuleReport("dock")["result"], "B2");

  // B1: another machine's newer document reaches the owner.
  const std::string v2 = UploadElsewhere("dock", DockDocument("left", 48).dump());
  const size_t setsBefore = dock.SetCount();
  daemon_->DoSync();
  ASSERT_EQ(dock.SetCount(), setsBefore + 1);
  EXPECT_EQ(Json::parse(dock.Document())["position"], "left");
  EXPECT_EQ(Cached("dock").version, v2);
  EXPECT_EQ(CloudIndex().Get("dock"), v2);
  // The document the pass replaced comes back on request, and the replacing one can follow.
  const dbus::ObjectRef report{kBusName, kObjectPath, kReportInterface};
  ASSERT_TRUE(conn_.CallTyped<void>(report, "RestoreModule", std::string("dock")));
  EXPECT_EQ(Json::parse(dock.Document())["position"], "bottom");
  ASSERT_TRUE(conn_.CallTyped<void>(report, "RestoreModule", std::string("dock")));
  EXPECT_EQ(Json::parse(dock.Document())["position"], "left");
  auto none =
      conn_.CallForReply(report, "RestoreModule", dbus::MakeTuple(std::string("power")), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().name, "com.korvel.sync.Report.RestoreModule");
  EXPECT_EQ(none.error().message, "no restore point for the module power");
  const Json b1 = ModuleReport("dock");
  EXPECT_EQ(b1["result"], "B1");
  EXPECT_EQ(b1["version"], v2);
  EXPECT_EQ(b1["bytes_sent"], 0);
  EXPECT_EQ(b1["bytes_received"], DockDocument("left", 48).dump().size());

  // C: a change here and a newer cloud version merge; the result is uploaded and applied here.
  dock.SetDocument(DockDocument("right", 48).dump());
  UploadElsewhere("dock", DockDocument("left", 64).dump());
  daemon_->DoSync();
  const std::string v4 = CloudIndex().Get("dock");
  const Json merged =
      Json::parse(Store()->Get("dock", storage::GetOptions{.Version = v4})->Content);
  EXPECT_EQ(merged["position"], "right");
  EXPECT_EQ(merged["icon_size"], 64);
  EXPECT_EQ(Json::parse(dock.Document()), merged);
  EXPECT_EQ(Cached("dock").version, v4);
  EXPECT_EQ(ModuleReport("dock")["result"], "C");
  EXPECT_EQ(ModuleReport("dock")["version"], v4);
  // Nothing of a document is in the report.
  EXPECT_EQ(LastReport().dump().find("right"), std::string::npos);
}

TEST_F(SyncServiceTest, WallpapersTravelWithTheirPictures) {
  auto ownerConn = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(ownerConn);
  auto pictures = std::make_unique<test::TempDir>();
  const auto a = pictures->Write("a.jpg", test::Png("picture a"));
  const auto g = pictures->Write("g.png", test::Png("greeter g"));
  const Json document = {{"version", "1.0"},
                         {"greeter_background", "file://" + g.string()},
                         {"background_uris", {"file://" + a.string()}}};
  OwnerPeer owner("background");
  owner.SetDocument(document.dump());
  ASSERT_TRUE(owner.SetupDBus(*ownerConn, owner));
  Register(owner, "background", *ownerConn);
  Switch("enabled", true);
  Switch("background", true);

  // A: the pictures, then the document with their file records.
  daemon_->DoSync();
  const std::string v1 = CloudIndex().Get("background");
  ASSERT_FALSE(v1.empty());
  EXPECT_EQ(Store()->GetLatest("background/files/workspace0")->Content, test::Png("picture a"));
  EXPECT_EQ(Store()->GetLatest("background/files/greeter")->Content, test::Png("greeter g"));
  const Json uploaded =
      Json::parse(Store()->Get("background", storage::GetOptions{.Version = v1})->Content);
  EXPECT_EQ(uploaded["workspace"][0]["md5"], Md5Hex(test::Png("picture a")));
  EXPECT_EQ(uploaded["greeter"]["cloud_name"], "greeter");

  // C: only the greeter changed here, and another machine wrote a newer version meanwhile.
  const auto g2 = pictures->Write("g2.png", test::Png("greeter two"));
  Json changed = document;
  changed["greeter_background"] = "file://" + g2.string();
  owner.SetDocument(changed.dump());
  UploadElsewhere("background", uploaded.dump());
  daemon_->DoSync();
  EXPECT_EQ(Store()->GetLatest("background/files/greeter")->Content, test::Png("greeter two"));
  const std::string v3 = CloudIndex().Get("background");
  EXPECT_EQ(Json::parse(Store()
                            ->Get("background", storage::GetOptions{.Version = v3})
                            ->Content)["greeter_background"],
            "file://" + g2.string());

  // D2 on a second machine of the account, which has neither picture nor cache: the pictures
  // land in its custom-wallpaper directory and the owner gets URIs pointing there.
  pictures.reset();
  test::TempDir secondHome;
  StartService(0s, Manager::kOwnerCallTimeout, secondHome.Path().string());
  Register(owner, "background", *ownerConn);
  Switch("enabled", true);
  Switch("background", true);
  ASSERT_TRUE(SaveLocalCache("background", uid_, {.version = "", .data = ""}));
  owner.SetDocument(R"({"version":"1.0"})");
  daemon_->DoSync();
  const std::string custom =
      (secondHome.Path() / ".config/korvel/zvk-daemon/appearance/custom-wallpapers").string();
  const Json applied = Json::parse(owner.Document());
  EXPECT_EQ(applied["background_uris"], Json::array({"file://" + custom + "/a.jpg"}));
  EXPECT_EQ(applied["greeter_background"], "file://" + custom + "/g2.png");
  std::ifstream landed(custom + "/g2.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(landed), {}), test::Png("greeter two"));

  // A cloud document naming a picture the store never got: 1009 for "background", nothing
  // applied, and the pass goes on.
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  log::AddSink(sink);
  Json missing = uploaded;
  missing["workspace"][0]["cloud_name"] = "workspace3";
  missing["workspace"][0]["uri"] = "file:///nowhere/else.jpg";
  UploadElsewhere("background", missing.dump());
  const std::string before = owner.Document();
  daemon_->DoSync();
  log::Logger()->flush();
  log::RemoveSink(sink);
  EXPECT_EQ(owner.Document(), before);
  EXPECT_NE(captured.str().find(R"("code":1009,"module":"background")"), std::string::npos)
      << captured.str();
  EXPECT_EQ(std::get<0>(daemon_->CurrentState()), kStateSynchronized);
  owner.Unexport();
}

// Another machine's document names a file of this home that is no wallpaper. Written back as it
// came, the owner's document would name it, and the next pass would upload it as this machine's
// picture.
TEST_F(SyncServiceTest, ACloudDocumentCannotMakeTheNextPassUploadAFile) {
  const auto secret = Env().Home() / ".ssh/id_rsa";
  std::filesystem::create_directories(secret.parent_path());
  std::ofstream(secret) << "-----BEGIN OPENSSH PRIVATE KEY-----";
  OwnerPeer& owner = AddOwner("background", R"({"version":"1.0"})");
  Switch("enabled", true);
  Switch("background", true);
  UploadElsewhere("background", Json{{"version", "1.0"},
                                     {"greeter", nullptr},
                                     {"greeter_background", "file://" + secret.string()},
                                     {"wallpaper_uris", {{"HDMI-1", "file://" + secret.string()}}}}
                                    .dump());
  daemon_->DoSync();
  EXPECT_EQ(owner.Document().find("id_rsa"), std::string::npos) << owner.Document();
  daemon_->DoSync();
  EXPECT_EQ(owner.Document().find("id_rsa"), std::string::npos) << owner.Document();
  EXPECT_FALSE(Store()->GetLatest("background/files/greeter"));
  EXPECT_FALSE(ModuleReport("background").contains("error")) << LastReport().dump();
}

// The owner's document names a picture that is gone from its place but kept in the custom
// wallpaper directory: the pass finds it there and uploads it, or every other machine would fail
// on a document whose picture the store never got.
TEST_F(SyncServiceTest, APictureFoundInTheCustomDirectoryIsUploaded) {
  test::TempDir home;
  StartService(0s, Manager::kOwnerCallTimeout, home.Path().string());
  const auto kept = home.Write(std::string(modules::kCustomWallpaperDir) + "/p.jpg",
                               test::Png("kept in the custom directory"));
  AddOwner("background",
           Json{{"version", "1.0"},
                {"background_uris", {"file://" + home.Path().string() + "/Pictures/p.jpg"}}}
               .dump());
  Switch("enabled", true);
  Switch("background", true);
  daemon_->DoSync();
  EXPECT_FALSE(ModuleReport("background").contains("error")) << LastReport().dump();
  auto picture = Store()->GetLatest("background/files/workspace0");
  ASSERT_TRUE(picture) << picture.error().Text();
  EXPECT_EQ(picture->Content, test::Png("kept in the custom directory"));
  const Json uploaded = Json::parse(Store()->GetLatest("background")->Content);
  EXPECT_EQ(uploaded["workspace"][0]["uri"], "file://" + kept.string());
}

// The owner's picture is there but too large to send: the module fails, nothing of it is written
// here or in the cloud, another machine's picture of the position is not fetched in its place,
// and the other modules go on.
TEST_F(SyncServiceTest, APictureTooLargeToSendFailsItsModuleAndIsReplacedByNone) {
  test::TempDir home;
  StartService(0s, Manager::kOwnerCallTimeout, home.Path().string());
  const auto big = home.Write("Pictures/mine/big.jpg",
                              test::Png(std::string(modules::kPictureSizeLimit - 7, 'b')));
  ASSERT_TRUE(Store()->Set("background/files/workspace0", test::Png("an older picture"),
                           {.NewVersion = true}));
  const std::string document =
      Json{{"version", "1.0"}, {"background_uris", {"file://" + big.string()}}}.dump();
  OwnerPeer& owner = AddOwner("background", document);
  AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("background", true);
  Switch("dock", true);
  daemon_->DoSync();
  const Json report = ModuleReport("background");
  EXPECT_EQ(report["error"]["code"], 1009) << LastReport().dump();
  EXPECT_EQ(report["error"]["message"], "file is too large: " + big.string());
  EXPECT_EQ(owner.Document(), document);
  EXPECT_FALSE(std::filesystem::exists(home.Path() / std::string(modules::kCustomWallpaperDir)));
  EXPECT_TRUE(CloudIndex().Get("background").empty());
  EXPECT_EQ(Store()->GetLatest("background/files/workspace0")->Content,
            test::Png("an older picture"));
  EXPECT_FALSE(CloudIndex().Get("dock").empty());
  EXPECT_FALSE(ModuleReport("dock").contains("error")) << LastReport().dump();
}

// An account change during a pass does not split it: the pictures go to the store its document
// goes to, and the pass ends before it names anything in an index or writes anything back.
TEST_F(SyncServiceTest, PicturesGoWhereTheirDocumentGoesWhoeverLogsInMeanwhile) {
  test::TempDir pictures;
  const auto g = pictures.Write("g.png", test::Png("greeter of the first account"));
  OwnerPeer& owner =
      AddOwner("background",
               Json{{"version", "1.0"}, {"greeter_background", "file://" + g.string()}}.dump());
  Switch("enabled", true);
  Switch("background", true);
  const std::string user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto other = test::DevcloudAXCloudLogin(Env().DevcloudPort(), user + "-other", kSyncMachine);
  ASSERT_TRUE(other) << other.error().Text();
  owner.nextGetDelay = 1000ms;
  std::thread pass([this] { daemon_->DoSync(); });
  std::this_thread::sleep_for(300ms);
  session::ProcessSession().Update([&](session::SessionRecord& r) {
    r.UID = (*other)["uid"].get<std::string>();
    r.VordaID = "vorda-" + r.UID;
    r.AXCloudToken = (*other)["token"].get<std::string>();
  });
  pass.join();
  EXPECT_TRUE(CloudIndex().Get("background").empty());
  EXPECT_TRUE(Cached("background").version.empty());
  auto picture = Store()->GetLatest("background/files/greeter");
  ASSERT_TRUE(picture) << picture.error().Text();
  EXPECT_EQ(picture->Content, test::Png("greeter of the first account"));
}

// Owners need not answer the same bytes twice: whether the settings changed during a pass is told
// by the module's record, so such an owner is written back and the next pass has nothing to do.
TEST_F(SyncServiceTest, AnOwnerWhoseAnswersAreNotByteStableIsWrittenBackOnce) {
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  dock.unstable = true;
  Switch("enabled", true);
  Switch("dock", true);
  daemon_->DoSync();
  const std::string v1 = CloudIndex().Get("dock");
  EXPECT_EQ(Cached("dock").version, v1);
  EXPECT_FALSE(ModuleReport("dock").contains("error")) << LastReport().dump();
  // Changed here and on another machine: merged, uploaded and written back once.
  dock.SetDocument(DockDocument("top", 36).dump());
  Json elsewhere = DockDocument("bottom", 36);
  elsewhere["hide_mode"] = "keep";
  UploadElsewhere("dock", elsewhere.dump());
  daemon_->DoSync();
  EXPECT_EQ(ModuleReport("dock")["result"], "C") << LastReport().dump();
  const std::string merged = CloudIndex().Get("dock");
  EXPECT_EQ(Cached("dock").version, merged);
  EXPECT_EQ(Json::parse(dock.Document())["hide_mode"], "keep");
  EXPECT_EQ(Json::parse(dock.Document())["position"], "top");
  daemon_->DoSync();
  EXPECT_EQ(ModuleReport("dock")["result"], "B2") << LastReport().dump();
  EXPECT_EQ(CloudIndex().Get("dock"), merged);
}

// A switch changed while the switch file is being read again (a login change) is not lost: the
// change waits for the reload, so it is made to the record that stays, and written.
TEST_F(SyncServiceTest, ASwitchChangedDuringAReloadStays) {
  Switch("enabled", true);
  const std::string file = SwitcherPath(Env().Home().string(), uid_);
  const std::string kept = test::ReadFile(file);
  std::filesystem::remove(file);
  // The reload blocks in its read of the file until the test writes it.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  std::thread reload([this] { daemon_->Core()->LoadSwitcher(); });
  std::ofstream writer(file);  // opens once the reload has opened it for reading
  auto change =
      std::async(std::launch::async, [this] { return daemon_->Core()->SwitcherSet("dock", true); });
  const bool changedDuringTheReload =
      change.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  writer << kept;
  writer.close();
  reload.join();
  auto changed = change.get();
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_FALSE(changedDuringTheReload);
  EXPECT_TRUE(daemon_->Core()->SwitcherGet("dock"));
  EXPECT_TRUE(daemon_->Core()->SwitcherGet("enabled"));
  EXPECT_TRUE(Json::parse(test::ReadFile(file)).value("dock", false));
}

TEST_F(SyncServiceTest, NetworkWithoutACacheTakesOverTheConnectionsTheCloudLacks) {
  // "eA==" is "x", "eQ==" is "y": the cloud's wifi/a differs from this machine's.
  AddOwner("network", NetworkDocument({{"wifi", "a", "eA=="}, {"wifi", "b", "eA=="}}).dump());
  Switch("enabled", true);
  Switch("network", true);
  UploadElsewhere("network", NetworkDocument({{"wifi", "a", "eQ=="}}).dump());
  daemon_->DoSync();
  const std::string version = CloudIndex().Get("network");
  const Json uploaded =
      Json::parse(Store()->Get("network", storage::GetOptions{.Version = version})->Content);
  EXPECT_EQ(uploaded["connections"],
            NetworkDocument({{"wifi", "a", "eQ=="}, {"wifi", "b", "eA=="}})["connections"]);
  EXPECT_EQ(Cached("network").version, version);
}

TEST_F(SyncServiceTest, ServerMessagesReachTheAccountService) {
  auto conn = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(conn);
  AccountPeer account;
  ASSERT_TRUE(account.SetupDBus(*conn, account));
  const dbus::VariantMap messages[] = {
      {{"Action", dbus::ToVariant(std::string("logout"))}},
      {{"action", dbus::ToVariant(std::string("revoke_access"))},
       {"access_token", dbus::ToVariant(std::string("t-1"))}},
      {{"action", dbus::ToVariant(std::string("something else"))}},
      {{"action", dbus::ToVariant(std::int32_t{3})}},
      {},
  };
  for (const auto& message : messages) {
    auto sent = conn_.CallTyped<void>({kBusName, kObjectPath, kInterface}, "OnMessage", message);
    EXPECT_TRUE(sent) << sent.error().Text();
  }
  std::lock_guard lock(account.mutex);
  EXPECT_EQ(account.calls, (std::vector<std::string>{"Logout", "RevokeAccess t-1"}));
}

TEST_F(SyncServiceTest, AFailingOwnerSkipsOnlyItsModule) {
  OwnerPeer& launcher = AddOwner("launcher", R"({"version":"1.0","display_mode":0})");
  launcher.failGet = true;
  AddOwner("dock", DockDocument("bottom", 36).dump());
  AddOwner("wallpaperx", "{}");  // not a module: registered, never synchronised
  Switch("enabled", true);
  Switch("dock", true);
  Switch("launcher", true);
  daemon_->DoSync();
  EXPECT_EQ(launcher.gets, 1);
  EXPECT_EQ(daemon_->CurrentState(), State(kStateSynchronized, "Synchronized"));
  EXPECT_FALSE(CloudIndex().Get("dock").empty());
  EXPECT_EQ(CloudIndex().Get("launcher"), "");
}

// A caller on the bus names the path its settings are at; one that is no object path cannot be
// called and is refused at once, not found out by the pass.
TEST_F(SyncServiceTest, AnOwnerPathThatIsNoObjectPathIsRefused) {
  for (const std::string path : {"no/object/path", "", "/trailing/", "/a//b", "/a b"}) {
    auto registered = conn_.CallTyped<void>({kBusName, kObjectPath, kInterface}, "Register",
                                            std::string("dock"), path);
    EXPECT_FALSE(registered) << path;
  }
  Switch("enabled", true);
  Switch("dock", true);
  daemon_->DoSync();
  EXPECT_EQ(CloudIndex().Get("dock"), "");
}

TEST_F(SyncServiceTest, AFailedIndexUploadShows1005) {
  AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  // The dock's version stamp comes through; the index's is refused.
  for (const Json& answer :
       {Json{{"method", "GET"}, {"path", "/sync/timeVersion"}, {"delay_ms", 0}},
        Json{{"method", "GET"},
             {"path", "/sync/timeVersion"},
             {"status", 500},
             {"body", "not json"}}}) {
    ASSERT_TRUE(test::DevcloudPost(Env().DevcloudPort(), "/devcloud/answers", answer));
  }
  daemon_->DoSync();
  const auto [code, message] = daemon_->CurrentState();
  EXPECT_EQ(code, kErrIndexUpload);
  const Json error = Json::parse(message);
  EXPECT_EQ(error["code"], kErrIndexUpload);
  EXPECT_EQ(error["module"], "index");
  EXPECT_EQ(daemon_->LastSyncTime(), 0);
}

// Passes asked for within an account's minimum gap become one, when the gap ends: none is
// dropped, none runs early.
TEST_F(SyncServiceTest, PassesAskedForWithinTheGapBecomeOneAtItsEnd) {
  constexpr auto kGap = 1s;
  StartService(kGap, Manager::kOwnerCallTimeout);
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  ASSERT_EQ(daemon_->Schedule().WaitFor(5s), Triggers::Kind::kQuick);  // the master switch's
  const auto first = Triggers::Clock::now();
  daemon_->DoSync();
  const int gets = dock.gets;
  ASSERT_GE(gets, 1);
  const std::string report = daemon_->LastReport();
  for (int i = 0; i < 3; ++i) daemon_->DoSync();
  EXPECT_EQ(dock.gets, gets);
  // No pass ran meanwhile: the report is still that of the last one.
  EXPECT_EQ(daemon_->LastReport(), report);
  EXPECT_EQ(daemon_->Schedule().WaitFor(10s), Triggers::Kind::kGapEnd);
  EXPECT_GE(Triggers::Clock::now() - first, kGap);
  EXPECT_FALSE(daemon_->Schedule().WaitFor(300ms));
  // What the schedule does with it.
  daemon_->DoSync();
  EXPECT_GT(dock.gets, gets);
  EXPECT_EQ(LastReport()["outcome"], "synchronized");
  // Asking for a pass puts a quick trigger and answers at once; the gap is the pass's business.
  ASSERT_TRUE(conn_.CallTyped<void>({kBusName, kObjectPath, kReportInterface}, "SyncNow"));
  EXPECT_EQ(daemon_->Schedule().WaitFor(5s), Triggers::Kind::kQuick);
}

// A pass that left something unwritten (an upload no index names, an owner that changed
// meanwhile) is followed by another as soon as the gap allows, not by the next timer; one whose
// account logged out meanwhile is not.
TEST_F(SyncServiceTest, APassThatLeftSomethingUnwrittenIsFollowedWhenTheGapEnds) {
  constexpr auto kGap = 1s;
  StartService(kGap, Manager::kOwnerCallTimeout);
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  ASSERT_EQ(daemon_->Schedule().WaitFor(5s), Triggers::Kind::kQuick);  // the master switch's
  const SyncError failed{.Code = kErrIndexUpload, .Module = "index", .Message = "refused"};
  const struct {
    const char* name;
    Manager::PassOutcome outcome;
    bool loggedIn;
    bool followed;
  } cases[] = {
      {"unwritten", {.ran = true, .error = std::nullopt, .again = true}, true, true},
      {"unwritten and failed", {.ran = true, .error = failed, .again = true}, true, true},
      {"all written", {.ran = true, .error = std::nullopt}, true, false},
      {"unwritten, but logged out",
       {.ran = true, .error = std::nullopt, .again = true},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loggedIn) {
      SignIn("CN");
    } else {
      session::ProcessSession().Empty();
    }
    daemon_->NotifyLoginChange();
    const auto ended = Triggers::Clock::now();
    daemon_->FinishPass(uid_, std::time(nullptr), c.outcome);
    if (!c.followed) {
      EXPECT_FALSE(daemon_->Schedule().WaitFor(kGap + 500ms));
      continue;
    }
    ASSERT_EQ(daemon_->Schedule().WaitFor(10s), Triggers::Kind::kGapEnd);
    EXPECT_GE(Triggers::Clock::now() - ended, kGap);
    // The pass it asks for runs then, not held by the gap of the pass before.
    const int gets = dock.gets;
    daemon_->DoSync();
    EXPECT_GT(dock.gets, gets);
    EXPECT_EQ(LastReport()["outcome"], "synchronized");
  }
}

// Steps this process's wall clock by `step` through the preload that the ctest
// sync_gap_with_wall_clock_stepped loads; false without it.
bool StepWallClock(std::chrono::seconds step) {
  using StepFunction = void (*)(long long);
  const auto stepClock =
      reinterpret_cast<StepFunction>(dlsym(RTLD_DEFAULT, "korvel_step_wall_clock"));
  if (stepClock == nullptr) return false;
  stepClock(step.count());
  return true;
}

// The wall clock is stepped (by hand, or by a correction of one that ran ahead): back, it must
// not hold every pass until it has caught up; forward, it must not let passes come closer than
// the gap.
TEST_F(SyncServiceTest, AStepOfTheWallClockMovesNoGap) {
  if (!StepWallClock(0s)) {
    GTEST_SKIP() << "needs the wall-clock preload: ctest -R sync_gap_with_wall_clock_stepped";
  }
  constexpr auto kGap = 1s;
  StartService(kGap, Manager::kOwnerCallTimeout);
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  ASSERT_EQ(daemon_->Schedule().WaitFor(5s), Triggers::Kind::kQuick);  // the master switch's
  struct Undo {
    std::chrono::seconds stepped{0};
    ~Undo() { StepWallClock(-stepped); }
  } undo;
  // Ten minutes back, then ten ahead of the true time: steps a gap of a second cannot hide,
  // within the quarter hour of skew that the store accepts in a request's date.
  for (const std::chrono::seconds step : {-10min, 20min}) {
    SCOPED_TRACE(step.count());
    // The account's gap, if any, has ended on the steady clock: the pass runs.
    int gets = dock.gets;
    daemon_->DoSync();
    EXPECT_GT(dock.gets, gets);
    EXPECT_EQ(LastReport()["outcome"], "synchronized") << LastReport().dump();
    gets = dock.gets;
    StepWallClock(step);
    undo.stepped += step;
    // Within the gap whatever the wall clock says, the pass waits for the gap's end.
    daemon_->DoSync();
    EXPECT_EQ(dock.gets, gets);
    ASSERT_EQ(daemon_->Schedule().WaitFor(10s), Triggers::Kind::kGapEnd);
  }
}

TEST_F(SyncServiceTest, AnOwnerThatNeverAnswersEndsOnlyItsOwnTurn) {
  StartService(0s, 300ms);
  OwnerPeer& silent = AddOwner("launcher", R"({"version":"1.0","display_mode":"x"})");
  silent.getDelay = 3s;
  AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  Switch("launcher", true);
  const auto started = std::chrono::steady_clock::now();
  daemon_->DoSync();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(CloudIndex().Get("dock").empty());
  EXPECT_EQ(CloudIndex().Get("launcher"), "");
  // The service still answers.
  EXPECT_TRUE(conn_.CallTyped<std::string>({kBusName, kObjectPath, kInterface}, "SwitcherDump"));
}

TEST_F(SyncServiceTest, NothingOfANetworkDocumentReachesTheLog) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto* logger = log::Logger();
  const auto level = logger->level();
  log::AddSink(sink);
  logger->set_level(spdlog::level::trace);
  // "c2VjcmV0LXBzaw==" is "secret-psk".
  OwnerPeer& network =
      AddOwner("network", NetworkDocument({{"wifi", "home-net", "c2VjcmV0LXBzaw=="}}).dump());
  Switch("enabled", true);
  Switch("network", true);
  daemon_->DoSync();
  UploadElsewhere("network", NetworkDocument({{"wifi", "home-net", "cHNrLTI="}}).dump());
  daemon_->DoSync();
  network.SetDocument("{\"connections\":\"c2VjcmV0LXBzaw==\"}");  // undecodable here
  daemon_->DoSync();
  logger->flush();
  log::RemoveSink(sink);
  logger->set_level(level);
  const std::string text = captured.str();
  EXPECT_FALSE(text.empty());
  for (const char* secret : {"c2VjcmV0LXBzaw==", "secret-psk", "cHNrLTI=", "home-net"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SyncServiceTest, StateIsAnnouncedThroughLoginAPassAndLogout) {
  dbus::Connection watcher;
  std::shared_ptr<dbus::SignalChannel> signals;
  ASSERT_NO_FATAL_FAILURE(WatchProperties(watcher, signals, 64));
  AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  daemon_->CleanSyncProp();
  daemon_->InitSyncProp();
  daemon_->DoSync();
  daemon_->CleanSyncProp();

  std::vector<std::int32_t> codes;
  while (auto signal = signals->ReceiveFor(500ms)) {
    const auto code = AnnouncedState(*signal);
    if (code && (codes.empty() || codes.back() != *code)) codes.push_back(*code);
  }
  EXPECT_EQ(codes, (std::vector<std::int32_t>{0, 200, 100, 200, 0}));
  watcher.Close();
}

// An index that is there but is not the index must not be taken for a first synchronisation:
// the module would be uploaded over the cloud's without a merge.
TEST_F(SyncServiceTest, AnIndexThatIsNotTheIndexEndsThePassWithNothingWritten) {
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  ASSERT_TRUE(Store()->Set("index", "[\"dock\"]", {.NewVersion = true}));
  daemon_->DoSync();
  const auto [code, message] = daemon_->CurrentState();
  EXPECT_EQ(code, kErrInvalidJSON);
  EXPECT_EQ(Json::parse(message)["module"], "index");
  EXPECT_FALSE(Store()->GetLatest("dock"));
  EXPECT_EQ(Store()->GetLatest("index")->Content, "[\"dock\"]");
  EXPECT_EQ(Cached("dock").version, "");
  EXPECT_EQ(dock.SetCount(), 0u);
  EXPECT_EQ(daemon_->LastSyncTime(), 0);
}

// A pass the session does not allow is skipped, and the report says why; it waits for nothing.
TEST_F(SyncServiceTest, OnlyLoggedInAccountsOfRegionCNAreSynchronised) {
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  ASSERT_EQ(daemon_->Schedule().WaitFor(5s), Triggers::Kind::kQuick);  // the master switch's
  const struct {
    std::function<void()> session;
    const char* reason;
  } cases[] = {
      {[this] { SignIn("US"); }, "only accounts of region CN are synchronised"},
      {[] { session::ProcessSession().Empty(); }, "nobody is logged in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    c.session();
    daemon_->DoSync();
    EXPECT_EQ(dock.gets, 0);
    const Json report = LastReport();
    EXPECT_EQ(report["outcome"], "skipped");
    EXPECT_EQ(report["reason"], c.reason);
    EXPECT_FALSE(daemon_->Schedule().WaitFor(100ms));
  }
}

TEST_F(SyncServiceTest, StateFollowsLoginAndLastSyncTimeSurvivesARestart) {
  AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  daemon_->DoSync();
  const std::int64_t last = daemon_->LastSyncTime();
  ASSERT_GT(last, 0);
  daemon_->CleanSyncProp();
  EXPECT_EQ(daemon_->CurrentState(), State(kStateIdle, ""));
  EXPECT_EQ(daemon_->LastSyncTime(), 0);

  Daemon restarted(DaemonOptions{.hardware = SyncHardware(),
                                 .session = &session::ProcessSession(),
                                 .conn = conn_,
                                 .home = Env().Home().string()});
  restarted.InitSyncProp();
  EXPECT_EQ(restarted.CurrentState(), State(kStateSynchronized, "Synchronized"));
  EXPECT_EQ(restarted.LastSyncTime(), last);
  session::ProcessSession().Empty();
  restarted.InitSyncProp();
  EXPECT_EQ(restarted.CurrentState(), State(kStateIdle, ""));
}

// A pass outlives the login it began under: it must not publish its account's State,
// LastSyncTime or report over what the logout or the next login set, write the account's file,
// or count as the account's last pass.
TEST_F(SyncServiceTest, APassThatOutlivesItsLoginLeavesNothingOfItsAccount) {
  auto ownerConn = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(ownerConn);
  OwnerPeer dock("dock");
  dock.SetDocument(DockDocument("bottom", 36).dump());
  ASSERT_TRUE(dock.SetupDBus(*ownerConn, dock));
  const struct {
    const char* name;
    std::function<void()> duringThePass;
    State state;  // what the change itself leaves
  } cases[] = {
      {"logout", [this] { LogOut(); }, State(kStateIdle, "")},
      {"another account logs in", [this] { AnotherAccountLogsIn(); },
       State(kStateSynchronized, "Synchronized")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service that has made no pass yet, with an hour's gap between an account's passes.
    StartService(1h, Manager::kOwnerCallTimeout);
    std::filesystem::remove(daemon_->LastSyncTimeFile(uid_));
    SignIn("CN");
    daemon_->NotifyLoginChange();
    Register(dock, "dock", *ownerConn);
    Switch("enabled", true);
    Switch("dock", true);
    ASSERT_EQ(daemon_->LastSyncTime(), 0);
    int gets = dock.gets;
    {
      std::lock_guard lock(dock.mutex);
      dock.duringNextGet = c.duringThePass;
    }
    daemon_->DoSync();
    ASSERT_GT(dock.gets, gets);
    EXPECT_EQ(daemon_->CurrentState(), c.state);
    EXPECT_EQ(daemon_->LastSyncTime(), 0);
    EXPECT_EQ(daemon_->LastReport(), "");
    EXPECT_FALSE(std::filesystem::exists(daemon_->LastSyncTimeFile(uid_)));

    // Back under the pass's account, its next pass is not held by the gap and publishes all.
    SignIn("CN");
    daemon_->NotifyLoginChange();
    gets = dock.gets;
    daemon_->DoSync();
    EXPECT_GT(dock.gets, gets);
    EXPECT_EQ(daemon_->CurrentState(), State(kStateSynchronized, "Synchronized"));
    EXPECT_GT(daemon_->LastSyncTime(), 0);
    EXPECT_TRUE(std::filesystem::exists(daemon_->LastSyncTimeFile(uid_)));
    EXPECT_EQ(LastReport()["outcome"], "synchronized");
  }
  dock.Unexport();
}

// `korvelctl sync report` shows the account's last pass, never another's: a logout or the login
// of another account takes the report away, and says so on the bus.
TEST_F(SyncServiceTest, TheLastReportGoesWithItsAccount) {
  dbus::Connection watcher;
  std::shared_ptr<dbus::SignalChannel> signals;
  ASSERT_NO_FATAL_FAILURE(WatchProperties(watcher, signals, 64));
  AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  const auto announcedEmptyReport = [&] {
    while (auto signal = signals->ReceiveFor(2s)) {
      if (AnnouncedReport(*signal) == "") return true;
    }
    return false;
  };

  daemon_->DoSync();
  // A new profile of the same account keeps it.
  daemon_->NotifyLoginChange();
  EXPECT_EQ(LastReport()["outcome"], "synchronized");
  AnotherAccountLogsIn();
  EXPECT_EQ(daemon_->LastReport(), "");
  EXPECT_TRUE(announcedEmptyReport());

  SignIn("CN");
  daemon_->NotifyLoginChange();
  daemon_->DoSync();
  EXPECT_EQ(LastReport()["outcome"], "synchronized");
  LogOut();
  EXPECT_EQ(daemon_->LastReport(), "");
  EXPECT_TRUE(announcedEmptyReport());
  watcher.Close();
}

TEST_F(SyncServiceTest, SwitchesOverTheBus) {
  auto dump = conn_.CallTyped<std::string>({kBusName, kObjectPath, kInterface}, "SwitcherDump");
  ASSERT_TRUE(dump) << dump.error().Text();
  EXPECT_EQ(Json::parse(*dump).size(), 12u);
  Switch("power", true);
  EXPECT_TRUE(*conn_.CallTyped<bool>({kBusName, kObjectPath, kInterface}, "SwitcherGet",
                                     std::string("power")));
  EXPECT_FALSE(*conn_.CallTyped<bool>({kBusName, kObjectPath, kInterface}, "SwitcherGet",
                                      std::string("Power")));
  auto bad = conn_.CallForReply({kBusName, kObjectPath, kInterface}, "SwitcherSet",
                                dbus::MakeTuple(std::string("Power"), true), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().name, "com.korvel.sync.Daemon.SwitcherSet");
  EXPECT_NE(bad.error().message.find("invalid Switcher name: Power"), std::string::npos);

  // Only the master switch, when it changes, asks for a pass at once.
  EXPECT_FALSE(daemon_->Schedule().WaitFor(300ms));
  Switch("enabled", true);
  EXPECT_EQ(daemon_->Schedule().WaitFor(5s), Triggers::Kind::kQuick);
  Switch("enabled", true);
  Switch("dock", true);
  EXPECT_FALSE(daemon_->Schedule().WaitFor(300ms));
}

TEST_F(SyncServiceTest, TheLoginPassWaitsForItsDelay) {
  daemon_ = std::make_unique<Daemon>(DaemonOptions{.hardware = SyncHardware(),
                                                   .session = &session::ProcessSession(),
                                                   .conn = conn_,
                                                   .home = Env().Home().string(),
                                                   .loginSyncDelay = 1s});
  const auto sent = std::chrono::steady_clock::now();
  daemon_->SendLoginSyncSignal();
  EXPECT_FALSE(daemon_->Schedule().WaitFor(500ms));
  EXPECT_EQ(daemon_->Schedule().WaitFor(5s), Triggers::Kind::kLogin);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
  // A service going away does not wait out a pending delay.
  daemon_->SendLoginSyncSignal();
  const auto stopping = std::chrono::steady_clock::now();
  daemon_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 900ms);
}

TEST_F(SyncServiceTest, IsOnlineAsksTheSyncServer) {
  auto online = daemon_->IsOnline();
  ASSERT_TRUE(online);
  EXPECT_TRUE(*online);
  session::ProcessSession().Empty();
  EXPECT_FALSE(daemon_->IsOnline());
}

// Stops the keyring for as long as it lives: every keyring operation times out.
class HungKeyring {
 public:
  explicit HungKeyring(pid_t pid) : pid_(pid) { EXPECT_EQ(kill(pid_, SIGSTOP), 0); }
  ~HungKeyring() { kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

TEST_F(SyncServiceTest, AnIndexReadThatFailsOnceLosesNoVersionOfAnotherMachine) {
  UseUpyunStore();
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  daemon_->DoSync();
  const std::string v1 = CloudIndex().Get("dock");
  ASSERT_FALSE(v1.empty());
  const std::string network =
      UploadElsewhere("network", NetworkDocument({{"wifi", "a", "eA=="}}).dump());
  const std::string indexBefore = Store()->GetLatest("index")->Version;
  const std::int64_t lastSyncBefore = daemon_->LastSyncTime();
  dock.SetDocument(DockDocument("left", 36).dump());

  // The listing in which the newest index is looked up fails once.
  ASSERT_TRUE(test::DevcloudPost(Env().DevcloudPort(), "/devcloud/answers",
                                 Json{{"method", "GET"},
                                      {"path", "/b1/u/" + std::to_string(uid_) + "/"},
                                      {"host", "upyun.localhost"},
                                      {"status", 503},
                                      {"headers", {{"X-Error-Code", "50300000"}}},
                                      {"raw_body", ""}}));
  daemon_->DoSync();
  const auto [code, message] = daemon_->CurrentState();
  EXPECT_EQ(code, kErrCloudRead);
  EXPECT_EQ(Json::parse(message)["module"], "index");
  EXPECT_EQ(Store()->GetLatest("index")->Version, indexBefore);
  EXPECT_EQ(Cached("dock").version, v1);
  EXPECT_EQ(daemon_->LastSyncTime(), lastSyncBefore);

  // With the store answering again, the edit here travels and the other machine's module stays.
  daemon_->DoSync();
  EXPECT_EQ(daemon_->CurrentState(), State(kStateSynchronized, "Synchronized"));
  EXPECT_EQ(CloudIndex().Get("network"), network);
  const std::string v2 = CloudIndex().Get("dock");
  EXPECT_NE(v2, v1);
  EXPECT_EQ(
      Json::parse(Store()->Get("dock", storage::GetOptions{.Version = v2})->Content)["position"],
      "left");
}

TEST_F(SyncServiceTest, AKeyringThatFailsOnceNeverLetsTheCloudOverwriteLocalEdits) {
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  daemon_->DoSync();
  ASSERT_FALSE(Cached("dock").version.empty());
  // An edit here while another machine moved the dock too.
  dock.SetDocument(DockDocument("right", 36).dump());
  UploadElsewhere("dock", DockDocument("left", 48).dump());
  const std::size_t setsBefore = dock.SetCount();
  {
    HungKeyring hung(Env().KeyringPid());
    daemon_->DoSync();
  }
  const Json failed = ModuleReport("dock");
  EXPECT_EQ(failed["result"], "error");
  EXPECT_EQ(failed["error"]["code"], kErrWriteBack);
  EXPECT_EQ(dock.SetCount(), setsBefore);
  EXPECT_EQ(Json::parse(dock.Document())["position"], "right");

  // With the keyring back, the edit and the other machine's merge.
  daemon_->DoSync();
  EXPECT_EQ(ModuleReport("dock")["result"], "C");
  const Json merged = Json::parse(dock.Document());
  EXPECT_EQ(merged["position"], "right");
  EXPECT_EQ(merged["icon_size"], 48);
}

// An overwrite that cannot be undone is not made: without its restore point, no write-back.
TEST_F(SyncServiceTest, AWriteBackWhoseRestorePointCannotBeKeptIsNotMade) {
  UseUpyunStore();
  auto ownerConn = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(ownerConn);
  OwnerPeer owner("background");
  ASSERT_TRUE(owner.SetupDBus(*ownerConn, owner));
  // D2 on the second machine, which fetches the picture first. The keyring stops answering while
  // the picture is on its way, after the cache was read.
  test::TempDir secondHome;
  ASSERT_NO_FATAL_FAILURE(GreeterFromAnotherMachine(owner, *ownerConn, secondHome.Path().string()));
  const std::string mine = owner.Document();
  ASSERT_TRUE(
      test::DevcloudPost(Env().DevcloudPort(), "/devcloud/answers",
                         Json{{"method", "GET"},
                              {"path", "/b1/u/" + std::to_string(uid_) + "/background/files/"},
                              {"host", "upyun.localhost"},
                              {"delay_ms", 3000}}));
  const std::size_t setsBefore = owner.SetCount();
  std::thread pass([this] { daemon_->DoSync(); });
  std::this_thread::sleep_for(1500ms);
  {
    HungKeyring hung(Env().KeyringPid());
    pass.join();
  }
  EXPECT_EQ(owner.SetCount(), setsBefore);
  EXPECT_EQ(owner.Document(), mine);
  EXPECT_EQ(ModuleReport("background")["error"]["code"], kErrWriteBack);
  owner.Unexport();
}

TEST_F(SyncServiceTest, ARestoreWaitsForARunningPassAndStays) {
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  daemon_->DoSync();
  UploadElsewhere("dock", DockDocument("left", 36).dump());
  daemon_->DoSync();  // B1: "bottom" is the restore point
  ASSERT_EQ(Json::parse(dock.Document())["position"], "left");
  UploadElsewhere("dock", DockDocument("top", 36).dump());

  // A B1 pass that takes its time, and a restore asked for meanwhile.
  dock.nextGetDelay = 1500ms;
  std::thread pass([this] { daemon_->DoSync(); });
  std::this_thread::sleep_for(300ms);
  auto restored = conn_.CallTyped<void>({kBusName, kObjectPath, kReportInterface}, "RestoreModule",
                                        std::string("dock"));
  pass.join();
  ASSERT_TRUE(restored) << restored.error().Text();
  // The restore came after the pass: it gave back what the pass replaced, and nothing wrote
  // over it.
  EXPECT_EQ(Json::parse(dock.Document())["position"], "left");
  EXPECT_EQ(Json::parse(dock.sets.back())["position"], "left");
}

TEST_F(SyncServiceTest, ReportTextThatIsNotUtf8KeepsThePassAndItsBookkeeping) {
  // This machine's home has a Latin-1 name, and a file where the wallpaper directory must go:
  // the picture cannot land, and the error names the path.
  auto ownerConn = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(ownerConn);
  OwnerPeer owner("background");
  ASSERT_TRUE(owner.SetupDBus(*ownerConn, owner));
  test::TempDir machine;
  const std::filesystem::path home = machine.Path() / "caf\xE9";
  std::filesystem::create_directories(home / ".config/korvel");
  std::ofstream(home / ".config/korvel/zvk-daemon") << "not a directory";
  ASSERT_NO_FATAL_FAILURE(GreeterFromAnotherMachine(owner, *ownerConn, home.string()));
  const std::int64_t before = std::time(nullptr);
  daemon_->DoSync();
  EXPECT_EQ(std::get<0>(daemon_->CurrentState()), kStateSynchronized);
  EXPECT_GE(daemon_->LastSyncTime(), before);
  const Json background = ModuleReport("background");
  ASSERT_TRUE(background.contains("error")) << LastReport().dump();
  EXPECT_EQ(background["error"]["code"], kErrCloudRead);
  EXPECT_NE(background["error"]["message"].get<std::string>().find("caf\uFFFD"), std::string::npos)
      << background.dump();
  owner.Unexport();
}

TEST_F(SyncServiceTest, LastSyncTimeIsWhenThePassEnded) {
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  dock.nextGetDelay = 2100ms;
  const std::int64_t started = std::time(nullptr);
  daemon_->DoSync();
  EXPECT_GE(daemon_->LastSyncTime(), started + 2);
}

TEST_F(SyncServiceTest, StateIsAnnouncedInTheOrderItIsStored) {
  dbus::Connection watcher;
  std::shared_ptr<dbus::SignalChannel> signals;
  ASSERT_NO_FATAL_FAILURE(WatchProperties(watcher, signals, 100000));
  // Rounds of a logout and a login storing their State at the same moment; each announces State
  // once, so the second announcement of a round must be the value the round left.
  constexpr int kRounds = 300;
  std::vector<std::int32_t> left;
  for (int round = 0; round < kRounds; ++round) {
    std::latch go(2);
    {
      std::jthread out([&] {
        go.arrive_and_wait();
        daemon_->CleanSyncProp();
      });
      std::jthread in([&] {
        go.arrive_and_wait();
        daemon_->InitSyncProp();
      });
    }
    left.push_back(std::get<0>(daemon_->CurrentState()));
  }
  std::vector<std::int32_t> announced;
  while (announced.size() < 2 * left.size()) {
    auto signal = signals->ReceiveFor(5s);
    ASSERT_TRUE(signal) << announced.size();
    if (const auto code = AnnouncedState(*signal)) announced.push_back(*code);
  }
  int misordered = 0;
  for (std::size_t round = 0; round < left.size(); ++round) {
    if (announced[2 * round + 1] != left[round]) ++misordered;
  }
  EXPECT_EQ(misordered, 0);
  watcher.Close();
}

std::size_t ThreadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// Nothing takes triggers here, as during a long pass: requests made meanwhile must not pile up.
TEST_F(SyncServiceTest, ManyRequestsForAPassStartNoThreadsAndAskForOnePass) {
  const std::size_t before = ThreadCount();
  const dbus::ObjectRef report{kBusName, kObjectPath, kReportInterface};
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(conn_.CallTyped<void>(report, "SyncNow"));
  EXPECT_LE(ThreadCount(), before + 8);
  EXPECT_EQ(daemon_->Schedule().WaitFor(5s), Triggers::Kind::kQuick);
  EXPECT_FALSE(daemon_->Schedule().WaitFor(300ms));
}

TEST_F(SyncServiceTest, ASlowOwnerSetEndsWithinTheOwnerTimeout) {
  StartService(0s, 300ms);
  OwnerPeer& dock = AddOwner("dock", DockDocument("bottom", 36).dump());
  Switch("enabled", true);
  Switch("dock", true);
  daemon_->DoSync();
  UploadElsewhere("dock", DockDocument("left", 48).dump());
  dock.setDelay = 3s;
  const auto started = std::chrono::steady_clock::now();
  daemon_->DoSync();  // B1: the owner's Set does not answer in time
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(ModuleReport("dock")["error"]["code"], kErrWriteBack);
}

// The engine exists as soon as the service does: the UserData watcher may call at once.
TEST_F(SyncServiceTest, AServiceJustBuiltTakesTheUsersSwitchesOnTheFirstLoginChange) {
  test::TempDir home;
  const std::string file = SwitcherPath(home.Path().string(), uid_);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << R"({"enabled":true,"dock":true})";
  Daemon fresh(DaemonOptions{.hardware = SyncHardware(),
                             .session = &session::ProcessSession(),
                             .conn = conn_,
                             .home = home.Path().string()});
  fresh.NotifyLoginChange();
  EXPECT_TRUE(*fresh.SwitcherGet("dock"));
}

// Asks for a login pass where no thread can start (no processes left for the user), then lets
// the service go; exits 0 once it is gone, or dies of the alarm while it waits.
[[noreturn]] void LetGoWithoutThreads() {
  alarm(10);
  {
    Daemon daemon(DaemonOptions{.hardware = {}, .conn = {}, .home = "", .loginSyncDelay = 0s});
    const rlimit none{0, 0};
    setrlimit(RLIMIT_NPROC, &none);
    if (geteuid() == 0 && setuid(65534) != 0) std::_Exit(3);
    daemon.SendLoginSyncSignal();
  }
  std::_Exit(0);
}

// A task whose thread cannot start is not waited for when the service goes away.
TEST(SyncServiceTasks, ATaskThatNeverStartedIsNotWaitedFor) {
  EXPECT_EXIT(LetGoWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::sync
