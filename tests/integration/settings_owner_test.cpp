// korvel-devcloud's settings-owner stand-in against a sync service of the test's own making:
// it registers with whoever owns com.korvel.sync.Daemon, and again after a restart of that
// service; Get answers the document file and Set replaces it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dbus/connection.h"
#include "dbus/dbus_proxy.h"
#include "dbus/service_spec.h"
#include "support/test_env.h"
#include "support/wait_for.h"

namespace korvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// Interface the owner serves at its registered path. The refused Set near the end of the Get/Set
// test expects an error name made of this name plus the method.
constexpr const char* kConfigInterface = "com.korvel.sync.Config";

// One Register call. The module and path are the caller's arguments, while the sender comes from
// the bus connection, so the two together give an address at which the owner can be called back.
struct OwnerRegistration {
  std::string sender, module, path;
};

// Plays the sync service's part: owns com.korvel.sync.Daemon and keeps every Register it hears.
class RecordingSyncService : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  // The Register handler captures this, so the object has to leave the bus before heard_ and
  // mutex_ are destroyed.
  ~RecordingSyncService() override { Unexport(); }

  std::string GetDBusInterface() const override { return "com.korvel.sync.Daemon"; }
  std::string GetDBusName() const override { return "com.korvel.sync.Daemon"; }
  std::string GetDBusPath() const override { return "/com/korvel/sync/Daemon"; }
  dbus::ServiceSpec MakeDBusSpec() override {
    return {.methods = {dbus::Method("Register",
                                     [this](const dbus::Sender& caller, const std::string& module,
                                            const std::string& path) -> dbus::Reply<> {
                                       // Calls arrive while the test thread polls Heard, so both
                                       // sides take the mutex.
                                       std::lock_guard lock(mutex_);
                                       heard_.push_back({caller.name, module, path});
                                       return {};
                                     })}};
  }

  // Returns a copy made under the lock, so a caller can go through it while further registrations
  // come in.
  std::vector<OwnerRegistration> Heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<OwnerRegistration> heard_;
};

class SettingsOwnerTest : public TestEnvSuite<SettingsOwnerTest> {
 public:
  static TestEnvOptions EnvOptions() { return {.sessionBus = true}; }

 protected:
  // The base set-up may stop at a fatal failure, which returns only from that function. Its
  // outcome is therefore asked for before the environment is used.
  void SetUp() override {
    TestEnvSuite::SetUp();
    // The frame's call monitor opens a session-bus connection of its own.
    if (!HasFatalFailure()) Env().ExportEnvironment();
  }
  // The owner process goes first, so it does not see the services vanish and react to that while
  // the test is being taken down.
  void TearDown() override {
    owner_.Stop();
    services_.clear();
  }

  // Each call opens a new connection, so two services started by one test are different peers on
  // the bus. The function returns a value and so cannot use ASSERT; a failure is recorded and a
  // default connection handed back. The error text is evaluated only when the check fails.
  dbus::Connection Connect() {
    auto conn = dbus::Connection::Open(Env().SessionBusAddress());
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? *conn : dbus::Connection();
  }

  // A sync service on a connection of its own, as a daemon (re)started.
  RecordingSyncService& StartSyncService() {
    auto service = std::make_unique<RecordingSyncService>();
    auto exported = service->SetupDBus(Connect(), *service);
    EXPECT_TRUE(exported) << exported.error().Text();
    services_.push_back(std::move(service));
    // The reference stays good when a later service makes the vector grow, because the vector
    // moves the pointers and not the services themselves.
    return *services_.back();
  }

  std::vector<std::string> OwnerCommand(std::vector<std::string> args) {
    std::vector<std::string> argv = {(BuildDir() / "bin" / "korvel-devcloud").string(),
                                     "settings-owner"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // ASSERT macros return without a value, so this helper has to stay void. Starting the process
  // says nothing about its progress, hence the wait for its ready line, which has to come even
  // when no sync service is on the bus yet.
  void StartOwner(const std::string& logName, std::vector<std::string> args) {
    ASSERT_TRUE(owner_.Start(Env().ProcessOptions(logName, OwnerCommand(std::move(args)))));
    ASSERT_TRUE(WaitFor([&] {
      return owner_.Output().find("settings owner ready") != std::string::npos;
    })) << owner_.Output();
  }

  // The registrations `service` heard once there are `count` of them (fewer after a time-out).
  std::vector<OwnerRegistration> AwaitRegistrations(const RecordingSyncService& service,
                                                    size_t count) {
    EXPECT_TRUE(WaitFor([&] { return service.Heard().size() >= count; })) << owner_.Output();
    return service.Heard();
  }

  TempDir dir_;
  ChildProcess owner_;
  // Holds stopped services too, so a test can still ask an earlier one what it heard.
  std::vector<std::unique_ptr<RecordingSyncService>> services_;
};

TEST_F(SettingsOwnerTest, RegistersWhenTheSyncServiceAppearsAndAfterEachRestart) {
  // Started first, as at a desktop login where the daemon comes up later.
  StartOwner("dock-owner", {"--module", "dock", "--file", (dir_.Path() / "dock.json").string()});

  auto& first = StartSyncService();
  const auto heardFirst = AwaitRegistrations(first, 1);
  ASSERT_EQ(heardFirst.size(), 1u);
  EXPECT_EQ(heardFirst[0].module, "dock");
  EXPECT_EQ(heardFirst[0].path, "/com/korvel/devcloud/SettingsOwner/dock");
  // Unique bus names begin with a colon. Such a name belongs to one connection and is not handed
  // out again while the bus runs.
  EXPECT_TRUE(heardFirst[0].sender.starts_with(":")) << heardFirst[0].sender;

  // The daemon restarts: its registrations are gone, the name gets a new owner.
  first.Unexport();
  auto& second = StartSyncService();
  const auto heardSecond = AwaitRegistrations(second, 1);
  ASSERT_EQ(heardSecond.size(), 1u);
  EXPECT_EQ(heardSecond[0].module, "dock");
  EXPECT_EQ(heardSecond[0].path, heardFirst[0].path);
  // The same unique name shows that the owner kept its process and connection through the restart
  // and merely registered anew.
  EXPECT_EQ(heardSecond[0].sender, heardFirst[0].sender);
  // Nothing more may have reached the first service once it had left the bus.
  EXPECT_EQ(first.Heard().size(), 1u);

  // Stop sends SIGTERM. An owner that handles it and exits normally gives 0, whereas one killed by
  // the signal would give 128 + 15 = 143.
  EXPECT_EQ(owner_.Stop(), 0);
}

TEST_F(SettingsOwnerTest, GetAnswersTheFileAndSetReplacesItAtomically) {
  auto& service = StartSyncService();
  const auto docDir = dir_.Path() / "owner";
  std::filesystem::create_directories(docDir);
  const auto file = docDir / "network.json";
  StartOwner("network-owner", {"--module", "network", "--file", file.string(), "--path",
                               "/org/example/NetworkSettings"});
  const auto heard = AwaitRegistrations(service, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].module, "network");
  EXPECT_EQ(heard[0].path, "/org/example/NetworkSettings");
  // Addressed by the unique name and path from the registration alone, so the test needs no
  // well-known name for the owner.
  const dbus::ObjectRef owner{heard[0].sender, heard[0].path, kConfigInterface};

  auto conn = Connect();
  auto getDocument = [&]() -> std::string {
    auto got = conn.CallTyped<Bytes>(owner, "Get");
    EXPECT_TRUE(got) << got.error().Text();
    // The marker keeps a failed call apart from an empty document, which is a valid answer in two
    // of the cases below.
    return got ? std::string(got->begin(), got->end()) : "<failed>";
  };

  const std::string stored = R"({"version":"","connections":[]})";
  struct GetCase {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    std::string answer;
  };
  for (const GetCase& c :
       {GetCase{"missing file", std::nullopt, ""}, GetCase{"empty file", std::string(), ""},
        GetCase{"document", stored, stored}}) {
    // Each case starts without the file, so the missing-file case is real and the others do not
    // see the content of the one before. Removing a file that is not there is no error.
    std::filesystem::remove(file);
    if (c.file) dir_.Write("owner/network.json", *c.file);
    EXPECT_EQ(getDocument(), c.answer) << c.what;
  }

  const std::string secret = "psk=correct-horse-battery";
  const std::string applied =
      R"({"version":"20240101000000","connections":[{"contents":")" + secret + R"("}]})";
  ASSERT_TRUE(conn.CallTyped<void>(owner, "Set", Bytes(applied.begin(), applied.end())));
  // Read from disk as well as through Get, so an owner that merely remembered the document would
  // not pass.
  EXPECT_EQ(ReadFile(file), applied);
  EXPECT_EQ(getDocument(), applied);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the user,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the document: no temporary file left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(docDir)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("network.json"));

  // A document that cannot be written is the caller's error, named after the method.
  std::filesystem::remove_all(docDir);
  // With the directory gone the owner has nowhere to write. The untyped call is used because the
  // test looks at the error's name.
  auto refused = conn.CallForReply(owner, "Set", dbus::MakeTuple(Bytes{'{', '}'}), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name, "com.korvel.sync.Config.Set");

  // Sizes are logged, documents never: they can hold Wi-Fi passwords.
  const std::string log = owner_.Output();
  // The applied document is 85 bytes long: 56 before the inner value, 25 for the value and 4 after
  // it. The log therefore has to contain "85 bytes".
  EXPECT_THAT(log, HasSubstr(std::to_string(applied.size()) + " bytes"));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST_F(SettingsOwnerTest, RefusesCommandLinesItCannotServe) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  const std::string file = (dir_.Path() / "x.json").string();
  // Status 2 stands for a command line that is incomplete or has an unknown option, 1 for one that
  // parses but gives no valid object path. The path "dock/settings" lacks the leading slash, and
  // "dock-1" has a hyphen, which D-Bus does not allow in a path element.
  for (const Case& c :
       {Case{"no file", {"--module", "dock"}, 2},
        Case{"unknown option", {"--module", "dock", "--file", file, "--x"}, 2},
        Case{"not an object path",
             {"--module", "dock", "--file", file, "--path", "dock/settings"},
             1},
        Case{"module that makes no object path", {"--module", "dock-1", "--file", file}, 1}}) {
    // The time limit keeps a command line that is wrongly accepted from leaving the test waiting
    // on a running owner.
    auto run = Env().Run(OwnerCommand(c.args), std::nullopt, std::chrono::seconds(10));
    ASSERT_TRUE(run) << c.what;
    EXPECT_EQ(run->exitCode, c.status) << c.what << "\n" << run->output;
  }
}

}  // namespace
}  // namespace korvel::test
