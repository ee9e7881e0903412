// korvel-korvelid-daemon as the desktop meets it: started on private buses against the system
// helper's stand-in, a real keyring and korvel-devcloud, then called over the bus by a login
// client, by other programs and by the application cloud's announcements. Its logs must never
// show a token, a session identifier or an authorization code it handled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dbus/connection.h"
#include "dbus/variant.h"
#include "support/test_env.h"
#include "support/trusted_program.h"
#include "support/wait_for.h"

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
        TestEnvOptions{.systemBus = true, .keyring = true, .devcloud = true});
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
  Json SignInAndAuthorize(const std::string& user) {
    httplib::Client http("127.0.0.1", env_->DevcloudPort());
    auto signin =
        http.Post("/account/devcloud/signin",
                  Json{{"username", user}, {"state", "korvel-axcloud"}}.dump(), "application/json");
    EXPECT_TRUE(signin && signin->status == 200);
    Json account = Json::parse(signin->body)["data"];
    auto login = http.Post("/axcloud/api/v0/login", httplib::Headers{{"X-Machine-ID", kHardwareID}},
                           Json{{"code", account["code"]}, {"state", "korvel-axcloud"}}.dump(),
                           "application/json");
    EXPECT_TRUE(login && login->status == 200);
    Json session = Json::parse(login->body)["data"];
    session["session_id"] = account["session_id"];
    session["code"] = account["code"];
    return session;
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

  std::unique_ptr<TestEnv> env_;
  std::filesystem::path sysroot_;
  dbus::Connection session_;
  dbus::Connection system_;
  ChildProcess helper_;
  ChildProcess daemon_;
};

TEST_F(AccountDaemonTest, ServesTheStoredSessionTakesHandOversAndNeverLogsSecrets) {
  const Json stored = SignInAndAuthorize("ivy");
  const std::string token = stored["token"];
  const std::string sessionID = stored["session_id"];
  const std::string code = stored["code"];
  Json item = stored;
  item.erase("code");
  StoreSession(item);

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

// A stop by signal that lands while the start-up renewal is under way waits until the new token
// is in the keyring: the server no longer takes the old one, yet the next start finds the user
// still logged in.
TEST_F(AccountDaemonTest, FlushUseInfoFromTheControlCentreRefreshesUserData) {
  const Json stored = SignInAndAuthorize("rae");
  Json item = stored;
  item.erase("code");
  StoreSession(item);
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

TEST_F(AccountDaemonTest, AStopDuringTheStartUpRenewalKeepsTheRenewedSession) {
  const Json stored = SignInAndAuthorize("ivy");
  Json item = stored;
  item.erase("code");
  StoreSession(item);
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

}  // namespace
}  // namespace korvel::test
