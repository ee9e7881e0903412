/*
 * Runs the store's Set, Get and Delete against a running gnome-keyring on the test environment's
 * session bus and checks the outcome from outside, through libsecret, secret-tool and a bus
 * monitor. Some tests freeze or lock the keyring to reach the one-second bound, after which the
 * caller gets an error while its task goes on in the background. PendingTasks counts such
 * leftovers, and they have to be drained before the next step relies on the keyring's content. The
 * environment and one shared bus connection serve the whole suite, so an item left by one test is
 * still there for the next.
 */
#include "keyring/keyring.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace korvel::keyring {
namespace {

using namespace std::chrono_literals;

// The item label expected below spells this name out, so the two have to change together.
constexpr const char* kDaemonUser = "korvelid-sync-daemon";

// How the keyring itself sees the items with these two attributes.
struct SeenItem {
  // The D-Bus object path, which also tells which collection holds the item.
  std::string path;
  std::string label;
  std::map<std::string, std::string> attributes;
  // Stays empty when the keyring hands over no secret for the item.
  std::string secret;
};

// Searches with libsecret directly, bypassing the store under test, and copies what it finds into
// plain strings so that no GLib object outlives the call.
std::vector<SeenItem> ItemsInKeyring(const std::string& service, const std::string& user) {
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_NE(secrets, nullptr) << (error != nullptr ? error->message : "");
  if (secrets == nullptr) return {};
  // Created without destroy functions, so the table borrows the keys and the strings of service
  // and user; those have to live until it is released.
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(query, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  // SECRET_SEARCH_ALL is needed to notice duplicates, because without it libsecret returns just
  // the first match. SECRET_SEARCH_LOAD_SECRETS fetches the secrets along with the items.
  GList* found = secret_service_search_sync(
      secrets, nullptr, query,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  // The streamed message is evaluated only when the check fails, so a null error is not
  // dereferenced on success.
  EXPECT_EQ(error, nullptr) << error->message;
  std::vector<SeenItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    SecretItem* item = SECRET_ITEM(node->data);
    SeenItem seen;
    // The path belongs to the proxy and is merely copied, whereas the label is a new allocation
    // that has to be freed.
    seen.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    gchar* label = secret_item_get_label(item);
    seen.label = label;
    g_free(label);
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      seen.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    // The secret is null if it was not loaded, for example for an item in a locked collection.
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* data = secret_value_get(secret, &length);
      // Copied by length, so a zero byte inside the secret does not cut it short.
      seen.secret.assign(data, length);
      secret_value_unref(secret);
    }
    items.push_back(std::move(seen));
  }
  // Drops the list together with the reference held on each item.
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(query);
  g_object_unref(secrets);
  return items;
}

// Turns the result of Get into a Status, so that it fits in one table with Set and Delete. The
// error itself is passed on, which keeps its identity for Is().
Status WithoutText(const Result<std::string>& got) {
  if (got) return {};
  return Fail(got.error());
}

// Watches the session bus as a monitor and keeps the content type of every secret sent with
// CreateItem: gnome-keyring answers "text/plain" whatever was stored, so the only place to see the
// content type the store writes is the call itself.
class CreateItemMonitor {
 public:
  // Opens a connection of its own. The shared session connection would not do, because a
  // connection that has become a monitor can no longer send calls, and libsecret needs the shared
  // one for that.
  explicit CreateItemMonitor(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // Installed before BecomeMonitor, so that no monitored call can reach GDBus unfiltered.
    g_dbus_connection_add_filter(connection_, &CreateItemMonitor::Filter, this, nullptr);
    const char* rules[] = {"type='method_call',member='CreateItem'", nullptr};
    // The call is synchronous: when the constructor returns, the bus is already copying CreateItem
    // calls to this connection, and a Set made afterwards is seen.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  // Also handles a constructor that gave up early: connection_ is null after a failed connect, and
  // a plain open connection after a failed BecomeMonitor.
  ~CreateItemMonitor() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  CreateItemMonitor(const CreateItemMonitor&) = delete;
  CreateItemMonitor& operator=(const CreateItemMonitor&) = delete;

  // Waits a little for the monitored call to arrive.
  std::vector<std::string> ContentTypes() {
    // The predicate is checked under the lock first, so a call that arrived earlier returns at
    // once. After two seconds without one the list comes back empty, and the caller's comparison
    // fails.
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 2s, [&] { return !contentTypes_.empty(); });
    return contentTypes_;
  }

 private:
  // Monitored calls are not addressed to us: they are dropped here, so that GDBus does not answer
  // them (a monitor that sends anything is disconnected by the bus).
  static GDBusMessage* Filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    // Replies have to pass through, or the constructor would wait in vain for the answer to
    // BecomeMonitor.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    GVariant* body = g_dbus_message_get_body(message);
    // CreateItem carries the properties, the secret and a replace flag; the secret consists of
    // session, parameters, value and content type. The type has to be checked first, because
    // g_variant_get_child requires a format that matches the body.
    if (g_strcmp0(g_dbus_message_get_member(message), "CreateItem") == 0 && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv}(oayays)b)"))) {
      const gchar* contentType = nullptr;
      // "&s" borrows the text from the message, so it has to be copied into the list before the
      // message is released.
      g_variant_get_child(body, 1, "(o@ay@ay&s)", nullptr, nullptr, nullptr, &contentType);
      auto* monitor = static_cast<CreateItemMonitor*>(self);
      std::lock_guard lock(monitor->mutex_);
      monitor->contentTypes_.push_back(contentType);
      monitor->arrived_.notify_all();
    }
    // A filter that returns null has consumed the message and must drop the reference it was
    // given.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  // Guards contentTypes_, which the filter fills on GDBus's worker thread while the test thread
  // reads it.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> contentTypes_;
};

// Calls the keyring daemon on the session bus; false (with a test failure) when the call fails.
bool CallKeyring(const char* path, const char* interface, const char* method, GVariant* parameters,
                 GVariant** reply = nullptr) {
  GError* error = nullptr;
  // The shared session connection finds its bus through the environment variables, so the test
  // environment must have been exported before.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* answer =
      bus == nullptr ? nullptr
                     : g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface,
                                                   method, parameters, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Gives back just the reference taken here; the suite holds its own in sharedBus_, so the
  // connection stays open.
  if (bus != nullptr) g_object_unref(bus);
  // One branch serves both failures, since a failed connect and a failed call each leave their
  // reason in error.
  if (answer == nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
    return false;
  }
  // A caller that passes reply becomes the owner of the answer and has to unref it.
  if (reply != nullptr) {
    *reply = answer;
  } else {
    g_variant_unref(answer);
  }
  return true;
}

constexpr const char* kLoginPath = "/org/freedesktop/secrets/collection/login";

void LockLoginCollection() {
  const char* paths[] = {kLoginPath, nullptr};
  // A fatal failure leaves this helper but not the test that called it.
  ASSERT_TRUE(CallKeyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                          g_variant_new("(^ao)", paths)));
}

// Unlocks with the password, the way a login would, without a prompt.
void UnlockLoginCollection(const std::string& password) {
  // The master password travels inside a secret structure, and that needs a session, so one is
  // opened first. With the "plain" algorithm the value is sent unencrypted and its parameters stay
  // empty.
  GVariant* opened = nullptr;
  ASSERT_TRUE(CallKeyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                          &opened));
  const gchar* session = nullptr;
  // Skips the algorithm's output and borrows the session path from opened, which therefore has to
  // stay alive until the unlock call is done.
  g_variant_get(opened, "(v&o)", nullptr, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  // EXPECT, unlike ASSERT, goes on after a failure, so opened is still released.
  EXPECT_TRUE(CallKeyring(
      "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLoginPath, secret)));
  g_variant_unref(opened);
}

// Takes the keyring's prompter name and never answers, like a prompt nobody responds to.
class SilentPrompter {
 public:
  // Uses a connection of its own, so that closing it gives up the prompter name without touching
  // the shared one.
  explicit SilentPrompter(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // The filter has to be in place before the name is taken. Otherwise GDBus could answer an
    // early prompt call with an error, and the prompt would end at once instead of hanging.
    g_dbus_connection_add_filter(connection_, &SilentPrompter::Swallow, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Reply 1 means that the name now belongs to this connection. Tests check Owner() first,
    // because with another owner the prompt might be answered.
    owner_ = result == 1;
  }
  // Closing the connection frees the name on the bus, and that ends the prompts still waiting for
  // an answer.
  ~SilentPrompter() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  SilentPrompter(const SilentPrompter&) = delete;
  SilentPrompter& operator=(const SilentPrompter&) = delete;

  bool Owner() const { return owner_; }

 private:
  static GDBusMessage* Swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                               gpointer) {
    // Drops incoming calls without a reply, so the caller keeps waiting. Other messages pass,
    // among them the reply to RequestName that the constructor needs.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  bool owner_ = false;
};

// Uses the steady clock, so an adjustment of the system time cannot distort the measured bounds.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Timed-out tasks keep running until the keyring answers; wait for them so that one test's
// leftovers do not land in the next.
void WaitForPendingTasks() {
  // The deadline turns a task that never ends into a failed check instead of a hanging test run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (PendingTasks() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(PendingTasks(), 0u);
}

class KeyringTest : public test::TestEnvSuite<KeyringTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.keyring = true}; }

  static void TearDownTestSuite() {
    // Drained while the keyring still runs; a task left over from the last test could not finish
    // properly once the environment is gone.
    WaitForPendingTasks();
    // libsecret keeps its service connection for the life of the process, as the daemon does;
    // this is the only suite of the program, so no later environment needs a new one.
    TestEnvSuite::TearDownTestSuite();
    // Released after the environment's bus has gone. Letting go earlier could allow a fresh shared
    // connection to be made, and that one would again end the process when its bus closes.
    if (sharedBus_ != nullptr) g_object_unref(sharedBus_);
    sharedBus_ = nullptr;
  }

 protected:
  void SetUp() override {
    TestEnvSuite::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the environment is used.
    if (HasFatalFailure()) return;
    // Has to come before g_bus_get_sync, which takes the bus address from the environment.
    Env().ExportEnvironment();
    // libsecret uses the process's shared session connection, which would end the test process
    // when the environment's bus goes away at the end of the suite.
    if (sharedBus_ == nullptr) {
      // SetUp runs for each test, but the connection is fetched once and kept for the suite.
      sharedBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      ASSERT_NE(sharedBus_, nullptr);
      g_dbus_connection_set_exit_on_close(sharedBus_, FALSE);
    }
  }

  // Reads the item in a separate process by its two attributes, so it shows whether other programs
  // can find what the store wrote.
  std::string SecretToolLookup(const std::string& service, const std::string& user) {
    auto run = Env().Run({"secret-tool", "lookup", "service", service, "username", user});
    EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->output : run.error().Text());
    return run ? run->output : "";
  }

  static inline GDBusConnection* sharedBus_ = nullptr;
};

TEST_F(KeyringTest, MissingItemIsNotFoundByIdentity) {
  // Both operations run while the table is built; the loop merely examines their results.
  const std::vector<std::pair<const char*, Status>> outcomes = {
      {"get", WithoutText(Get("never_written", kDaemonUser))},
      {"delete", Delete("never_written", kDaemonUser)},
  };
  for (const auto& [operation, outcome] : outcomes) {
    SCOPED_TRACE(operation);
    ASSERT_FALSE(outcome.has_value());
    // Two views of one identity: comparison with the error object and with its id.
    EXPECT_TRUE(outcome.error().Is(ErrSecretNotFound()));
    EXPECT_TRUE(outcome.error().Is(ErrorId::kKeyringNotFound));
    EXPECT_EQ(outcome.error().Text(), "secret not found in keyring");
  }
  // The same text from anywhere else is not the not-found error.
  EXPECT_FALSE(Error("secret not found in keyring").Is(ErrSecretNotFound()));
}

TEST_F(KeyringTest, SecondWriteReplacesTheItemAndOtherToolsFindIt) {
  ASSERT_TRUE(Set("axcloud_session", kDaemonUser, R"({"first":1})"));
  ASSERT_TRUE(Set("axcloud_session", kDaemonUser, R"({"second":2})"));

  EXPECT_EQ(Get("axcloud_session", kDaemonUser).value_or("<error>"), R"({"second":2})");
  EXPECT_EQ(SecretToolLookup("axcloud_session", kDaemonUser), R"({"second":2})");
  const std::vector<SeenItem> items = ItemsInKeyring("axcloud_session", kDaemonUser);
  // A second item with the same attributes would make the size 2, even if Get happened to return
  // the newer text.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, R"({"second":2})");

  ASSERT_TRUE(Delete("axcloud_session", kDaemonUser));
  EXPECT_TRUE(ItemsInKeyring("axcloud_session", kDaemonUser).empty());
  EXPECT_TRUE(Get("axcloud_session", kDaemonUser).error().Is(ErrSecretNotFound()));
}

TEST_F(KeyringTest, ItemHasLabelAttributesAndContentTypeInLoginCollection) {
  // Has to exist before Set, since it sees only calls made after it has started.
  CreateItemMonitor monitor(Env().SessionBusAddress());
  // Contains multi-byte UTF-8 and an empty JSON value; both have to come back byte for byte.
  const std::string text = "{\"nick\":\"\xe5\xbc\xa0\xe4\xb8\x89\",\"empty\":\"\"}";
  ASSERT_TRUE(Set("axcloud_whitelist", kDaemonUser, text));

  const std::vector<SeenItem> items = ItemsInKeyring("axcloud_whitelist", kDaemonUser);
  ASSERT_EQ(items.size(), 1u);
  // rfind with position 0 tests for a prefix, so the item must lie directly in the login
  // collection's path.
  EXPECT_EQ(items[0].path.rfind("/org/freedesktop/secrets/collection/login/", 0), 0u)
      << items[0].path;
  EXPECT_EQ(items[0].label, "Password for 'korvelid-sync-daemon' on 'axcloud_whitelist'");
  const std::map<std::string, std::string> attributes = {{"service", "axcloud_whitelist"},
                                                         {"username", kDaemonUser}};
  // gnome-keyring itself tags items as generic secrets when it reloads the collection from disk.
  std::map<std::string, std::string> seen = items[0].attributes;
  seen.erase("xdg:schema");
  // The whole map is compared, so an additional attribute written by the store would fail the
  // test.
  EXPECT_EQ(seen, attributes);
  // Exactly one entry is expected: a single Set makes one CreateItem call.
  EXPECT_EQ(monitor.ContentTypes(), std::vector<std::string>{"text/plain; charset=utf8"});
  EXPECT_EQ(items[0].secret, text);
  EXPECT_EQ(Get("axcloud_whitelist", kDaemonUser).value_or("<error>"), text);
}

TEST_F(KeyringTest, ItemWrittenByAnotherProgramIsFoundAndReplaced) {
  const auto stored = Env().Run({"secret-tool", "store", "--label=written elsewhere", "service",
                                 "axcloud_seqid", "username", kDaemonUser},
                                "older");
  ASSERT_TRUE(stored && stored->exitCode == 0) << (stored ? stored->output : stored.error().Text());
  EXPECT_EQ(Get("axcloud_seqid", kDaemonUser).value_or("<error>"), "older");

  // The item was created by secret-tool, yet the store has to match it by service and username
  // alone. Otherwise a second item would appear beside it.
  ASSERT_TRUE(Set("axcloud_seqid", kDaemonUser, "newer"));
  const std::vector<SeenItem> items = ItemsInKeyring("axcloud_seqid", kDaemonUser);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "newer");
}

TEST_F(KeyringTest, EmptyTextRoundTrips) {
  ASSERT_TRUE(Set("korvelid-sync-daemon-dock", "korvelid-sync-daemon-7", ""));
  const Result<std::string> got = Get("korvelid-sync-daemon-dock", "korvelid-sync-daemon-7");
  // An empty secret is a success, which lets a caller tell it from a missing item, reported as an
  // error.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");
}

TEST_F(KeyringTest, StoppedKeyringTimesOutAfterOneSecond) {
  ASSERT_TRUE(Set("axcloud_session", kDaemonUser, "before"));
  const pid_t keyring = Env().KeyringPid();
  // Guards the kill below: for a pid of 0 it would signal the test's own process group.
  ASSERT_GT(keyring, 0);
  // A stopped process keeps its connection and its name on the bus, so calls to it wait instead of
  // failing at once.
  ASSERT_EQ(kill(keyring, SIGSTOP), 0);
  // Resumes the keyring on every way out of the test, including a failed assertion. A second
  // SIGCONT to a running process does no harm.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{keyring};

  struct Case {
    const char* expected;
    std::function<Status()> run;
  };
  struct Seen {
    std::string text;
    double seconds = 0;
  };
  // The expected texts differ by operation: query, set and delete each have their own time-out
  // message.
  std::vector<Case> cases = {
      {"查询keyring接口超时", [] { return WithoutText(Get("axcloud_session", kDaemonUser)); }},
      {"设置keyring接口超时", [] { return Set("axcloud_session", kDaemonUser, "late"); }},
      {"删除keyring接口超时", [] { return Delete("axcloud_session", kDaemonUser); }},
  };
  // All three at once: each caller is bounded on its own, not behind the others.
  std::vector<Seen> seen(cases.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot of a vector that is already sized, so no lock is needed.
    callers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      const Status outcome = cases[i].run();
      seen[i].seconds = SecondsSince(start);
      seen[i].text = outcome ? "<success>" : outcome.error().Text();
    });
  }
  for (std::thread& t : callers) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expected);
    EXPECT_EQ(seen[i].text, cases[i].expected);
    // The lower bound shows that the call waited and did not fail early. The upper one shows that
    // the callers ran side by side: one behind the other, the third would need about three
    // seconds.
    EXPECT_GE(seen[i].seconds, 0.9);
    EXPECT_LE(seen[i].seconds, 1.5);
  }
  // The callers have returned, but their three tasks still wait for the stopped keyring.
  EXPECT_EQ(PendingTasks(), 3u);

  // Has to come before the wait, because the pending tasks cannot end while the keyring is
  // stopped.
  kill(keyring, SIGCONT);
  // The abandoned Set and Delete can still take effect once the keyring runs. Without this wait
  // the late Delete could remove the item written next.
  WaitForPendingTasks();
  // The keyring answers again once it runs.
  ASSERT_TRUE(Set("axcloud_session", kDaemonUser, "after"));
  EXPECT_EQ(Get("axcloud_session", kDaemonUser).value_or("<error>"), "after");
}

TEST_F(KeyringTest, LockedKeyringWithUnansweredPromptTimesOut) {
  ASSERT_TRUE(Set("axcloud_session", kDaemonUser, "before"));
  {
    // Takes the prompter name before the collection is locked, so the prompt caused by Set already
    // finds the silent one.
    SilentPrompter prompter(Env().SessionBusAddress());
    ASSERT_TRUE(prompter.Owner());
    LockLoginCollection();
    // Declared after the prompter and so destroyed before it: the collection is unlocked first,
    // and then the prompter's name disappears.
    struct Unlock {
      std::string password;
      ~Unlock() { UnlockLoginCollection(password); }
    } unlock{Env().KeyringPassword()};

    const auto start = std::chrono::steady_clock::now();
    const Status set = Set("axcloud_session", kDaemonUser, "while locked");
    const double seconds = SecondsSince(start);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), "设置keyring接口超时");
    // At least 0.9 seconds show that Set really hung on the prompt and was not refused straight
    // away.
    EXPECT_GE(seconds, 0.9);
    EXPECT_LE(seconds, 1.5);
  }
  // With the prompter gone the prompt fails, and the abandoned task ends.
  WaitForPendingTasks();
  // The old text is still there: the write that timed out was not carried out later.
  EXPECT_EQ(Get("axcloud_session", kDaemonUser).value_or("<error>"), "before");
}

// gnome-keyring writes one item at a time, each write rewriting its file; more writers than this
// queue past the one-second bound on a loaded machine, which is the time-out working, not a fault.
TEST_F(KeyringTest, ConcurrentOperationsFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // Each worker appends to its own string in failures, so the threads need no lock; the test
    // thread reads the strings after the join.
    workers.emplace_back([t, &failures] {
      const std::string own = "korvelid-sync-daemon-module" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        // Thread 2 in round 3 writes "2/3", so a text that turns up in the wrong item shows where
        // it came from.
        const std::string text = std::to_string(t) + "/" + std::to_string(round);
        if (auto s = Set(own, kDaemonUser, text); !s) failures[t] += "set: " + s.error().Text();
        if (auto s = Set("shared", kDaemonUser, text); !s)
          failures[t] += "set: " + s.error().Text();
        // The item belongs to this thread alone, so Get must return the text written just before,
        // whatever the other threads do.
        const Result<std::string> got = Get(own, kDaemonUser);
        if (!got || *got != text) failures[t] += "get: " + (got ? *got : got.error().Text());
      }
      if (auto s = Delete(own, kDaemonUser); !s) failures[t] += "delete: " + s.error().Text();
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(
        ItemsInKeyring("korvelid-sync-daemon-module" + std::to_string(t), kDaemonUser).empty());
  }
  // Racing writers of one item still leave exactly one item, holding one of their texts.
  const std::vector<SeenItem> shared = ItemsInKeyring("shared", kDaemonUser);
  ASSERT_EQ(shared.size(), 1u);
  // Each thread writes its rounds in order, so the last write of all is some thread's final round:
  // with four rounds the text ends in "3". Which thread wins is open. The check reads one digit,
  // so kRounds must not exceed 10.
  EXPECT_EQ(shared[0].secret.back(), '0' + kRounds - 1);
}

// The daemon reads and writes the keyring on every settings pass, for days. Heap in use after many
// operations stays where it was after the first few (a search that kept something of each would
// add a few hundred bytes per read).
TEST_F(KeyringTest, ManyReadsAndWritesKeepNothingBehind) {
  // One round is a write, a read that finds its item and a read that finds none, so both outcomes
  // of Get are covered. ASSERT leaves just the lambda, which is why the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE.
  const auto write = [](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Set("korvelid-sync-daemon-soak", kDaemonUser, std::to_string(i)));
      ASSERT_TRUE(Get("korvelid-sync-daemon-soak", kDaemonUser));
      (void)Get("korvelid-sync-daemon-none", kDaemonUser);
    }
  };
  // A first small batch makes the one-time allocations, such as connections and caches, before the
  // starting value is taken.
  ASSERT_NO_FATAL_FAILURE(write(20));
  WaitForPendingTasks();
  // Taken with no task pending, since a running one would still hold memory that counts as in use.
  const std::size_t before = mallinfo2().uordblks;
  ASSERT_NO_FATAL_FAILURE(write(300));
  WaitForPendingTasks();
  const std::size_t after = mallinfo2().uordblks;
  // 300 rounds make 600 reads, so the limit of 65536 bytes allows about 109 bytes per read. A loss
  // of 300 bytes per read would add 180000 and fail clearly.
  EXPECT_LT(after, before + 64 * 1024) << "heap in use grew by " << (after - before) << " bytes";
  ASSERT_TRUE(Delete("korvelid-sync-daemon-soak", kDaemonUser));
}

}  // namespace
}  // namespace korvel::keyring
