// korvel-sync-helper as a process on a private system bus, answering korvel-devcloud's account
// server: its properties and introspection, the hardware record, the device identifier, the
// binding and captcha requests of trusted programs (real executables at the trusted paths),
// privacy confirmations, a second instance, the server time-out.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hardware_record.h"
#include "dbus/connection.h"
#include "dbus/gobject_ptr.h"
#include "dbus/hardware_variant.h"
#include "support/helper_machine.h"
#include "support/test_env.h"
#include "support/trusted_program.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the sync helper as a child process on test buses and checks its D-Bus answers, the files it
// writes and the requests logged by korvel-devcloud. HelperTest shares one environment, machine,
// connection and helper among its tests, so files and server state carry over and request counts
// are compared with a figure taken beforehand. Ordinary calls go through Call on the shared
// connection; where the caller's executable matters, Peer runs a dbus-send from a chosen path.
// HelperProcessTest starts a helper for each test without an account server, and HelperPolicyTest
// brings up its own bus with the installed policy.
const dbus::ObjectRef kHelper{"com.korvel.sync.Helper", "/com/korvel/sync/Helper",
                              "com.korvel.sync.Helper"};
// Same object as kHelper, but addressed through the standard properties interface.
const dbus::ObjectRef kHelperProps{"com.korvel.sync.Helper", "/com/korvel/sync/Helper",
                                   "org.freedesktop.DBus.Properties"};

// A binding the account server knows before the test begins.
constexpr const char* kSeededQOVID = "Q-seeded";
// These values form the one seeded binding that StateDir writes. Tests use "uuid-2" with the same
// QOVID as the unbound counterpart.
constexpr const char* kSeededUUID = "uuid-1";
constexpr const char* kSeededUBID = "UB-1";
constexpr const char* kSeededAccount = "user@example.com";

// Waits until someone owns the helper's name; false when `helper` ended first or it took long.
bool WaitForName(const dbus::Connection& conn, ChildProcess& helper) {
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    // Asks the bus daemon, so nothing is sent to a helper that may not be ready. A failed call
    // counts as "not yet" and is tried again.
    auto owned = conn.CallTyped<bool>(dbus::BusDaemon(), "NameHasOwner", kHelper.destination);
    if (owned && *owned) return true;
    if (!helper.Running()) return false;
  }
  return false;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the order of the XML, on which the ElementsAre check relies. Unparsable text yields a
// marker entry, so the comparison fails with a readable message.
std::vector<std::string> InterfaceNames(const std::string& xml) {
  dbus::GErrorPtr err;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), dbus::OutPtr(err));
  if (node == nullptr) return {"(unparsable)"};
  std::vector<std::string> names;
  for (GDBusInterfaceInfo** i = node->interfaces; *i != nullptr; ++i) names.push_back((*i)->name);
  // Frees the names inside the node as well; they were copied into strings before this.
  g_dbus_node_info_unref(node);
  return names;
}

// The machine, connection and helper are static and last for the whole suite. A test that changes
// the host name, the files or the process must put back what others depend on, though SetUp
// replaces a helper that has ended.
class HelperTest : public TestEnvSuite<HelperTest> {
 public:
  // Calling StateDir here writes the seed file before the environment, and with it
  // korvel-devcloud, is created.
  static TestEnvOptions EnvOptions() {
    return {.sessionBus = false,
            .systemBus = true,
            .devcloud = true,
            .devcloudStateDir = StateDir().string()};
  }

  static void SetUpTestSuite() {
    TestEnvSuite<HelperTest>::SetUpTestSuite();
    machine_ = new HelperMachine();
  }
  static void TearDownTestSuite() {
    // The helper goes first, while the machine and the bus it runs on still exist.
    StopHelper();
    delete machine_;
    machine_ = nullptr;
    TestEnvSuite<HelperTest>::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    TestEnvSuite<HelperTest>::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be looked up here before Env() is used.
    if (HasFatalFailure()) return;
    if (!conn_) {
      auto conn = dbus::Connection::Open(Env().SystemBusAddress());
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      conn_ = *conn;
    }
    // Covers the first test as well as a helper that died or was stopped in an earlier one.
    if (!helper_ || !helper_->Running()) {
      ASSERT_TRUE(StartHelper());
    }
  }

  static fs::path StateDir() {
    // The initialiser runs once, at the first call; later calls return the same directory without
    // writing the seed again.
    static TempDir* dir = [] {
      auto* d = new TempDir();
      // One registered QOVID and one binding that ties it to a UUID, a UBID and an account. There
      // is no "registrations" entry, which is why readers of the state ask for it with a default
      // of 0.
      const nlohmann::json seed = {
          {"qovids", {{kSeededQOVID, {{"hardware_id", "seeded"}, {"serial", "s"}, {"name", "n"}}}}},
          {"bindings",
           {{{"qovid", kSeededQOVID},
             {"uuid", kSeededUUID},
             {"ubid", kSeededUBID},
             {"account", kSeededAccount}}}}};
      d->Write("state/localbind.json", seed.dump());
      return d;
    }();
    return dir->Path() / "state";
  }

  // `name` tells the instances apart, as the second-instance test runs beside the shared helper.
  // Both get the same machine and the same account server below /account.
  static ChildOptions HelperOptions(const std::string& name) {
    ChildOptions options = Env().ProcessOptions(name, {HelperProgram().string()});
    for (auto& [key, value] : machine_->Env(Env().DevcloudUrl() + "/account")) {
      options.env[key] = value;
    }
    return options;
  }

  // Returns true only once the helper's name is owned, so calls may follow at once. Replacing
  // helper_ destroys an earlier ChildProcess, which ends its process.
  static bool StartHelper() {
    helper_ = std::make_unique<ChildProcess>();
    if (!helper_->Start(HelperOptions("helper"))) return false;
    const bool up = WaitForName(conn_, *helper_);
    EXPECT_TRUE(up) << helper_->Output();
    return up;
  }
  static void StopHelper() {
    // Also usable when no helper was ever started, as in a suite that failed early.
    if (helper_) helper_->Stop();
    helper_.reset();
  }

  // The ten seconds exceed the helper's own limit of about three for a silent server, so the
  // caller receives the helper's error and not a time-out of its own.
  static std::expected<dbus::Variant, DBusError> Call(const dbus::ObjectRef& target,
                                                      const std::string& method,
                                                      const dbus::Variant& params,
                                                      const char* replyType) {
    return conn_.CallForReply(target, method, params, replyType, 10s);
  }

  // Runs `program` (a dbus-send) to call a helper method with string arguments; its output.
  static RunResult Peer(const fs::path& program, const std::string& method,
                        const std::vector<std::string>& args) {
    // The helper judges a caller by its executable, so such calls cannot come from the test
    // process. Arguments are typed for dbus-send: Q-seeded becomes string:Q-seeded.
    std::vector<std::string> argv = {program.string(), "--system",
                                     "--print-reply",  "--dest=com.korvel.sync.Helper",
                                     kHelper.path,     "com.korvel.sync.Helper." + method};
    for (const auto& arg : args) argv.push_back("string:" + arg);
    auto run = Env().Run(argv, std::nullopt, 20s);
    EXPECT_TRUE(run.has_value());
    return run ? *run : RunResult{};
  }

  // How many requests korvel-devcloud has logged whose line holds `text`.
  static int ServerRequests(const std::string& text) {
    std::ifstream log(Env().LogDir() / "devcloud.log");
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      // Only lines holding " -> " count as requests; other log lines that happen to contain `text`
      // are skipped.
      if (line.find(" -> ") != std::string::npos && line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  // A missing or unreadable state file gives an empty object, so value("registrations", 0) still
  // works and yields 0.
  static nlohmann::json ServerState() {
    auto state = nlohmann::json::parse(ReadAll(StateDir() / "localbind.json"), nullptr, false);
    return state.is_discarded() ? nlohmann::json::object() : state;
  }

  static fs::path QOVIDFile() { return machine_->Root() / "etc/korvel-korvelid-daemon/qovid"; }

  static inline HelperMachine* machine_ = nullptr;
  static inline dbus::Connection conn_;
  static inline std::unique_ptr<ChildProcess> helper_;
};

TEST_F(HelperTest, PropertiesRefuseWithTheStandardNames) {
  auto value =
      Call(kHelperProps, "Get",
           dbus::MakeTuple(std::string(kHelper.interface), std::string("DeveloperMode")), "(v)");
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(value->Print(), "(<false>,)");

  auto all =
      Call(kHelperProps, "GetAll", dbus::MakeTuple(std::string(kHelper.interface)), "(a{sv})");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Print(), "({'DeveloperMode': <false>},)");

  struct Case {
    std::string method;
    dbus::Variant params;
    std::string error;
  };
  const std::string iface = kHelper.interface;
  // Covers an unknown interface, an unknown property and writes to a read-only one. SetBatch is
  // tried both with a known property in its map and with an unknown name in its list.
  const std::vector<Case> cases = {
      {"Get", dbus::MakeTuple(std::string("com.korvel.Other"), std::string("DeveloperMode")),
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {"GetAll", dbus::MakeTuple(std::string("com.korvel.Other")),
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {"Get", dbus::MakeTuple(iface, std::string("Missing")),
       "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
      {"Set", dbus::MakeTuple(iface, std::string("DeveloperMode"), dbus::ToVariant(true)),
       "org.freedesktop.DBus.Properties.Error.ReadOnly"},
      {"SetBatch",
       dbus::MakeTuple(iface, std::vector<std::string>{},
                       dbus::VariantMap{{"DeveloperMode", dbus::ToVariant(true)}}),
       "org.freedesktop.DBus.Properties.Error.ReadOnly"},
      {"SetBatch", dbus::MakeTuple(iface, std::vector<std::string>{"Missing"}, dbus::VariantMap{}),
       "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.Print());
    auto reply = Call(kHelperProps, c.method, c.params, nullptr);
    ASSERT_FALSE(reply.has_value());
    // Compares the error name, which is what D-Bus clients can branch on, not the message.
    EXPECT_EQ(reply.error().name, c.error);
  }
  // Reads the property again to show that none of the refused writes took effect.
  auto after =
      Call(kHelperProps, "Get", dbus::MakeTuple(iface, std::string("DeveloperMode")), "(v)");
  EXPECT_EQ(after->Print(), "(<false>,)");
}

TEST_F(HelperTest, IntrospectionListsExactlyThreeInterfaces) {
  auto reply = Call({kHelper.destination, kHelper.path, "org.freedesktop.DBus.Introspectable"},
                    "Introspect", dbus::Variant(), "(s)");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const std::string xml =
      std::get<0>(dbus::VariantCodec<std::tuple<std::string>>::From(reply->get()));
  // ElementsAre demands exactly these names in this order, so an added interface fails here.
  EXPECT_THAT(InterfaceNames(xml),
              ::testing::ElementsAre("com.korvel.sync.Helper", "org.freedesktop.DBus.Properties",
                                     "org.freedesktop.DBus.Introspectable"));
  EXPECT_THAT(xml, HasSubstr("<node name=\"com.korvel.sync.Helper\">"));
  EXPECT_THAT(xml, HasSubstr("<method name=\"SetBatch\">"));
  // Matches the text literally, with line break and indentation, so a change in the XML layout
  // also fails this check.
  EXPECT_THAT(xml, HasSubstr("<property name=\"DeveloperMode\" type=\"b\" access=\"read\">\n"
                             "      <annotation "
                             "name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" "
                             "value=\"const\"/>"));
  for (const char* method : {"GetHardware", "QOVID", "LocalBindCheck", "SendResetCaptcha",
                             "VerifyResetCaptcha", "HasConfirmPrivacy", "ConfirmPrivacy"}) {
    EXPECT_THAT(xml, HasSubstr(std::string("<method name=\"") + method + "\">"));
  }
  // The property reads DeveloperMode" type=, so the quote followed directly by > could only come
  // from a method or another element of that name.
  EXPECT_THAT(xml, ::testing::Not(HasSubstr("DeveloperMode\">")));  // no such method
  EXPECT_THAT(xml, ::testing::Not(HasSubstr("EnableDeveloperMode")));
}

TEST_F(HelperTest, GetHardwareRereadsOnlyOsAndHostname) {
  // Returns a value, so it cannot use ASSERT; after a failed call the empty record makes the later
  // comparisons fail instead.
  const auto hardware = [] {
    auto reply = Call(kHelper, "GetHardware", dbus::Variant(), "((sssssbxxss(ssssssssssss)))");
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
    return reply ? std::get<0>(dbus::VariantCodec<std::tuple<Hardware>>::From(reply->get()))
                 : Hardware{};
  };
  const Hardware first = hardware();
  EXPECT_THAT(first.ID, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(first.Hostname, "helper-test");
  EXPECT_EQ(first.OS, "Korvel 6.0");
  EXPECT_EQ(first.Username, "");
  EXPECT_EQ(first.DMI.ProductSerial, "SN-4711");

  // The running helper has already answered once, so a new name in the next answer shows that the
  // host name was read again.
  machine_->SetHostname("renamed\n");
  const Hardware second = hardware();
  // A name in a legacy encoding is answered with replacement characters, not a crash.
  machine_->SetHostname("\xb2\xe2\xca\xd4-\xff\n");
  const Hardware third = hardware();
  // Restored before the checks, because the machine is shared with the other tests.
  machine_->SetHostname("helper-test\n");
  EXPECT_EQ(second.Hostname, "renamed");
  // Comparing the whole record proves that nothing but the host name changed.
  Hardware expected = first;
  expected.Hostname = "renamed";
  EXPECT_EQ(second, expected);
  // Each of the five invalid bytes becomes one U+FFFD, four before the hyphen and one after it.
  EXPECT_EQ(third.Hostname, "\uFFFD\uFFFD\uFFFD\uFFFD-\uFFFD");
  EXPECT_EQ(third.ID, first.ID);
}

TEST_F(HelperTest, QOVIDIsRegisteredOnceAndKeptAcrossRestarts) {
  // Removes the directory too, so that the helper has to create it again and its mode can be
  // checked below.
  fs::remove_all(QOVIDFile().parent_path());
  // The count is taken relative to the start, since the server's state outlives single tests.
  const int registrationsBefore = ServerState().value("registrations", 0);
  // Asking whether the device is registered does not register it.
  const dbus::ObjectRef status{kHelper.destination, "/com/korvel/sync/Helper/Status",
                               "com.korvel.sync.Helper.Status"};
  EXPECT_EQ(conn_.CallTyped<bool>(status, "DeviceRegistered"), false);
  EXPECT_EQ(ServerState().value("registrations", 0), registrationsBefore);

  // Callers that find no file at the same time share one registration.
  std::vector<std::string> answers(6);
  {
    // The threads are joined at the end of the block, so every answer is complete before it is
    // read. Each thread writes its own element of a vector that no longer grows, which keeps the
    // references valid.
    std::vector<std::jthread> callers;
    for (auto& answer : answers) {
      callers.emplace_back([&answer] {
        auto reply = Call(kHelper, "QOVID", dbus::Variant(), "(s)");
        answer = reply ? reply->Print() : "error: " + reply.error().message;
      });
    }
  }
  const std::string qovid = ReadAll(QOVIDFile());
  ASSERT_FALSE(qovid.empty());
  for (const auto& answer : answers) EXPECT_EQ(answer, "('" + qovid + "',)");
  // Six callers, yet the counter rises by one.
  EXPECT_EQ(ServerState().value("registrations", 0), registrationsBefore + 1);
  EXPECT_TRUE(ServerState()["qovids"].contains(qovid));
  EXPECT_EQ(conn_.CallTyped<bool>(status, "DeviceRegistered"), true);

  struct stat st {};
  ASSERT_EQ(stat(QOVIDFile().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. The
  // identifier is readable by its owner alone, while its directory is open to all for reading.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(QOVIDFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A new process has nothing in memory, so the same identifier must come from what was stored.
  StopHelper();
  ASSERT_TRUE(StartHelper());
  auto again = Call(kHelper, "QOVID", dbus::Variant(), "(s)");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Print(), "('" + qovid + "',)");

  // An empty file is an empty identifier, not a reason to register.
  std::ofstream(QOVIDFile(), std::ios::trunc).close();
  auto empty = Call(kHelper, "QOVID", dbus::Variant(), "(s)");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Print(), "('',)");
  // Still one registration for the whole test, with the restart and the emptied file included.
  EXPECT_EQ(ServerState().value("registrations", 0), registrationsBefore + 1);
}

TEST_F(HelperTest, LocalBindCheckFromEachTrustedProgram) {
  // Declared first so that it outlives each TrustedProgram, which takes it as an argument. The
  // paths are real ones on this machine.
  const test::TrustedPathsLock trusted;
  // Noted before anything is installed, so the check at the end applies only where the directory
  // was not there already.
  const bool hadLibDir = fs::exists("/usr/lib/zvk-control-center");
  // Each path is executed in turn, even the one with a library's name: the program placed there
  // runs whatever its file is called.
  for (const char* path :
       {"/usr/bin/lightdm-korvel-greeter", "/usr/bin/zvk-lock", "/usr/bin/zvk-control-center",
        "/usr/lib/zvk-control-center/reset-password-dialog",
        "/usr/lib/zvk-control-center/modules/libkqz-accounts-plugin.so"}) {
    SCOPED_TRACE(path);
    // Lives for one pass of the loop, so only one of the programs is installed at a time.
    test::TrustedProgram peer(trusted, path);
    ASSERT_TRUE(peer.Installed()) << path << " already exists on this machine";
    const RunResult bound = Peer(peer.Path(), "LocalBindCheck", {kSeededQOVID, kSeededUUID});
    EXPECT_EQ(bound.exitCode, 0) << bound.output;
    EXPECT_THAT(bound.output, HasSubstr(std::string("string \"") + kSeededUBID + "\""));

    // A device without a binding is a normal answer, an empty string with exit code 0, not an
    // error.
    const RunResult unbound = Peer(peer.Path(), "LocalBindCheck", {kSeededQOVID, "uuid-2"});
    EXPECT_EQ(unbound.exitCode, 0) << unbound.output;
    EXPECT_THAT(unbound.output, HasSubstr("string \"\""));
  }
  if (!hadLibDir) {
    EXPECT_FALSE(fs::exists("/usr/lib/zvk-control-center"));
  }
}

TEST_F(HelperTest, UnknownQOVIDIsRefusedWithoutABindCheck) {
  const test::TrustedPathsLock trusted;
  test::TrustedProgram lock(trusted, "/usr/bin/zvk-lock");
  ASSERT_TRUE(lock.Installed());
  // Counted before the call; the same figure afterwards shows that the helper stopped before
  // asking for the binding.
  const int bindChecks = ServerRequests("/api/localbind/user/bindcheck");
  const RunResult reply = Peer(lock.Path(), "LocalBindCheck", {"Q-unknown", kSeededUUID});
  EXPECT_EQ(reply.exitCode, 1);
  EXPECT_THAT(reply.output, HasSubstr(R"({"code":7501,"msg":"qovid error","data":null})"));
  EXPECT_EQ(ServerRequests("/api/localbind/user/bindcheck"), bindChecks);
}

TEST_F(HelperTest, CallersOutsideTheListAreRefusedBeforeAnyServerRequest) {
  TempDir dir;
  // Has the file name of a trusted program but lies in another directory, so a check of the name
  // alone would let it through.
  const fs::path copy = dir.Path() / "zvk-lock";
  fs::copy_file("/usr/bin/dbus-send", copy);
  // Counts requests to anything below /account/, not just bind checks, so the refusal must come
  // before all of them.
  const int requests = ServerRequests("/account/");
  for (const fs::path& program : {fs::path("/usr/bin/dbus-send"), copy}) {
    SCOPED_TRACE(program);
    const RunResult reply = Peer(program, "LocalBindCheck", {kSeededQOVID, kSeededUUID});
    EXPECT_EQ(reply.exitCode, 1);
    EXPECT_THAT(
        reply.output,
        HasSubstr(
            R"(org.freedesktop.DBus.Error.Failed: {"code":7503,"msg":"access forbidden","data":null})"));
  }
  EXPECT_EQ(ServerRequests("/account/"), requests);
}

TEST_F(HelperTest, CaptchasOnlyForTheResetPasswordDialog) {
  const test::TrustedPathsLock trusted;
  {
    // This program may call LocalBindCheck, as another test shows, but it is refused here:
    // captchas have a narrower list.
    test::TrustedProgram center(trusted, "/usr/bin/zvk-control-center");
    ASSERT_TRUE(center.Installed());
    const RunResult send = Peer(center.Path(), "SendResetCaptcha", {kSeededUBID, kSeededAccount});
    EXPECT_THAT(send.output, HasSubstr(R"({"code":7503,"msg":"access forbidden","data":null})"));
  }
  // An empty code is refused before the caller is looked at: this caller is not admitted either.
  const RunResult empty =
      Peer("/usr/bin/dbus-send", "VerifyResetCaptcha", {kSeededUBID, kSeededAccount, ""});
  EXPECT_THAT(empty.output, HasSubstr(R"({"code":7501,"msg":"param invalid","data":null})"));

  test::TrustedProgram dialog(trusted, "/usr/lib/zvk-control-center/reset-password-dialog");
  ASSERT_TRUE(dialog.Installed());
  const RunResult sent = Peer(dialog.Path(), "SendResetCaptcha", {kSeededUBID, kSeededAccount});
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  EXPECT_THAT(sent.output, HasSubstr("int32 60"));
  // The code is read from the server's state file, where it is stored under the UBID. The empty
  // default makes a missing captcha stop the test at the next line.
  const std::string code = ServerState()["captchas"][kSeededUBID].value("code", "");
  ASSERT_FALSE(code.empty());

  // Picks a value that differs from the real code even if that happens to be 123456.
  const std::string wrong = code == "123456" ? "654321" : "123456";
  const RunResult refused =
      Peer(dialog.Path(), "VerifyResetCaptcha", {kSeededUBID, kSeededAccount, wrong});
  EXPECT_THAT(refused.output, HasSubstr(R"({"code":7521,"msg":"code check error","data":null})"));
  // Comes after a wrong attempt on purpose: a failed check must not use up the code.
  const RunResult verified =
      Peer(dialog.Path(), "VerifyResetCaptcha", {kSeededUBID, kSeededAccount, code});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_THAT(verified.output, HasSubstr("boolean true"));

  // A used code gives a regular reply of false, unlike a wrong one, which gives error 7521.
  const RunResult reused =
      Peer(dialog.Path(), "VerifyResetCaptcha", {kSeededUBID, kSeededAccount, code});
  EXPECT_THAT(reused.output, HasSubstr("boolean false"));
  // Depends on the first send above having just succeeded; the repeat for the same account comes
  // too soon.
  const RunResult tooFast = Peer(dialog.Path(), "SendResetCaptcha", {kSeededUBID, kSeededAccount});
  EXPECT_THAT(tooFast.output,
              HasSubstr(R"({"code":7513,"msg":"send captcha too fast","data":null})"));
}

TEST_F(HelperTest, PrivacyConfirmationsOverTheBus) {
  const fs::path file = machine_->Root() / "var/cache/korvel/korvel-sync-daemon/privacy.json";
  // The machine is shared, so confirmations left by an earlier run of this test would hide the
  // missing-file case.
  fs::remove(file);
  auto missing = Call(kHelper, "HasConfirmPrivacy", dbus::MakeTuple(std::string("a")), "(b)");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().name, "com.korvel.sync.Helper.HasConfirmPrivacy");
  EXPECT_EQ(missing.error().message, "open " + file.string() + ": no such file or directory");

  // "a" is confirmed twice on purpose; the size check below expects the repeat to add no second
  // entry.
  for (const char* key : {"a", "b", "a"}) {
    auto confirmed = Call(kHelper, "ConfirmPrivacy", dbus::MakeTuple(std::string(key)), "()");
    EXPECT_TRUE(confirmed.has_value()) << confirmed.error().message;
  }
  for (const auto& [key, expected] : {std::pair{"a", true}, {"b", true}, {"c", false}}) {
    auto has = Call(kHelper, "HasConfirmPrivacy", dbus::MakeTuple(std::string(key)), "(b)");
    ASSERT_TRUE(has.has_value());
    EXPECT_EQ(has->Print(), expected ? "(true,)" : "(false,)") << key;
  }
  EXPECT_EQ(nlohmann::json::parse(ReadAll(file))["Logs"].size(), 2u);

  // A damaged file must be reported as an error and not read as "not confirmed", which would be a
  // plain false.
  std::ofstream(file, std::ios::trunc) << "not json";
  auto malformed = Call(kHelper, "HasConfirmPrivacy", dbus::MakeTuple(std::string("a")), "(b)");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().name, "com.korvel.sync.Helper.HasConfirmPrivacy");
}

TEST_F(HelperTest, SecondInstanceEndsWithStatusOne) {
  // SetUp has made sure that the shared helper owns the name, so this instance must lose.
  auto second = RunChild(HelperOptions("second-helper"), 30s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exitCode, 1);
  EXPECT_THAT(second->output, HasSubstr("name com.korvel.sync.Helper already obtain"));
  EXPECT_TRUE(helper_->Running());
}

// The helper alone, against servers that are missing or never answer.
class HelperProcessTest : public TestEnvSuite<HelperProcessTest> {
 public:
  static TestEnvOptions EnvOptions() { return {.sessionBus = false, .systemBus = true}; }
};

TEST_F(HelperProcessTest, AServerThatNeverAnswersFailsAfterThreeSeconds) {
  // Connections complete in the kernel's backlog, but nothing is ever read or answered.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one. getsockname then reads the
  // chosen port back, and ntohs turns it into host order for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t length = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);

  HelperMachine machine;
  ChildOptions options = Env().ProcessOptions("helper", {HelperProgram().string()});
  for (auto& [key, value] :
       machine.Env("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/account")) {
    options.env[key] = value;
  }
  ChildProcess helper;
  ASSERT_TRUE(helper.Start(options));
  auto conn = dbus::Connection::Open(Env().SystemBusAddress());
  ASSERT_TRUE(conn.has_value());
  // The helper takes its name although the account server is silent, so the wait measured below
  // belongs to the QOVID call alone.
  ASSERT_TRUE(WaitForName(*conn, helper)) << helper.Output();

  const auto start = std::chrono::steady_clock::now();
  // The limit of 20 s lies well above the accepted 8 s, so a reply in time is the helper's own
  // error.
  auto reply = conn->CallForReply(kHelper, "QOVID", dbus::Variant(), "(s)", 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed only after the time is taken; closing earlier would break the pending connection and
  // end the wait too soon.
  close(listener);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, R"({"code":7506,"msg":"network error","data":null})");
  // The lower bound leaves 100 ms of slack below three seconds, and the upper one leaves room for
  // a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(HelperProcessTest, NoSystemBusEndsTheStartWithStatusOne) {
  HelperMachine machine;
  ChildOptions options = Env().ProcessOptions("helper", {HelperProgram().string()});
  for (auto& [key, value] : machine.Env("http://127.0.0.1:9/account")) options.env[key] = value;
  // Set after the loop so that it replaces any earlier value. No socket exists at this path, so
  // the connection fails at once.
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (Env().Dir() / "no-bus").string();
  auto run = RunChild(options, 30s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exitCode, 1);
  EXPECT_THAT(run->output, HasSubstr("Failed to new helper:"));
}

// The installed bus policy, on a bus configured like a real system bus (nobody may own a name or
// send a method call unless a policy allows it): only root owns the helper's name, and anyone
// may call the helper's interfaces.
class HelperPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable for an unprivileged caller.
    fs::permissions(dir_.Path(), fs::perms(0755));
    const fs::path socket = dir_.Path() / "system.sock";
    // The default policy lets clients talk to the bus itself but denies owning names and sending
    // method calls. What the test sees permitted beyond that comes from the included policy file.
    const fs::path config = dir_.Write(
        "system.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
            socket.string() +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <deny own=\"*\"/>\n"
            "    <deny send_type=\"method_call\"/>\n"
            "    <allow send_type=\"signal\"/>\n"
            "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
            "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
            "    <allow receive_type=\"method_call\"/>\n"
            "    <allow receive_type=\"method_return\"/>\n"
            "    <allow receive_type=\"error\"/>\n"
            "    <allow receive_type=\"signal\"/>\n"
            "    <allow send_destination=\"org.freedesktop.DBus\" "
            "send_interface=\"org.freedesktop.DBus\"/>\n"
            "  </policy>\n"
            "  <include>" KORVEL_SOURCE_DIR
            "/data/dbus-1/system.d/com.korvel.sync.Helper.conf</include>\n"
            "</busconfig>\n");
    // With --nofork the daemon stays the direct child, so bus_ can end it; a forked one would
    // escape.
    ASSERT_TRUE(bus_.Start(
        {.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"},
         .output = dir_.Path() / "bus.log"}));
    address_ = "unix:path=" + socket.string();
    // The socket appears only once the daemon listens, so clients started sooner would fail to
    // connect.
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         !fs::exists(socket) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(socket)) << bus_.Output();
  }

  // dbus-send on the bus, as root or as nobody.
  RunResult Send(bool asNobody, const std::string& dest, const std::string& member,
                 std::vector<std::string> args = {}) {
    std::vector<std::string> argv;
    if (asNobody) {
      // Switches user and group and drops the supplementary groups before dbus-send starts, which
      // works only if the test runs as root.
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    // The bus daemon and the helper have different object paths, so the path follows from the
    // destination.
    for (const std::string& a :
         {std::string("dbus-send"), "--bus=" + address_, std::string("--print-reply"),
          "--dest=" + dest,
          dest == "org.freedesktop.DBus" ? std::string("/org/freedesktop/DBus")
                                         : std::string(kHelper.path),
          member}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = RunChild({.argv = argv, .output = dir_.Path() / "send.log"}, 20s);
    EXPECT_TRUE(run.has_value());
    return run ? *run : RunResult{};
  }

  // Declared before bus_, so the bus daemon is ended before the directory with its socket and log
  // is removed.
  TempDir dir_;
  ChildProcess bus_;
  std::string address_;
};

TEST_F(HelperPolicyTest, RootOwnsTheNameAndAnyoneCallsTheHelper) {
  // Sent before the helper starts: the name is free, so the refusal can come only from the policy.
  const RunResult stolen = Send(true, "org.freedesktop.DBus", "org.freedesktop.DBus.RequestName",
                                {"string:com.korvel.sync.Helper", "uint32:4"});
  EXPECT_NE(stolen.exitCode, 0);
  EXPECT_THAT(stolen.output, HasSubstr("AccessDenied"));

  HelperMachine machine;
  ChildOptions options{.argv = {HelperProgram().string()}, .output = dir_.Path() / "helper.log"};
  options.env = machine.Env("http://127.0.0.1:9/account");
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
  ChildProcess helper;
  // Runs as the test's own user, root, whom the policy allows to own the name.
  ASSERT_TRUE(helper.Start(options));
  auto conn = dbus::Connection::Open(address_);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(WaitForName(*conn, helper)) << helper.Output();

  // The host name in the output shows that the call reached the helper and was answered, not
  // merely let through by the bus.
  const RunResult hardware = Send(true, kHelper.destination, "com.korvel.sync.Helper.GetHardware");
  EXPECT_EQ(hardware.exitCode, 0) << hardware.output;
  EXPECT_THAT(hardware.output, HasSubstr("helper-test"));
  const RunResult property = Send(true, kHelper.destination, "org.freedesktop.DBus.Properties.Get",
                                  {"string:com.korvel.sync.Helper", "string:DeveloperMode"});
  EXPECT_EQ(property.exitCode, 0) << property.output;
  const RunResult ping = Send(true, kHelper.destination, "org.freedesktop.DBus.Peer.Ping");
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  // The policy admits certain interfaces, not everything sent to the helper, so the bus turns this
  // call away before the helper sees it.
  const RunResult other = Send(true, kHelper.destination, "com.korvel.Other.Method");
  EXPECT_THAT(other.output, HasSubstr("AccessDenied"));
  helper.Stop();
}

}  // namespace
}  // namespace korvel::test
