// The application-cloud service on a private session bus with a real keyring and
// korvel-devcloud behind it, called the way the login client, desktop programs and the account
// service call it. The test plays the login client.
#include "axcloud/daemon.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "axcloud/login_monitor.h"
#include "axcloud/message_calls.h"
#include "axcloud/seq_store.h"
#include "axcloud/task_dealing.h"
#include "axcloud/white_list_refresh.h"
#include "common/axcloud_http_call.h"
#include "common/env_config.h"
#include "common/http_client.h"
#include "common/numbered_errors.h"
#include "dbus/caller_lookup.h"
#include "dbus/signal_queue.h"
#include "devcloud/axcloud_server.h"
#include "keyring/keyring.h"
#include "session/event_queue.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/wait_for.h"

namespace korvel::axcloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr const char* kClientID = "korvel-axcloud-desktop";
constexpr const char* kState = "korvel-axcloud";
const std::string kHardwareID(64, 'a');

using test::SelfExe;
using test::WaitFor;

dbus::ObjectRef Service() { return {kBusName, kObjectPath, kInterface}; }

// Events the service queued since the last call (nothing dispatches them in this test).
std::vector<session::MsgSt> TakeEvents() {
  std::vector<session::MsgSt> events;
  while (auto event = session::EventQueue().ReceiveFor(0ms)) events.push_back(std::move(*event));
  return events;
}

int CountEvents(const std::vector<session::MsgSt>& events, int kind) {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [&](const session::MsgSt& e) { return e.IType == kind; }));
}

// Stands in for the desktop's login client: owns its name, records Register and Authorize,
// and on Authorize signs the user in at korvel-devcloud and calls OnAuthorized back.
class LoginClient : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  LoginClient(dbus::Connection conn, int devcloudPort) : conn_(conn), port_(devcloudPort) {}
  ~LoginClient() override {
    if (worker_.joinable()) worker_.join();
    Unexport();
  }
  std::string GetDBusInterface() const override { return "com.korvel.korvelid.Client"; }
  std::string GetDBusName() const override { return "com.korvel.korvelid.Client"; }
  std::string GetDBusPath() const override { return "/com/korvel/korvelid/Client"; }
  dbus::ServiceSpec MakeDBusSpec() override {
    return {.methods = {
                dbus::Method(
                    "Register",
                    [this](const std::string& clientId, const std::string& name,
                           const std::string& path, const std::string& interface) -> dbus::Reply<> {
                      std::lock_guard lock(mutex);
                      registered = {clientId, name, path, interface};
                      return {};
                    }),
                dbus::Method(
                    "Authorize",
                    [this](const std::string& clientId, const std::vector<std::string>& scope,
                           const std::string& redirect, const std::string& state) -> dbus::Reply<> {
                      {
                        std::lock_guard lock(mutex);
                        authorized = {clientId, redirect, state};
                        this->scope = scope;
                      }
                      if (worker_.joinable()) worker_.join();
                      worker_ = std::thread([this, state] { Authorize(state); });
                      return {};
                    }),
            }};
  }

  // Signs `user` in at the account stand-in; the code is bound to `state`.
  Json SignIn(const std::string& user, const std::string& state) const {
    httplib::Client http("127.0.0.1", port_);
    auto answer = http.Post("/account/devcloud/signin",
                            Json{{"username", user}, {"state", state}}.dump(), "application/json");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? Json::parse(answer->body)["data"] : Json();
  }

  void Authorize(const std::string& state) {
    const Json account = SignIn(user, state);
    {
      std::lock_guard lock(mutex);
      sessionID = account["session_id"];
    }
    auto reply =
        conn_.CallForReply(Service(), "OnAuthorized",
                           dbus::MakeTuple(account["code"].get<std::string>(), state), nullptr);
    std::lock_guard lock(mutex);
    callbackError = reply ? "" : reply.error().message;
    callbacks++;
  }

  std::string user = "ivy";
  std::mutex mutex;
  std::vector<std::string> registered;
  std::vector<std::string> authorized;
  std::vector<std::string> scope;
  std::string callbackError;
  std::string sessionID;  // of the last sign-in
  int callbacks = 0;

 private:
  dbus::Connection conn_;
  int port_;
  std::thread worker_;
};

// Signals seen on the bus by a bystander.
class SignalLog {
 public:
  explicit SignalLog(const dbus::Connection& conn)
      : axcloud_(
            dbus::SubscribeSignals(conn, {.interface = kInterface, .member = "", .path = ""}, 200)),
        account_(dbus::SubscribeSignals(
            conn, {.interface = kAccountInterface, .member = "LoginState", .path = ""}, 200)),
        props_(dbus::SubscribeSignals(
            conn,
            {.interface = "org.freedesktop.DBus.Properties", .member = "", .path = kObjectPath},
            200)) {}

  // Everything received so far, as "<member> <arguments>".
  std::vector<std::string> Take() {
    // Signals travel through the bus daemon; a Ping on the same path orders them before it.
    std::this_thread::sleep_for(100ms);
    for (auto* queue : {&axcloud_, &account_, &props_}) {
      while (auto s = (*queue)->ReceiveFor(0ms)) seen_.push_back(s->member + " " + s->body.Print());
    }
    return std::exchange(seen_, {});
  }

 private:
  std::shared_ptr<dbus::SignalChannel> axcloud_, account_, props_;
  std::vector<std::string> seen_;
};

class DaemonTest : public test::TestEnvSuite<DaemonTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.keyring = true, .devcloud = true}; }

  // The settings are read once per process, so every test of the suite shares them.
  static void Configure() {
    if (configured_) return;
    configured_ = true;
    Env().ExportEnvironment();
    const auto root = Env().Dir() / "sysroot";
    const auto settings = root / "usr/share/korvel-korvelid-daemon/settings";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "settings.ini")
        << "[axcloud]\nServer=" << Env().DevcloudUrl() << "/axcloud\nClientID=" << kClientID
        << "\nClientSecret=" << devcloud::kDevClientSecret << "\nScope=base user\nState=" << kState
        << "\nLogLevel=debug\n";
    std::filesystem::create_directories(root / "etc");
    std::ofstream(root / "etc/os-version")
        << "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=1\n";
    setenv("KORVEL_SYSROOT", root.c_str(), 1);
    setenv("KORVELID_OAUTH_URI", (Env().DevcloudUrl() + "/account").c_str(), 1);
    config::InitEnv();
    // libsecret's shared connection must not end the test process when the bus goes away.
    sharedBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (sharedBus_ != nullptr) g_dbus_connection_set_exit_on_close(sharedBus_, FALSE);
  }

  static void TearDownTestSuite() {
    while (keyring::PendingTasks() != 0) std::this_thread::sleep_for(10ms);
    // libsecret keeps its service connection for the life of the process, as the daemon does;
    // this is the only keyring suite of the program, so no later environment needs a new one.
    TestEnvSuite::TearDownTestSuite();
    configured_ = false;
    unsetenv("KORVEL_SYSROOT");
    if (sharedBus_ != nullptr) g_object_unref(sharedBus_);
    sharedBus_ = nullptr;
  }

 protected:
  void SetUp() override {
    TestEnvSuite::SetUp();
    if (HasFatalFailure()) return;
    Configure();
    (void)keyring::Delete(session::kSessionService, session::kSessionUser);
    (void)keyring::Delete(kWhiteListService, kWhiteListUser);
    TakeEvents();
    SetWhiteList(Json::array({
        {{"name", "tester"},
         {"appid", "app-tester"},
         {"path", SelfExe()},
         {"lang_path", ""},
         {"msg_callback", "{}"},
         {"show_switcher", true},
         {"check_shell", "echo true"}},
        {{"name", "quiet"},
         {"appid", "app-quiet"},
         {"path", "/usr/bin/quiet"},
         {"show_switcher", false}},
        {{"name", "unfit"},
         {"appid", "app-unfit"},
         {"path", "/usr/bin/unfit"},
         {"show_switcher", true},
         {"check_shell", "echo no"}},
    }));
    for (auto* conn : {&service_, &client_, &other_}) {
      auto opened = dbus::Connection::Open(Env().SessionBusAddress());
      ASSERT_TRUE(opened);
      *conn = *opened;
    }
    signals_ = std::make_unique<SignalLog>(other_);
    OsInfo os{.OsName = "qov", .OsEdition = "Professional", .OsVerion = "20.1"};
    Hardware hw;
    hw.ID = kHardwareID;
    daemon_ = std::make_unique<Daemon>(hw, sess_, service_, os, home_.Path().string(), list_);
    daemon_->Init();
    ASSERT_TRUE(daemon_->SetupDBus(service_, *daemon_));
    loginClient_ = std::make_unique<LoginClient>(client_, Env().DevcloudPort());
    ASSERT_TRUE(loginClient_->SetupDBus(client_, *loginClient_));
  }

  void TearDown() override {
    monitor_.reset();
    loginClient_.reset();
    daemon_.reset();
    signals_.reset();
    for (auto* conn : {&service_, &client_, &other_}) {
      if (*conn) conn->Close();
    }
  }

  static void SetWhiteList(const Json& items) {
    httplib::Client http("127.0.0.1", Env().DevcloudPort());
    auto answer = http.Post("/axcloud/devcloud/whitelist", items.dump(), "application/json");
    ASSERT_TRUE(answer && answer->status == 200);
  }

  // Queues an odd answer for the next request of `path` below the application-cloud API.
  static void QueueAnswer(const std::string& path, const Json& body) {
    httplib::Client http("127.0.0.1", Env().DevcloudPort());
    auto answer = http.Post(
        "/devcloud/answers",
        Json{{"method", "GET"}, {"path", "/axcloud/api/v0" + path}, {"status", 200}, {"body", body}}
            .dump(),
        "application/json");
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  }

  // The next GET of `path` below the application-cloud API is accepted and never answered.
  static void QueueStall(const std::string& path) {
    httplib::Client http("127.0.0.1", Env().DevcloudPort());
    auto answer = http.Post(
        "/devcloud/answers",
        Json{{"method", "GET"}, {"path", "/axcloud/api/v0" + path}, {"stall", true}}.dump(),
        "application/json");
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  }

  std::expected<dbus::Variant, DBusError> Call(const dbus::Connection& conn,
                                               const std::string& method,
                                               const dbus::Variant& args = {}) {
    return conn.CallForReply(Service(), method, args, nullptr);
  }

  dbus::Variant Property(const std::string& name) {
    auto reply =
        other_.CallTyped<dbus::Variant>({kBusName, kObjectPath, "org.freedesktop.DBus.Properties"},
                                        "Get", std::string(kInterface), name);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : dbus::Variant();
  }

  // Login over the bus, through the login client, until the callback has run; unless `keepEvents`,
  // the events it queued (the switch refresh and the login success) are taken away.
  void LogIn(bool keepEvents = false) {
    ASSERT_TRUE(Call(other_, "Login"));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(loginClient_->mutex);
      return loginClient_->callbacks > 0;
    }));
    {
      std::lock_guard lock(loginClient_->mutex);
      ASSERT_EQ(loginClient_->callbackError, "");
    }
    // The login-success event is queued by a task of its own.
    ASSERT_TRUE(WaitFor([] { return session::EventQueue().Size() >= 2; }));
    if (!keepEvents) TakeEvents();
  }

  static inline bool configured_ = false;
  static inline GDBusConnection* sharedBus_ = nullptr;
  test::TempDir home_;
  session::SessionData sess_;
  WhiteList list_;
  dbus::Connection service_, client_, other_;
  std::unique_ptr<SignalLog> signals_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<LoginClient> loginClient_;
  std::unique_ptr<LoginMonitor> monitor_;
};

TEST_F(DaemonTest, LoginThroughTheLoginClientAuthorizesAndAnnounces) {
  EXPECT_EQ(*Call(other_, "Available"), dbus::MakeTuple(true));
  EXPECT_EQ(Property("MachineID"), dbus::ToVariant(kHardwareID));
  EXPECT_EQ(Property("LastSyncTime"), dbus::ToVariant<std::int64_t>(0));
  signals_->Take();

  LogIn(/*keepEvents=*/true);
  {
    std::lock_guard lock(loginClient_->mutex);
    EXPECT_EQ(loginClient_->registered,
              (std::vector<std::string>{kClientID, kBusName, kObjectPath, kInterface}));
    EXPECT_EQ(loginClient_->authorized,
              (std::vector<std::string>{kClientID, Env().DevcloudUrl() + "/axcloud/oauth/callback",
                                        kState}));
    EXPECT_EQ(loginClient_->scope, (std::vector<std::string>{"base", "user"}));
  }
  const session::SessionRecord record = sess_.Snapshot();
  EXPECT_TRUE(record.AXCloudLogin);
  EXPECT_FALSE(record.AXCloudToken.empty());
  ASSERT_FALSE(record.VordaID.empty());
  EXPECT_EQ(Property("UserData").Print().find(record.AXCloudToken), std::string::npos);
  auto userData = dbus::FromVariant<dbus::VariantMap>(Property("UserData"));
  ASSERT_TRUE(userData);
  EXPECT_EQ(userData->at("vordaid"), dbus::ToVariant(record.VordaID));
  EXPECT_EQ(userData->at("username"), dbus::ToVariant<std::string>("ivy"));
  EXPECT_EQ(userData->size(), 10u);

  // The white list came with the authorization, and is kept in the keyring.
  EXPECT_TRUE(list_.Find(SelfExe()));
  auto stored = keyring::Get(kWhiteListService, kWhiteListUser);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*WhiteListData::FromText(*stored), *list_.Snapshot());

  const auto seen = signals_->Take();
  const auto at = [&](const std::string& text) {
    return std::find_if(seen.begin(), seen.end(),
                        [&](const std::string& s) { return s.find(text) == 0; }) -
           seen.begin();
  };
  ASSERT_LT(at("LoginStatus ([<1>],)"), static_cast<long>(seen.size()))
      << ::testing::PrintToString(seen);
  ASSERT_LT(at("LoginState (1, '" + record.VordaID + "', '" + record.UID + "')"),
            static_cast<long>(seen.size()))
      << ::testing::PrintToString(seen);

  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(CountEvents(events, session::MsgSwitchRefresh), 1);
  EXPECT_EQ(CountEvents(events, session::MsgLoginSucc), 1);
  for (const auto& event : events)
    EXPECT_EQ(std::any_cast<std::string>(event.Data), record.VordaID);

  EXPECT_THAT(daemon_->GetAccessToken(), HasSubstr("vat-"));
  EXPECT_EQ(daemon_->GetUserInfo().UserID, std::stoll(record.UID));
}

TEST_F(DaemonTest, OnAuthorizedFromAnotherConnectionChangesNothing) {
  const Json account = loginClient_->SignIn("mallory", kState);
  auto refused = Call(other_, "OnAuthorized",
                      dbus::MakeTuple(account["code"].get<std::string>(), std::string(kState)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name, "com.korvel.axcloud.Daemon.OnAuthorized");
  EXPECT_EQ(refused.error().message, R"({"code":7503,"msg":"access forbidden","data":null})");
  EXPECT_EQ(sess_.Snapshot(), session::SessionRecord());
  EXPECT_TRUE(list_.Snapshot()->List.empty());
  EXPECT_TRUE(TakeEvents().empty());
  for (const auto& s : signals_->Take()) EXPECT_THAT(s, ::testing::Not(HasSubstr("Login")));

  // The code was not spent: the login client itself can still use it.
  ASSERT_TRUE(Call(client_, "OnAuthorized",
                   dbus::MakeTuple(account["code"].get<std::string>(), std::string(kState))));
  EXPECT_TRUE(sess_.Snapshot().AXCloudLogin);

  // A code the server refuses leaves the session as it was.
  const session::SessionRecord before = sess_.Snapshot();
  auto bad = Call(client_, "OnAuthorized",
                  dbus::MakeTuple(std::string("no-such-code"), std::string(kState)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().name, "com.korvel.axcloud.Daemon.OnAuthorized");
  EXPECT_EQ(sess_.Snapshot(), before);
}

TEST_F(DaemonTest, CancelAndLoginWithoutTheLoginClient) {
  signals_->Take();
  ASSERT_TRUE(Call(client_, "OnCancel"));
  EXPECT_THAT(signals_->Take(), ::testing::Contains("LoginStatus ([<2>],)"));

  loginClient_.reset();  // gives the name back
  auto failed = Call(other_, "Login");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().name, "com.korvel.axcloud.Daemon.Login");
  EXPECT_EQ(sess_.Snapshot(), session::SessionRecord());
}

TEST_F(DaemonTest, SwitchesOverTheBus) {
  LogIn();
  const std::string self = SelfExe();
  auto get = [&](const std::string& name) {
    auto reply = other_.CallTyped<bool>(Service(), "SwitcherGet", name);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply && *reply;
  };
  auto set = [&](const std::string& name, bool on) {
    return Call(other_, "SwitcherSet", dbus::MakeTuple(name, on));
  };
  EXPECT_FALSE(get("enabled"));
  signals_->Take();

  // An application while the main switch is off.
  auto refused = set(self, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name, "com.korvel.axcloud.Daemon.SwitcherSet");
  EXPECT_EQ(refused.error().message, "the main switcher is off");
  EXPECT_FALSE(daemon_->Switches().Apps().at(self).Enable);

  // "enabled" twice: one change, one announcement (the sync service is absent: only logged).
  ASSERT_TRUE(set("enabled", true));
  ASSERT_TRUE(set("enabled", true));
  ASSERT_TRUE(set(self, true));
  ASSERT_TRUE(set(self, true));
  ASSERT_TRUE(set("/usr/bin/not-listed", true));
  EXPECT_EQ(signals_->Take(),
            (std::vector<std::string>{"SwitcherChange ([<'enabled'>, <true>],)",
                                      "SwitcherChange ([<'" + self + "'>, <true>],)"}));
  EXPECT_TRUE(get("enabled"));
  EXPECT_TRUE(get(self));
  EXPECT_FALSE(get("/usr/bin/not-listed"));

  // The dump shows only the shown entries: show_switcher false and a failing check are hidden.
  auto dump = other_.CallTyped<std::string>(Service(), "SwitcherDump");
  ASSERT_TRUE(dump);
  const Json out = Json::parse(*dump);
  EXPECT_EQ(out["enabled"], true);
  ASSERT_EQ(out["apps"].size(), 1u) << out;
  EXPECT_EQ(out["apps"][self]["display_name"], "Tester");
  EXPECT_EQ(out["apps"][self]["enable"], true);
  // Hidden applications still have switches that count.
  ASSERT_TRUE(set("/usr/bin/quiet", true));
  EXPECT_TRUE(get("/usr/bin/quiet"));

  // A switch off: the application reads as off, also when only the main switch is off.
  ASSERT_TRUE(set("enabled", false));
  EXPECT_FALSE(get(self));
  EXPECT_FALSE(daemon_->IsEnabled(self));

  // The file of the account keeps them.
  std::ifstream file(daemon_->SwitcherPath());
  const Json stored = Json::parse(file);
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_EQ(stored["appEnabled"][self]["enable"], true);
}

TEST_F(DaemonTest, CallersAreIdentifiedByTheWhiteList) {
  // Not authorized: the session's failure.
  auto before = CheckDbusSender(other_.UniqueName(), service_, sess_, list_);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(ErrParamInvalid));

  LogIn();
  auto listed = CheckDbusSender(other_.UniqueName(), service_, sess_, list_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->AppID, "app-tester");

  // A caller not white-listed.
  SetWhiteList(Json::array({{{"name", "other"}, {"appid", "x"}, {"path", "/usr/bin/other"}}}));
  ASSERT_TRUE(RefreshWhiteList(sess_, daemon_->Os(), list_));
  auto refused = CheckDbusSender(other_.UniqueName(), service_, sess_, list_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAccessForbidden));
  EXPECT_FALSE(CheckDbusSender(":1.999999", service_, sess_, list_));
}

TEST_F(DaemonTest, BadWhiteListAnswersKeepTheListInMemoryAndInTheKeyring) {
  LogIn();
  const WhiteListData good = *list_.Snapshot();
  ASSERT_EQ(good.List.size(), 3u);
  const auto stored = keyring::Get(kWhiteListService, kWhiteListUser);
  ASSERT_TRUE(stored);

  const Json bad[] = {
      Json{{"result", true}, {"data", {{"path", "/x"}}}},  // not an array
      Json{{"result", true}, {"data", Json::array({{{"path", "/x"}, {"show_switcher", "yes"}}})}},
      Json{{"result", true}, {"data", Json::array({"just text"})}},
      Json{{"result", true}},  // no data
      Json{{"result", false}, {"code", 2004}, {"msg", "none"}},
      Json{{"result", false}, {"code", 9999}, {"msg", "down"}},
  };
  for (const Json& answer : bad) {
    SCOPED_TRACE(answer.dump());
    QueueAnswer("/access/list", answer);
    EXPECT_FALSE(RefreshWhiteList(sess_, daemon_->Os(), list_));
    EXPECT_EQ(*list_.Snapshot(), good);
    const auto now = keyring::Get(kWhiteListService, kWhiteListUser);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, *stored);
  }

  // Items with members missing are taken with those members empty; one without a path is not.
  QueueAnswer("/access/list",
              Json{{"result", true},
                   {"data", Json::array({{{"path", "/usr/bin/bare"}}, {{"name", "pathless"}}})}});
  ASSERT_TRUE(RefreshWhiteList(sess_, daemon_->Os(), list_));
  ASSERT_EQ(list_.Snapshot()->List.size(), 1u);
  EXPECT_EQ(list_.Find("/usr/bin/bare")->Name, "");

  // Without the server, a new service restores the keyring copy.
  WhiteList restored;
  session::SessionData loggedOut;
  ASSERT_TRUE(Attach(loggedOut, daemon_->Os(), restored));
  EXPECT_EQ(*restored.Snapshot(), *list_.Snapshot());
}

TEST_F(DaemonTest, SessionClearTwiceClearsOnceAndSignalsOnce) {
  LogIn();
  ASSERT_TRUE(Call(other_, "SwitcherSet", dbus::MakeTuple(std::string("enabled"), true)));
  const std::string token = sess_.Snapshot().AXCloudToken;
  TakeEvents();
  ASSERT_TRUE(Call(other_, "Logout"));
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].IType, session::MsgSessionClear);
  EXPECT_EQ(std::any_cast<std::string>(events[0].Data), token);
  signals_->Take();

  daemon_->SessionClear();
  EXPECT_EQ(sess_.Snapshot(), session::SessionRecord());
  EXPECT_FALSE(keyring::Get(session::kSessionService, session::kSessionUser));
  EXPECT_TRUE(daemon_->Switches().Apps().empty()) << "application switches emptied in memory";
  const auto seen = signals_->Take();
  EXPECT_THAT(seen, ::testing::Contains("LoginStatus ([<3>],)"));
  EXPECT_THAT(seen, ::testing::Contains("LoginState (2, '')"));
  auto userData = dbus::FromVariant<dbus::VariantMap>(Property("UserData"));
  ASSERT_TRUE(userData);
  EXPECT_EQ(userData->at("vordaid"), dbus::ToVariant<std::string>(""));

  daemon_->SessionClear();
  EXPECT_TRUE(signals_->Take().empty());

  // The server logout ran in the background: the old token no longer gets the white list.
  httplib::Client http("127.0.0.1", Env().DevcloudPort());
  EXPECT_TRUE(WaitFor([&] {
    auto answer = http.Get("/axcloud/api/v0/access/list?os_name=qov&os_edition=x&os_version=1",
                           {{"token", token}});
    return answer && answer->status == 401;
  }));

  // Nothing left to log out, also for the other services' logout through the bus.
  auto again = Call(other_, "Logout");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().name, "com.korvel.axcloud.Daemon.Logout");
  EXPECT_THAT(again.error().message, HasSubstr("7501"));
  auto viaBus = AXCloudLogout();
  ASSERT_FALSE(viaBus);
  EXPECT_THAT(viaBus.error().Text(), HasSubstr("7501"));
}

TEST_F(DaemonTest, OtherServicesLogOutThroughTheBus) {
  LogIn();
  const std::string token = sess_.Snapshot().AXCloudToken;
  ASSERT_TRUE(AXCloudLogout());
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].IType, session::MsgSessionClear);
  EXPECT_EQ(std::any_cast<std::string>(events[0].Data), token);
}

TEST_F(DaemonTest, AccountLoginStateTwoLogsOutOnlyAnAccountThatIsLoggedIn) {
  monitor_ = MonitorLogin(*daemon_, service_, {.period = 1h});
  ASSERT_NE(monitor_, nullptr);
  auto account = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(account);
  ASSERT_EQ(*account->CallTyped<std::uint32_t>(dbus::BusDaemon(), "RequestName",
                                               std::string(kAccountBusName), 4u),
            1u);
  auto emit = [&](const dbus::Connection& from, const dbus::Variant& args) {
    ASSERT_TRUE(from.EmitSignal(kAccountPath, kAccountInterface, "LoginState", args));
    std::this_thread::sleep_for(300ms);
  };

  // No VordaID: nothing happens.
  daemon_->SetLastSyncTm(77);
  TakeEvents();
  signals_->Take();
  emit(*account, dbus::MakeTuple(kLoginStateOut, std::string()));
  EXPECT_EQ(daemon_->LastSyncTm(), 77);
  EXPECT_TRUE(TakeEvents().empty());

  LogIn();
  const std::string token = sess_.Snapshot().AXCloudToken;
  TakeEvents();
  daemon_->SetLastSyncTm(77);
  signals_->Take();

  // Odd signals are ignored; so is LoginState from anyone but the account service.
  emit(*account, dbus::MakeTuple());
  emit(*account, dbus::MakeTuple(std::string("2")));
  emit(other_, dbus::MakeTuple(kLoginStateOut, std::string()));
  EXPECT_EQ(daemon_->LastSyncTm(), 77);
  EXPECT_TRUE(TakeEvents().empty());

  // With a VordaID: LastSyncTime 0, announced once, and the application cloud logs out.
  emit(*account, dbus::MakeTuple(kLoginStateOut, std::string()));
  EXPECT_EQ(daemon_->LastSyncTm(), 0);
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].IType, session::MsgSessionClear);
  EXPECT_EQ(std::any_cast<std::string>(events[0].Data), token);
  const auto announced = [](const std::vector<std::string>& seen) {
    return std::count_if(seen.begin(), seen.end(), [](const std::string& s) {
      return s.find("'LastSyncTime': <int64 0>") != s.npos;
    });
  };
  EXPECT_EQ(announced(signals_->Take()), 1);
  // Already 0: no announcement, but the logout is asked for again.
  emit(*account, dbus::MakeTuple(kLoginStateOut, std::string()));
  EXPECT_EQ(announced(signals_->Take()), 0);
  EXPECT_EQ(TakeEvents().size(), 1u);
  account->Close();
}

TEST_F(DaemonTest, MonitorLogsOutNearExpiryAndRenewsOncePerDay) {
  LogIn();
  std::atomic<std::int64_t> clock{std::chrono::system_clock::now().time_since_epoch().count()};
  const auto now = [&] {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(clock.load()));
  };
  monitor_ = MonitorLogin(*daemon_, service_, {.period = 1h, .now = now});
  ASSERT_NE(monitor_, nullptr);
  TakeEvents();

  // Renewal: a session last renewed before today's midnight is renewed, then not again.
  const auto midnight = LocalMidnight(now());
  sess_.Update([&](session::SessionRecord& r) { r.RefreshSessionTime = midnight - 1min; });
  const std::string before = sess_.Snapshot().AXCloudToken;
  monitor_->TimerPass();
  const session::SessionRecord renewed = sess_.Snapshot();
  EXPECT_NE(renewed.AXCloudToken, before);
  EXPECT_GE(renewed.RefreshSessionTime, midnight);
  monitor_->TimerPass();
  EXPECT_EQ(sess_.Snapshot().AXCloudToken, renewed.AXCloudToken);
  EXPECT_TRUE(TakeEvents().empty());

  // Expiry 5 seconds ahead: logged out; with AXCloudLogin clear, never.
  sess_.Update([&](session::SessionRecord& r) {
    r.Expiry = std::chrono::time_point_cast<std::chrono::nanoseconds>(now() + 5s);
    r.AXCloudLogin = false;
  });
  monitor_->TimerPass();
  EXPECT_TRUE(TakeEvents().empty());
  sess_.Update([](session::SessionRecord& r) { r.AXCloudLogin = true; });
  monitor_->TimerPass();
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].IType, session::MsgSessionClear);

  // The task itself runs the timer pass after its period without signals (its start renews the
  // session, which moves the expiry away again).
  monitor_.reset();
  monitor_ = MonitorLogin(*daemon_, service_, {.period = 50ms, .now = now});
  ASSERT_NE(monitor_, nullptr);
  TakeEvents();
  sess_.Update([&](session::SessionRecord& r) {
    r.Expiry = std::chrono::time_point_cast<std::chrono::nanoseconds>(now() + 5s);
  });
  EXPECT_TRUE(WaitFor([] { return session::EventQueue().Size() > 0; }, 3s));
  monitor_.reset();
  TakeEvents();
}

TEST_F(DaemonTest, NicknameAndLoginKeyFromTheAccountServer) {
  const auto nickname = [&](const std::string& name) {
    return Call(other_, "SetNickname", dbus::MakeTuple(name));
  };
  // Blank in any script: ideographic and no-break spaces as an input method types them.
  for (const std::string blankName : {"  \t ", "\u3000\u3000", " \u00A0\u2003\u3000 "}) {
    auto blank = nickname(blankName);
    ASSERT_FALSE(blank) << blankName;
    EXPECT_EQ(blank.error().name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(blank.error().message, R"({"code":7501,"msg":"param invalid","data":null})");
  }

  LogIn();
  // The account service holds the account session the login client handed over.
  sess_.Update([&](session::SessionRecord& r) {
    std::lock_guard lock(loginClient_->mutex);
    r.SessionID = loginClient_->sessionID;
  });

  auto key = other_.CallTyped<std::string>(Service(), "VordaLoginToken");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_THAT(*key, ::testing::StartsWith("alk-"));

  auto illegal = nickname("<b>bold</b>");
  ASSERT_FALSE(illegal);
  EXPECT_EQ(illegal.error().message, R"({"code":7515,"msg":"nickname illegal error","data":null})");

  signals_->Take();
  auto changed = nickname("\u3000 Ivy Two\u3000");
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, dbus::MakeTuple(true));
  auto userData = dbus::FromVariant<dbus::VariantMap>(Property("UserData"));
  ASSERT_TRUE(userData);
  EXPECT_EQ(userData->at("nickname"), dbus::ToVariant<std::string>("Ivy Two"));
  auto stored = keyring::Get(session::kSessionService, session::kSessionUser);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(*stored)["nickname"], "Ivy Two");
  EXPECT_THAT(signals_->Take(), ::testing::Contains(HasSubstr("'nickname': <'Ivy Two'>")));

  auto again = nickname("Ivy Three");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            R"({"code":7518,"msg":"nickname update once for one day","data":null})");
  EXPECT_EQ(sess_.Snapshot().Nickname, "Ivy Two");
}

TEST_F(DaemonTest, AccountWithoutApplicationCloudTokenIsLoggedOutAtStart) {
  sess_.Update([](session::SessionRecord& r) {
    r.Username = "ivy";
    r.VordaID = "v-1";
  });
  daemon_->UpdateUserData();
  signals_->Take();
  daemon_->AXCloudTokenErrLogout();
  EXPECT_EQ(sess_.Snapshot(), session::SessionRecord());
  auto seen = signals_->Take();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "LoginStatus ([<3>],)"), 1);
  EXPECT_THAT(seen, ::testing::Contains("LoginState (2, '')"));
  daemon_->AXCloudTokenErrLogout();
  seen = signals_->Take();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "LoginStatus ([<3>],)"), 0);
}

// A peer on the bus outside this system (an application, the notification service) with one
// method that records what it was sent.
class PeerStandIn : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  PeerStandIn(std::string name, std::string path, std::string interface, dbus::MethodSpec method)
      : name_(std::move(name)),
        path_(std::move(path)),
        interface_(std::move(interface)),
        method_(std::move(method)) {}
  ~PeerStandIn() override { Unexport(); }
  std::string GetDBusInterface() const override { return interface_; }
  std::string GetDBusName() const override { return name_; }
  std::string GetDBusPath() const override { return path_; }
  dbus::ServiceSpec MakeDBusSpec() override { return {.methods = {method_}}; }

 private:
  std::string name_, path_, interface_;
  dbus::MethodSpec method_;
};

// What a stand-in received, one entry per call.
struct Received {
  std::mutex mutex;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

constexpr const char* kAppName = "com.korvel.test.Notes";
constexpr const char* kAppPath = "/com/korvel/test/Notes";
constexpr const char* kAppInterface = "com.korvel.test.Notes";

// Sets the messages korvel-devcloud holds for the test's account.
void SetMessages(int devcloudPort, const Json& messages) {
  httplib::Client http("127.0.0.1", devcloudPort);
  auto answer =
      http.Post("/axcloud/devcloud/messages",
                Json{{"username", "ivy"}, {"messages", messages}}.dump(), "application/json");
  ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
}

// The application and the notification service the messages are for, on a connection of their
// own; no messages and no sequence numbers stored while they exist.
class Peers {
 public:
  Peers(const std::string& busAddress, int devcloudPort) : port_(devcloudPort) {
    (void)keyring::Delete(kSeqIDService, kSeqIDUser);
    SetMessages(port_, Json::array());
    auto opened = dbus::Connection::Open(busAddress);
    EXPECT_TRUE(opened);
    if (!opened) return;
    conn_ = *opened;
    app = std::make_unique<PeerStandIn>(
        kAppName, kAppPath, kAppInterface,
        dbus::Method("OnMessage", [this](const std::vector<std::uint8_t>& bytes) -> dbus::Reply<> {
          appReceived.Add(std::string(bytes.begin(), bytes.end()));
          return {};
        }));
    EXPECT_TRUE(app->SetupDBus(conn_, *app));
    notifier = std::make_unique<PeerStandIn>(
        kNotification.destination, kNotification.path, kNotification.interface,
        dbus::Method(
            "Notify",
            [this](const std::string& name, std::uint32_t replaces, const std::string& icon,
                   const std::string& summary, const std::string& body,
                   const std::vector<std::string>& actions, const dbus::VariantMap& hints,
                   std::int32_t timeout) -> dbus::Reply<std::uint32_t> {
              notified.Add(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", name, replaces, icon, summary,
                                       body, actions.size(), hints.size(), timeout));
              return 1u;
            }));
    EXPECT_TRUE(notifier->SetupDBus(conn_, *notifier));
  }
  ~Peers() {
    SetMessages(port_, Json::array());
    app.reset();
    notifier.reset();
    if (conn_) conn_.Close();
  }

  Received appReceived, notified;
  std::unique_ptr<PeerStandIn> app, notifier;

 private:
  int port_;
  dbus::Connection conn_;
};

// A white list whose applications take messages at `callbacks` (appid -> msg_callback text).
Json WhiteListWithCallbacks(const std::map<std::string, std::string>& callbacks) {
  Json items = Json::array();
  int n = 0;
  for (const auto& [appId, callback] : callbacks) {
    items.push_back({{"name", appId},
                     {"appid", appId},
                     {"path", "/usr/bin/app" + std::to_string(n++)},
                     {"msg_callback", callback}});
  }
  return items;
}

// A file notice for `openId` of the application `appId` from another machine.
Json FileNotice(const std::string& openId, const std::string& msgid,
                const std::string& appId = "notes", const std::string& fileName = "a.txt") {
  return {{"version", "1"},
          {"msgid", msgid},
          {"msg_type", 1},
          {"to_uid", openId},
          {"from_uid", "server"},
          {"content_type", 2},
          {"content",
           {{"Version", "1"},
            {"OPTTYPE", 3},
            {"appid", appId},
            {"fileName", fileName},
            {"fileSign", "sig-" + msgid},
            {"deviceid", "another-machine"}}}};
}

Json PasswordNotice(const std::string& openId, const std::string& msgid,
                    const std::string& vordaId) {
  return {{"msgid", msgid},
          {"to_uid", openId},
          {"content_type", 1},
          {"content", {{"optType", 1}, {"vordaid", vordaId}}}};
}

std::int64_t StoredSeqID(const std::string& openId) {
  auto id = SeqID(openId);
  EXPECT_TRUE(id) << id.error().Text();
  return id ? *id : -1;
}

// PullMessage over the bus: its failure text, or "" (with the answered time checked).
std::string PullOverBus(const dbus::Connection& conn) {
  const std::int64_t before = std::time(nullptr);
  auto reply = conn.CallTyped<std::int64_t>(Service(), "PullMessage");
  if (!reply) return reply.error().Text();
  EXPECT_GE(*reply, before);
  // time() reads the coarse clock, which may lag the precise one the reply comes from.
  EXPECT_LE(*reply, std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  return "";
}

const std::string kNotesCallback = Json{
    {"dbus_name", kAppName},
    {"dbus_path", kAppPath},
    {"dbus_method", std::string(kAppInterface) +
                        ".OnMessage"}}.dump();

TEST_F(DaemonTest, MessagesAreHandledInOrderAndAtMostOnce) {
  Peers peers(Env().SessionBusAddress(), Env().DevcloudPort());
  SetWhiteList(WhiteListWithCallbacks({{"notes", kNotesCallback}}));
  LogIn();
  const std::string openId = sess_.Snapshot().OpenID;
  // The very first pull asks from 0: everything the server holds arrives.
  SetMessages(Env().DevcloudPort(),
              Json::array({FileNotice(openId, "5"), FileNotice(openId, "6", "notes", ""),
                           FileNotice(openId, "7")}));
  ASSERT_EQ(PullOverBus(other_), "");
  EXPECT_EQ(StoredSeqID(openId), 7);
  EXPECT_EQ(peers.appReceived.Take(),
            (std::vector<std::string>{R"({"msgType":3,"fileName":"a.txt","fileSign":"sig-5"})",
                                      R"({"msgType":3,"fileSign":"sig-6"})",
                                      R"({"msgType":3,"fileName":"a.txt","fileSign":"sig-7"})"}));
  auto events = TakeEvents();
  EXPECT_EQ(CountEvents(events, session::MsgSyncTime), 4) << "three notices and the pull";
  EXPECT_EQ(events.size(), 4u);

  // Nothing new: the server's "record not exist" is no failure.
  ASSERT_EQ(PullOverBus(other_), "");
  EXPECT_EQ(StoredSeqID(openId), 7);
  EXPECT_TRUE(peers.appReceived.Take().empty());

  // A server repeating 6 gets it skipped; 8 behind it is handled.
  QueueAnswer("/msg/client",
              Json{{"result", true},
                   {"data", Json::array({FileNotice(openId, "6"), FileNotice(openId, "8")})}});
  ASSERT_EQ(PullOverBus(other_), "");
  EXPECT_EQ(StoredSeqID(openId), 8);
  EXPECT_EQ(peers.appReceived.Take(),
            (std::vector<std::string>{R"({"msgType":3,"fileName":"a.txt","fileSign":"sig-8"})"}));

  // Concurrent pulls of the same messages still hand each on once.
  SetMessages(Env().DevcloudPort(),
              Json::array({FileNotice(openId, "9"), FileNotice(openId, "10")}));
  std::vector<std::thread> pulls;
  for (int i = 0; i < 4; ++i) {
    pulls.emplace_back([&] {
      auto st = daemon_->PullMsg();
      EXPECT_TRUE(st || st.error().Is(ErrRecordNotExist)) << st.error().Text();
    });
  }
  for (auto& t : pulls) t.join();
  EXPECT_EQ(peers.appReceived.Take().size(), 2u);
  EXPECT_EQ(StoredSeqID(openId), 10);

  // The numbers of other accounts stay.
  ASSERT_TRUE(SeqIDSave("open-someone", 99));
  EXPECT_EQ(StoredSeqID(openId), 10);
  EXPECT_EQ(*SeqID("open-someone"), 99);
  TakeEvents();
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A server that takes a pull and never answers (a network gone under an open connection): the
// pull fails once the transfer has stalled for the client's limit, pull ticks meanwhile start no
// threads, and a later tick pulls again.
TEST_F(DaemonTest, AStalledPullEndsAndTicksMeanwhileLeaveNoThreads) {
  Peers peers(Env().SessionBusAddress(), Env().DevcloudPort());
  SetWhiteList(WhiteListWithCallbacks({{"notes", kNotesCallback}}));
  LogIn();
  const std::string openId = sess_.Snapshot().OpenID;
  SetHTTPCallStallLimit(1s);
  QueueStall("/msg/client");
  const std::size_t threadsBefore = ThreadCount();
  Channel<session::MsgSt> events(150);
  const auto start = std::chrono::steady_clock::now();
  {
    // A tick every 50 ms: 30 of them while the first pull hangs.
    BackendCfg cfg(*daemon_, {.cycles = {.msgPullSec = 1, .whiteListMin = 60, .clearHours = 24},
                              .second = 50ms,
                              .events = &events});
    std::size_t most = 0;
    while (std::chrono::steady_clock::now() - start < 1500ms) {
      most = std::max(most, ThreadCount());
      std::this_thread::sleep_for(10ms);
    }
    // The timers and the one pull task; a thread per tick would add 30.
    EXPECT_LE(most, threadsBefore + 8) << "threads grew with the ticks";
    SetMessages(Env().DevcloudPort(), Json::array({FileNotice(openId, "5")}));
    EXPECT_TRUE(WaitFor([&] { return StoredSeqID(openId) == 5; }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  SetHTTPCallStallLimit(HTTPClient::kStallLimit);
  TakeEvents();
}

TEST_F(DaemonTest, AnInvalidMessageStopsThePullSilently) {
  Peers peers(Env().SessionBusAddress(), Env().DevcloudPort());
  SetWhiteList(WhiteListWithCallbacks({{"notes", kNotesCallback}}));
  LogIn();
  const std::string openId = sess_.Snapshot().OpenID;
  Json otherUser = FileNotice(openId, "6");
  otherUser["to_uid"] = "open-somebody-else";
  const struct {
    const char* name;
    Json stopper;
  } cases[] = {{"another recipient", otherUser},
               {"msgid not a number", FileNotice(openId, "6x")},
               {"msgid empty", FileNotice(openId, "")}};
  std::int64_t base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetMessages(Env().DevcloudPort(),
                Json::array({FileNotice(openId, std::to_string(base + 5)), c.stopper,
                             FileNotice(openId, std::to_string(base + 7))}));
    ASSERT_EQ(PullOverBus(other_), "");
    EXPECT_EQ(StoredSeqID(openId), base + 5) << "only the message before the invalid one";
    EXPECT_EQ(peers.appReceived.Take().size(), 1u);
    // It stays in the way on every pull.
    auto again = daemon_->PullMsg();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrRecordNotExist)) << again.error().Text();
    EXPECT_EQ(StoredSeqID(openId), base + 5);
    base += 10;
  }
  EXPECT_TRUE(*Call(other_, "Available") == dbus::MakeTuple(true));
  TakeEvents();
}

TEST_F(DaemonTest, PasswordChangeLogsOutAndTellsTheUserInTheirLanguage) {
  Peers peers(Env().SessionBusAddress(), Env().DevcloudPort());
  SetWhiteList(WhiteListWithCallbacks({}));
  LogIn();
  const std::string openId = sess_.Snapshot().OpenID;
  const session::SessionRecord record = sess_.Snapshot();
  const struct {
    const char* language;
    const char* text;
  } cases[] = {
      {"zh_TW", "您的QOV ID密碼已被修改，需要重新登入以確保帳號安全。"},
      {"zh_HK", "您的QOV ID密碼已被修改，需要重新登錄以確保帳號安全。"},
      {"zh_CN", "您的QOV ID密码已被修改，需要重新登录以确保帐号安全。"},
      {"en_US", "Your QOV ID password has been modified. Log in again to ensure account security."},
      {"zh_CN.UTF-8",
       "Your QOV ID password has been modified. Log in again to ensure account security."},
  };
  int msgid = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    setenv("LANGUAGE", c.language, 1);
    config::InitEnv();
    SetMessages(Env().DevcloudPort(),
                Json::array({PasswordNotice(openId, std::to_string(msgid), record.VordaID)}));
    ASSERT_EQ(PullOverBus(other_), "");
    EXPECT_EQ(StoredSeqID(openId), msgid);
    EXPECT_EQ(peers.notified.Take(),
              (std::vector<std::string>{std::string("QOV ID|0|qov-id||") + c.text + "|0|0|-1"}));
    const auto events = TakeEvents();
    ASSERT_EQ(CountEvents(events, session::MsgSessionClear), 1);
    for (const auto& e : events) {
      if (e.IType == session::MsgSessionClear) {
        EXPECT_EQ(std::any_cast<std::string>(e.Data), record.AXCloudToken);
      }
    }
    ++msgid;
  }
  unsetenv("LANGUAGE");
  config::InitEnv();

  // For another account, or another kind of account notice: counted, nothing else.
  Json other = PasswordNotice(openId, std::to_string(msgid), "someone-else");
  Json notPassword = PasswordNotice(openId, std::to_string(msgid + 1), record.VordaID);
  notPassword["content"]["optType"] = 2;
  SetMessages(Env().DevcloudPort(), Json::array({other, notPassword}));
  ASSERT_EQ(PullOverBus(other_), "");
  EXPECT_EQ(StoredSeqID(openId), msgid + 1);
  EXPECT_TRUE(peers.notified.Take().empty());
  EXPECT_EQ(CountEvents(TakeEvents(), session::MsgSessionClear), 0);

  // Without the notification service the logout still comes and the message counts.
  peers.notifier.reset();
  SetMessages(Env().DevcloudPort(),
              Json::array({PasswordNotice(openId, std::to_string(msgid + 2), record.VordaID)}));
  ASSERT_EQ(PullOverBus(other_), "");
  EXPECT_EQ(StoredSeqID(openId), msgid + 2);
  EXPECT_EQ(CountEvents(TakeEvents(), session::MsgSessionClear), 1);
}

TEST_F(DaemonTest, FileNoticesThatCallNoApplication) {
  Peers peers(Env().SessionBusAddress(), Env().DevcloudPort());
  SetWhiteList(WhiteListWithCallbacks(
      {{"notes", kNotesCallback},
       {"broken", "not json"},
       {"partial", R"({"dbus_name":"com.korvel.test.Notes","dbus_path":"/x"})"},
       {"badname", R"({"dbus_name":"no name","dbus_path":"/x","dbus_method":"a.b"})"},
       {"gone", R"({"dbus_name":"com.korvel.test.Gone","dbus_path":"/x",)"
                R"("dbus_method":"com.korvel.test.Gone.OnMessage"})"}}));
  LogIn();
  const std::string openId = sess_.Snapshot().OpenID;
  Json sameMachine = FileNotice(openId, "1");
  sameMachine["content"]["deviceid"] = sess_.Snapshot().MachineID;
  SetMessages(Env().DevcloudPort(), Json::array({sameMachine}));
  ASSERT_EQ(PullOverBus(other_), "");
  EXPECT_EQ(StoredSeqID(openId), 1);
  EXPECT_EQ(CountEvents(TakeEvents(), session::MsgSyncTime), 1) << "only the pull's own";

  // Not listed, a callback that is no JSON, one without a method, invalid names, an
  // application that is not running: a sync time each, no call, every number stored.
  SetMessages(Env().DevcloudPort(),
              Json::array({FileNotice(openId, "2", "unlisted"), FileNotice(openId, "3", "broken"),
                           FileNotice(openId, "4", "partial"), FileNotice(openId, "5", "badname"),
                           FileNotice(openId, "6", "gone")}));
  ASSERT_EQ(PullOverBus(other_), "");
  EXPECT_EQ(StoredSeqID(openId), 6);
  EXPECT_EQ(CountEvents(TakeEvents(), session::MsgSyncTime), 6);
  EXPECT_TRUE(peers.appReceived.Take().empty());

  // Outside the region the notice is not acted on and not counted.
  sess_.Update([](session::SessionRecord& r) { r.Region = "US"; });
  SetMessages(Env().DevcloudPort(), Json::array({FileNotice(openId, "7")}));
  ASSERT_TRUE(daemon_->PullMsg());
  EXPECT_EQ(StoredSeqID(openId), 6);
  EXPECT_TRUE(peers.appReceived.Take().empty());
  auto refused = Call(other_, "PullMessage");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name, "com.korvel.axcloud.Daemon.PullMessage");
  EXPECT_THAT(refused.error().message, HasSubstr("7517"));
  TakeEvents();
}

TEST_F(DaemonTest, MalformedAnswersFailThePullAndTheServiceRunsOn) {
  Peers peers(Env().SessionBusAddress(), Env().DevcloudPort());
  SetWhiteList(WhiteListWithCallbacks({{"notes", kNotesCallback}}));
  LogIn();
  const std::string openId = sess_.Snapshot().OpenID;
  Json badContent = FileNotice(openId, "3");
  badContent["content"]["optType"] = "three";
  Json contentNotObject = PasswordNotice(openId, "3", "v");
  contentNotObject["content"] = "text";
  Json hugeOptType = FileNotice(openId, "3");
  hugeOptType["content"]["optType"] = 300;
  Json msgidNumber = FileNotice(openId, "3");
  msgidNumber["msgid"] = 3;
  const struct {
    const char* name;
    Json data;
  } cases[] = {
      {"content member of the wrong type", Json::array({FileNotice(openId, "2"), badContent})},
      {"content not an object", Json::array({FileNotice(openId, "2"), contentNotObject})},
      {"optType out of range", Json::array({FileNotice(openId, "2"), hugeOptType})},
      {"msgid a number", Json::array({msgidNumber})},
      {"not an array", Json{{"msgid", "3"}}},
      {"an array of text", Json::array({"3"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keyring::Delete(kSeqIDService, kSeqIDUser);
    QueueAnswer("/msg/client", Json{{"result", true}, {"data", c.data}});
    const std::string failure = PullOverBus(other_);
    EXPECT_NE(failure, "");
    EXPECT_LE(StoredSeqID(openId), 2) << "nothing after the malformed message";
    peers.appReceived.Take();
  }
  // A broken sequence store fails the pull too, and is not overwritten.
  ASSERT_TRUE(keyring::Set(kSeqIDService, kSeqIDUser, "{broken"));
  EXPECT_FALSE(daemon_->PullMsg());
  EXPECT_EQ(*keyring::Get(kSeqIDService, kSeqIDUser), "{broken");
  EXPECT_FALSE(SeqIDSave(openId, 4));
  (void)keyring::Delete(kSeqIDService, kSeqIDUser);

  EXPECT_EQ(*Call(other_, "Available"), dbus::MakeTuple(true));
  SetMessages(Env().DevcloudPort(), Json::array({FileNotice(openId, "4")}));
  ASSERT_EQ(PullOverBus(other_), "");
  EXPECT_EQ(StoredSeqID(openId), 4);
  TakeEvents();
}

// The pull timer's cadence against the server: with 60-second pulls a sync time on every 14th
// tick, with 900-second pulls on every tick.
TEST_F(DaemonTest, PullTicksAnnounceASyncTimeEveryFifteenMinutes) {
  LogIn();
  Channel<session::MsgSt> events(150);
  const auto syncTimes = [&] {
    int n = 0;
    while (auto e = events.ReceiveFor(0ms)) n += e->IType == session::MsgSyncTime;
    return n;
  };
  {
    BackendCfg cfg(*daemon_, {.cycles = {.msgPullSec = 60, .whiteListMin = 60, .clearHours = 1},
                              .second = 1h,
                              .events = &events});
    for (int tick = 1; tick <= 28; ++tick) {
      cfg.PullTask();
      EXPECT_EQ(syncTimes(), tick == 14 || tick == 28 ? 1 : 0) << "tick " << tick;
    }
  }
  {
    BackendCfg cfg(*daemon_, {.cycles = {.msgPullSec = 900, .whiteListMin = 60, .clearHours = 1},
                              .second = 1h,
                              .events = &events});
    for (int tick = 1; tick <= 3; ++tick) {
      cfg.PullTask();
      EXPECT_EQ(syncTimes(), 1) << "tick " << tick;
    }
  }
  // The timer itself, with a second shortened to a millisecond: no sync time before 14 ticks.
  {
    const auto start = std::chrono::steady_clock::now();
    BackendCfg cfg(*daemon_, {.cycles = {.msgPullSec = 60, .whiteListMin = 60, .clearHours = 1},
                              .second = 1ms,
                              .events = &events});
    auto first = events.ReceiveFor(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->IType, session::MsgSyncTime);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14 * 60ms);
    EXPECT_GE(cfg.PullCounter(), 1);
  }
  EXPECT_EQ(sess_.Snapshot().AXCloudLogin, true);
  TakeEvents();
}

// What the login-success event, the white-list tick and the session-clear event lead to, with the
// loop serving a queue of the test's own.
TEST_F(DaemonTest, LoginSuccessWhiteListTickAndLogoutThroughTheLoop) {
  LogIn();
  const session::SessionRecord record = sess_.Snapshot();
  Channel<session::MsgSt> events(150);
  const auto kinds = [&](std::size_t count) {
    std::vector<int> seen;
    while (seen.size() < count) {
      auto e = events.ReceiveFor(10s);
      if (!e) break;
      seen.push_back(e->IType);
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  {
    BackendCfg cfg(*daemon_, {.cycles = {.msgPullSec = 60, .whiteListMin = 60, .clearHours = 1},
                              .second = 1h,
                              .events = &events});
    // Login success: the timers restart and a pull follows, then a sync time.
    cfg.onMsgDeal(session::MsgLoginSucc, record.VordaID);
    EXPECT_EQ(kinds(2), (std::vector<int>{session::MsgSyncTime, session::MsgBackendCfg}));

    // The white-list tick refreshes the list and the switches, then restarts the timers.
    SetWhiteList(
        Json::array({{{"name", "late"}, {"appid", "app-late"}, {"path", "/usr/bin/late"}}}));
    cfg.RefreshTask();
    EXPECT_EQ(kinds(1), (std::vector<int>{session::MsgBackendCfg}));
    EXPECT_TRUE(list_.Find("/usr/bin/late"));
    EXPECT_EQ(CountEvents(TakeEvents(), session::MsgSwitchRefresh), 1);

    // A full switch refresh is announced as LoginStatus 4; one without an account is not.
    signals_->Take();
    cfg.onMsgDeal(session::MsgSwitchRefresh, std::string());
    cfg.onMsgDeal(session::MsgSwitchRefresh, record.VordaID);
    const auto seen = signals_->Take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "LoginStatus ([<4>],)"), 1);
  }
  {
    // The loop hands MsgSessionClear to the session clear.
    BackendCfg cfg(*daemon_, {.cycles = {.msgPullSec = 60, .whiteListMin = 60, .clearHours = 1},
                              .second = 1h,
                              .events = &events});
    cfg.TaskDealing();
    signals_->Take();
    events.Send(session::MsgSt{.IType = session::MsgSessionClear, .Data = record.AXCloudToken});
    EXPECT_TRUE(WaitFor([&] { return sess_.Snapshot().AXCloudToken.empty(); }));
    EXPECT_THAT(signals_->Take(), ::testing::Contains("LoginStatus ([<3>],)"));
    events.Close();
  }
  // An expired session stops the white-list tick before any request.
  SetWhiteList(Json::array());
  Channel<session::MsgSt> later(150);
  BackendCfg cfg(*daemon_, {.cycles = {.msgPullSec = 60, .whiteListMin = 60, .clearHours = 1},
                            .second = 1h,
                            .events = &later});
  cfg.RefreshTask();
  EXPECT_EQ(later.Size(), 0u);
  EXPECT_TRUE(list_.Find("/usr/bin/late"));
  TakeEvents();
}
}  // namespace
}  // namespace korvel::axcloud
