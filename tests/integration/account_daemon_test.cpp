// korvel-korvelid-daemon as the desktop meets it: started on private buses against the system
// helper's stand-in, a real keyring and korvel-devcloud, then called over the bus by a login
// client, by other programs and by the application cloud's announcements. Its logs must never
// show a token, a session identifier or an authorization code it handled.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/crypto.h"
#include "common/env_config.h"
#include "common/hardware_record.h"
#include "dbus/connection.h"
#include "dbus/hardware_variant.h"
#include "dbus/signal_queue.h"
#include "dbus/variant.h"
#include "support/checked_owner.h"
#include "support/devcloud_client.h"
#include "support/helper_machine.h"
#include "support/module_docs.h"
#include "support/picture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/trusted_program.h"
#include "support/wait_for.h"
#include "sync/ancestry.h"
#include "sync/local_cache.h"
#include "sync/module_index.h"
#include "sync/modules/background.h"
#include "sync/modules/wallpaper_files.h"
#include "sync/storage/cloud_storage.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const std::string kHardwareID(64, '7');
const dbus::ObjectRef kAccount{"com.korvel.korvelid", "/com/korvel/korvelid",
                               "com.korvel.korvelid"};

using test::WaitFor;

bool HasOwner(const dbus::Connection& conn, const std::string& name) {
  auto has = conn.CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner", name);
  return has && *has;
}

class AccountDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<TestEnv>(
        TestEnvOptions{.systemBus = true, .keyring = true, .devcloud = true, .s3rver = s3rver_});
    sysroot_ = env_->Dir() / "sysroot";
    const auto settings = sysroot_ / "usr/share/korvel-korvelid-daemon/settings";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "settings.ini")
        << "[axcloud]\nServer=" << env_->DevcloudUrl()
        << "/axcloud\nClientID=korvel-axcloud-desktop\nState=korvel-axcloud\nLogLevel=debug\n";
    std::filesystem::create_directories(env_->Dir() / "tmp");
    // The application-cloud service describes this system from its os-version file.
    std::filesystem::create_directories(sysroot_ / "etc");
    std::ofstream(sysroot_ / "etc/os-version")
        << "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=1\n";

    auto conn = dbus::Connection::Open(env_->SessionBusAddress());
    auto system = dbus::Connection::Open(env_->SystemBusAddress());
    ASSERT_TRUE(conn && system);
    session_ = *conn;
    system_ = *system;
  }

  void TearDown() override {
    daemon_.Stop();
    helper_.Stop();
    if (session_) session_.Close();
    if (system_) system_.Close();
  }

  void StartHelper() {
    ASSERT_TRUE(helper_.Start(env_->ProcessOptions(
        "helper",
        {(BuildDir() / "bin" / "korvel-helper-stand-in").string(), "--id", kHardwareID})));
    ASSERT_TRUE(WaitFor([&] { return HasOwner(system_, "com.korvel.sync.Helper"); }));
  }

  void StartDaemon() {
    ChildOptions options =
        env_->ProcessOptions("daemon", {(BuildDir() / "bin" / "korvel-korvelid-daemon").string()});
    options.env["KORVEL_SYSROOT"] = sysroot_.string();
    options.env["TMPDIR"] = (env_->Dir() / "tmp").string();
    options.env["KORVELID_OAUTH_URI"] = env_->DevcloudUrl() + "/account";
    options.env["KORVEL_SYNC_SERVER_API"] = env_->DevcloudUrl() + "/sync";
    ASSERT_TRUE(daemon_.Start(std::move(options)));
    ASSERT_TRUE(WaitFor([&] { return HasOwner(session_, "com.korvel.korvelid"); }))
        << daemon_.Output();
  }

  // Ends the daemon the way the desktop does, so that its log is flushed.
  void StopDaemon() {
    daemon_.Signal(SIGINT);
    EXPECT_EQ(daemon_.Wait(10s), 0);
  }

  dbus::Variant Property(const std::string& name) {
    auto value = session_.CallTyped<dbus::Variant>(
        {kAccount.destination, kAccount.path, "org.freedesktop.DBus.Properties"}, "Get",
        kAccount.interface, name);
    EXPECT_TRUE(value) << value.error().Text();
    return value ? *value : dbus::Variant();
  }

  // The account and application-cloud sessions of `user`, obtained as the login client and the
  // application cloud obtain them from the servers.
  // `extra` goes into the sign-in (password, device, linked accounts).
  Json SignInAndAuthorize(const std::string& user, const Json& extra = Json::object()) {
    httplib::Client http("127.0.0.1", env_->DevcloudPort());
    Json body = extra;
    body["username"] = user;
    body["state"] = "korvel-axcloud";
    auto signin = http.Post("/account/devcloud/signin", body.dump(), "application/json");
    EXPECT_TRUE(signin && signin->status == 200);
    Json account = Json::parse(signin->body)["data"];
    auto login = http.Post("/axcloud/api/v0/login", httplib::Headers{{"X-Machine-ID", machineID_}},
                           Json{{"code", account["code"]}, {"state", "korvel-axcloud"}}.dump(),
                           "application/json");
    EXPECT_TRUE(login && login->status == 200);
    Json session = Json::parse(login->body)["data"];
    session["session_id"] = account["session_id"];
    session["code"] = account["code"];
    return session;
  }

  // Signs `user` in and stores the session (without the spent code) in the keyring, where the
  // daemon finds it at start; the session as the servers issued it.
  Json StoreSignedInSession(const std::string& user, const Json& extra = Json::object()) {
    const Json stored = SignInAndAuthorize(user, extra);
    Json item = stored;
    item.erase("code");
    StoreSession(item);
    return stored;
  }

  // Puts `item` into the keyring as the stored session, the way the desktop's tools see it.
  void StoreSession(const Json& item) {
    auto stored = env_->Run({"secret-tool", "store", "--label=session", "service",
                             "axcloud_session", "username", "korvelid-sync-daemon"},
                            item.dump());
    ASSERT_TRUE(stored && stored->exitCode == 0) << (stored ? stored->output : "");
  }

  std::string SecretToolLookup() {
    auto run = env_->Run({"secret-tool", "lookup", "service", "axcloud_session", "username",
                          "korvelid-sync-daemon"});
    EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->output : run.error().Text());
    return run ? run->output : "";
  }

  // Every log line the daemon wrote: its standard output and its log files.
  std::vector<std::string> DaemonLogLines() {
    std::vector<std::filesystem::path> files = {daemon_.OutputPath()};
    const auto logDir = sysroot_ / "var/log/korvel-korvelid-daemon";
    if (std::filesystem::exists(logDir)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(logDir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    }
    std::vector<std::string> lines;
    for (const auto& file : files) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // Settings stores in s3rver rather than korvel-devcloud's UpYun stand-in.
  bool s3rver_ = false;
  std::unique_ptr<TestEnv> env_;
  std::string machineID_ = kHardwareID;
  std::filesystem::path sysroot_;
  dbus::Connection session_;
  dbus::Connection system_;
  ChildProcess helper_;
  ChildProcess daemon_;
};

TEST_F(AccountDaemonTest, ServesTheStoredSessionTakesHandOversAndNeverLogsSecrets) {
  const Json stored = StoreSignedInSession("ivy");
  const std::string token = stored["token"];
  const std::string sessionID = stored["session_id"];
  const std::string code = stored["code"];

  StartHelper();
  StartDaemon();

  // The stored session is published at start.
  EXPECT_EQ(Property("HardwareID"), dbus::ToVariant(kHardwareID));
  // Published once the start-up reaches the first NotifyLoginChange, after the services are
  // exported and the application cloud has renewed the session.
  EXPECT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(true); }))
      << daemon_.Output();
  EXPECT_EQ(Property("DeviceUnlocked"), dbus::ToVariant(false));
  auto userInfo = dbus::FromVariant<dbus::VariantMap>(Property("UserInfo"));
  ASSERT_TRUE(userInfo);
  EXPECT_EQ(userInfo->at("UserID"),
            dbus::ToVariant<std::int64_t>(std::stoll(stored["uid"].get<std::string>())));
  EXPECT_EQ(userInfo->at("Username"), dbus::ToVariant<std::string>("ivy"));
  EXPECT_EQ(userInfo->at("HardwareID"), dbus::ToVariant(kHardwareID));

  auto got = session_.CallTyped<std::vector<std::uint8_t>>(kAccount, "Get");
  ASSERT_TRUE(got) << got.error().Text();
  const Json view = Json::parse(std::string(got->begin(), got->end()));
  EXPECT_EQ(view["SessionID"], sessionID);
  EXPECT_EQ(view["Mobile"], view["Phone"]);
  EXPECT_TRUE(view["UserID"].is_number_integer());

  // The application cloud serves beside the account service and pulls from the server on request
  // (nothing is queued for the account: the server's "record not exist" is no failure).
  const dbus::ObjectRef axcloud{"com.korvel.axcloud.Daemon", "/com/korvel/axcloud/Daemon",
                                "com.korvel.axcloud.Daemon"};
  const std::int64_t before = std::time(nullptr);
  auto pulled = session_.CallTyped<std::int64_t>(axcloud, "PullMessage");
  ASSERT_TRUE(pulled) << pulled.error().Text();
  EXPECT_GE(*pulled, before);
  auto machine = session_.CallTyped<dbus::Variant>(
      {axcloud.destination, axcloud.path, "org.freedesktop.DBus.Properties"}, "Get",
      axcloud.interface, std::string("MachineID"));
  ASSERT_TRUE(machine) << machine.error().Text();
  EXPECT_EQ(*machine, dbus::ToVariant(kHardwareID));

  // Settings sync serves beside them and shows the signed-in user as synchronised.
  const dbus::ObjectRef sync{"com.korvel.sync.Daemon", "/com/korvel/sync/Daemon",
                             "com.korvel.sync.Daemon"};
  auto switches = session_.CallTyped<std::string>(sync, "SwitcherDump");
  ASSERT_TRUE(switches) << switches.error().Text();
  EXPECT_EQ(Json::parse(*switches)["enabled"], false);
  const auto syncState = [&] {
    auto state = session_.CallTyped<dbus::Variant>(
        {sync.destination, sync.path, "org.freedesktop.DBus.Properties"}, "Get", sync.interface,
        std::string("State"));
    return state ? *state : dbus::Variant();
  };
  EXPECT_TRUE(WaitFor([&] {
    return syncState() ==
           dbus::ToVariant(std::tuple<std::int32_t, std::string>(200, "Synchronized"));
  })) << syncState().Print();

  // Privacy confirmations pass through to the helper.
  ASSERT_TRUE(session_.CallTyped<void>(kAccount, "ConfirmPrivacy", std::string("policy-1")));
  auto confirmed = session_.CallTyped<bool>(kAccount, "HasConfirmPrivacy", std::string("policy-1"));
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_TRUE(*confirmed);

  // Only the control centre may refresh the profile.
  auto flush = session_.CallForReply(kAccount, "FlushUseInfo", {}, nullptr);
  ASSERT_FALSE(flush);
  EXPECT_EQ(flush.error().message, R"({"code":7503,"msg":"access forbidden","data":null})");

  // A stranger cannot hand a session over; the login client can.
  const std::string newSessionID = "sid-" + std::to_string(getpid()) + "-handover";
  const dbus::VariantMap handOver = {
      {"client_id", dbus::ToVariant<std::string>("korvel-login-client")},
      {"vordaid", dbus::ToVariant<std::string>("")},
      {"session_id", dbus::ToVariant(newSessionID)}};
  auto refused = session_.CallForReply(kAccount, "Set", dbus::MakeTuple(handOver), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name, "com.korvel.korvelid.Set");
  EXPECT_THAT(refused.error().message, HasSubstr("access forbidden"));
  EXPECT_EQ(Json::parse(SecretToolLookup())["session_id"], sessionID);

  // The application cloud renewed the stored session when it started.
  const std::string liveToken = Json::parse(SecretToolLookup())["token"];
  auto client = dbus::Connection::Open(env_->SessionBusAddress());
  ASSERT_TRUE(client);
  ASSERT_EQ(*client->CallTyped<std::uint32_t>(dbus::BusDaemon(), "RequestName",
                                              std::string("com.korvel.korvelid.Client"), 4u),
            1u);
  ASSERT_TRUE(client->CallTyped<void>(kAccount, "Set", handOver));
  const Json saved = Json::parse(SecretToolLookup());
  EXPECT_EQ(saved["session_id"], newSessionID);
  EXPECT_EQ(saved["vordaid"], "");
  EXPECT_EQ(saved["token"], liveToken);
  // The published state follows only the application cloud's UserData announcement.
  EXPECT_EQ(Property("IsLogin"), dbus::ToVariant(true));
  ASSERT_TRUE(client->EmitSignal(
      "/com/korvel/axcloud/Daemon", "org.freedesktop.DBus.Properties", "PropertiesChanged",
      dbus::MakeTuple(std::string("com.korvel.axcloud.Daemon"),
                      dbus::VariantMap{{"UserData", dbus::ToVariant(dbus::VariantMap{})}},
                      std::vector<std::string>{})));
  EXPECT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(false); }));
  client->Close();

  // Without the helper the privacy calls fail under their own names.
  helper_.Stop();
  auto gone = session_.CallForReply(kAccount, "HasConfirmPrivacy",
                                    dbus::MakeTuple(std::string("x")), nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().name, "com.korvel.korvelid.HasConfirmPrivacy");
  EXPECT_THAT(gone.error().message, HasSubstr("com.korvel.sync.Helper"));

  StopDaemon();
  const auto lines = DaemonLogLines();
  ASSERT_GT(lines.size(), 5u) << "the daemon logged nothing";
  bool sawHandOver = false;
  for (const auto& line : lines) {
    sawHandOver = sawHandOver || line.find("korvel-login-client") != std::string::npos;
    for (const std::string& secret : {token, liveToken, sessionID, newSessionID, code}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in the log: " << line;
    }
  }
  EXPECT_TRUE(sawHandOver) << "the hand-over was not logged at all";
}

// The control centre's FlushUseInfo renews through the application cloud, whose UserData then
// shows what changed at the server.
TEST_F(AccountDaemonTest, FlushUseInfoFromTheControlCentreRefreshesUserData) {
  const Json stored = StoreSignedInSession("rae");
  StartHelper();
  StartDaemon();
  const dbus::ObjectRef axcloud{"com.korvel.axcloud.Daemon", "/com/korvel/axcloud/Daemon",
                                "com.korvel.axcloud.Daemon"};
  const auto nickname = [&]() -> std::string {
    auto data = session_.CallTyped<dbus::Variant>(
        {axcloud.destination, axcloud.path, "org.freedesktop.DBus.Properties"}, "Get",
        axcloud.interface, std::string("UserData"));
    if (!data) return "";
    auto map = dbus::FromVariant<dbus::VariantMap>(*data);
    if (!map || !map->contains("nickname")) return "";
    auto text = dbus::FromVariant<std::string>(map->at("nickname"));
    return text ? *text : "";
  };
  ASSERT_TRUE(WaitFor([&] { return nickname() == "rae"; })) << nickname();
  // The start-up renewal has read the profile once the renewed token is stored; a rename before
  // that would already reach it.
  ASSERT_TRUE(WaitFor([&] { return Json::parse(SecretToolLookup())["token"] != stored["token"]; }));

  // The nickname changes at the server, then the control centre asks for the profile again.
  httplib::Client http("127.0.0.1", env_->DevcloudPort());
  auto renamed = http.Post("/account/api/daemon/userinfo",
                           httplib::Headers{{"X-KorvelID-SessionID", stored["session_id"]}},
                           Json{{"nickname", "Rae Renamed"}}.dump(), "application/json");
  ASSERT_TRUE(renamed && renamed->status == 200) << (renamed ? renamed->body : "no answer");
  const test::TrustedPathsLock trusted;
  test::TrustedProgram center(trusted, "/usr/bin/zvk-control-center");
  ASSERT_TRUE(center.Installed());
  auto flushed = env_->Run(
      {center.Path().string(), "--bus=" + env_->SessionBusAddress(), "--print-reply",
       "--dest=com.korvel.korvelid", "/com/korvel/korvelid", "com.korvel.korvelid.FlushUseInfo"},
      std::nullopt, 20s);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->exitCode, 0) << flushed->output;
  EXPECT_TRUE(WaitFor([&] { return nickname() == "Rae Renamed"; })) << nickname();
}

// A stop by signal that lands while the start-up renewal is under way waits until the new token
// is in the keyring: the server no longer takes the old one, yet the next start finds the user
// still logged in.
TEST_F(AccountDaemonTest, AStopDuringTheStartUpRenewalKeepsTheRenewedSession) {
  const Json stored = StoreSignedInSession("ivy");
  // The server takes its time with the renewal, so that the stop comes in the middle of it.
  httplib::Client http("127.0.0.1", env_->DevcloudPort());
  auto slow = http.Post(
      "/devcloud/answers",
      Json{{"method", "GET"}, {"path", "/axcloud/api/v0/refresh"}, {"delay_ms", 700}}.dump(),
      "application/json");
  ASSERT_TRUE(slow && slow->status == 200);

  StartHelper();
  StartDaemon();
  // Stopped while the renewal waits for the server's answer.
  const auto devcloudLog = env_->LogDir() / "devcloud.log";
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(devcloudLog).find("GET /axcloud/api/v0/refresh held") != std::string::npos;
  })) << ReadFile(devcloudLog);
  StopDaemon();
  const Json kept = Json::parse(SecretToolLookup());
  EXPECT_NE(kept["token"], stored["token"]) << "the renewed token was not stored";

  StartDaemon();
  EXPECT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(true); }))
      << daemon_.Output();
  StopDaemon();
}

TEST_F(AccountDaemonTest, EndsQuietlyWhenTheHelperIsMissing) {
  ChildOptions options =
      env_->ProcessOptions("daemon", {(BuildDir() / "bin" / "korvel-korvelid-daemon").string()});
  options.env["KORVEL_SYSROOT"] = sysroot_.string();
  options.env["TMPDIR"] = (env_->Dir() / "tmp").string();
  ASSERT_TRUE(daemon_.Start(std::move(options)));
  EXPECT_EQ(daemon_.Wait(30s), 0);
  EXPECT_THAT(daemon_.Output(), HasSubstr("failed to get hardware info:"));
  EXPECT_FALSE(HasOwner(session_, "com.korvel.korvelid"));
}

// The account operations and the local-user binding, run against the real system helper (which
// gives the device identifier) and the account server of korvel-devcloud, as the control centre,
// the other trusted programs and any other program call them.
class AccountOperationsDaemonTest : public AccountDaemonTest {
 protected:
  static constexpr const char* kPassword = "Pw-kim-4711";

  void SetUp() override {
    AccountDaemonTest::SetUp();
    if (HasFatalFailure()) return;
    // A quick trigger runs a pass at once; the login pass keeps out of the way.
    std::ofstream(sysroot_ / "usr/share/korvel-korvelid-daemon/settings/settings.ini",
                  std::ios::app)
        << "[sync]\nLoginSyncDelay=3600\nMinPassGap=0\n";
    ChildOptions options = env_->ProcessOptions("helper", {HelperProgram().string()});
    for (auto& [key, value] : machine_.Env(env_->DevcloudUrl() + "/account")) {
      options.env[key] = value;
    }
    ASSERT_TRUE(helper_.Start(std::move(options)));
    ASSERT_TRUE(WaitFor([&] { return HasOwner(system_, "com.korvel.sync.Helper"); }))
        << helper_.Output();
    auto hardware = system_.CallTyped<Hardware>(
        {"com.korvel.sync.Helper", "/com/korvel/sync/Helper", "com.korvel.sync.Helper"},
        "GetHardware");
    ASSERT_TRUE(hardware) << hardware.error().Text();
    machineID_ = hardware->ID;

    // Another account holds a phone number; kim signs in from two machines.
    other_ = SignInAndAuthorize("lou");
    (void)SignInAndAuthorize("kim", {{"device_code", "kim-laptop"}, {"host_name", "laptop"}});
    stored_ = StoreSignedInSession("kim", {{"password", kPassword},
                                           {"device_code", machineID_},
                                           {"host_name", "desk"},
                                           {"wechat_nickname", "kim-wx"}});
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(true); }))
        << daemon_.Output();
  }

  // The string answer of `method`, called by the program at `program` with dbus-send arguments
  // ("string:..", "int32:.."); the numbered error's JSON text when it fails.
  std::string CallAs(const std::filesystem::path& program, const std::string& method,
                     const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {program.string(),        "--bus=" + env_->SessionBusAddress(),
                                     "--print-reply=literal", "--dest=com.korvel.korvelid",
                                     "/com/korvel/korvelid",  "com.korvel.korvelid." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = env_->Run(argv, std::nullopt, 30s);
    if (!run) return "(not run: " + run.error().Text() + ")";
    std::string out = run->output;
    const auto json = out.find(": {\"code\"");
    if (run->exitCode != 0 && json != std::string::npos) out = out.substr(json + 2);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
  }

  // The numbered error's JSON text of a call from this test's own connection (no trusted
  // program); the string answer when it succeeds.
  std::string CallAsStranger(const std::string& method, const dbus::Variant& params) {
    auto reply = session_.CallForReply(kAccount, method, params, nullptr, 30s);
    if (!reply) return reply.error().message;
    if (g_variant_n_children(reply->get()) == 0) return "";
    auto text =
        dbus::FromVariant<std::string>(dbus::Variant(g_variant_get_child_value(reply->get(), 0)));
    return text ? *text : reply->Print();
  }

  // How many requests korvel-devcloud has answered whose log line holds `text`.
  int ServerRequests(const std::string& text) {
    int count = 0;
    std::istringstream log(ReadFile(env_->LogDir() / "devcloud.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find(" -> ") != std::string::npos && line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  static std::string Numbered(int code, const std::string& msg, const Json& data = nullptr) {
    return nlohmann::ordered_json{{"code", code}, {"msg", msg}, {"data", data}}.dump();
  }

  std::string UserInfoText(const std::string& key) {
    auto info = dbus::FromVariant<dbus::VariantMap>(Property("UserInfo"));
    if (!info || !info->contains(key)) return "";
    auto text = dbus::FromVariant<std::string>(info->at(key));
    return text ? *text : "";
  }

  // The daemon's logs, stopped and flushed, must hold none of `secrets`.
  void ExpectNoSecretsInTheLogs(const std::vector<std::string>& secrets) {
    StopDaemon();
    const auto lines = DaemonLogLines();
    ASSERT_GT(lines.size(), 5u);
    for (const auto& line : lines) {
      for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in the log: " << line;
      }
    }
  }

  HelperMachine machine_;
  Json stored_;
  Json other_;
};

TEST_F(AccountOperationsDaemonTest,
       OnlyTheControlCentreManagesTheAccountWhileAnyProgramReadsTheProfile) {
  const int before = ServerRequests("/account/api/daemon/") + ServerRequests("/localbind/user/");
  struct Case {
    std::string method;
    dbus::Variant params;
  };
  const std::string s = "x";
  const std::vector<Case> cases = {
      {"Checkpwd", dbus::MakeTuple(std::string(kPassword))},
      {"DeviceList", dbus::MakeTuple(std::int32_t{1}, std::int32_t{10})},
      {"DeviceRemove", dbus::MakeTuple(s)},
      {"ResetPassword", dbus::MakeTuple(std::string(kPassword), s)},
      {"SendCode", dbus::MakeTuple(s)},
      {"UpdatePhoneEmail", dbus::MakeTuple(s, s, s, s)},
      {"UnBindPlatform", dbus::MakeTuple(std::string("wechat"))},
      {"SetPassword", dbus::MakeTuple(s)},
      {"BindLocalUUid", dbus::MakeTuple(s, s)},
      {"UnBindLocalUUid", dbus::MakeTuple(s)},
      {"LocalBindCheck", dbus::MakeTuple(s)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallAsStranger(c.method, c.params), Numbered(7503, "access forbidden")) << c.method;
  }
  EXPECT_EQ(ServerRequests("/account/api/daemon/") + ServerRequests("/localbind/user/"), before);

  // The profile answers any program, members in their order.
  const auto profile = nlohmann::ordered_json::parse(CallAsStranger("MeteInfo", {}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : profile.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"region", "username", "nickname", "phoneNumber",
                                            "email", "profileImage", "passwordEmpty",
                                            "encryptPhoneNumber", "encryptEmail"}));
  EXPECT_EQ(profile["username"], "kim");
  EXPECT_EQ(profile["passwordEmpty"], false);
  EXPECT_EQ(profile["phoneNumber"], UserInfoText("Phone"));

  // So does the server's public key, as a PUBLIC KEY block.
  httplib::Client http("127.0.0.1", env_->DevcloudPort());
  auto key = http.Get("/account/api/key",
                      {{"Referer", "http://127.0.0.1:" + std::to_string(env_->DevcloudPort())}});
  ASSERT_TRUE(key && key->status == 200);
  const std::string pem = CallAsStranger("GetRSAKey", {});
  EXPECT_THAT(pem, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(Base64Encode(pem), Json::parse(key->body)["data"]);

  // Logged out, nothing is sent.
  ASSERT_TRUE(session_.CallTyped<void>(kAccount, "Logout"));
  ASSERT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(false); }));
  const int meteInfos = ServerRequests("/api/daemon/meteinfo");
  EXPECT_EQ(CallAsStranger("MeteInfo", {}), Numbered(7502, "not login or login expired"));
  EXPECT_EQ(ServerRequests("/api/daemon/meteinfo"), meteInfos);
}

TEST_F(AccountOperationsDaemonTest, TheControlCentreChangesPasswordDevicesAddressesAndLinks) {
  const TrustedPathsLock trusted;
  TrustedProgram center(trusted, "/usr/bin/zvk-control-center");
  ASSERT_TRUE(center.Installed());
  const auto call = [&](const std::string& method, const std::vector<std::string>& args = {}) {
    return CallAs(center.Path(), method, args);
  };

  // Devices, page by page; the page answers what the query asked for.
  Json page = Json::parse(call("DeviceList", {"int32:1", "int32:10"}));
  EXPECT_EQ(page["Page"], Json({{"page_index", 1}, {"page_size", 10}, {"total", 2}}));
  ASSERT_EQ(page["list"].size(), 2u);
  EXPECT_EQ(page["list"][1]["deviceCode"], machineID_);
  page = Json::parse(call("DeviceList", {"int32:1", "int32:1"}));
  ASSERT_EQ(page["list"].size(), 1u);
  EXPECT_EQ(page["list"][0]["hostName"], "laptop");
  EXPECT_EQ(call("DeviceRemove", {"string:" + page["list"][0]["id"].get<std::string>()}), "");
  EXPECT_EQ(Json::parse(call("DeviceList", {"int32:1", "int32:10"}))["Page"]["total"], 1);
  EXPECT_EQ(call("DeviceRemove", {"string:no-such-device"}), Numbered(7504, "record not exist"));

  // A new phone number: password token, code, change; the profile follows.
  EXPECT_EQ(call("Checkpwd", {"string:wrong"}),
            Numbered(7520, "password error", {{"error_count", 1}}));
  const std::string token = call("Checkpwd", {std::string("string:") + kPassword});
  ASSERT_EQ(token.size(), 32u) << token;
  const std::string phone = "13912345678";
  EXPECT_EQ(call("SendCode", {"string:" + phone}), "60");
  EXPECT_EQ(call("SendCode", {"string:" + phone}), Numbered(7513, "send captcha too fast"));
  httplib::Client http("127.0.0.1", env_->DevcloudPort());
  const auto outbox = [&](const std::string& to) {
    auto answer = http.Get("/account/devcloud/outbox?to=" + to);
    return answer ? Json::parse(answer->body)["data"]["code"].get<std::string>() : "";
  };
  const std::string code = outbox(phone);
  EXPECT_EQ(Json::parse(call("UpdatePhoneEmail",
                             {"string:" + phone, "string:" + code, "string:" + token, "string:"})),
            Json({{"phone_or_email", phone}, {"type", "phone"}}));
  EXPECT_TRUE(WaitFor([&] { return UserInfoText("Phone") == phone; })) << UserInfoText("Phone");

  // Lou's number is taken: the server's data comes back, and its bind key moves the number.
  const std::string lousPhone = other_["phone"];
  const std::string token2 = call("Checkpwd", {std::string("string:") + kPassword});
  EXPECT_EQ(call("SendCode", {"string:" + lousPhone}), "60");
  const std::string code2 = outbox(lousPhone);
  const std::vector<std::string> update = {"string:" + lousPhone, "string:" + code2,
                                           "string:" + token2};
  auto withKey = [&](const std::string& key) {
    auto args = update;
    args.push_back("string:" + key);
    return call("UpdatePhoneEmail", args);
  };
  const Json taken = Json::parse(withKey(""));
  EXPECT_EQ(taken["code"], 7519);
  EXPECT_EQ(taken["msg"], "phone or email exist");
  const std::string bindKey = taken["data"]["bind_key"];
  EXPECT_EQ(taken["data"]["holder"], "l***");
  EXPECT_EQ(Json::parse(withKey(bindKey))["phone_or_email"], lousPhone);
  EXPECT_TRUE(WaitFor([&] { return UserInfoText("Phone") == lousPhone; }));

  // Passwords.
  EXPECT_EQ(call("ResetPassword", {"string:wrong", "string:Pw-new-1"}),
            Numbered(7520, "password error", {{"error_count", 2}}));
  EXPECT_EQ(call("ResetPassword", {std::string("string:") + kPassword, "string:Pw-new-1"}), "");
  EXPECT_EQ(call("Checkpwd", {"string:Pw-new-1"}).size(), 32u);
  EXPECT_EQ(call("SetPassword", {"string:Pw-new-2"}), Numbered(7500, "password already set"));

  // WeChat: only by its exact name, through the doubled slash, and the profile follows.
  const int unbinds = ServerRequests("unbindplatform");
  EXPECT_EQ(call("UnBindPlatform", {"string:WeChat"}), Numbered(7501, "params format error"));
  EXPECT_EQ(ServerRequests("unbindplatform"), unbinds);
  EXPECT_EQ(UserInfoText("WechatNickname"), "kim-wx");
  EXPECT_EQ(call("UnBindPlatform", {"string:wechat"}), "");
  EXPECT_EQ(ServerRequests("POST /account/api//daemon/unbindplatform/wechat -> 200"), 1);
  EXPECT_TRUE(WaitFor([&] { return UserInfoText("WechatNickname").empty(); }));
  EXPECT_EQ(call("UnBindPlatform", {"string:wechat"}), Numbered(7506, "network error"));

  // A session the server has ended.
  auto queued = http.Post("/devcloud/answers",
                          Json{{"method", "POST"},
                               {"path", "/account/api/daemon/removedevice"},
                               {"status", 401},
                               {"body", {{"error", "expired"}}}}
                              .dump(),
                          "application/json");
  ASSERT_TRUE(queued && queued->status == 200);
  EXPECT_EQ(call("DeviceRemove", {"string:any"}), Numbered(7502, "not login or login expired"));

  // The profile shows the moved number, and the key is handed out, before the logs are read.
  EXPECT_EQ(Json::parse(call("MeteInfo"))["phoneNumber"], lousPhone);
  EXPECT_THAT(call("GetRSAKey"), ::testing::StartsWith("-----BEGIN PUBLIC KEY-----"));
  ExpectNoSecretsInTheLogs({kPassword, "Pw-new-1", "Pw-new-2", token, token2, code, code2, bindKey,
                            stored_["session_id"], stored_["token"]});
}

TEST_F(AccountOperationsDaemonTest, LocalUsersAreBoundCheckedAndUnbound) {
  const TrustedPathsLock trusted;
  std::vector<std::unique_ptr<TrustedProgram>> programs;
  for (const char* path :
       {"/usr/bin/lightdm-korvel-greeter", "/usr/bin/zvk-lock", "/usr/bin/zvk-control-center",
        "/usr/lib/zvk-control-center/reset-password-dialog",
        "/usr/lib/zvk-control-center/modules/libkqz-accounts-plugin.so"}) {
    programs.push_back(std::make_unique<TrustedProgram>(trusted, path));
    ASSERT_TRUE(programs.back()->Installed()) << path;
  }
  const auto& center = programs[2]->Path();
  const auto& dialog = programs[3]->Path();
  const std::string uuid = "string:1000-kim";

  // Every check asks settings sync for a quick pass, also one that fails.
  ASSERT_TRUE(session_.AddMatch(
      "type='signal',interface='org.freedesktop.DBus.Properties',path='/com/korvel/sync/Daemon'"));
  auto changes = dbus::SubscribeSignals(
      session_, {.interface = "org.freedesktop.DBus.Properties", .path = "/com/korvel/sync/Daemon"},
      64);
  const auto passStarted = [&] {
    while (auto signal = changes->ReceiveFor(10s)) {
      if (signal->body.Print().find("'State'") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_EQ(CallAs(programs[0]->Path(), "LocalBindCheck", {"string:"}),
            Numbered(7501, "param invalid"));
  EXPECT_TRUE(passStarted());

  for (const auto& program : programs) {
    EXPECT_EQ(CallAs(program->Path(), "LocalBindCheck", {uuid}), "") << program->Path();
  }
  EXPECT_EQ(CallAsStranger("LocalBindCheck", dbus::MakeTuple(std::string("1000-kim"))),
            Numbered(7503, "access forbidden"));

  // Only the control centre binds; binding again encrypts anew and finds the same binding.
  EXPECT_EQ(CallAs(dialog, "BindLocalUUid", {uuid, "string:kim"}),
            Numbered(7503, "access forbidden"));
  EXPECT_EQ(CallAs(center, "BindLocalUUid", {"string:", "string:kim"}),
            Numbered(7501, "param invalid"));
  const std::string ubid = CallAs(center, "BindLocalUUid", {uuid, "string:kim"});
  ASSERT_THAT(ubid, ::testing::StartsWith("UB-"));
  EXPECT_EQ(CallAs(center, "BindLocalUUid", {uuid, "string:kim"}), ubid);
  EXPECT_EQ(CallAs(programs[1]->Path(), "LocalBindCheck", {uuid}), ubid);
  // The binding was made for this machine's registered identifier.
  const std::string qovid = ReadFile(machine_.Root() / "etc/korvel-korvelid-daemon/qovid");
  EXPECT_FALSE(qovid.empty());

  EXPECT_EQ(CallAs(center, "UnBindLocalUUid", {"string:" + ubid}), ubid);
  EXPECT_EQ(CallAs(programs[1]->Path(), "LocalBindCheck", {uuid}), "");
  EXPECT_EQ(CallAs(center, "UnBindLocalUUid", {"string:" + ubid}),
            Numbered(7504, "record not exist"));
  EXPECT_EQ(CallAs(center, "UnBindLocalUUid", {"string:"}), Numbered(7501, "param invalid"));

  // Without the helper there is no device identifier.
  helper_.Stop();
  EXPECT_EQ(CallAs(center, "BindLocalUUid", {uuid, "string:kim"}), Numbered(7506, "network error"));

  // Logged out, nothing is sent.
  ASSERT_TRUE(session_.CallTyped<void>(kAccount, "Logout"));
  ASSERT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(false); }));
  const int binds = ServerRequests("/localbind/user/bind ");
  EXPECT_EQ(CallAs(center, "BindLocalUUid", {uuid, "string:kim"}),
            Numbered(7502, "not login or login expired"));
  EXPECT_EQ(ServerRequests("/localbind/user/bind "), binds);

  ExpectNoSecretsInTheLogs({stored_["session_id"], stored_["token"]});
}

TEST_F(AccountOperationsDaemonTest, KeysThatAreNoRsaKeysAndOverlongArgumentsSendNothing) {
  const TrustedPathsLock trusted;
  TrustedProgram center(trusted, "/usr/bin/zvk-control-center");
  ASSERT_TRUE(center.Installed());
  // The helper registers the device (with a key of its own) before any key answer is queued.
  ASSERT_EQ(CallAs(center.Path(), "LocalBindCheck", {"string:1000"}), "");

  httplib::Client http("127.0.0.1", env_->DevcloudPort());
  const auto nextKeyAnswer = [&](const Json& data) {
    const Json answer = {{"method", "GET"},
                         {"path", "/account/api/key"},
                         {"body", {{"result", true}, {"code", 0}, {"data", data}}}};
    auto queued = http.Post("/devcloud/answers", answer.dump(), "application/json");
    ASSERT_TRUE(queued && queued->status == 200);
  };
  const std::string ecKey =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE4sP/LVgx20k7/OVmNl4MeunhOmUe\n"
      "D12gd0WfM0vHEPyTebms5VsaqNpjA8t3aZwUIBde/QoIYEXAAZsXI69i/Q==\n"
      "-----END PUBLIC KEY-----\n";
  const std::string garbageBlock = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  struct Case {
    std::string name;
    Json keyData;
    std::string bindAnswer;  // empty: any 7500 error
  };
  const std::vector<Case> cases = {
      {"not Base64", "not base64!", ""},
      {"no PEM block", Base64Encode("just text"), Numbered(7500, "公钥格式错误,不是pem格式")},
      {"not a public-key block", Base64Encode(garbageBlock), Numbered(7500, "公钥解析失败")},
      {"not an RSA key", Base64Encode(ecKey), Numbered(7500, "公钥解析失败")},
  };
  const int binds = ServerRequests("/localbind/user/bind ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nextKeyAnswer(c.keyData);
    const std::string answer = CallAs(center.Path(), "BindLocalUUid", {"string:1000", "string:n"});
    if (c.bindAnswer.empty()) {
      EXPECT_EQ(Json::parse(answer, nullptr, false).value("code", 0), 7500) << answer;
    } else {
      EXPECT_EQ(answer, c.bindAnswer);
    }
  }
  // GetRSAKey re-encodes whatever block it finds and answers "system error" without one.
  nextKeyAnswer(Base64Encode("just text"));
  EXPECT_EQ(CallAsStranger("GetRSAKey", {}), Numbered(7500, "system error"));
  nextKeyAnswer(Base64Encode(ecKey));
  EXPECT_EQ(CallAsStranger("GetRSAKey", {}), ecKey);

  // An identifier too long for the key cannot be encrypted.
  const std::string overlong =
      CallAs(center.Path(), "BindLocalUUid", {"string:" + std::string(4000, 'u'), "string:n"});
  EXPECT_EQ(Json::parse(overlong, nullptr, false).value("code", 0), 7500) << overlong;
  EXPECT_EQ(ServerRequests("/localbind/user/bind "), binds);
  // The daemon serves on.
  EXPECT_EQ(CallAs(center.Path(), "BindLocalUUid", {"string:1000", "string:n"}).substr(0, 3),
            "UB-");
}

// korvelctl against the running daemon on the private buses, with settings sync against
// korvel-devcloud's UpYun stand-in and no gap between passes.
class KorvelctlTest : public AccountDaemonTest {
 protected:
  void SetUp() override {
    AccountDaemonTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string port = std::to_string(env_->DevcloudPort());
    std::ofstream(sysroot_ / "usr/share/korvel-korvelid-daemon/settings/settings.ini",
                  std::ios::app)
        << "[sync]\nUpyunEndpoint=http://upyun.localhost:" << port
        << "\nUcloudEndpoint=http://ucloud.localhost:" << port << "\nMinPassGap=0\n";
  }

  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), (BuildDir() / "bin" / "korvelctl").string());
    auto run = env_->Run(args, std::nullopt, 30s);
    EXPECT_TRUE(run) << (run ? "" : run.error().Text());
    return run ? *run : RunResult{};
  }
  // What another machine of the same account does: stores `document` as a new version of the
  // dock and names it in a new index, in the store the daemon uses.
  void UploadDockElsewhere(const std::string& document, const std::string& machine,
                           const std::string& uid) {
    auto store = AccountStore(machine, uid);
    ASSERT_NE(store, nullptr);
    auto version = store->Set("dock", document, {.NewVersion = true});
    ASSERT_TRUE(version) << version.error().Text();
    NameInIndex(*store, "dock", *version);
  }

  // korvel-devcloud as the settings owner of `module` on `file`, once it has registered.
  void StartOwner(ChildProcess& owner, const std::string& module,
                  const std::filesystem::path& file) {
    ASSERT_TRUE(owner.Start(env_->ProcessOptions(
        module + "-owner", {(BuildDir() / "bin" / "korvel-devcloud").string(), "settings-owner",
                            "--module", module, "--file", file.string()})));
    ASSERT_TRUE(WaitFor([&] {
      return owner.Output().find("registered " + module) != std::string::npos;
    })) << owner.Output();
  }

  // Asks for a pass and answers its LastReport, once there is one that started after `after`
  // (the "started" of the report before). Passes start at whole seconds.
  Json PassAfter(std::int64_t after) { return PassAfter(session_, after); }
  Json ReportAfter(std::int64_t after) { return ReportAfter(session_, after); }
  // The same with the daemon of the session bus `bus`.
  Json PassAfter(const dbus::Connection& bus, std::int64_t after) {
    while (std::time(nullptr) <= after) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bus.CallTyped<void>(kReport, "SyncNow"));
    return ReportAfter(bus, after);
  }
  Json ReportAfter(const dbus::Connection& bus, std::int64_t after) {
    Json last;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto value = bus.CallTyped<dbus::Variant>(
              {kReport.destination, kReport.path, "org.freedesktop.DBus.Properties"}, "Get",
              kReport.interface, std::string("LastReport"));
          auto text = value ? dbus::FromVariant<std::string>(*value) : Result<std::string>("");
          last = text && !text->empty() ? Json::parse(*text) : Json();
          return last.is_object() && last["started"].get<std::int64_t>() > after;
        },
        30s))
        << last.dump();
    return last;
  }

  // The settings store of the signed-in account, as another machine of it opens it: with the
  // daemon's token, or with a login of its own as `user` (which outlives the daemon's session).
  std::shared_ptr<sync::storage::CloudStorage> AccountStore(const std::string& machine,
                                                            const std::string& uid,
                                                            const std::string& user = "") {
    setenv("KORVEL_SYSROOT", sysroot_.c_str(), 1);
    setenv("KORVEL_SYNC_SERVER_API", (env_->DevcloudUrl() + "/sync").c_str(), 1);
    config::InitEnv();
    std::string token;
    if (user.empty()) {
      token = Json::parse(SecretToolLookup())["token"];
    } else {
      auto login = DevcloudAXCloudLogin(env_->DevcloudPort(), user, machine);
      EXPECT_TRUE(login) << login.error().Text();
      if (!login) return nullptr;
      EXPECT_EQ((*login)["uid"], uid);
      token = (*login)["token"];
    }
    auto store =
        sync::storage::CloudConnect([token] { return Result<std::string>(token); }, machine, uid);
    EXPECT_TRUE(store) << store.error().Text();
    return store ? *store : nullptr;
  }

  // Names `version` of `module` in a new index of `store`, as a machine does after an upload.
  static void NameInIndex(sync::storage::CloudStorage& store, const std::string& module,
                          const std::string& version) {
    auto latest = store.GetLatest("index");
    ASSERT_TRUE(latest) << latest.error().Text();
    auto index = sync::ModuleIndex::Decode(latest->Content);
    ASSERT_TRUE(index) << index.error().Text();
    index->Update(module, version);
    ASSERT_TRUE(store.Set("index", index->Bytes(), {.NewVersion = true}));
  }

  inline static const dbus::ObjectRef kReport{"com.korvel.sync.Daemon", "/com/korvel/sync/Daemon",
                                              "com.korvel.sync.Report"};

  // The JSON of `korvelctl status --json`; null when it did not succeed.
  Json Status() {
    const RunResult run = Ctl({"status", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.exitCode == 0 ? Json::parse(run.output, nullptr, false) : Json();
  }
};

TEST_F(KorvelctlTest, ShowsAndSwitchesWhatTheServicesHoldAndLogsOut) {
  const Json stored = StoreSignedInSession("ivy");
  StartHelper();
  StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(true); }));
  std::vector<std::string> outputs;

  const Json status = Status();
  EXPECT_EQ(status["account"], Json({{"logged_in", true},
                                     {"user_name", "ivy"},
                                     {"region", "CN"},
                                     {"hardware_id", kHardwareID}}));
  EXPECT_EQ(status["application_cloud"]["authorized"], true);
  EXPECT_EQ(status["settings_sync"]["master_switch"], false);
  EXPECT_EQ(status["helper"], Json({{"reachable", true}, {"device_registered", false}}));
  outputs.push_back(status.dump());

  const RunResult text = Ctl({"status"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_THAT(text.output, HasSubstr("  Logged in:          yes\n"));
  EXPECT_THAT(text.output, HasSubstr("  Master switch:      off\n"));
  outputs.push_back(text.output);

  const RunResult switched = Ctl({"switch", "dock", "on"});
  EXPECT_EQ(switched.exitCode, 0) << switched.output;
  const dbus::ObjectRef sync{"com.korvel.sync.Daemon", "/com/korvel/sync/Daemon",
                             "com.korvel.sync.Daemon"};
  auto dock = session_.CallTyped<bool>(sync, "SwitcherGet", std::string("dock"));
  ASSERT_TRUE(dock) << dock.error().Text();
  EXPECT_TRUE(*dock);
  const RunResult switches = Ctl({"switches"});
  EXPECT_EQ(switches.exitCode, 0);
  EXPECT_THAT(switches.output, HasSubstr("  dock              on\n"));
  EXPECT_THAT(switches.output, HasSubstr("Application switches\n  enabled"));

  // A pass on request, and its report module by module.
  const auto dockFile = env_->Dir() / "dock.json";
  std::ofstream(dockFile) << R"({"position":"bottom","icon_size":36})";
  ChildProcess owner;
  ASSERT_NO_FATAL_FAILURE(StartOwner(owner, "dock", dockFile));
  // The switch's own pass uploads (A); the one asked for then finds nothing new (B2). Each is
  // awaited before the next is asked for, so that no pass is left pending for later.
  EXPECT_EQ(Ctl({"switch", "enabled", "on"}).exitCode, 0);
  std::string report;
  const auto reportShows = [&](const std::string& line) {
    report = Ctl({"sync", "report"}).output;
    return report.find("Outcome:    synchronized") != std::string::npos &&
           report.find(line) != std::string::npos;
  };
  EXPECT_TRUE(WaitFor([&] { return reportShows("  dock          A "); })) << report;
  const RunResult now = Ctl({"sync", "now"});
  EXPECT_EQ(now.exitCode, 0) << now.output;
  EXPECT_TRUE(WaitFor([&] { return reportShows("  dock          B2 "); })) << report;
  // No pass has replaced anything here yet.
  const RunResult restore = Ctl({"sync", "restore", "dock"});
  EXPECT_EQ(restore.exitCode, 1);
  EXPECT_THAT(restore.output,
              HasSubstr("korvelctl: cannot restore dock: no restore point for the module dock"));

  // Another machine stores a newer dock; the next pass writes it here (B1), and korvelctl
  // gives the owner back what it had.
  UploadDockElsewhere(R"({"position":"left","icon_size":48})", kHardwareID,
                      stored["uid"].get<std::string>());
  EXPECT_EQ(Ctl({"sync", "now"}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dockFile).find("left") != std::string::npos; }))
      << ReadFile(dockFile);
  // The owner has the document before the pass publishes its report.
  EXPECT_TRUE(WaitFor([&] { return reportShows("  dock          B1 "); })) << report;
  const RunResult restored = Ctl({"sync", "restore", "dock"});
  EXPECT_EQ(restored.exitCode, 0) << restored.output;
  EXPECT_EQ(Json::parse(ReadFile(dockFile)), Json({{"position", "bottom"}, {"icon_size", 36}}));
  owner.Stop();

  const RunResult out = Ctl({"logout"});
  EXPECT_EQ(out.exitCode, 0) << out.output;
  EXPECT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(false); }));
  const Json after = Status();
  EXPECT_EQ(after["account"]["logged_in"], false);
  EXPECT_EQ(after["application_cloud"]["authorized"], false);

  // Usage errors are told apart from the services' refusals.
  EXPECT_EQ(Ctl({"bogus"}).exitCode, 2);
  EXPECT_EQ(Ctl({"switch", "dock", "maybe"}).exitCode, 2);
  const RunResult help = Ctl({"status", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.output, HasSubstr("Usage: korvelctl [status] [--json]"));

  outputs.insert(outputs.end(), {switched.output, switches.output, report, out.output});
  for (const auto& output : outputs) {
    for (const std::string secret : {stored["session_id"], stored["token"]}) {
      EXPECT_EQ(output.find(secret), std::string::npos) << output;
    }
  }
}

// The running daemon meets an index read that fails once, then a keyring that hangs for one
// pass: neither writes the other machine's dock over the edit made here, and once both answer
// again the edit and the other machine's change merge.
TEST_F(KorvelctlTest, AFailedIndexReadOrAHungKeyringNeverOverwritesAnEdit) {
  const Json stored = StoreSignedInSession("una");
  const std::string uid = stored["uid"].get<std::string>();
  // Only the passes this test asks for: no login pass comes in between.
  std::ofstream(sysroot_ / "usr/share/korvel-korvelid-daemon/settings/settings.ini", std::ios::app)
      << "LoginSyncDelay=3600\n";
  StartHelper();
  StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(true); }));
  const auto dockFile = env_->Dir() / "dock.json";
  std::ofstream(dockFile) << R"({"position":"bottom","icon_size":36})";
  ChildProcess owner;
  ASSERT_NO_FATAL_FAILURE(StartOwner(owner, "dock", dockFile));
  EXPECT_EQ(Ctl({"switch", "dock", "on"}).exitCode, 0);
  EXPECT_EQ(Ctl({"switch", "enabled", "on"}).exitCode, 0);
  Json last = ReportAfter(0);
  ASSERT_EQ(last["outcome"], "synchronized") << last.dump();

  std::ofstream(dockFile) << R"({"position":"right","icon_size":36})";
  UploadDockElsewhere(R"({"position":"left","icon_size":48})", kHardwareID, uid);
  auto queued = httplib::Client("127.0.0.1", env_->DevcloudPort())
                    .Post("/devcloud/answers",
                          Json{{"method", "GET"},
                               {"path", "/korvel-settings/u/" + uid + "/"},
                               {"host", "upyun.localhost"},
                               {"status", 503},
                               {"headers", {{"X-Error-Code", "50300000"}}},
                               {"raw_body", ""}}
                              .dump(),
                          "application/json");
  ASSERT_TRUE(queued && queued->status == 200);
  last = PassAfter(last["started"].get<std::int64_t>());
  EXPECT_EQ(last["outcome"], "failed") << last.dump();
  EXPECT_EQ(last["error"]["code"], 1009);
  EXPECT_EQ(last["error"]["module"], "index");
  EXPECT_THAT(ReadFile(dockFile), HasSubstr("right"));

  ASSERT_EQ(kill(env_->KeyringPid(), SIGSTOP), 0);
  last = PassAfter(last["started"].get<std::int64_t>());
  kill(env_->KeyringPid(), SIGCONT);
  ASSERT_EQ(last["modules"].size(), 1u) << last.dump();
  EXPECT_EQ(last["modules"][0]["error"]["code"], 1010) << last.dump();
  EXPECT_THAT(ReadFile(dockFile), HasSubstr("right"));

  last = PassAfter(last["started"].get<std::int64_t>());
  EXPECT_EQ(last["modules"][0]["result"], "C") << last.dump();
  const Json merged = Json::parse(ReadFile(dockFile));
  EXPECT_EQ(merged["position"], "right");
  EXPECT_EQ(merged["icon_size"], 48);
  owner.Stop();
}

class WallpaperDaemonTest : public KorvelctlTest {
 protected:
  WallpaperDaemonTest() { s3rver_ = true; }

  // Starts the helper and the signed-in daemon, korvel-devcloud as the wallpapers' owner on
  // `documentFile`, switches wallpapers on and answers the report of the first pass.
  Json FirstWallpaperPass(ChildProcess& owner, const std::filesystem::path& documentFile) {
    StartHelper();
    StartDaemon();
    EXPECT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(true); }));
    StartOwner(owner, "background", documentFile);
    if (HasFatalFailure()) return Json();
    EXPECT_EQ(Ctl({"switch", "background", "on"}).exitCode, 0);
    EXPECT_EQ(Ctl({"switch", "enabled", "on"}).exitCode, 0);
    return ReportAfter(0);
  }
};

// The running daemon (home H) and another machine of the account (home O, this test) against
// s3rver. A picture the daemon's document names, gone from its place but kept in the custom
// directory, reaches the store; the other machine's "1.jpg" does not take the place of this
// machine's; its document, naming H's private key, makes no pass hand the key to the owner or
// upload it.
TEST_F(WallpaperDaemonTest, PicturesOfTwoHomesNeitherLeakNorCollide) {
  const Json stored = StoreSignedInSession("wes");
  const std::string uid = stored["uid"].get<std::string>();
  std::ofstream(sysroot_ / "usr/share/korvel-korvelid-daemon/settings/settings.ini", std::ios::app)
      << "LoginSyncDelay=3600\n";
  const auto home = env_->Home();
  const auto custom = home / std::string(sync::modules::kCustomWallpaperDir);
  std::filesystem::create_directories(custom);
  std::filesystem::create_directories(home / ".ssh");
  std::ofstream(custom / "p.jpg") << Png("kept only in the custom directory");
  std::ofstream(custom / "1.jpg") << Png("this machine's 1.jpg");
  std::ofstream(home / ".ssh/id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----";
  const auto documentFile = env_->Dir() / "background.json";
  std::ofstream(documentFile) << Json{{"version", "1.0"},
                                      {"background_uris",
                                       {"file://" + (home / "Pictures/p.jpg").string()}}}
                                     .dump();
  ChildProcess owner;
  Json last;
  ASSERT_NO_FATAL_FAILURE(last = FirstWallpaperPass(owner, documentFile));
  ASSERT_EQ(last["modules"].size(), 1u) << last.dump();
  EXPECT_EQ(last["modules"][0]["result"], "A") << last.dump();
  auto store = AccountStore("another-machine", uid);
  ASSERT_NE(store, nullptr);
  auto kept = store->GetLatest("background/files/workspace0");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Content, Png("kept only in the custom directory"));

  // The other machine: its own 1.jpg, and members naming H's key that no record backs.
  TempDir other;
  const auto otherPicture = other.Write("1.jpg", Png("the other machine's 1.jpg"));
  const std::string md5 = Md5Hex(Png("the other machine's 1.jpg"));
  sync::modules::Background record{.Version = "1.0"};
  record.Workspace = {
      {.URI = "file://" + otherPicture.string(), .CloudName = "workspace0", .Md5 = md5}};
  ASSERT_TRUE(sync::modules::WallpaperFiles(*store, other.Path().string())
                  .Upload(record, {otherPicture.string()}, {}));
  // Both homes share this file system: the other machine's picture must not be found by path.
  std::filesystem::remove(otherPicture);
  const std::string key = "file://" + (home / ".ssh/id_rsa").string();
  Json hostile = Json::parse(sync::modules::BackgroundModule(record).Encode());
  hostile["background_uris"] = {"file://" + otherPicture.string()};
  hostile["greeter"] = nullptr;
  hostile["greeter_background"] = key;
  hostile["wallpaper_uris"] = {{"HDMI-1&&1", key}};
  auto version = store->Set("background", hostile.dump(), {.NewVersion = true});
  ASSERT_TRUE(version) << version.error().Text();
  ASSERT_NO_FATAL_FAILURE(NameInIndex(*store, "background", *version));

  last = PassAfter(last["started"].get<std::int64_t>());
  EXPECT_EQ(last["modules"][0]["result"], "B1") << last.dump();
  const std::string landed = (custom / ("1-" + md5.substr(0, 8) + ".jpg")).string();
  Json applied = Json::parse(ReadFile(documentFile));
  EXPECT_EQ(applied["background_uris"], Json::array({"file://" + landed})) << applied.dump();
  EXPECT_EQ(applied.dump().find("id_rsa"), std::string::npos) << applied.dump();
  EXPECT_EQ(ReadFile(landed), Png("the other machine's 1.jpg"));
  EXPECT_EQ(ReadFile(custom / "1.jpg"), Png("this machine's 1.jpg"));

  // An edit here (the owner's own document names its wallpapers by URI only) makes the next
  // pass upload what the owner now holds.
  applied.erase("workspace");
  applied["background_uris"].push_back("file://" + (custom / "1.jpg").string());
  std::ofstream(documentFile) << applied.dump();
  last = PassAfter(last["started"].get<std::int64_t>());
  EXPECT_EQ(last["modules"][0]["result"], "C") << last.dump();
  EXPECT_FALSE(last["modules"][0].contains("error")) << last.dump();
  // The cloud's document may keep naming the key (it came from there); the key itself is neither
  // the owner's nor in the store.
  EXPECT_EQ(ReadFile(documentFile).find("id_rsa"), std::string::npos) << ReadFile(documentFile);
  EXPECT_FALSE(store->GetLatest("background/files/greeter"));
  EXPECT_FALSE(store->GetLatest("background/files/HDMI-1&&1"));
  EXPECT_EQ(store->GetLatest("background/files/workspace1")->Content, Png("this machine's 1.jpg"));
  owner.Stop();
}

// The running daemon against another local user and a hostile document: another machine's
// document names a picture of the right content in a second user's directory, and one through
// that user's link to this user's private picture; neither is taken where it is, both land in the
// custom directory. A URI of 10,000 elements lands at its last element; a document of 10,000
// records fails the module and writes nothing.
TEST_F(WallpaperDaemonTest, AnotherUsersFilesAndHugeDocumentsTakeNothingHere) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user takes root";
  constexpr uid_t kOtherUser = 65534;
  const Json stored = StoreSignedInSession("wanda");
  const std::string uid = stored["uid"].get<std::string>();
  std::ofstream(sysroot_ / "usr/share/korvel-korvelid-daemon/settings/settings.ini", std::ios::app)
      << "LoginSyncDelay=3600\n";
  const auto home = env_->Home();
  const auto custom = home / std::string(sync::modules::kCustomWallpaperDir);
  const std::string p = Png("a picture"), q = Png("this user's private picture");
  std::filesystem::create_directories(home / "Pictures");
  std::ofstream(home / "Pictures/private.jpg") << q;
  TempDir theirs;
  const auto picture = theirs.Write("p.jpg", p);
  const auto link = theirs.Path() / "link.jpg";
  std::filesystem::create_symlink(home / "Pictures/private.jpg", link);
  for (const auto& path : {theirs.Path(), picture, link}) {
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
  }
  const auto documentFile = env_->Dir() / "background.json";
  std::ofstream(documentFile) << Json{{"version", "1.0"}}.dump();
  ChildProcess owner;
  Json last;
  ASSERT_NO_FATAL_FAILURE(last = FirstWallpaperPass(owner, documentFile));
  ASSERT_EQ(last["modules"].size(), 1u) << last.dump();

  // The other machine's pictures, and its document naming them where the other user has them.
  auto store = AccountStore("another-machine", uid);
  ASSERT_NE(store, nullptr);
  TempDir other;
  const auto pOther = other.Write("p.jpg", p), qOther = other.Write("q.jpg", q);
  std::string deep = "file://" + custom.string();
  for (int i = 0; i < 10000; ++i) deep += "/d";
  deep += "/deep.jpg";
  sync::modules::Background record{.Version = "1.0"};
  record.Workspace = {{.URI = "file://" + pOther.string(), .CloudName = "workspace0"},
                      {.URI = "file://" + qOther.string(), .CloudName = "workspace1"},
                      {.URI = "file://" + pOther.string(), .CloudName = "workspace2"}};
  ASSERT_TRUE(sync::modules::WallpaperFiles(*store, other.Path().string())
                  .Upload(record, {pOther.string(), qOther.string()}, {}));
  record.Workspace = {
      {.URI = "file://" + picture.string(), .CloudName = "workspace0", .Md5 = Md5Hex(p)},
      {.URI = "file://" + link.string(), .CloudName = "workspace1", .Md5 = Md5Hex(q)},
      {.URI = deep, .CloudName = "workspace2", .Md5 = Md5Hex(p)}};
  record.BackgroundURIs = {record.Workspace->at(0).URI, record.Workspace->at(1).URI, deep};
  auto version = store->Set("background", sync::modules::BackgroundModule(record).Encode(),
                            {.NewVersion = true});
  ASSERT_TRUE(version) << version.error().Text();
  ASSERT_NO_FATAL_FAILURE(NameInIndex(*store, "background", *version));

  last = PassAfter(last["started"].get<std::int64_t>());
  EXPECT_EQ(last["modules"][0]["result"], "B1") << last.dump();
  EXPECT_FALSE(last["modules"][0].contains("error")) << last.dump();
  Json applied = Json::parse(ReadFile(documentFile));
  EXPECT_EQ(applied["background_uris"], Json::array({"file://" + (custom / "p.jpg").string(),
                                                     "file://" + (custom / "link.jpg").string(),
                                                     "file://" + (custom / "deep.jpg").string()}))
      << applied.dump();
  EXPECT_EQ(ReadFile(custom / "p.jpg"), p);
  EXPECT_EQ(ReadFile(custom / "deep.jpg"), p);
  EXPECT_FALSE(std::filesystem::exists(custom / "d"));

  // A document of 10,000 records, each of which would fetch a picture.
  Json hostile = Json::parse(sync::modules::BackgroundModule(record).Encode());
  hostile["workspace"] = Json::array();
  for (int i = 0; i < 10000; ++i) {
    hostile["workspace"].push_back({{"uri", fmt::format("file:///elsewhere/{}.jpg", i)},
                                    {"cloud_name", "workspace0"},
                                    {"md5", Md5Hex(p)}});
  }
  version = store->Set("background", hostile.dump(), {.NewVersion = true});
  ASSERT_TRUE(version) << version.error().Text();
  ASSERT_NO_FATAL_FAILURE(NameInIndex(*store, "background", *version));
  const std::string before = ReadFile(documentFile);
  const auto files = [&] {
    return std::distance(std::filesystem::recursive_directory_iterator(custom),
                         std::filesystem::recursive_directory_iterator());
  };
  const auto filesBefore = files();
  last = PassAfter(last["started"].get<std::int64_t>());
  EXPECT_EQ(last["modules"][0]["error"]["code"], 1012) << last.dump();
  EXPECT_EQ(ReadFile(documentFile), before);
  EXPECT_EQ(files(), filesBefore);
  owner.Stop();
}

// The running daemon killed (SIGKILL) in its passes, again and again: first while it waits for
// the answer to the k-th call of a pass to the settings owners (a seeded k, the call held before
// it takes effect, or a Set held once it has), then at seeded random moments. Between kills this
// machine edits some modules and another machine of the account others (some both, other
// members), and after each restart a clean pass must leave the model's whole document of every
// module in its owner and as the cloud's newest, the index and the caches sound, and every
// write-back with its restore point. KORVEL_KILLS kills at owner calls (40 unless set), then
// KORVEL_KILL_MOMENTS at random moments (10 unless set); seed KORVEL_KILL_SEED (random unless
// set). Kills at owner calls replay with the seed; the random moments only roughly.
class SyncKillTest : public KorvelctlTest {
 protected:
  SyncKillTest() { s3rver_ = true; }

  // A module's member that this machine edits, and one that the other machine edits.
  struct Editable {
    std::string module;
    std::string here;
    std::string there;
  };
  static const std::vector<Editable>& Editables() {
    static const std::vector<Editable> editables = {
        {"appearance", "/gtk", "/icon"},
        {"launcher", "/display_mode", "/fullscreen"},
        {"dock", "/position", "/hide_mode"},
        {"power", "/screen_black_lock", "/sleep_lock"},
        {"screen_edge", "/left_top", "/right_top"},
        {"peripherals", "/mouse/natural_scroll", "/touchpad/natural_scroll"},
        {"screensaver", "/current", "/battery_delay"},
        {"updater", "/auto_clean", "/auto_check_updates"},
    };
    return editables;
  }

  // A value that differs from `current`: a text naming the round, the other truth value, the
  // next number.
  static Json Changed(const Json& current, const std::string& text) {
    if (current.is_boolean()) return !current.get<bool>();
    if (current.is_number()) return current.get<std::int64_t>() + 1;
    return text;
  }

  // The daemon started again and every owner registered with it.
  void Restart() {
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return Property("IsLogin") == dbus::ToVariant(true); }));
    ASSERT_NO_FATAL_FAILURE(Register(session_, owners_));
  }

  // An owner of every editable module on `bus`, holding its first document; its calls counted by
  // `plan` when given.
  static void AddOwners(const dbus::Connection& bus, std::int64_t uid,
                        std::vector<std::unique_ptr<test::CheckedOwner>>& owners,
                        test::Violations& violations,
                        std::shared_ptr<test::FaultPlan> plan = nullptr) {
    for (const Editable& editable : Editables()) {
      owners.push_back(std::make_unique<test::CheckedOwner>(editable.module, plan, violations));
      owners.back()->Reset(std::string(test::ModuleDocsOf(editable.module).a), uid);
      ASSERT_TRUE(owners.back()->SetupDBus(bus, *owners.back()));
    }
  }
  // Registers `owners` with the daemon on `bus`.
  static void Register(const dbus::Connection& bus,
                       const std::vector<std::unique_ptr<test::CheckedOwner>>& owners) {
    for (const auto& owner : owners) {
      auto registered =
          bus.CallTyped<void>(kSync, "Register", owner->Module(), owner->GetDBusPath());
      ASSERT_TRUE(registered) << registered.error().Text();
    }
  }
  // Every editable module and the master switch on, on the daemon of `bus`.
  static void SwitchAllOn(const dbus::Connection& bus) {
    for (const Editable& editable : Editables()) {
      ASSERT_TRUE(bus.CallTyped<void>(kSync, "SwitcherSet", editable.module, true));
    }
    ASSERT_TRUE(bus.CallTyped<void>(kSync, "SwitcherSet", std::string("enabled"), true));
  }
  static test::CheckedOwner& Owner(const std::vector<std::unique_ptr<test::CheckedOwner>>& owners,
                                   const std::string& module) {
    for (const auto& owner : owners) {
      if (owner->Module() == module) return *owner;
    }
    throw std::logic_error("no owner of " + module);
  }
  test::CheckedOwner& Owner(const std::string& module) { return Owner(owners_, module); }
  // `user` signed in, the helper and the daemon started with the editable modules' owners
  // registered and every switch on; passes only on request. `uid`: the account's id.
  void StartSignedIn(const std::string& user, std::int64_t& uid) {
    const Json stored = StoreSignedInSession(user);
    uid = std::stoll(stored["uid"].get<std::string>());
    // The checks read the keyring from this process.
    env_->ExportEnvironment();
    std::ofstream(sysroot_ / "usr/share/korvel-korvelid-daemon/settings/settings.ini",
                  std::ios::app)
        << "LoginSyncDelay=3600\n";
    ASSERT_NO_FATAL_FAILURE(AddOwners(session_, uid, owners_, violations_, ownerPlan_));
    StartHelper();
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_NO_FATAL_FAILURE(SwitchAllOn(session_));
  }
  // Another machine changes the member at `pointer` of `module` (to `value`) as the engine does
  // it: on the document the newest index names, named only where the index still names that
  // one, and again when the index read back names another (a pass of this machine may write at
  // the same moment). With `ancestry` it names what its version was made from, as this release
  // does; without, as an earlier release did.
  static void EditElsewhere(sync::storage::CloudStorage& store, const std::string& module,
                            const std::string& pointer, const std::string& text, Json& value,
                            bool ancestry = false) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const sync::ModuleIndex base = test::IndexOf(store);
      auto cloud = store.Get(module, sync::storage::GetOptions{.Version = base.Get(module)});
      ASSERT_TRUE(cloud) << cloud.error().Text();
      Json document = Json::parse(cloud->Content);
      value = Changed(document[Json::json_pointer(pointer)], text);
      document[Json::json_pointer(pointer)] = value;
      auto version = store.Set(module, document.dump(), {.NewVersion = true});
      ASSERT_TRUE(version) << version.error().Text();
      sync::ModuleIndex newest = test::IndexOf(store);
      if (newest.Get(module) != base.Get(module)) continue;
      sync::Ancestry from = base.AncestryOf(module);
      if (from.empty() && !base.Get(module).empty()) from = {base.Get(module)};
      newest.Update(module, *version,
                    ancestry ? sync::Descendant(*version, from) : sync::Ancestry());
      ASSERT_TRUE(store.Set("index", newest.Bytes(), {.NewVersion = true}));
      if (test::IndexOf(store).Get(module) == *version) return;
    }
    FAIL() << "the other machine's edit of " << module << " was never named";
  }
  // A count from `variable` when set, else `fallback`.
  static int Count(const char* variable, int fallback) {
    const char* text = std::getenv(variable);
    return text != nullptr ? std::stoi(text) : fallback;
  }
  // The seed of a run: `variable` when set, else a random one, printed either way.
  static unsigned Seed(const char* variable) {
    const char* text = std::getenv(variable);
    const unsigned seed =
        text != nullptr ? static_cast<unsigned>(std::stoul(text)) : std::random_device()();
    std::printf("seed %u (%s=%u replays it)\n", seed, variable, seed);
    return seed;
  }

  inline static const dbus::ObjectRef kSync{"com.korvel.sync.Daemon", "/com/korvel/sync/Daemon",
                                            "com.korvel.sync.Daemon"};
  // Asks for a pass (of a daemon whose last pass started at `after`) and waits until it is held
  // at the owner call ownerPlan_ is armed at (true), or has ended without coming to it.
  bool HeldPass(std::int64_t after) {
    // Passes start at whole seconds: the report of this one must be told from the last.
    while (std::time(nullptr) <= after) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(session_.CallTyped<void>(kReport, "SyncNow"));
    bool held = false;
    EXPECT_TRUE(WaitFor(
        [&] {
          held = ownerPlan_->WaitHeld(50ms);
          if (held) return true;
          auto value = session_.CallTyped<dbus::Variant>(
              {kReport.destination, kReport.path, "org.freedesktop.DBus.Properties"}, "Get",
              kReport.interface, std::string("LastReport"));
          auto text = value ? dbus::FromVariant<std::string>(*value) : Result<std::string>("");
          const Json last = text && !text->empty() ? Json::parse(*text) : Json();
          return last.is_object() && last["started"].get<std::int64_t>() > after;
        },
        30s));
    return held;
  }

  test::Violations violations_;
  std::vector<std::unique_ptr<test::CheckedOwner>> owners_;
  // Counts this machine's owner calls, and holds one when armed.
  std::shared_ptr<test::FaultPlan> ownerPlan_ = std::make_shared<test::FaultPlan>();
};

TEST_F(SyncKillTest, ADaemonKilledAtAnyMomentLosesNothing) {
  const unsigned seed = Seed("KORVEL_KILL_SEED");
  const int atCalls = Count("KORVEL_KILLS", 40);
  const int atMoments = Count("KORVEL_KILL_MOMENTS", 10);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::int64_t uid = 0;
  ASSERT_NO_FATAL_FAILURE(StartSignedIn("kim", uid));
  Json last = PassAfter(0);
  ASSERT_EQ(last["outcome"], "synchronized") << last.dump();
  auto store = AccountStore("another-machine", std::to_string(uid), "kim");
  ASSERT_NE(store, nullptr);
  // The whole document the owner and the cloud must hold of every module after a clean pass.
  std::map<std::string, Json> model;
  for (const Editable& editable : Editables()) {
    model[editable.module] = Json::parse(test::ModuleDocsOf(editable.module).a);
  }

  int kills = 0, edits = 0, held = 0;
  std::uniform_int_distribution<int> side(0, 3);  // none, here, there, both
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<int> moment(0, 500);
  while (kills < atCalls + atMoments && !HasFailure()) {
    const std::string round = std::to_string(kills);
    // Edits on both machines.
    int editedModules = 0;
    for (const Editable& editable : Editables()) {
      const int who = side(random);
      editedModules += who != 0 ? 1 : 0;
      if (who == 1 || who == 3) {
        Json document = Json::parse(Owner(editable.module).Document());
        const Json value = Changed(document[Json::json_pointer(editable.here)], "here-" + round);
        document[Json::json_pointer(editable.here)] = value;
        Owner(editable.module).SetDocument(document.dump());
        model[editable.module][Json::json_pointer(editable.here)] = value;
        ++edits;
      }
      if (who == 2 || who == 3) {
        Json value;
        ASSERT_NO_FATAL_FAILURE(EditElsewhere(*store, editable.module, editable.there,
                                              "there-" + round, value, coin(random) == 1));
        model[editable.module][Json::json_pointer(editable.there)] = value;
        ++edits;
      }
    }
    const sync::ModuleIndex edited = test::IndexOf(*store);

    // A pass, killed in the middle; then the daemon again, and a clean pass.
    std::string when;
    if (kills < atCalls) {
      // A pass calls each owner's Get, and for a write-back (of an edited module) Get and Set
      // again.
      const int calls = static_cast<int>(Editables().size()) + 2 * editedModules;
      const int k = std::uniform_int_distribution<int>(1, calls)(random);
      const bool after = coin(random) == 1;
      ownerPlan_->Arm(
          k, after ? test::FaultPlan::Mode::kHoldAfter : test::FaultPlan::Mode::kHoldBefore);
      const bool inPass = HeldPass(last["started"].get<std::int64_t>());
      held += inPass ? 1 : 0;
      when =
          "kill " + round + " at owner call " + std::to_string(k) +
          (after ? " once it took effect" : " before it took effect") +
          (inPass ? " (" + ownerPlan_->Failed().value_or("") + ")" : " (the pass ended before it)");
    } else {
      ASSERT_TRUE(session_.CallTyped<void>(kReport, "SyncNow"));
      const int ms = moment(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      when = "kill " + round + " " + std::to_string(ms) + " ms after asking for a pass";
    }
    SCOPED_TRACE(when);
    ASSERT_TRUE(daemon_.Signal(SIGKILL));
    daemon_.Wait(10s);
    // The held call answers a caller that is gone, and no later call is held.
    ownerPlan_->Release();
    ownerPlan_->Arm(0);
    ++kills;
    ASSERT_NO_FATAL_FAILURE(Restart());
    last = PassAfter(0);
    EXPECT_EQ(last["outcome"], "synchronized") << last.dump();
    for (const Json& module : last["modules"]) {
      EXPECT_FALSE(module.contains("error")) << last.dump();
    }

    const sync::ModuleIndex after = test::IndexOf(*store);
    test::CheckIndex(*store, edited, after, "clean pass", violations_);
    for (const Editable& editable : Editables()) {
      const std::string& module = editable.module;
      const Json& want = model[module];
      EXPECT_EQ(Json::parse(Owner(module).Document()), want) << module << " here";
      auto cloud = store->Get(module, sync::storage::GetOptions{.Version = after.Get(module)});
      const Json newest = cloud ? Json::parse(cloud->Content, nullptr, false) : Json();
      EXPECT_EQ(newest, want) << "the cloud's newest " << module;
      auto cache = sync::LoadLocalCache(module, uid);
      if (!cache || !*cache || (*cache)->version != after.Get(module)) {
        violations_.Add("the cache of " + module + " is not at the index's version " +
                        after.Get(module));
      } else if (!(*cache)->localBase && Json::parse((*cache)->data, nullptr, false) != newest) {
        violations_.Add("the cache of " + module + " holds another document than its version's");
      }
    }
    for (const auto& violation : violations_.Take()) ADD_FAILURE() << violation;
    if (HasFailure()) {
      // What the engine did in the killed and in the clean pass: the log files (the standard
      // output starts anew with each daemon), oldest first.
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(
               sysroot_ / "var/log/korvel-korvelid-daemon")) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::ranges::sort(files, {},
                        [](const auto& file) { return std::filesystem::last_write_time(file); });
      std::vector<std::string> lines;
      for (const auto& file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
          if (line.find("sync/") != std::string::npos) lines.push_back(line);
        }
      }
      std::string tail;
      for (std::size_t i = lines.size() > 150 ? lines.size() - 150 : 0; i < lines.size(); ++i) {
        tail += lines[i] + "\n";
      }
      std::printf("the daemon's last sync lines:\n%s", tail.c_str());
    }
  }
  std::printf(
      "kill test: %d kills (%d held at an owner call inside a pass, %d at random moments), %d "
      "edits, seed %u\n",
      kills, held, std::max(0, kills - atCalls), edits, seed);
  EXPECT_EQ(kills, atCalls + atMoments);
}

// Two machines of one account: a second daemon with its own session and system bus, home,
// keyring and helper, beside the first, both against one korvel-devcloud and s3rver. Each round,
// seeded random edits on both machines (now and then of the same member), passes in a seeded
// random order, then passes on both until neither has anything left to do; then both owners and
// the cloud's newest hold the model's whole document of every module. Edits of different members
// are all kept; where both machines changed one member in the round, the value they converge on
// must be one of the two edits, and the model takes it for later rounds. Rounds:
// KORVEL_TWO_MACHINE_ROUNDS (15 unless set); seed KORVEL_TWO_MACHINE_SEED.
TEST_F(SyncKillTest, TwoMachinesConvergeOnEveryEdit) {
  const unsigned seed = Seed("KORVEL_TWO_MACHINE_SEED");
  const int rounds = Count("KORVEL_TWO_MACHINE_ROUNDS", 15);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::int64_t uid = 0;
  ASSERT_NO_FATAL_FAILURE(StartSignedIn("ada", uid));

  // The second machine: its own buses, keyring, home and hardware, the same account.
  TestEnv second(TestEnvOptions{.systemBus = true, .keyring = true});
  const std::string secondID(64, '2');
  ChildProcess secondHelper, secondDaemon;
  ASSERT_TRUE(secondHelper.Start(second.ProcessOptions(
      "helper", {(BuildDir() / "bin" / "korvel-helper-stand-in").string(), "--id", secondID})));
  machineID_ = secondID;
  Json secondSession = SignInAndAuthorize("ada");
  machineID_ = kHardwareID;
  secondSession.erase("code");
  auto kept = second.Run({"secret-tool", "store", "--label=session", "service", "axcloud_session",
                          "username", "korvelid-sync-daemon"},
                         secondSession.dump());
  ASSERT_TRUE(kept && kept->exitCode == 0) << (kept ? kept->output : kept.error().Text());
  auto secondBus = dbus::Connection::Open(second.SessionBusAddress());
  ASSERT_TRUE(secondBus);
  ChildOptions options =
      second.ProcessOptions("daemon", {(BuildDir() / "bin" / "korvel-korvelid-daemon").string()});
  options.env["KORVEL_SYSROOT"] = sysroot_.string();
  // Where its instance lock is: one daemon a machine.
  std::filesystem::create_directories(second.Dir() / "tmp");
  options.env["TMPDIR"] = (second.Dir() / "tmp").string();
  options.env["KORVELID_OAUTH_URI"] = env_->DevcloudUrl() + "/account";
  options.env["KORVEL_SYNC_SERVER_API"] = env_->DevcloudUrl() + "/sync";
  ASSERT_TRUE(secondDaemon.Start(std::move(options)));
  ASSERT_TRUE(WaitFor([&] {
    auto login = secondBus->CallTyped<dbus::Variant>(
        {kAccount.destination, kAccount.path, "org.freedesktop.DBus.Properties"}, "Get",
        kAccount.interface, std::string("IsLogin"));
    return login && *login == dbus::ToVariant(true);
  })) << secondDaemon.Output();
  // Its owners' restore points are in its own keyring, which this process does not reach.
  std::vector<std::unique_ptr<test::CheckedOwner>> secondOwners;
  ASSERT_NO_FATAL_FAILURE(AddOwners(*secondBus, 0, secondOwners, violations_));
  ASSERT_NO_FATAL_FAILURE(Register(*secondBus, secondOwners));
  ASSERT_NO_FATAL_FAILURE(SwitchAllOn(*secondBus));

  const std::array<const dbus::Connection*, 2> buses = {&session_, &*secondBus};
  std::array<std::int64_t, 2> started = {0, 0};
  const auto pass = [&](int machine) {
    const Json report = PassAfter(*buses[machine], started[machine]);
    started[machine] = report.value("started", started[machine]);
    EXPECT_EQ(report["outcome"], "synchronized") << report.dump();
    return report;
  };
  // A pass that found nothing to do anywhere.
  const auto quiet = [](const Json& report) {
    return report["outcome"] == "synchronized" &&
           std::ranges::all_of(report["modules"], [](const Json& module) {
             return !module.contains("error") && module["result"] == "B2";
           });
  };
  const auto ownerOf = [&](int machine, const std::string& module) -> test::CheckedOwner& {
    return Owner(machine == 0 ? owners_ : secondOwners, module);
  };
  // Where the test reads the cloud's newest documents.
  auto store = AccountStore("observer", std::to_string(uid), "ada");
  ASSERT_NE(store, nullptr);
  // The whole document both owners and the cloud must hold of every module.
  std::map<std::string, Json> model;
  for (const Editable& editable : Editables()) {
    model[editable.module] = Json::parse(test::ModuleDocsOf(editable.module).a);
  }
  // none, first, second, both (other members), both (the same member)
  std::uniform_int_distribution<int> side(0, 4);
  std::uniform_int_distribution<int> passes(1, 4);
  std::uniform_int_distribution<int> machine(0, 1);
  int edits = 0, conflicts = 0, sweeps = 0;
  // Both pass in turn until neither finds anything to do.
  const auto settle = [&] {
    bool settled = false;
    for (int sweep = 0; sweep < 6 && !settled; ++sweep, ++sweeps) {
      const bool first = quiet(pass(0));
      settled = quiet(pass(1)) && first;
    }
    EXPECT_TRUE(settled) << "the machines never became quiet";
  };
  // Both synchronised once before anyone edits: a machine's first pass takes the cloud's
  // document over its own (case D2), so an edit made before it is not one to keep.
  settle();
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A member both machines changed this round: the two values.
    struct Conflict {
      std::string module;
      std::string pointer;
      std::array<Json, 2> values;
    };
    std::vector<Conflict> both;
    for (const Editable& editable : Editables()) {
      const int who = side(random);
      for (int m = 0; m < 2; ++m) {
        if (who != m + 1 && who < 3) continue;
        const std::string& pointer = m == 0 || who == 4 ? editable.here : editable.there;
        Json document = Json::parse(ownerOf(m, editable.module).Document());
        const Json value = Changed(document[Json::json_pointer(pointer)],
                                   (m == 0 ? "first-" : "second-") + std::to_string(round));
        document[Json::json_pointer(pointer)] = value;
        ownerOf(m, editable.module).SetDocument(document.dump());
        if (who == 4) {
          if (m == 0) both.push_back({editable.module, pointer, {value, Json()}});
          if (m == 1) both.back().values[1] = value;
        } else {
          model[editable.module][Json::json_pointer(pointer)] = value;
        }
        ++edits;
      }
      if (who == 4) ++conflicts;
    }
    for (int n = passes(random); n > 0; --n) pass(machine(random));
    settle();

    const sync::ModuleIndex index = test::IndexOf(*store);
    for (const Conflict& conflict : both) {
      const Json held = Json::parse(ownerOf(0, conflict.module).Document())
                            .value(Json::json_pointer(conflict.pointer), Json());
      EXPECT_TRUE(held == conflict.values[0] || held == conflict.values[1])
          << conflict.module << conflict.pointer << " converged on " << held.dump()
          << ", neither machine's edit (" << conflict.values[0].dump() << ", "
          << conflict.values[1].dump() << ")";
      model[conflict.module][Json::json_pointer(conflict.pointer)] = held;
    }
    for (const Editable& editable : Editables()) {
      const Json& want = model[editable.module];
      for (int m = 0; m < 2; ++m) {
        EXPECT_EQ(Json::parse(ownerOf(m, editable.module).Document()), want)
            << (m == 0 ? "the first" : "the second") << " machine's " << editable.module;
      }
      auto cloud = store->Get(editable.module,
                              sync::storage::GetOptions{.Version = index.Get(editable.module)});
      EXPECT_EQ(cloud ? Json::parse(cloud->Content, nullptr, false) : Json(), want)
          << "the cloud's newest " << editable.module;
      auto cache = sync::LoadLocalCache(editable.module, uid);
      EXPECT_TRUE(cache && *cache && (*cache)->version == index.Get(editable.module))
          << "the first machine's cache of " << editable.module << " is not at the index's version";
    }
    for (const auto& violation : violations_.Take()) ADD_FAILURE() << violation;
  }
  std::printf(
      "two machines: %d rounds, %d edits (%d members changed on both), %d sweeps, seed %u\n",
      rounds, edits, conflicts, sweeps, seed);
  secondDaemon.Stop();
  secondHelper.Stop();
}

TEST_F(KorvelctlTest, FailsWithTheBusMessageWhenTheDaemonIsNotRunning) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"switch", "dock", "on"}, {"logout"}}) {
    const RunResult run = Ctl(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_THAT(run.output, HasSubstr("korvelctl: cannot "));
    EXPECT_THAT(run.output, HasSubstr("com.korvel.")) << run.output;
  }
}

}  // namespace
}  // namespace korvel::test
