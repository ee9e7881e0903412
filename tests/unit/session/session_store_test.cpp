// The session against a real gnome-keyring and korvel-devcloud's application-cloud stand-in.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/numbered_errors.h"
#include "keyring/keyring.h"
#include "session/event_queue.h"
#include "session/session_data.h"
#include "support/test_env.h"

namespace korvel::session {
namespace {

using namespace std::chrono;
using Json = nlohmann::json;

// Gives each test an empty keyring and an empty event queue, on top of one environment, one
// settings file and one bus connection that the whole suite shares. SetUp has to export the
// environment before it touches the bus or the keyring, and has to write the settings before a
// test makes the session read them.
class SessionStoreTest : public test::TestEnvSuite<SessionStoreTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.keyring = true, .devcloud = true}; }

  // Waits, without a time limit, until no keyring task is pending, because such a task still needs
  // the bus and keyring that are taken down next.
  static void TearDownTestSuite() {
    while (keyring::PendingTasks() != 0) std::this_thread::sleep_for(10ms);
    // libsecret keeps its service connection for the life of the process, as the daemon does;
    // this is the only keyring suite of the program, so no later environment needs a new one.
    TestEnvSuite::TearDownTestSuite();
    // The variable points into this suite's environment directory, so it must not outlast the
    // suite.
    unsetenv("KORVEL_SYSROOT");
    if (sharedBus_ != nullptr) g_object_unref(sharedBus_);
    sharedBus_ = nullptr;
  }

 protected:
  void SetUp() override {
    TestEnvSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before Env() is used.
    if (HasFatalFailure()) return;
    Env().ExportEnvironment();
    if (!settingsWritten_) {
      // The settings are read once per process: this suite is the only one that needs them.
      const auto root = Env().Dir() / "sysroot";
      const auto dir = root / "usr/share/korvel-korvelid-daemon/settings";
      std::filesystem::create_directories(dir);
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the variable below leads anyone to it.
      std::ofstream(dir / "settings.ini") << "[axcloud]\nServer=" << Env().DevcloudUrl()
                                          << "/axcloud\nClientID=korvel-axcloud-desktop\n";
      setenv("KORVEL_SYSROOT", root.c_str(), 1);
      settingsWritten_ = true;
    }
    // libsecret's shared connection must not end the test process when the bus goes away.
    if (sharedBus_ == nullptr) {
      // GLib hands out one shared connection per bus type, so the flag set below also holds for
      // libsecret's use of it. The address comes from the process environment, hence the export
      // first.
      sharedBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      ASSERT_NE(sharedBus_, nullptr);
      g_dbus_connection_set_exit_on_close(sharedBus_, FALSE);
    }
    // Both items may be left over from an earlier test. The result is ignored because a missing
    // item is the usual case.
    for (auto service : {kSessionService, kOldSessionService}) {
      (void)keyring::Delete(service, kSessionUser);
    }
    while (EventQueue().Size() != 0) (void)EventQueue().Receive();
  }

  // Returns the item's text, or the error text in angle brackets. Stored JSON objects start with
  // '{', so a leading '<' tells a test that nothing could be read.
  static std::string Stored(std::string_view service) {
    auto got = keyring::Get(service, kSessionUser);
    return got ? *got : "<" + got.error().Text() + ">";
  }

  // Signs `user` in at the account stand-in; its answer holds the code and the account session.
  static Json SignIn(const std::string& user, const std::string& state) {
    httplib::Client client("127.0.0.1", Env().DevcloudPort());
    auto answer =
        client.Post("/account/devcloud/signin", Json{{"username", user}, {"state", state}}.dump(),
                    "application/json");
    // ASSERT macros work only in functions returning void, so a failure is recorded here and the
    // next line returns a null value when there was no answer at all.
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? Json::parse(answer->body)["data"] : Json();
  }

  // The suite's own reference, taken by the first SetUp and released in TearDownTestSuite.
  static inline GDBusConnection* sharedBus_ = nullptr;
  // Static because gtest builds a new fixture object for each test; a plain member would be false
  // every time.
  static inline bool settingsWritten_ = false;
};

TEST_F(SessionStoreTest, LoadMigratesTheOldItemAndTheNextSaveWritesTheCurrentOne) {
  // Only the old service gets an item. Its "SessionID" member is read into SID, which Load then
  // has to move to SessionID.
  ASSERT_TRUE(keyring::Set(kOldSessionService, kSessionUser,
                           R"({"SessionID":"sid-old","vordaid":"vorda-7","uid":"7"})"));
  SessionData s;
  // The current item is missing, so its (empty) text does not decode: Load says so.
  EXPECT_FALSE(s.Load());
  EXPECT_EQ(s.SessionID, "sid-old");
  EXPECT_EQ(s.SID, "");
  EXPECT_EQ(s.VordaID, "vorda-7");
  EXPECT_EQ(s.UID, "7");
  EXPECT_EQ(Stored(kSessionService).front(), '<') << "Load must not save";

  // Load changed only the record in memory; this Save is what puts the migrated form under the
  // current service.
  ASSERT_TRUE(s.Save());
  const Json current = Json::parse(Stored(kSessionService));
  EXPECT_EQ(current["session_id"], "sid-old");
  EXPECT_FALSE(current.contains("SessionID"));
  EXPECT_EQ(current["vordaid"], "vorda-7");

  // A complete current item wins over the old one and needs no migration.
  SessionData again;
  EXPECT_TRUE(again.Load());
  EXPECT_EQ(again.SessionID, "sid-old");
}

TEST_F(SessionStoreTest, LoadWithNeitherItemIsNotFoundAndLeavesTheRecordEmpty) {
  SessionData s;
  auto loaded = s.Load();
  // Stops here on an unexpected success, since the next line reads the error.
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(keyring::ErrSecretNotFound()));
  EXPECT_EQ(s.Snapshot(), SessionRecord());
}

// Clear takes the token that the caller believes is current. With "tok-earlier" against
// "tok-current" it succeeds without doing anything, so a late request about a replaced token
// cannot end the newer session.
TEST_F(SessionStoreTest, ClearWithAnotherTokenLeavesRecordAndKeyringAlone) {
  SessionData s;
  s.Update([](SessionRecord& r) {
    r.AXCloudToken = "tok-current";
    r.VordaID = "vorda-1";
  });
  ASSERT_TRUE(s.Save());
  // With an old item present, the matching Clear below can delete both items and so report
  // success.
  ASSERT_TRUE(keyring::Set(kOldSessionService, kSessionUser, "{}"));
  const std::string before = Stored(kSessionService);

  EXPECT_TRUE(s.Clear("tok-earlier"));
  EXPECT_EQ(s.AXCloudToken, "tok-current");
  EXPECT_EQ(s.VordaID, "vorda-1");
  EXPECT_EQ(Stored(kSessionService), before);
  EXPECT_EQ(Stored(kOldSessionService), "{}");

  // With the current token and the old item present, both go and nothing is reported.
  EXPECT_TRUE(s.Clear("tok-current"));
  EXPECT_EQ(s.Snapshot(), SessionRecord());
  EXPECT_TRUE(keyring::Get(kSessionService, kSessionUser).error().Is(keyring::ErrSecretNotFound()));
  EXPECT_TRUE(
      keyring::Get(kOldSessionService, kSessionUser).error().Is(keyring::ErrSecretNotFound()));
}

// The missing old item is reported, but it does not stop the rest: the record is emptied and the
// current item is gone by the time the error comes back.
TEST_F(SessionStoreTest, ClearWithTheCurrentTokenAndNoOldItemEmptiesAndReportsNotFound) {
  SessionData s;
  s.Update([](SessionRecord& r) {
    r.AXCloudToken = "tok-current";
    r.HardwareID = std::string(64, 'b');
    r.AXCloudLogin = true;
  });
  ASSERT_TRUE(s.Save());
  auto cleared = s.Clear("tok-current");
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().Is(keyring::ErrSecretNotFound()));
  EXPECT_EQ(s.Snapshot(), SessionRecord());
  EXPECT_TRUE(keyring::Get(kSessionService, kSessionUser).error().Is(keyring::ErrSecretNotFound()));
}

// An empty token gives ErrParamInvalid whether or not the session has expired, and queues nothing.
// Only an expired session that still holds a token gives ErrLoginExpired and queues one clear
// message. In the second case, ahead - 2h is one hour ago.
TEST_F(SessionStoreTest, TokenOnExpiredOrTokenlessSessions) {
  const auto ahead = time_point_cast<nanoseconds>(system_clock::now()) + 1h;
  const struct {
    const char* name;
    std::string openID;
    Time expiry;
    std::string token;
    const Error* want;  // null: the token comes back
    bool queued;
  } cases[] = {
      {"expired with token", "", ahead, "tok-expired", &ErrLoginExpired, true},
      {"expiry passed with token", "open", ahead - 2h, "tok-passed", &ErrLoginExpired, true},
      {"expired without token", "", kZeroTime, "", &ErrParamInvalid, false},
      {"valid without token", "open", ahead, "", &ErrParamInvalid, false},
      {"valid with token", "open", ahead, "tok-valid", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s;
    s.Update([&](SessionRecord& r) {
      r.OpenID = c.openID;
      r.Expiry = c.expiry;
      r.AXCloudToken = c.token;
    });
    auto token = s.Token();
    if (c.want == nullptr) {
      ASSERT_TRUE(token);
      EXPECT_EQ(*token, c.token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_TRUE(token.error().Is(*c.want)) << token.error().Text();
      EXPECT_EQ(token.error().Code(), c.want->Code());
    }
    // Checked fatally before Receive, so that is called only when a message is waiting. It also
    // shows that the previous case left nothing behind.
    ASSERT_EQ(EventQueue().Size(), c.queued ? 1u : 0u);
    if (c.queued) {
      auto msg = EventQueue().Receive();
      EXPECT_EQ(msg->IType, MsgSessionClear);
      // The message carries the expired token as a std::string; any_cast throws if Data holds
      // another type.
      EXPECT_EQ(std::any_cast<std::string>(msg->Data), c.token);
    }
  }
}

TEST_F(SessionStoreTest, AuthorizeAndRefreshAgainstTheApplicationCloud) {
  const Json signin = SignIn("alice", "korvel-axcloud");
  SessionData s;
  // The account's own ids come from the sign-in answer, and are set first so that the checks after
  // the renewal can show they are kept.
  s.Update([&](SessionRecord& r) {
    r.VordaID = signin["vordaid"];
    r.SessionID = signin["session_id"];
  });
  ASSERT_TRUE(s.DoAuthorized(signin["code"], "korvel-axcloud", std::string(64, 'c')));
  // A copy, so the values from before the renewal stay available for comparison and for putting
  // the old token back later.
  const SessionRecord authorized = s.Snapshot();
  EXPECT_TRUE(authorized.AXCloudLogin);
  EXPECT_FALSE(authorized.AXCloudToken.empty());
  EXPECT_FALSE(authorized.OpenID.empty());
  EXPECT_EQ(authorized.Username, "alice");
  EXPECT_EQ(authorized.MachineID, std::string(64, 'c'));
  EXPECT_FALSE(s.IsExpired());
  EXPECT_EQ(Json::parse(Stored(kSessionService))["token"], authorized.AXCloudToken);

  // A code works once.
  EXPECT_TRUE(s.DoAuthorized(signin["code"], "korvel-axcloud", "m").error().Is(ErrParamInvalid));

  ASSERT_TRUE(s.RefreshSession());
  // A renewal replaces the token and sets the refresh time, while the fields that identify the
  // user and the session keep their values.
  const SessionRecord renewed = s.Snapshot();
  EXPECT_NE(renewed.AXCloudToken, authorized.AXCloudToken);
  EXPECT_NE(renewed.RefreshSessionTime, kZeroTime);
  EXPECT_EQ(renewed.UID, authorized.UID);
  EXPECT_EQ(renewed.VordaID, authorized.VordaID);
  EXPECT_EQ(renewed.OpenID, authorized.OpenID);
  EXPECT_EQ(renewed.SessionID, authorized.SessionID);
  EXPECT_EQ(renewed.Phone, authorized.Phone);
  EXPECT_EQ(Json::parse(Stored(kSessionService))["token"], renewed.AXCloudToken);

  // The replaced token is no longer honoured: 401 is an expired login.
  s.Update([&](SessionRecord& r) { r.AXCloudToken = authorized.AXCloudToken; });
  EXPECT_TRUE(s.RefreshSession().error().Is(ErrLoginExpired));
}

TEST_F(SessionStoreTest, RenewalsAtTheSameTimeBothSucceed) {
  const Json signin = SignIn("cy", "korvel-axcloud");
  SessionData s;
  ASSERT_TRUE(s.DoAuthorized(signin["code"], "korvel-axcloud", "machine"));
  // A slow server keeps the first renewal open while the second is asked for.
  httplib::Client client("127.0.0.1", Env().DevcloudPort());
  // The refresh answer is held for 300 ms. The second call starts about 100 ms after the thread,
  // so it should overlap the first by roughly 200 ms.
  const Json slow = {{"method", "GET"}, {"path", "/axcloud/api/v0/refresh"}, {"delay_ms", 300}};
  ASSERT_EQ(client.Post("/devcloud/answers", slow.dump(), "application/json")->status, 200);
  // Written by the thread and read only after join, so it needs no lock.
  Status first;
  std::thread other([&] { first = s.RefreshSession(); });
  std::this_thread::sleep_for(100ms);
  const Status second = s.RefreshSession();
  other.join();
  // A renewal sent with an already replaced token would be answered with 401 and give
  // ErrLoginExpired, so both succeeding means neither call used a stale token.
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(second) << second.error().Text();
  // The keyring and the record must end with the same token, whichever renewal finished last.
  EXPECT_EQ(Json::parse(Stored(kSessionService))["token"], s.Snapshot().AXCloudToken);
}

TEST_F(SessionStoreTest, RefreshAnswerWithAnEmptyTokenChangesNothing) {
  const Json signin = SignIn("bob", "korvel-axcloud");
  SessionData s;
  ASSERT_TRUE(s.DoAuthorized(signin["code"], "korvel-axcloud", "machine"));
  const SessionRecord before = s.Snapshot();
  const std::string storedBefore = Stored(kSessionService);

  httplib::Client client("127.0.0.1", Env().DevcloudPort());
  // The answer reports success and carries a new expiry, size limit and nickname; only its token
  // is empty.
  const Json script = {{"method", "GET"},
                       {"path", "/axcloud/api/v0/refresh"},
                       {"body",
                        {{"result", true},
                         {"code", 0},
                         {"data",
                          {{"token", ""},
                           {"expiry", "2031-01-01T00:00:00Z"},
                           {"file_size_max", 5},
                           {"info", {{"NickName", "changed"}}}}}}}};
  ASSERT_EQ(client.Post("/devcloud/answers", script.dump(), "application/json")->status, 200);

  // The call still succeeds, but none of the other values, such as the size limit of 5, reach the
  // record or the keyring.
  EXPECT_TRUE(s.RefreshSession());
  EXPECT_EQ(s.Snapshot(), before);
  EXPECT_EQ(Stored(kSessionService), storedBefore);
}

}  // namespace
}  // namespace korvel::session
