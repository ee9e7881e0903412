/*
 * Starts real buses, a keyring and a devcloud service through TestEnv and checks them from
 * outside, with GDBus connections of its own and with command-line tools run inside the
 * environment. Most tests build an environment on the stack, so its destructor is part of what
 * they exercise; the keyring test shares one through its suite. The raw GDBus helpers are there
 * for checks that need a connection to stay open, such as owning a name or watching another's
 * calls. The last tests look at what remains once an environment is gone: variables, processes and
 * its directory.
 */
#include "support/test_env.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

namespace korvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Closing comes before the unref, since another reference could otherwise keep the connection open
// on the bus. A unique_ptr does not call its deleter for null, so a failed connect needs no check
// here.
struct ConnectionDeleter {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionDeleter>;

// Opens a private connection each time, unlike g_bus_get_sync, which shares one per process. The
// message-bus flag makes GDBus say Hello to the bus, which gives the connection its unique name.
// On failure the result is null with the failure already recorded, so callers assert on it before
// use.
Connection Connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(connection, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  return Connection(connection);
}

// Calls the bus driver; returns the reply or null with the error in `failure`.
GVariant* CallDriver(GDBusConnection* connection, const char* method, GVariant* parameters,
                     const char* replyType, std::string* failure = nullptr) {
  GError* error = nullptr;
  // A floating `parameters` is consumed by the call, so callers pass a fresh g_variant_new and do
  // not free it. The reply belongs to the caller, who has to unref it. A reply of another type
  // than `replyType` counts as an error, and 5000 is the time limit in milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) {
    if (failure) *failure = error->message;
    g_error_free(error);
  }
  return reply;
}

// Asks from a separate process, so an answer also shows that the address works outside the test's
// own connections. An empty string comes back when the tool could not be run, which then fails the
// caller's match as well.
std::string DbusSend(const TestEnv& env, const std::string& address, const std::string& method) {
  auto run = env.Run({"dbus-send", "--bus=" + address, "--print-reply",
                      "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", method});
  EXPECT_TRUE(run.has_value()) << run.error().Text();
  if (!run) return "";
  EXPECT_EQ(run->exitCode, 0) << run->output;
  return run->output;
}

TEST(TestEnvTest, BothBusesAnswerAndAreDistinct) {
  TestEnv env({.sessionBus = true, .systemBus = true});
  ASSERT_THAT(env.SessionBusAddress(), HasSubstr("unix:path="));
  ASSERT_THAT(env.SystemBusAddress(), HasSubstr("unix:path="));
  EXPECT_NE(env.SessionBusAddress(), env.SystemBusAddress());

  for (const auto& address : {env.SessionBusAddress(), env.SystemBusAddress()}) {
    SCOPED_TRACE(address);
    EXPECT_THAT(DbusSend(env, address, "org.freedesktop.DBus.Peer.Ping"),
                HasSubstr("method return"));
    EXPECT_THAT(DbusSend(env, address, "org.freedesktop.DBus.ListNames"),
                HasSubstr("\"org.freedesktop.DBus\""));
  }
  // Programs run in the environment find the buses through these variables, so they must name the
  // very buses that were just asked.
  EXPECT_EQ(env.Environment().at("DBUS_SESSION_BUS_ADDRESS"), env.SessionBusAddress());
  EXPECT_EQ(env.Environment().at("DBUS_SYSTEM_BUS_ADDRESS"), env.SystemBusAddress());
}

TEST(TestEnvTest, AnyoneMayOwnANameOnTheSystemBus) {
  TestEnv env({.sessionBus = false, .systemBus = true});
  // A bus that was not requested has process id 0.
  EXPECT_EQ(env.SessionBusPid(), 0);
  auto owner = Connect(env.SystemBusAddress());
  ASSERT_TRUE(owner);
  GVariant* reply = CallDriver(owner.get(), "RequestName",
                               g_variant_new("(su)", "com.korvel.sync.Helper", 4u), "(u)");
  ASSERT_NE(reply, nullptr);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  EXPECT_EQ(result, 1u);  // primary owner
  // The name is looked up from another process while `owner` is still connected. Closing that
  // connection would release the name.
  EXPECT_THAT(DbusSend(env, env.SystemBusAddress(), "org.freedesktop.DBus.ListNames"),
              HasSubstr("\"com.korvel.sync.Helper\""));
}

// Idle-exit counting watches the bus from a private connection; the policy has to let a
// connection see method calls addressed to others.
TEST(TestEnvTest, SessionBusAllowsEavesdropping) {
  TestEnv env({});
  auto monitor = Connect(env.SessionBusAddress());
  auto target = Connect(env.SessionBusAddress());
  auto sender = Connect(env.SessionBusAddress());
  ASSERT_TRUE(monitor && target && sender);

  // The filter runs on GDBus's worker thread while the test thread polls, hence the atomic.
  std::atomic<int> seen{0};
  // The plus sign turns the lambda into the plain function pointer GDBus takes, which is why the
  // counter travels through `data` instead of a capture. A filter owns the message it is given: it
  // either returns it or, to drop it, unrefs it and returns null.
  const auto filter = +[](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                          gpointer data) -> GDBusMessage* {
    if (incoming && g_strcmp0(g_dbus_message_get_member(message), "Probe") == 0) {
      static_cast<std::atomic<int>*>(data)->fetch_add(1);
      g_object_unref(message);
      return nullptr;
    }
    return message;
  };
  const guint filterId = g_dbus_connection_add_filter(monitor.get(), filter, &seen, nullptr);
  std::string failure;
  // The call waits for the bus driver's reply, so the match rule is in force before the probe is
  // sent. Sent earlier, the probe could pass unseen.
  GVariant* added = CallDriver(
      monitor.get(), "AddMatch",
      g_variant_new("(s)", "eavesdrop='true',type='method_call',member='Probe'"), "()", &failure);
  ASSERT_NE(added, nullptr) << failure;
  g_variant_unref(added);

  // The probe goes to the target's unique name, so the monitor can receive it only by
  // eavesdropping.
  GDBusMessage* call = g_dbus_message_new_method_call(
      g_dbus_connection_get_unique_name(target.get()), "/probe", "org.korvel.Test", "Probe");
  // Nothing is exported at /probe, and no answer is wanted from the target.
  g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  ASSERT_TRUE(g_dbus_connection_send_message(sender.get(), call, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, nullptr));
  g_object_unref(call);

  // Waits up to 500 times 10 ms, about 5 seconds, and stops as soon as the probe is counted.
  for (int i = 0; i < 500 && seen.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen.load(), 1);
  // `seen` is declared after `monitor` and so destroyed before it. The filter must not stay
  // registered with a pointer to it.
  g_dbus_connection_remove_filter(monitor.get(), filterId);
}

class KeyringEnvTest : public TestEnvSuite<KeyringEnvTest> {
 public:
  static TestEnvOptions EnvOptions() { return {.keyring = true}; }
};

TEST_F(KeyringEnvTest, StoresAndFindsSecretsInTheLoginCollection) {
  const TestEnv& env = Env();
  EXPECT_FALSE(env.KeyringPassword().empty());
  // The secret is handed over as the tool's input and not as an argument.
  auto store = env.Run({"secret-tool", "store", "--label=korvel test", "service", "korvel-test",
                        "username", "alice"},
                       "s3cret value");
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_EQ(store->exitCode, 0) << store->output;

  auto lookup = env.Run({"secret-tool", "lookup", "service", "korvel-test", "username", "alice"});
  ASSERT_TRUE(lookup) << lookup.error().Text();
  EXPECT_EQ(lookup->exitCode, 0);
  EXPECT_EQ(lookup->output, "s3cret value");

  // Where it landed: the program's store looks in the "login" collection.
  auto search =
      env.Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
               "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
               "dict:string:string:service,korvel-test"});
  ASSERT_TRUE(search) << search.error().Text();
  EXPECT_THAT(search->output, HasSubstr("/org/freedesktop/secrets/collection/login/"));

  // Same service but another username, so a lookup that matched on the service alone would wrongly
  // find alice's secret.
  auto missing = env.Run({"secret-tool", "lookup", "service", "korvel-test", "username", "bob"});
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_NE(missing->exitCode, 0);
  EXPECT_THAT(missing->output, Not(HasSubstr("s3cret")));

  // The keyring's files live in the environment's HOME, never in the real one.
  EXPECT_TRUE(std::filesystem::exists(env.Home() / ".local/share/keyrings/login.keyring"));
}

TEST(TestEnvTest, ExportEnvironmentIsUndoneWithTheEnvironment) {
  // One variable starts with a value and the other absent, because undoing the export differs for
  // them: the first must get its old value back, the second must be removed again and not left
  // empty.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/before", 1);
  unsetenv("XDG_RUNTIME_DIR");
  {
    TestEnv env({});
    env.ExportEnvironment();
    EXPECT_EQ(std::string(getenv("DBUS_SESSION_BUS_ADDRESS")), env.SessionBusAddress());
    EXPECT_EQ(std::string(getenv("XDG_RUNTIME_DIR")), env.RuntimeDir().string());
    // Without a system bus, nothing may reach the machine's own.
    EXPECT_THAT(std::string(getenv("DBUS_SYSTEM_BUS_ADDRESS")), HasSubstr(env.Dir().string()));
  }
  EXPECT_EQ(std::string(getenv("DBUS_SESSION_BUS_ADDRESS")), "unix:path=/nonexistent/before");
  EXPECT_EQ(getenv("XDG_RUNTIME_DIR"), nullptr);
  // Later tests in this process must not inherit the made-up address.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(TestEnvTest, DevcloudAnswersWithTheEnvelope) {
  TestEnv env({.devcloud = true});
  ASSERT_GT(env.DevcloudPort(), 0);
  auto health = env.Run({"curl", "--silent", "--show-error", env.DevcloudUrl() + "/healthz"});
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->exitCode, 0);
  // Compared as a whole string, so the order of the fields and the spacing count too.
  EXPECT_EQ(health->output, R"({"result":true,"code":0,"msg":"","data":{"status":"ok"}})");
}

TEST(TestEnvTest, NothingIsLeftRunningAfterTheEnvironment) {
  std::vector<pid_t> pids;
  std::filesystem::path dir;
  {
    TestEnv env({.sessionBus = true, .systemBus = true, .keyring = true, .devcloud = true});
    // Copied out of the block, since the environment is gone when they are needed.
    pids = env.Pids();
    dir = env.Dir();
    ASSERT_EQ(pids.size(), 4u);
    // Signal 0 delivers nothing and only checks that the process exists.
    for (pid_t pid : pids) EXPECT_EQ(kill(pid, 0), 0) << pid;
  }
  for (pid_t pid : pids) {
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1) << pid;
    // ESRCH means there is no such process. One that has exited but was not reaped would still be
    // found, so this also shows that the environment waited for its children.
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace korvel::test
