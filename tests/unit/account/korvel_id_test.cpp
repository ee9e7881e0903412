// The account service on a private session bus, called the way desktop programs call it, with a
// real keyring behind the session and the system helper's stand-in on a private system bus.
#include "account/korvel_id.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/caller_check.h"
#include "common/numbered_errors.h"
#include "dbus/helper_client.h"
#include "dbus/signal_queue.h"
#include "keyring/keyring.h"
#include "session/event_queue.h"
#include "session/session_data.h"
#include "support/test_env.h"
#include "support/trusted_program.h"
#include "support/wait_for.h"

namespace korvel::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// StartService writes this value into settings.ini as the service's own client id, and the Set
// test hands the same value over to show that no login is started for it. Both uses have to stay
// equal.
constexpr const char* kAXCloudClientID = "korvel-axcloud-desktop";

using test::WaitFor;

dbus::ObjectRef AccountObject() { return {kBusName, kObjectPath, kInterface}; }

// Stands in for the application-cloud service, which is reached only over the bus: it counts
// the Login and Logout calls it gets.
class AXCloudProbe : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  // The handlers capture `this`, so the export has to end while the counters still exist; a
  // destructor's body runs before the members go. After WithAXCloud this is a second Unexport of
  // the same object.
  ~AXCloudProbe() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.korvel.axcloud.Daemon"; }
  std::string GetDBusName() const override { return "com.korvel.axcloud.Daemon"; }
  std::string GetDBusPath() const override { return "/com/korvel/axcloud/Daemon"; }
  dbus::ServiceSpec MakeDBusSpec() override {
    // Each handler counts first and then answers with an empty reply, so a caller that has its
    // answer can rely on the count being up to date.
    return {.methods = {dbus::Method("Login",
                                     [this]() -> dbus::Reply<> {
                                       ++logins;
                                       return {};
                                     }),
                        dbus::Method("Logout",
                                     [this]() -> dbus::Reply<> {
                                       ++logouts;
                                       return {};
                                     })},
            .properties = {},
            .signals = {}};
  }
  // Atomic because a test reads the counters while a handler may be raising them on another
  // thread.
  std::atomic<int> logins{0};
  std::atomic<int> logouts{0};
};

class KorvelIDTest : public test::TestEnvSuite<KorvelIDTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.systemBus = true, .keyring = true}; }

  static void TearDownTestSuite() {
    // Waits for calls still being answered and ends the call monitor before the buses go.
    if (service_ != nullptr) service_->Unexport();
    // The tests may leave the helper running, and it is a client of the private system bus, so it
    // is stopped before TestEnvSuite takes the buses down.
    helper_.Stop();
    while (keyring::PendingTasks() != 0) std::this_thread::sleep_for(10ms);
    // libsecret keeps its service connection for the life of the process, as the daemon does;
    // this is the only keyring suite of the program, so no later environment needs a new one.
    TestEnvSuite::TearDownTestSuite();
    unsetenv("KORVEL_SYSROOT");
    // g_bus_get_sync handed out a reference of its own, which is given back here. The pointer is
    // still null when StartService failed before reaching that call.
    if (sharedBus_ != nullptr) g_object_unref(sharedBus_);
    sharedBus_ = nullptr;
  }

 protected:
  // Starts the service for the first test only and gives each test the same logged-out state. A
  // fatal failure in a called function returns from that function alone, which is why both the
  // base SetUp and StartService are followed by a check here.
  void SetUp() override {
    TestEnvSuite::SetUp();
    if (HasFatalFailure()) return;
    if (service_ == nullptr) StartService();
    ASSERT_NE(service_, nullptr);
    // The hardware id goes in after Empty so that it survives the reset; the Get test expects
    // those 64 characters. The keyring entry is deleted too, and a missing one is normal, so that
    // result is dropped.
    session::ProcessSession().Empty();
    session::ProcessSession().Update(
        [](session::SessionRecord& r) { r.HardwareID = std::string(64, 'e'); });
    (void)keyring::Delete(session::kSessionService, session::kSessionUser);
    // Has to come after the session is emptied: IsLogin is recomputed only on such a notification,
    // and would otherwise keep the previous test's value.
    service_->NotifyLoginChange();
  }

  // Builds what the whole suite shares, in an order that matters: the environment and the settings
  // come first, then the service, then the connections that call it.
  void StartService() {
    // GLib takes the session bus address from the environment, so this precedes g_bus_get_sync;
    // otherwise the shared connection could go to the desktop's real bus.
    Env().ExportEnvironment();
    const auto root = Env().Dir() / "sysroot";
    const auto dir = root / "usr/share/korvel-korvelid-daemon/settings";
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service is created.
    std::ofstream(dir / "settings.ini") << "[axcloud]\nClientID=" << kAXCloudClientID << "\n";
    setenv("KORVEL_SYSROOT", root.c_str(), 1);
    // libsecret's shared connection must not end the test process when the bus goes away.
    sharedBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(sharedBus_, nullptr);
    g_dbus_connection_set_exit_on_close(sharedBus_, FALSE);

    ASSERT_TRUE(helper_client::Init());
    Hardware hw;
    // The same value that SetUp puts into the session record, so the HardwareID property and the
    // answer of Get agree.
    hw.ID = std::string(64, 'e');
    auto made = NewClient(hw);
    ASSERT_TRUE(made) << made.error().Text();
    ASSERT_TRUE(made->setupDBus({}));
    made->client->Monitor();
    // A plain pointer that stays valid after `made` goes out of scope. TearDownTestSuite unexports
    // the service but does not delete it.
    service_ = made->client;

    // Separate connections have separate unique names on the bus, which lets the service tell the
    // login client from any other caller even though all of them live in this process.
    auto client = dbus::Connection::Open(Env().SessionBusAddress());
    auto other = dbus::Connection::Open(Env().SessionBusAddress());
    auto system = dbus::Connection::Open(Env().SystemBusAddress());
    ASSERT_TRUE(client && other && system);
    loginClient_ = *client;
    other_ = *other;
    system_ = *system;
    // In the D-Bus protocol flag 4 means "do not queue" and the answer 1 means "primary owner", so
    // the suite goes on only if this connection really holds the login client's name.
    auto owned = loginClient_.CallTyped<std::uint32_t>(dbus::BusDaemon(), "RequestName",
                                                       std::string(kLoginClientName), 4u);
    ASSERT_TRUE(owned && *owned == 1u);
  }

  // Keeps the D-Bus error name and message apart, since the tests check both. The connection is a
  // parameter because the answer can depend on who calls.
  static std::expected<dbus::Variant, DBusError> Call(const dbus::Connection& conn,
                                                      const std::string& method,
                                                      const dbus::Variant& args = {}) {
    return conn.CallForReply(AccountObject(), method, args, nullptr);
  }

  // Reads through the bus, as a desktop program would, and not from the service object. On failure
  // the test is marked failed and an empty variant comes back, so the caller's comparison can
  // still run; error() is evaluated only in that case.
  static dbus::Variant Property(const std::string& name) {
    auto reply =
        other_.CallTyped<dbus::Variant>({kBusName, kObjectPath, "org.freedesktop.DBus.Properties"},
                                        "Get", std::string(kInterface), name);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : dbus::Variant();
  }

  // Gives a null Json when the keyring has no entry, which is how a test proves that nothing was
  // saved. Text that is not JSON throws.
  static Json StoredSession() {
    auto text = keyring::Get(session::kSessionService, session::kSessionUser);
    return text ? Json::parse(*text) : Json();
  }

  // Runs `body` with the probe owning the application cloud's name.
  static void WithAXCloud(const std::function<void(AXCloudProbe&)>& body) {
    // A connection for this call alone: closing it gives the name back, so code outside `body`
    // finds no application cloud on the bus. If setup fails, the ASSERT returns from here and
    // `body` is not run.
    auto conn = dbus::Connection::Open(Env().SessionBusAddress());
    ASSERT_TRUE(conn);
    AXCloudProbe probe;
    ASSERT_TRUE(probe.SetupDBus(*conn, probe));
    body(probe);
    probe.Unexport();
    conn->Close();
  }

  // Starting the process does not mean its name is on the bus yet, so this waits for the name; a
  // call made earlier could fail for want of an owner.
  static void StartHelper() {
    ASSERT_TRUE(helper_.Start(Env().ProcessOptions(
        "helper", {(test::BuildDir() / "bin" / "korvel-helper-stand-in").string()})));
    ASSERT_TRUE(WaitFor([] {
      auto has = system_.CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner",
                                         std::string("com.korvel.sync.Helper"));
      return has && *has;
    }));
  }

  // Static because the service is started once and shared by the tests of the suite; SetUp resets
  // the session between them, not these.
  static inline GDBusConnection* sharedBus_ = nullptr;
  static inline KorvelID* service_ = nullptr;
  static inline dbus::Connection loginClient_;
  static inline dbus::Connection other_;
  static inline dbus::Connection system_;
  static inline test::ChildProcess helper_;
};

// A login is expected only when a client id other than the service's own and a vordaid are handed
// over and OpenID is still empty. The session id does not matter: "no session id" still starts a
// login, "no vordaid" does not.
TEST_F(KorvelIDTest, SetFromTheLoginClientSavesTheSessionAndStartsLoginOnlyForOtherClients) {
  const struct {
    const char* name;
    // nullopt leaves the key out of the map altogether, which is a different input from an empty
    // string.
    std::optional<std::string> clientID, vordaID, sessionID;
    bool openID;  // the application cloud is already authorized
    bool login;
  } cases[] = {
      {"all three, another client", "other-client", "vorda-1", "sid-1", false, true},
      {"all three, own client id", kAXCloudClientID, "vorda-2", "sid-2", false, false},
      {"all three, already authorized", "other-client", "vorda-3", "sid-3", true, false},
      {"no client id", std::nullopt, "vorda-4", "sid-4", false, false},
      {"no vordaid", "other-client", std::nullopt, "sid-5", false, false},
      {"no session id", "other-client", "vorda-6", std::nullopt, false, true},
      {"only client id", "other-client", std::nullopt, std::nullopt, false, false},
      {"only session id", std::nullopt, std::nullopt, "sid-9", false, false},
      {"only vordaid", std::nullopt, "vorda-8", std::nullopt, false, false},
  };
  WithAXCloud([&](AXCloudProbe& probe) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Seeding "previous" shows that a member left out is cleared, not kept: after "no vordaid"
      // the session must hold "" and not "previous".
      session::ProcessSession().Update([&](session::SessionRecord& r) {
        r.OpenID = c.openID ? "open-1" : "";
        r.VordaID = "previous";
        r.SessionID = "previous";
      });
      dbus::VariantMap handOver;
      if (c.clientID) handOver["client_id"] = dbus::ToVariant(*c.clientID);
      if (c.vordaID) handOver["vordaid"] = dbus::ToVariant(*c.vordaID);
      if (c.sessionID) handOver["session_id"] = dbus::ToVariant(*c.sessionID);
      // One probe serves all the rows, so its count keeps growing and each row compares against
      // its own starting value.
      const int loginsBefore = probe.logins;

      auto reply = Call(loginClient_, "Set", dbus::MakeTuple(handOver));
      ASSERT_TRUE(reply) << reply.error().name << ": " << reply.error().message;

      const Json stored = StoredSession();
      // Indexing requires the vordaid key to be stored even when it is empty, while value() lets
      // session_id be absent.
      EXPECT_EQ(stored["vordaid"], c.vordaID.value_or(""));
      EXPECT_EQ(stored.value("session_id", std::string()), c.sessionID.value_or(""));
      EXPECT_EQ(session::ProcessSession().Snapshot().VordaID, c.vordaID.value_or(""));
      if (c.login) {
        EXPECT_TRUE(WaitFor([&] { return probe.logins == loginsBefore + 1; }));
      } else {
        // That no call comes cannot be waited for, so a wrong login gets 200 ms to show up before
        // the count is compared.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(probe.logins, loginsBefore);
      }
    }
  });
  // IsLogin follows the session only at the next NotifyLoginChange.
  EXPECT_EQ(Property("IsLogin"), dbus::ToVariant(false));
  // The last row leaves VordaID at "vorda-8", and that is what turns the property true. If a row
  // without a vordaid came last, the final check would fail.
  service_->NotifyLoginChange();
  EXPECT_EQ(Property("IsLogin"), dbus::ToVariant(true));
}

TEST_F(KorvelIDTest, SetFromAnyOtherConnectionIsRefusedAndChangesNothing) {
  session::ProcessSession().Update([](session::SessionRecord& r) {
    r.VordaID = "vorda-kept";
    r.SessionID = "sid-kept";
  });
  // Complete and well-formed, so the refusal can come only from who is calling.
  const dbus::VariantMap handOver = {{"client_id", dbus::ToVariant<std::string>("other")},
                                     {"vordaid", dbus::ToVariant<std::string>("vorda-evil")},
                                     {"session_id", dbus::ToVariant<std::string>("sid-evil")}};
  auto reply = Call(other_, "Set", dbus::MakeTuple(handOver));
  ASSERT_FALSE(reply);
  // The error is named after the interface and the method. The empty hand-over below gets the same
  // name, so only the message tells the two refusals apart.
  EXPECT_EQ(reply.error().name, "com.korvel.korvelid.Set");
  EXPECT_THAT(reply.error().message, HasSubstr("access forbidden"));
  EXPECT_EQ(session::ProcessSession().Snapshot().VordaID, "vorda-kept");
  EXPECT_EQ(session::ProcessSession().Snapshot().SessionID, "sid-kept");
  EXPECT_TRUE(StoredSession().is_null()) << "nothing may be saved";

  // The login client itself with nothing to hand over.
  auto empty = Call(loginClient_, "Set", dbus::MakeTuple(dbus::VariantMap{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().name, "com.korvel.korvelid.Set");
  EXPECT_EQ(empty.error().message, "wrong session data");
}

TEST_F(KorvelIDTest, GetAnswersTheSessionAsSortedJsonWithMobileEqualToPhone) {
  // Being logged out is not an error: the call succeeds with no bytes at all, not with an empty
  // JSON object.
  auto loggedOut = other_.CallTyped<std::vector<std::uint8_t>>(AccountObject(), "Get");
  ASSERT_TRUE(loggedOut) << loggedOut.error().Text();
  EXPECT_TRUE(loggedOut->empty());

  session::ProcessSession().Update([](session::SessionRecord& r) {
    r.VordaID = "vorda-g";
    r.SessionID = "sid-g";
    r.UID = "4242";
    r.Phone = "13900001111";
    r.Email = "g@example.invalid";
    r.Username = "gina";
  });
  auto got = other_.CallTyped<std::vector<std::uint8_t>>(AccountObject(), "Get");
  ASSERT_TRUE(got) << got.error().Text();
  const std::string text(got->begin(), got->end());
  // ordered_json keeps the members in the order of the text. The plain Json type sorts its keys
  // itself, so the sortedness check at the end would pass whatever the service sent.
  const auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(json.size(), 13u);
  EXPECT_EQ(json["Mobile"], json["Phone"]);
  EXPECT_EQ(json["Phone"], "13900001111");
  // UID is text in the session, "4242", but has to reach callers as the number 4242.
  ASSERT_TRUE(json["UserID"].is_number_integer());
  EXPECT_EQ(json["UserID"], 4242);
  EXPECT_EQ(json["IsLoggedIn"], true);
  EXPECT_EQ(json["SessionID"], "sid-g");
  EXPECT_EQ(json["HardwareID"], std::string(64, 'e'));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(KorvelIDTest, IsLoginAndUserInfoFollowLoginStateSignals) {
  auto watcher = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(watcher);
  // The bus daemon delivers a broadcast signal only to connections with a matching rule, so the
  // rule is in place before the first signal is emitted.
  ASSERT_TRUE(watcher->AddMatch(std::string("type='signal',interface='org.freedesktop.DBus."
                                            "Properties',member='PropertiesChanged',path='") +
                                kObjectPath + "'"));
  auto changes = dbus::SubscribeSignals(*watcher,
                                        {.interface = "org.freedesktop.DBus.Properties",
                                         .member = "PropertiesChanged",
                                         .path = kObjectPath},
                                        50);
  // Drains the queue until nothing has arrived for 300 ms, so each call counts only the
  // announcements since the last one, and a result of 0 means a quiet 300 ms.
  auto isLoginAnnouncements = [&] {
    int count = 0;
    while (auto s = changes->ReceiveFor(300ms)) {
      // The body of PropertiesChanged is the interface name, the changed properties and the
      // invalidated ones; child 1 is the map of changed values. The lookup gives null when IsLogin
      // is not among them.
      dbus::Variant changed(g_variant_get_child_value(s->body.get(), 1));
      if (dbus::Variant(g_variant_lookup_value(changed.get(), "IsLogin", nullptr))) ++count;
    }
    return count;
  };
  // The application cloud announces on the account object from this process's connection.
  auto emit = [](const dbus::Variant& args) {
    ASSERT_TRUE(service_->Conn().EmitSignal(kObjectPath, kInterface, "LoginState", args));
  };
  ASSERT_EQ(Property("IsLogin"), dbus::ToVariant(false));

  session::ProcessSession().Update([](session::SessionRecord& r) {
    r.VordaID = "vorda-s";
    r.UID = "77";
  });
  emit(dbus::MakeTuple(std::int32_t{1}, std::string("vorda-s"), std::string("77")));
  // Emitting returns before the service has handled the signal, so the property is polled instead
  // of read once.
  EXPECT_TRUE(WaitFor([] { return Property("IsLogin") == dbus::ToVariant(true); }));
  EXPECT_EQ(isLoginAnnouncements(), 1);
  auto userInfo = dbus::FromVariant<dbus::VariantMap>(Property("UserInfo"));
  ASSERT_TRUE(userInfo);
  EXPECT_EQ(userInfo->at("UserID"), dbus::ToVariant<std::int64_t>(77));
  EXPECT_EQ(userInfo->at("IsLoggedIn"), dbus::ToVariant(true));
  EXPECT_TRUE(GetKorvelIDLoginState());

  // A first argument of another type is passed over.
  session::ProcessSession().Update([](session::SessionRecord& r) { r.VordaID.clear(); });
  // The session is already logged out at this point, so a service that acted on the signal would
  // turn IsLogin false. That it stays true shows the signal was ignored.
  emit(dbus::MakeTuple(std::string("2")));
  EXPECT_EQ(isLoginAnnouncements(), 0);
  EXPECT_EQ(Property("IsLogin"), dbus::ToVariant(true));

  emit(dbus::MakeTuple(std::int32_t{2}, std::string()));
  EXPECT_TRUE(WaitFor([] { return Property("IsLogin") == dbus::ToVariant(false); }));
  EXPECT_EQ(isLoginAnnouncements(), 1);
  EXPECT_FALSE(GetKorvelIDLoginState());

  // The same signal again announces nothing.
  emit(dbus::MakeTuple(std::int32_t{2}, std::string()));
  EXPECT_EQ(isLoginAnnouncements(), 0);
  watcher->Close();
}

TEST_F(KorvelIDTest, PrivacyCallsPassThroughToTheHelperAndNameTheMethodWhenItIsGone) {
  StartHelper();
  auto before = other_.CallTyped<bool>(AccountObject(), "HasConfirmPrivacy", std::string("k1"));
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(*before);
  ASSERT_TRUE(other_.CallTyped<void>(AccountObject(), "ConfirmPrivacy", std::string("k1")));
  auto after = other_.CallTyped<bool>(AccountObject(), "HasConfirmPrivacy", std::string("k1"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);

  helper_.Stop();
  // Waits until the bus has dropped the name, so that the calls below cannot still reach the old
  // process.
  ASSERT_TRUE(WaitFor([] {
    auto has = system_.CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner",
                                       std::string("com.korvel.sync.Helper"));
    return has && !*has;
  }));
  for (const char* method : {"HasConfirmPrivacy", "ConfirmPrivacy"}) {
    SCOPED_TRACE(method);
    auto reply = Call(other_, method, dbus::MakeTuple(std::string("k1")));
    ASSERT_FALSE(reply);
    // The failure carries the name of the method that was called, while its message names the
    // helper that could not be reached.
    EXPECT_EQ(reply.error().name, std::string("com.korvel.korvelid.") + method);
    EXPECT_THAT(reply.error().message, HasSubstr("com.korvel.sync.Helper"));
  }
}

TEST_F(KorvelIDTest, FlushUseInfoFromAnotherProgramIsForbiddenInTheNumberedForm) {
  auto reply = Call(other_, "FlushUseInfo");
  ASSERT_FALSE(reply);
  // Unlike Set, this method answers with the general D-Bus failure name and puts code and text
  // into a JSON message, which is compared as exact text.
  EXPECT_EQ(reply.error().name, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(reply.error().message, R"({"code":7503,"msg":"access forbidden","data":null})");
}

TEST_F(KorvelIDTest, FlushUseInfoFromTheControlCenterRenewsTheSession) {
  if (getuid() != 0) GTEST_SKIP() << "installing at the control centre's path needs root";
  // A bus client run from the control centre's path is the control centre to the service.
  const test::TrustedPathsLock trusted;
  // Built with the lock and declared after it, so it is destroyed first and the lock is still held
  // while the program goes away.
  const test::TrustedProgram installed(trusted, std::filesystem::path(kControlCenterPath));
  if (!installed.Installed()) {
    GTEST_SKIP() << "a control centre is installed at " << kControlCenterPath;
  }
  const std::filesystem::path& controlCenter = installed.Path();
  // Has to be a process of its own started from the installed path, because the suite's own
  // connections all belong to the test executable.
  auto flush = [&] {
    return Env().Run({controlCenter.string(), "--bus=" + Env().SessionBusAddress(), "--print-reply",
                      "--dest=com.korvel.korvelid", "/com/korvel/korvelid",
                      "com.korvel.korvelid.FlushUseInfo"});
  };

  // Without an application-cloud token there is nothing to renew; the properties are re-read
  // all the same.
  session::ProcessSession().Update([](session::SessionRecord& r) { r.VordaID = "vorda-f"; });
  auto renewed = flush();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->exitCode, 0) << renewed->output;
  EXPECT_EQ(Property("IsLogin"), dbus::ToVariant(true));

  // An expired session is reported in the numbered form.
  session::ProcessSession().Update([](session::SessionRecord& r) { r.AXCloudToken = "tok-f"; });
  auto expired = flush();
  ASSERT_TRUE(expired);
  EXPECT_NE(expired->exitCode, 0);
  EXPECT_THAT(expired->output, HasSubstr(R"({"code":7502,"msg":"not login or login expired")"));
  // Taking the event checks that the expired session is to be cleared, and also removes it from
  // the process-wide queue.
  auto queued = session::EventQueue().ReceiveFor(1s);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->IType, session::MsgSessionClear);
}

TEST_F(KorvelIDTest, LoginAndLogoutAreCarriedOutByTheApplicationCloud) {
  // No probe owns the application cloud's name here, so both calls must fail with an error that
  // names the missing service.
  for (const char* method : {"Login", "Logout"}) {
    auto reply = Call(other_, method);
    ASSERT_FALSE(reply) << method;
    EXPECT_EQ(reply.error().name, std::string("com.korvel.korvelid.") + method);
    EXPECT_THAT(reply.error().message, HasSubstr("com.korvel.axcloud.Daemon"));
  }
  WithAXCloud([](AXCloudProbe& probe) {
    EXPECT_TRUE(Call(other_, "Login"));
    EXPECT_TRUE(Call(other_, "Logout"));
    // No waiting is needed, unlike in the Set test: the probe counts before it replies, and Call
    // returns only with the reply.
    EXPECT_EQ(probe.logins, 1);
    EXPECT_EQ(probe.logouts, 1);
  });
}

TEST_F(KorvelIDTest, IntrospectionDeclaresTheWholeSurface) {
  auto xml = other_.CallTyped<std::string>(
      {kBusName, kObjectPath, "org.freedesktop.DBus.Introspectable"}, "Introspect");
  ASSERT_TRUE(xml) << xml.error().Text();
  // The parts are compared as text, so attribute order and spacing count. The property entries
  // stop after the type, which leaves their access attribute unchecked.
  for (const char* part :
       {R"(<method name="Set">)", R"(<arg type="a{sv}" direction="in"/>)", R"(<method name="Get">)",
        R"(<arg type="ay" direction="out"/>)", R"(<method name="FlushUseInfo">)",
        R"(<method name="HasConfirmPrivacy">)", R"(<property name="HardwareID" type="s")",
        R"(<property name="UserInfo" type="a{sv}")", R"(<property name="DeviceUnlocked" type="b")",
        R"(<signal name="LoginState">)", R"(<arg name="loginType" type="i" direction="out"/>)",
        R"(<signal name="Error">)"}) {
    EXPECT_THAT(*xml, HasSubstr(part));
  }
  EXPECT_EQ(Property("HardwareID"), dbus::ToVariant(std::string(64, 'e')));
  EXPECT_EQ(Property("DeviceUnlocked"), dbus::ToVariant(false));
}

}  // namespace
}  // namespace korvel::account
