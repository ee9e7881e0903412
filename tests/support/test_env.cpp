/*
 * Starts real daemons one after another, each a child process logging into the temporary
 * directory, and lets none count as started until it answers a probe. Output files serve two ends:
 * the bus address and the devcloud port are read from them, and their text goes into the exception
 * when a start fails. Later pieces depend on earlier ones: the keyring needs the session bus
 * address, and korvel-devcloud takes s3rver's URL and keys on its command line. Environment()
 * turns the resulting addresses and directories into variables, which go to child processes or,
 * through ExportEnvironment(), into the test process itself.
 */
#include "support/test_env.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <httplib.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

namespace korvel::test {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// The bus configuration shared with scripts/demo.
std::string BusConfig(std::string_view type, const std::filesystem::path& socket) {
  std::string config =
      ReadFile(std::filesystem::path(KORVEL_SOURCE_DIR) / "tests/support/bus.conf.in");
  // An empty result is taken as a failed read, because a bus cannot start from an empty
  // configuration anyway.
  if (config.empty()) throw std::runtime_error("cannot read tests/support/bus.conf.in");
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string>{"@TYPE@", type}, {"@SOCKET@", socket.string()}}) {
    // Stepping over the inserted value keeps the search from looking inside it, so a value that
    // contained its own placeholder could not loop forever.
    for (size_t at = 0; (at = config.find(key, at)) != std::string::npos; at += value.size()) {
      config.replace(at, key.size(), value);
    }
  }
  return config;
}

// Puts the child's whole output into the message, since its log file goes away with the temporary
// directory.
[[noreturn]] void Fault(const std::string& what, const ChildProcess& child) {
  throw std::runtime_error(
      fmt::format("{}\n--- {} ---\n{}", what, child.OutputPath().string(), child.Output()));
}

// Polls `ready` until it holds; fails when the child ends or the time runs out.
void WaitReady(const std::string& name, ChildProcess& child, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + TestEnv::kStartTimeout;
  while (!ready()) {
    // Checked on each round so that a child that exits at once, say on a bad option, is reported
    // right away and not after the full 15 second limit.
    if (!child.Running()) Fault(name + " ended before it was ready", child);
    if (std::chrono::steady_clock::now() >= deadline) {
      Fault(name + " did not become ready in time", child);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string RandomHex(size_t bytes) {
  std::random_device random;
  std::string text;
  // The mask keeps the low byte of each draw and the format pads it to two digits, so 16 bytes
  // give 32 characters and a draw ending in 0x0a adds "0a".
  for (size_t i = 0; i < bytes; ++i) text += fmt::format("{:02x}", random() & 0xff);
  return text;
}

// A private connection to a bus, for the readiness checks.
class BusConnection {
 public:
  explicit BusConnection(const std::string& address) {
    GError* error = nullptr;
    // Opens a connection of its own, not the shared one of g_bus_get, which would end the process
    // when the bus stops. The MESSAGE_BUS flag makes GLib send the Hello call that a bus daemon
    // expects first.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot connect to " + address + ": " + message);
    }
  }
  ~BusConnection() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // The reply, or null when the call failed (the service is not there yet).
  GVariant* Call(const char* destination, const char* path, const char* interface,
                 const char* method, GVariant* parameters, const char* replyType) {
    // A reply of another type than replyType also counts as failure and gives null, so callers can
    // unpack with the matching format. The caller owns the reply and must unref it; floating
    // parameters are consumed. A call can block for up to 2 seconds, so a readiness wait may
    // overrun its deadline by that much.
    return g_dbus_connection_call_sync(connection_, destination, path, interface, method,
                                       parameters, G_VARIANT_TYPE(replyType),
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

bool NameHasOwner(BusConnection& bus, const char* name) {
  GVariant* reply =
      bus.Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "NameHasOwner", g_variant_new("(s)", name), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The "login" collection exists, is unlocked and is what the "default" alias names, so that both
// the program's store and secret-tool land in it.
bool LoginCollectionReady(BusConnection& bus) {
  // Asking the bus about the owner first avoids calling the service before it has taken its name,
  // which could make the bus try to activate one.
  if (!NameHasOwner(bus, kSecretsName)) return false;
  GVariant* alias =
      bus.Call(kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
               "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!alias) return false;
  const char* path = nullptr;
  // The "&o" format borrows the string from the reply, so the comparison has to come before the
  // unref.
  g_variant_get(alias, "(&o)", &path);
  const bool isLogin = std::string_view(path) == kLoginCollection;
  g_variant_unref(alias);
  if (!isLogin) return false;
  GVariant* locked =
      bus.Call(kSecretsName, kLoginCollection, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
  if (!locked) return false;
  GVariant* value = nullptr;
  // Unpacking "v" yields a new reference, so both the inner value and the reply are released
  // below.
  g_variant_get(locked, "(v)", &value);
  const bool unlocked =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(locked);
  return unlocked;
}

bool DevcloudHealthy(int port) {
  httplib::Client client("127.0.0.1", port);
  // Short limits keep one unanswered probe from using up much of the start timeout.
  client.set_connection_timeout(std::chrono::milliseconds(200));
  client.set_read_timeout(std::chrono::seconds(2));
  const auto response = client.Get("/healthz");
  if (!response || response->status != 200) return false;
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // reads as not healthy yet.
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  return body.is_object() && body.value("result", false);
}

}  // namespace

TestEnv::TestEnv(TestEnvOptions options) {
  // The Secret Service is reached over the session bus, so a keyring request overrides sessionBus
  // = false.
  if (options.keyring) options.sessionBus = true;
  // These must exist before the first child starts, as every output file is opened in LogDir().
  for (const auto& dir :
       {LogDir(), Home() / ".local/share", Home() / ".config", Home() / ".cache", RuntimeDir()}) {
    std::filesystem::create_directories(dir);
  }
  // Programs refuse a runtime directory that others can read.
  chmod(RuntimeDir().c_str(), 0700);

  // Members already started are stopped by their destructors if a later piece throws.
  if (options.sessionBus) StartBus("session", sessionBus_, sessionBusAddress_);
  if (options.systemBus) StartBus("system", systemBus_, systemBusAddress_);
  if (options.keyring) StartKeyring();
  // Has to precede StartDevcloud, which looks at s3rver_ to decide whether to pass the store's
  // options.
  if (options.s3rver) s3rver_ = std::make_unique<S3rver>(Dir(), LogDir() / "s3rver.log");
  if (options.devcloud) StartDevcloud(options.devcloudStateDir);
}

TestEnv::~TestEnv() {
  // The processes stop here, while their directory still exists: dir_ is the first member and is
  // therefore destroyed last.
  StopAll();
  for (const auto& [name, value] : savedEnvironment_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// Runs in the reverse of the start order, so that a client goes before the server it uses:
// korvel-devcloud before s3rver, the keyring before the session bus.
void TestEnv::StopAll() {
  devcloud_.Stop();
  s3rver_.reset();
  keyring_.Stop();
  systemBus_.Stop();
  sessionBus_.Stop();
}

// The name serves as the bus type in the configuration and as the prefix of the socket,
// configuration and log files, which keeps the two buses apart. `address` is filled in by the
// readiness check.
void TestEnv::StartBus(const std::string& name, ChildProcess& bus, std::string& address) {
  const auto config = dir_.Write(name + "-bus.conf", BusConfig(name, Dir() / (name + "-bus.sock")));
  auto started = bus.Start({.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                     "--nopidfile", "--print-address=1"},
                            .output = LogDir() / (name + "-bus.log")});
  if (!started) throw std::runtime_error("dbus-daemon: " + started.error().Text());
  // The address is the first line that looks like one; warnings may come before it on stderr.
  WaitReady(name + " bus", bus, [&] {
    const std::string output = bus.Output();
    // Only lines already ended by a newline are looked at, so an address that is still being
    // written is left for the next poll and never taken in part.
    for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (output.compare(start, 5, "unix:") == 0) {
        address = output.substr(start, end - start);
        return true;
      }
    }
    return false;
  });
}

void TestEnv::StartKeyring() {
  keyringPassword_ = RandomHex(16);
  auto options = ProcessOptions(
      "keyring", {"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"});
  // The daemon reads the unlocking password from its standard input because of --unlock.
  options.input = keyringPassword_;
  if (auto started = keyring_.Start(std::move(options)); !started) {
    throw std::runtime_error("gnome-keyring-daemon: " + started.error().Text());
  }
  // One connection serves all the polls. It needs the session bus to be up, which StartBus has
  // already waited for.
  BusConnection bus(sessionBusAddress_);
  WaitReady("gnome-keyring-daemon", keyring_, [&] { return LoginCollectionReady(bus); });
}

void TestEnv::StartDevcloud(const std::string& stateDir) {
  // Port 0: korvel-devcloud binds a free port itself and names it, so no other server can take
  // the port between choosing and binding it.
  std::vector<std::string> argv = {(BuildDir() / "bin" / "korvel-devcloud").string(), "serve",
                                   "--port", "0"};
  if (!stateDir.empty()) argv.insert(argv.end(), {"--state-dir", stateDir});
  if (s3rver_) {
    argv.insert(argv.end(), {"--s3-url", s3rver_->Url(), "--s3-access-key", s3rver_->AccessKey(),
                             "--s3-secret-key", s3rver_->SecretKey(), "--s3-bucket",
                             s3rver_->Bucket(), "--s3-region", s3rver_->Region()});
  }
  if (auto started = devcloud_.Start(ProcessOptions("devcloud", std::move(argv))); !started) {
    throw std::runtime_error("korvel-devcloud: " + started.error().Text());
  }
  // Kept outside the lambda so that a port found in one poll is remembered, and later polls only
  // repeat the health check.
  int port = 0;
  WaitReady("korvel-devcloud", devcloud_, [&] {
    if (port == 0)
      port = AnnouncedPort(devcloud_.Output(), "korvel-devcloud listening on http://127.0.0.1:");
    return port != 0 && DevcloudHealthy(port);
  });
  // Stored only once the server is healthy; until then DevcloudUrl() gives an empty string.
  devcloudPort_ = port;
}

std::string TestEnv::DevcloudUrl() const {
  return devcloudPort_ ? fmt::format("http://127.0.0.1:{}", devcloudPort_) : std::string();
}

std::vector<pid_t> TestEnv::Pids() const {
  std::vector<pid_t> pids;
  // A pid of 0 marks a piece that is not running and is left out, which matters to callers that
  // signal these pids: kill with pid 0 reaches the caller's whole process group.
  for (pid_t pid : {SessionBusPid(), SystemBusPid(), KeyringPid(), DevcloudPid(), S3rverPid()}) {
    if (pid) pids.push_back(pid);
  }
  return pids;
}

std::map<std::string, std::string> TestEnv::Environment() const {
  // A bus that was not asked for points at a socket that does not exist, so that nothing in a
  // test reaches the machine's own buses.
  const auto bus = [&](const std::string& address, const char* name) {
    return address.empty() ? "unix:path=" + (Dir() / name).string() : address;
  };
  return {
      {"DBUS_SESSION_BUS_ADDRESS", bus(sessionBusAddress_, "no-session-bus")},
      {"DBUS_SYSTEM_BUS_ADDRESS", bus(systemBusAddress_, "no-system-bus")},
      {"HOME", Home().string()},
      {"XDG_RUNTIME_DIR", RuntimeDir().string()},
      {"XDG_DATA_HOME", (Home() / ".local/share").string()},
      {"XDG_CONFIG_HOME", (Home() / ".config").string()},
      {"XDG_CACHE_HOME", (Home() / ".cache").string()},
  };
}

void TestEnv::ExportEnvironment() const {
  for (const auto& [name, value] : Environment()) {
    // Only the first export saves the old value. A second call would otherwise record this
    // environment's own value and the destructor would restore that.
    if (!savedEnvironment_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // An empty optional records that the variable was unset, which the destructor restores with
      // unsetenv, not with an empty string.
      savedEnvironment_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
}

ChildOptions TestEnv::ProcessOptions(const std::string& name, std::vector<std::string> argv) const {
  return {.argv = std::move(argv), .env = Environment(), .output = LogDir() / (name + ".log")};
}

korvel::Result<RunResult> TestEnv::Run(std::vector<std::string> argv,
                                       std::optional<std::string> input,
                                       std::chrono::milliseconds timeout) const {
  // The counter gives each run its own log: the first writes run-1.log, the next run-2.log.
  auto options = ProcessOptions(fmt::format("run-{}", ++runCount_), std::move(argv));
  options.input = std::move(input);
  return RunChild(std::move(options), timeout);
}

}  // namespace korvel::test
