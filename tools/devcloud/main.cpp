// korvel-devcloud: local stand-ins for the vendor's servers, for development, the demo and the
// integration tests.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "devcloud/login_client.h"
#include "devcloud/server.h"
#include "devcloud/settings_owner.h"
#include "devcloud/stand_ins.h"
#include "devcloud/state_store.h"
#include "devcloud/storage_backend.h"

namespace {

// Tells a wrong command line apart from a failure while starting or serving, for which Serve()
// returns 1.
constexpr int kUsageStatus = 2;

// Goes to stdout when asked for and to stderr after a wrong command line. The defaults it quotes
// are set elsewhere, "demo-user" in LoginClientOptions for one, so a changed default has to be
// changed here too.
constexpr const char* kUsage =
    "usage: korvel-devcloud serve --port PORT [--state-dir DIR]\n"
    "                             [--s3-url URL [--s3-access-key KEY] [--s3-secret-key KEY]\n"
    "                              [--s3-bucket NAME] [--s3-region REGION]\n"
    "                              [--s3-expires-in SECONDS]]\n"
    "       korvel-devcloud login-client --server URL [--user NAME] [--decline]\n"
    "       korvel-devcloud settings-owner --module NAME --file DOC.json [--path PATH]\n"
    "\n"
    "  serve    answer as the account, application-cloud and sync servers on 127.0.0.1:PORT\n"
    "           (PORT 0 picks a free one); their base addresses are\n"
    "           http://127.0.0.1:PORT/account, /axcloud and /sync\n"
    "  --state-dir DIR\n"
    "           keep the servers' state as JSON files in DIR (created when missing) instead\n"
    "           of in memory\n"
    "  --s3-url URL\n"
    "           the S3-compatible store (for example s3rver) whose credentials the sync server\n"
    "           hands out for the settings store's \"minio\" backend, which users then get by\n"
    "           default (without it they get \"upyun\"); the key pair defaults to s3rver's\n"
    "           S3RVER/S3RVER, the bucket to korvel-sync, the region to us-east-1 and the\n"
    "           credentials' lifetime to 3600 seconds\n"
    "\n"
    "           The same port also serves the UpYun stand-in for the host upyun.localhost and\n"
    "           the UCloud stand-in for the hosts <bucket>.ucloud.localhost (endpoints\n"
    "           http://upyun.localhost:PORT and http://ucloud.localhost:PORT). POST\n"
    "           /devcloud/storage switches a user's backend or describes the S3 store, POST\n"
    "           /devcloud/answers makes a route or a store answer otherwise once, GET\n"
    "           /devcloud/signatures lists the store signatures issued\n"
    "\n"
    "  login-client\n"
    "           stand in for the desktop's login client on the session bus\n"
    "           (DBUS_SESSION_BUS_ADDRESS): every authorization signs NAME (default demo-user)\n"
    "           in at the korvel-devcloud at URL and hands the session to the account service;\n"
    "           with --decline every authorization is cancelled instead\n"
    "\n"
    "  settings-owner\n"
    "           stand in for the desktop service that owns the settings module NAME (dock,\n"
    "           network, ...) on the session bus: exports com.korvel.sync.Config at PATH\n"
    "           (default /com/korvel/devcloud/SettingsOwner/NAME), whose Get answers the bytes\n"
    "           of DOC.json (nothing when it is missing or empty) and whose Set replaces\n"
    "           DOC.json; registers NAME and PATH with com.korvel.sync.Daemon, and again each\n"
    "           time that name gets a new owner\n";

// An empty stateDir means state in memory, and an empty s3 means no S3 store was given. Port 0 is
// a valid request for a free port, so ParseServe() tracks the presence of --port separately.
struct ServeOptions {
  int port = 0;
  std::string stateDir;
  std::optional<korvel::devcloud::S3Store> s3;
};

// Accepts only a whole decimal number from 0 to 65535. "80x" fails because parsing stops before
// the x, "" because there are no digits, and "-1" and "70000" parse but fall outside the range.
std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Every serve option that reads args[++i] must be matched here, or it would read past the end when
// it comes last. The prefix also matches unknown names: a final "--s3-foo" is reported as lacking
// a value, one followed by a value as an unknown argument.
bool TakesValue(std::string_view arg) {
  return arg == "--port" || arg == "--state-dir" || arg.starts_with("--s3-");
}

// nullopt (after printing why) when the arguments are not a valid serve command line.
std::optional<ServeOptions> ParseServe(const std::vector<std::string_view>& args) {
  ServeOptions options;
  // Collected apart from options.s3 so that the --s3- options may come in any order, even before
  // --s3-url.
  korvel::devcloud::S3Store s3;
  bool havePort = false;
  bool haveS3Option = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Checked once ahead of the branches, which is what keeps each args[++i] below within range.
    // The increment also makes the loop skip the value just consumed; a repeated option overwrites
    // the earlier value.
    if (TakesValue(arg) && i + 1 >= args.size()) {
      std::fprintf(stderr, "korvel-devcloud: %s needs a value\n", std::string(arg).c_str());
      return std::nullopt;
    }
    if (arg == "--port") {
      const auto port = ParsePort(args[++i]);
      if (!port) {
        std::fprintf(stderr, "korvel-devcloud: invalid port: %s\n", std::string(args[i]).c_str());
        return std::nullopt;
      }
      options.port = *port;
      havePort = true;
    } else if (arg == "--state-dir") {
      options.stateDir = args[++i];
    } else if (arg == "--s3-url") {
      s3.url = args[++i];
      // Marks that a URL was given. The copy may still lack options that follow, and is replaced
      // after the loop.
      options.s3 = s3;
    } else if (arg == "--s3-access-key") {
      s3.accessKeyId = args[++i];
      haveS3Option = true;
    } else if (arg == "--s3-secret-key") {
      s3.secretAccessKey = args[++i];
      haveS3Option = true;
    } else if (arg == "--s3-bucket") {
      s3.bucket = args[++i];
      haveS3Option = true;
    } else if (arg == "--s3-region") {
      s3.region = args[++i];
      haveS3Option = true;
    } else if (arg == "--s3-expires-in") {
      const std::string text(args[++i]);
      std::int64_t seconds = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      // Both tests are needed: "abc" sets an error, while "3600s" parses as 3600 and is caught
      // only because `end` stops at the s.
      if (error != std::errc() || end != text.data() + text.size()) {
        std::fprintf(stderr, "korvel-devcloud: invalid number of seconds: %s\n", text.c_str());
        return std::nullopt;
      }
      s3.expiresIn = seconds;
      haveS3Option = true;
    } else {
      std::fprintf(stderr, "korvel-devcloud: unknown argument: %s\n", std::string(arg).c_str());
      return std::nullopt;
    }
  }
  if (!havePort) {
    std::fprintf(stderr, "korvel-devcloud: --port is required\n");
    return std::nullopt;
  }
  // Without a URL the collected settings would be dropped silently, so a lone --s3-bucket is
  // refused.
  if (haveS3Option && !options.s3) {
    std::fprintf(stderr, "korvel-devcloud: the --s3- options need --s3-url\n");
    return std::nullopt;
  }
  // Brings in options given after the URL. With "--s3-url U --s3-bucket b", the copy made at the
  // URL still had the default bucket; this one has b.
  if (options.s3) options.s3 = s3;
  return options;
}

// nullopt (after printing why) when the arguments are not a valid login-client command line.
std::optional<korvel::devcloud::LoginClientOptions> ParseLoginClient(
    const std::vector<std::string_view>& args) {
  korvel::devcloud::LoginClientOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--decline") {
      // The one option here without a value, so it is matched before the check for a missing one.
      options.decline = true;
    } else if ((arg == "--server" || arg == "--user") && i + 1 >= args.size()) {
      std::fprintf(stderr, "korvel-devcloud: %s needs a value\n", std::string(arg).c_str());
      return std::nullopt;
    } else if (arg == "--server") {
      options.server = args[++i];
    } else if (arg == "--user") {
      options.user = args[++i];
    } else {
      std::fprintf(stderr, "korvel-devcloud: unknown argument: %s\n", std::string(arg).c_str());
      return std::nullopt;
    }
  }
  // --server has no default, so leaving it out always ends here, whereas an omitted --user keeps
  // its preset name.
  if (options.server.empty() || options.user.empty()) {
    std::fprintf(stderr, "korvel-devcloud: --server URL is required\n");
    return std::nullopt;
  }
  return options;
}

// nullopt (after printing why) when the arguments are not a valid settings-owner command line.
std::optional<korvel::devcloud::SettingsOwnerOptions> ParseSettingsOwner(
    const std::vector<std::string_view>& args) {
  korvel::devcloud::SettingsOwnerOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Names are checked before values, so an unknown last argument is reported as unknown and not
    // as lacking a value. It also means that the final else below can only be --path.
    if (arg != "--module" && arg != "--file" && arg != "--path") {
      std::fprintf(stderr, "korvel-devcloud: unknown argument: %s\n", std::string(arg).c_str());
      return std::nullopt;
    }
    // An empty value counts as missing here, so `--path ""` is refused instead of being stored as
    // an empty path.
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      std::fprintf(stderr, "korvel-devcloud: %s needs a value\n", std::string(arg).c_str());
      return std::nullopt;
    }
    const std::string value(args[++i]);
    if (arg == "--module") {
      options.module = value;
    } else if (arg == "--file") {
      options.file = value;
    } else {
      options.path = value;
    }
  }
  if (options.module.empty() || options.file.empty()) {
    std::fprintf(stderr, "korvel-devcloud: --module NAME and --file DOC.json are required\n");
    return std::nullopt;
  }
  return options;
}

// Loads the state, registers the endpoints, binds, starts the signal waiter and then blocks in
// serving. A failure in any step that can fail returns 1; a stop by signal returns 0 if serving
// ended without an error.
int Serve(const ServeOptions& options) {
  using namespace korvel::devcloud;
  // Each request line is wanted in the output file as it happens, not when the buffer fills.
  korvel::log::Logger()->flush_on(spdlog::level::debug);
  // Blocked before any thread exists, so that only the waiter below receives them (SIGUSR2 is
  // how serving that ended on its own wakes the waiter).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR2}) sigaddset(&stopSignals, sig);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Declared before the server that is built on it, so it is destroyed after the server.
  StateStore state(options.stateDir);
  // A state that cannot be loaded ends the program before a port is bound, so no client gets
  // answers from a half-loaded one.
  if (auto loaded = state.Load(); !loaded) {
    KLOG_ERROR("cannot load the state: {}", loaded.error().Text());
    return 1;
  }
  Server server(state);
  // Done before binding and serving, so the routes are in place when the first request is handled.
  RegisterStandIns(server, {.s3 = options.s3});
  // Yields the port really in use. With --port 0 that differs from options.port, which is why the
  // line logged below prints *port.
  const auto port = server.Bind(options.port);
  if (!port) {
    KLOG_ERROR("{}", port.error().Text());
    return 1;
  }

  // Captures the server and the signal set by reference. Being declared after both, it is joined
  // before either is destroyed, on every return below.
  std::jthread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig != SIGUSR2) KLOG_INFO("stopping on signal {}", sig);
    server.Stop();
  });
  // Tests and the demo read the port from this line.
  KLOG_INFO("korvel-devcloud listening on http://127.0.0.1:{} (state {})", *port,
            options.stateDir.empty() ? "in memory" : "in " + options.stateDir);
  if (options.s3) {
    KLOG_INFO("settings store backend minio: {} bucket {}", options.s3->url, options.s3->bucket);
  }
  korvel::log::Flush();
  // Blocks until the waiter calls Stop() or serving ends by itself.
  const auto served = server.Serve();
  // Wakes the waiter when serving ended on its own.
  pthread_kill(waiter.native_handle(), SIGUSR2);
  // Tested only after the waiter has been woken: returning earlier would hang in the jthread's
  // destructor, which joins a thread still sitting in sigwait(). After an ordinary stop the
  // wake-up is superfluous, but the handle is still valid because the thread hasn't been joined.
  if (!served) {
    KLOG_ERROR("{}", served.error().Text());
    return 1;
  }
  korvel::log::Flush();
  return 0;
}

}  // namespace

// Picks the mode from the first argument and hands the rest to that mode's parser. The parsers
// print the specific complaint themselves; the usage text and status 2 are added here.
int main(int argc, char** argv) {
  // Views into argv, which lasts as long as the process; the options that are kept as strings get
  // their own copies.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Recognized only in first place: "serve --help" reaches ParseServe() and is refused as an
  // unknown argument.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "login-client") {
    const auto options = ParseLoginClient({args.begin() + 1, args.end()});
    if (!options) {
      std::fputs(kUsage, stderr);
      return kUsageStatus;
    }
    return korvel::devcloud::RunLoginClient(*options);
  }
  if (!args.empty() && args[0] == "settings-owner") {
    const auto options = ParseSettingsOwner({args.begin() + 1, args.end()});
    if (!options) {
      std::fputs(kUsage, stderr);
      return kUsageStatus;
    }
    return korvel::devcloud::RunSettingsOwner(*options);
  }
  // Everything but "serve" ends here, since the other modes have returned above. With no arguments
  // there is no command to name, so only the usage text is printed.
  if (args.empty() || args[0] != "serve") {
    if (!args.empty()) {
      std::fprintf(stderr, "korvel-devcloud: unknown command: %s\n", std::string(args[0]).c_str());
    }
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  const auto options = ParseServe({args.begin() + 1, args.end()});
  if (!options) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  return Serve(*options);
}
