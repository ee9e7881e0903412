// korvel-devcloud's stand-in login client in front of the real daemon: the application cloud's
// Login goes through Register and Authorize to the client, which either signs the user in (the
// account session handed over with Set, then OnAuthorized) or declines (OnCancel).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dbus/connection.h"
#include "dbus/signal_queue.h"
#include "dbus/variant.h"
#include "support/test_env.h"
#include "support/wait_for.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const std::string kClientHardwareID(64, '5');
const dbus::ObjectRef kAccountService{"com.korvel.korvelid", "/com/korvel/korvelid",
                                      "com.korvel.korvelid"};
const dbus::ObjectRef kAXCloud{"com.korvel.axcloud.Daemon", "/com/korvel/axcloud/Daemon",
                               "com.korvel.axcloud.Daemon"};

using test::WaitFor;

class LoginClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<TestEnv>(
        TestEnvOptions{.systemBus = true, .keyring = true, .devcloud = true});
    sysroot_ = env_->Dir() / "sysroot";
    const auto settings = sysroot_ / "usr/share/korvel-korvelid-daemon/settings";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "settings.ini")
        << "[axcloud]\nServer=" << env_->DevcloudUrl()
        << "/axcloud\nClientID=korvel-axcloud-desktop\nScope=base user\nState=korvel-axcloud\n"
           "LogLevel=debug\n";
    std::filesystem::create_directories(env_->Dir() / "tmp");
    std::filesystem::create_directories(sysroot_ / "etc");
    std::ofstream(sysroot_ / "etc/os-version")
        << "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=1\n";
    auto session = dbus::Connection::Open(env_->SessionBusAddress());
    auto system = dbus::Connection::Open(env_->SystemBusAddress());
    ASSERT_TRUE(session && system);
    session_ = *session;
    system_ = *system;
    status_ = dbus::SubscribeSignals(
        session_, {.interface = kAXCloud.interface, .member = "LoginStatus", .path = ""}, 20);

    ASSERT_TRUE(helper_.Start(env_->ProcessOptions(
        "helper",
        {(BuildDir() / "bin" / "korvel-helper-stand-in").string(), "--id", kClientHardwareID})));
    ASSERT_TRUE(WaitFor([&] { return HasOwner(system_, "com.korvel.sync.Helper"); }));
    ChildOptions daemon =
        env_->ProcessOptions("daemon", {(BuildDir() / "bin" / "korvel-korvelid-daemon").string()});
    daemon.env["KORVEL_SYSROOT"] = sysroot_.string();
    daemon.env["TMPDIR"] = (env_->Dir() / "tmp").string();
    daemon.env["KORVELID_OAUTH_URI"] = env_->DevcloudUrl() + "/account";
    ASSERT_TRUE(daemon_.Start(std::move(daemon)));
    ASSERT_TRUE(WaitFor([&] { return HasOwner(session_, kAXCloud.destination); }))
        << daemon_.Output();
  }

  void TearDown() override {
    client_.Stop();
    daemon_.Stop();
    helper_.Stop();
    status_.reset();
    if (session_) session_.Close();
    if (system_) system_.Close();
  }

  static bool HasOwner(const dbus::Connection& conn, const std::string& name) {
    auto has = conn.CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner", name);
    return has && *has;
  }

  void StartClient(const std::string& name, std::vector<std::string> extra) {
    client_.Stop();
    std::vector<std::string> argv = {(BuildDir() / "bin" / "korvel-devcloud").string(),
                                     "login-client",
                                     "--server",
                                     env_->DevcloudUrl(),
                                     "--user",
                                     "ivy"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(client_.Start(env_->ProcessOptions(name, std::move(argv))));
    ASSERT_TRUE(WaitFor([&] {
      return client_.Output().find("login client ready") != std::string::npos;
    })) << client_.Output();
    ASSERT_TRUE(HasOwner(session_, "com.korvel.korvelid.Client"));
  }

  // The next LoginStatus value the application cloud announces, past the switch refreshes (4)
  // that come and go with start-up and login; 0 when none comes.
  int NextLoginStatus() {
    for (;;) {
      auto signal = status_->ReceiveFor(15s);
      if (!signal) return 0;
      const std::string printed = signal->body.Print();  // "([<N>],)"
      const auto open = printed.find('<');
      const int value = open == std::string::npos ? -1 : std::atoi(printed.c_str() + open + 1);
      if (value != 4) return value;
    }
  }

  dbus::Variant Property(const dbus::ObjectRef& object, const std::string& name) {
    auto value = session_.CallTyped<dbus::Variant>(
        {object.destination, object.path, "org.freedesktop.DBus.Properties"}, "Get",
        object.interface, name);
    EXPECT_TRUE(value) << value.error().Text();
    return value ? *value : dbus::Variant();
  }

  std::string UserDataField(const std::string& key) {
    auto data = dbus::FromVariant<dbus::VariantMap>(Property(kAXCloud, "UserData"));
    if (!data || !data->contains(key)) return "<missing>";
    auto text = dbus::FromVariant<std::string>(data->at(key));
    return text ? *text : "<not a string>";
  }

  std::string StoredSession() {
    auto run = env_->Run({"secret-tool", "lookup", "service", "axcloud_session", "username",
                          "korvelid-sync-daemon"});
    return run && run->exitCode == 0 ? run->output : "";
  }

  std::unique_ptr<TestEnv> env_;
  std::filesystem::path sysroot_;
  dbus::Connection session_, system_;
  std::shared_ptr<dbus::SignalChannel> status_;
  ChildProcess helper_, daemon_, client_;
};

TEST_F(LoginClientTest, DeclineLeavesTheUserOutAndAuthorizationLogsIn) {
  // Declined: the application cloud hears OnCancel and nothing is stored or published.
  StartClient("declining-client", {"--decline"});
  ASSERT_TRUE(session_.CallTyped<void>(kAXCloud, "Login")) << daemon_.Output();
  EXPECT_EQ(NextLoginStatus(), 2) << client_.Output();
  EXPECT_THAT(client_.Output(), HasSubstr("declined"));
  EXPECT_EQ(Property(kAccountService, "IsLogin"), dbus::ToVariant(false));
  EXPECT_EQ(UserDataField("username"), "");
  EXPECT_EQ(StoredSession(), "");

  // Authorized: the session is handed over, the code redeemed, and both services publish it.
  StartClient("client", {});
  ASSERT_TRUE(session_.CallTyped<void>(kAXCloud, "Login")) << daemon_.Output();
  ASSERT_EQ(NextLoginStatus(), 1) << client_.Output() << daemon_.Output();
  EXPECT_TRUE(WaitFor([&] {
    return Property(kAccountService, "IsLogin") == dbus::ToVariant(true);
  })) << daemon_.Output();
  EXPECT_EQ(UserDataField("username"), "ivy");
  EXPECT_NE(UserDataField("vordaid"), "");
  EXPECT_NE(UserDataField("uid"), "");
  auto userInfo = dbus::FromVariant<dbus::VariantMap>(Property(kAccountService, "UserInfo"));
  ASSERT_TRUE(userInfo);
  EXPECT_EQ(userInfo->at("Username"), dbus::ToVariant<std::string>("ivy"));
  const Json stored = Json::parse(StoredSession(), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << "no session in the keyring";
  EXPECT_EQ(stored.value("vordaid", ""), UserDataField("vordaid"));
  EXPECT_NE(stored.value("session_id", ""), "");
  EXPECT_NE(stored.value("token", ""), "");
  // The client handled the session identifier; it must not have logged it.
  EXPECT_THAT(client_.Output(), ::testing::Not(HasSubstr(stored.value("session_id", "-"))));

  // And out again.
  ASSERT_TRUE(session_.CallTyped<void>(kAXCloud, "Logout"));
  EXPECT_EQ(NextLoginStatus(), 3);
  EXPECT_TRUE(
      WaitFor([&] { return Property(kAccountService, "IsLogin") == dbus::ToVariant(false); }));
  EXPECT_EQ(UserDataField("username"), "");
}

TEST_F(LoginClientTest, AuthorizeWithoutRegisterIsRefused) {
  StartClient("client", {});
  auto refused = session_.CallForReply(
      {"com.korvel.korvelid.Client", "/com/korvel/korvelid/Client", "com.korvel.korvelid.Client"},
      "Authorize",
      dbus::MakeTuple(std::string("unknown-client"), std::vector<std::string>{"base"},
                      std::string("http://127.0.0.1/cb"), std::string("s")),
      nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name, "com.korvel.korvelid.Client.Authorize");
  EXPECT_THAT(refused.error().message, HasSubstr("not registered"));
}

}  // namespace
}  // namespace korvel::test
