/*
 * Turns a command line into D-Bus calls and prints the answers. Run sorts options from words,
 * settles help and usage errors without touching a bus, then opens the session bus and carries out
 * one command. The helpers below it unwrap call results through Must, which throws Failure; Run
 * catches that, and JSON exceptions, and turns them into a message and an exit status. For the
 * status command, Status first gathers everything into one JSON object, which is either dumped or
 * handed to PrintStatus, so both forms show the same data.
 */
#include "ctl/korvelctl.h"

#include <ctime>
#include <functional>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <utility>

#include "common/error.h"
#include "dbus/connection.h"
#include "dbus/variant.h"

namespace korvel::ctl {

namespace {

using Json = nlohmann::ordered_json;

const dbus::ObjectRef kAccount{"com.korvel.korvelid", "/com/korvel/korvelid",
                               "com.korvel.korvelid"};
const dbus::ObjectRef kAXCloud{"com.korvel.axcloud.Daemon", "/com/korvel/axcloud/Daemon",
                               "com.korvel.axcloud.Daemon"};
const dbus::ObjectRef kSync{"com.korvel.sync.Daemon", "/com/korvel/sync/Daemon",
                            "com.korvel.sync.Daemon"};
// Same service and object as kSync, but another interface: passes, reports and restores go here,
// while the switches and the sync state are on kSync.
const dbus::ObjectRef kReport{"com.korvel.sync.Daemon", "/com/korvel/sync/Daemon",
                              "com.korvel.sync.Report"};
const dbus::ObjectRef kHelperStatus{"com.korvel.sync.Helper", "/com/korvel/sync/Helper/Status",
                                    "com.korvel.sync.Helper.Status"};

constexpr const char* kUsage =
    "Usage: korvelctl [OPTIONS] [COMMAND]\n"
    "\n"
    "Shows and controls the account, the application cloud and settings sync.\n"
    "\n"
    "Commands:\n"
    "  status [--json]       account, application cloud, settings sync and helper (the\n"
    "                        command when none is given)\n"
    "  login                 log in through the desktop's login client\n"
    "  logout                log the account out of this desktop\n"
    "  switches              every settings switch and application switch\n"
    "  switch NAME on|off    a settings switch (\"enabled\" is the master switch) or an\n"
    "                        application's switch, named by its executable's path\n"
    "  sync now              ask for a settings pass (the minimum gap still applies)\n"
    "  sync report           what the last pass did, module by module\n"
    "  sync restore MODULE   give MODULE's owner back the document a pass replaced\n"
    "  help [COMMAND]        this text, or one command's\n"
    "\n"
    "Options, before or after the command:\n"
    "  --json                JSON output (status)\n"
    "  -h, --help            help\n"
    "  --version             the version\n";

// Besides holding the texts, the keys are the list of commands Run accepts. A command without an
// entry is refused as unknown, and the later at() calls rely on that check.
const std::map<std::string, std::string> kCommandHelp = {
    {"status",
     "Usage: korvelctl [status] [--json]\n"
     "The command when none is given. Shows whether the account is logged in (user name, region, "
     "hardware id), whether the\n"
     "application cloud is authorized and when it last synchronised, the settings sync state,\n"
     "its last pass and master switch, and whether the system helper answers and has registered\n"
     "this device. --json prints one JSON object instead.\n"},
    {"login",
     "Usage: korvelctl login\nAsks the account service to log in; the desktop's login "
     "client shows its dialogue.\n"},
    {"logout", "Usage: korvelctl logout\nLogs the account out of this desktop.\n"},
    {"switches",
     "Usage: korvelctl switches\nLists every settings switch and every application "
     "switch, on or off.\n"},
    {"sync",
     "Usage: korvelctl sync now|report|restore MODULE\n"
     "now:    asks settings sync for a pass at once; one asked for within the minimum gap of\n"
     "        the last pass runs when the gap ends.\n"
     "report: when the last pass ran, its outcome, and per module the case taken (A, B1, B2, C,\n"
     "        D1, D2), disabled, no owner or its error, the version and the bytes moved.\n"
     "restore MODULE: gives the module's settings owner back the document it had before a pass\n"
     "        wrote the cloud's over it; the document it replaces can be restored in turn.\n"},
    {"switch",
     "Usage: korvelctl switch NAME on|off\nTurns a settings switch (\"enabled\" is the master "
     "switch, the others are modules such as \"dock\") or an application's switch (NAME is the\n"
     "application's executable path, beginning with \"/\") on or off.\n"},
};

// What a service said when it refused: the message of a numbered error, else the whole text.
std::string ServiceMessage(const Error& err) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is not an
  // object, so plain messages fall through to the last return. {"code":7,"msg":"denied"} becomes
  // "denied (7)".
  auto json = nlohmann::json::parse(err.Text(), nullptr, false);
  if (json.is_object() && json.contains("msg") && json["msg"].is_string()) {
    return json["msg"].get<std::string>() + " (" + std::to_string(json.value("code", 0)) + ")";
  }
  return err.Text();
}

// Carries a finished message from deep inside a command to Run, which adds the program name and
// returns kExitFailure. It does not derive from std::exception, so a handler for that type would
// not catch it.
class Failure {
 public:
  explicit Failure(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Unwraps a result or ends the command: `what` says which action failed and the service's own
// message follows it after a colon.
template <typename T>
T Must(Result<T> result, const std::string& what) {
  if (!result) throw Failure(what + ": " + ServiceMessage(result.error()));
  return std::move(*result);
}

void Must(const korvel::Status& status, const std::string& what) {
  if (!status) throw Failure(what + ": " + ServiceMessage(status.error()));
}

// Properties are read through the standard Properties interface of the same object, so the
// object's own interface travels as the first argument of Get rather than as the call's target.
dbus::Variant Property(const dbus::Connection& bus, const dbus::ObjectRef& object,
                       const std::string& name) {
  return Must(bus.CallTyped<dbus::Variant>(
                  {object.destination, object.path, "org.freedesktop.DBus.Properties"}, "Get",
                  object.interface, name),
              "cannot read " + name + " of " + object.destination);
}

// Fails in two distinct ways: "cannot read" when the call is refused, "unexpected" when the
// service answers with a value of another type.
template <typename T>
T PropertyAs(const dbus::Connection& bus, const dbus::ObjectRef& object, const std::string& name) {
  return Must(dbus::FromVariant<T>(Property(bus, object, name)), "unexpected " + name);
}

// A missing key and a value that is not a string both give "", so incomplete account data leaves
// blank fields instead of failing the whole command.
std::string MapText(const dbus::VariantMap& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return "";
  auto text = dbus::FromVariant<std::string>(it->second);
  return text ? *text : "";
}

// Zero and negative times count as "never", so a service that has not synchronised yet does not
// show up as 1970.
std::string LocalTime(std::int64_t unixSeconds) {
  if (unixSeconds <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

// The message matters only for codes other than 0, 100 and 200, which are all reported as
// failures.
std::string StateWords(std::int32_t code, const std::string& message) {
  if (code == 100) return "synchronizing";
  if (code == 200) return "synchronized";
  if (code == 0) return "idle";
  return "failed: " + message;
}

dbus::Connection OpenBus(GBusType type, const char* what) {
  auto bus = dbus::Connection::OpenBus(type);
  if (!bus) throw Failure(std::string("cannot connect to the ") + what + ": " + bus.error().Text());
  return *bus;
}

// The session bus reads are all required: the first one that fails throws, and no status is shown.
// Only the helper on the system bus may be absent.
Json Status(const dbus::Connection& session) {
  const bool loggedIn = PropertyAs<bool>(session, kAccount, "IsLogin");
  const auto info = PropertyAs<dbus::VariantMap>(session, kAccount, "UserInfo");
  const auto userData = PropertyAs<dbus::VariantMap>(session, kAXCloud, "UserData");
  const auto axcloudSync = PropertyAs<std::int64_t>(session, kAXCloud, "LastSyncTime");
  const auto [code, message] =
      PropertyAs<std::tuple<std::int32_t, std::string>>(session, kSync, "State");
  const auto lastPass = PropertyAs<std::int64_t>(session, kSync, "LastSyncTime");
  const bool master = Must(session.CallTyped<bool>(kSync, "SwitcherGet", std::string("enabled")),
                           "cannot read the master switch");
  // The helper is reachable when it answers; its answer says whether the device is registered.
  std::optional<bool> registered;
  // Failure to open the bus or to get an answer is not an error here; it leaves `registered`
  // empty. That keeps "no answer" apart from an answer of false.
  if (auto system = dbus::Connection::OpenBus(G_BUS_TYPE_SYSTEM); system) {
    if (auto answer = system->CallTyped<bool>(kHelperStatus, "DeviceRegistered"); answer) {
      registered = *answer;
    }
    system->Close();
  }
  // The key names are a contract with PrintStatus and with readers of --json, and the ordered type
  // keeps them in this order. The user id is only tested for being empty and is not put in the
  // output. "device_registered" is also false when the helper is unreachable, so it means
  // something only together with "reachable".
  return {
      {"account",
       {{"logged_in", loggedIn},
        {"user_name", MapText(info, "Username")},
        {"region", MapText(info, "Region")},
        {"hardware_id", PropertyAs<std::string>(session, kAccount, "HardwareID")}}},
      {"application_cloud",
       {{"authorized", !MapText(userData, "uid").empty()}, {"last_sync_time", axcloudSync}}},
      {"settings_sync",
       {{"state", StateWords(code, message)},
        {"state_code", code},
        {"last_pass", lastPass},
        {"master_switch", master}}},
      {"helper",
       {{"reachable", registered.has_value()}, {"device_registered", registered.value_or(false)}}},
  };
}

// Expects exactly the object Status builds. Looking up a missing key through a const reference is
// undefined in this JSON library, so a key renamed there has to be renamed here as well.
void PrintStatus(const Json& status, std::ostream& out) {
  const auto yesNo = [](const Json& value) { return value.get<bool>() ? "yes" : "no"; };
  const auto row = [&](const std::string& label, const std::string& value) {
    // setw applies to the next item written and no further, so the label and its colon are joined
    // first; otherwise the colon would land after the padding.
    out << "  " << std::left << std::setw(20) << (label + ":") << value << "\n";
  };
  const Json& account = status["account"];
  out << "Account\n";
  row("Logged in", yesNo(account["logged_in"]));
  row("User name", account["user_name"].get<std::string>());
  row("Region", account["region"].get<std::string>());
  row("Hardware ID", account["hardware_id"].get<std::string>());
  const Json& axcloud = status["application_cloud"];
  out << "Application cloud\n";
  row("Authorized", yesNo(axcloud["authorized"]));
  row("Last sync", LocalTime(axcloud["last_sync_time"].get<std::int64_t>()));
  const Json& sync = status["settings_sync"];
  out << "Settings sync\n";
  row("State", sync["state"].get<std::string>());
  const std::int64_t lastPass = sync["last_pass"].get<std::int64_t>();
  row("Last pass", lastPass > 0
                       ? LocalTime(lastPass) + " (" + AgoText(std::time(nullptr) - lastPass) + ")"
                       : "never");
  row("Master switch", sync["master_switch"].get<bool>() ? "on" : "off");
  out << "Helper\n";
  row("Reachable", yesNo(status["helper"]["reachable"]));
  // Without an answer the registration is unknown, so the row is left out rather than printed as
  // "no".
  if (status["helper"]["reachable"].get<bool>()) {
    row("Device registered", yesNo(status["helper"]["device_registered"]));
  }
}

// Both dumps are fetched before the first line is written, so a refused call leaves no
// half-finished list. A dump that is not a JSON object leaves its heading without rows.
void PrintSwitches(const dbus::Connection& session, std::ostream& out) {
  const auto settings = nlohmann::ordered_json::parse(
      Must(session.CallTyped<std::string>(kSync, "SwitcherDump"), "cannot read the sync switches"),
      nullptr, false);
  const auto apps =
      nlohmann::ordered_json::parse(Must(session.CallTyped<std::string>(kAXCloud, "SwitcherDump"),
                                         "cannot read the application switches"),
                                    nullptr, false);
  const auto onOff = [](const nlohmann::ordered_json& v) {
    return v.is_boolean() && v.get<bool>() ? "on" : "off";
  };
  out << "Settings switches\n";
  if (settings.is_object()) {
    for (const auto& [name, value] : settings.items()) {
      if (!value.is_boolean()) continue;
      out << "  " << std::left << std::setw(18) << name << onOff(value) << "\n";
    }
  }
  out << "Application switches\n";
  if (apps.is_object()) {
    // A missing "enabled" yields null, which onOff shows as "off", like other values that are not
    // booleans.
    out << "  " << std::left << std::setw(18) << "enabled" << onOff(apps.value("enabled", Json()))
        << "\n";
    // value() returns a copy, and items() only refers to the object it is called on, so the copy
    // needs a name that lives as long as the loop.
    const Json list = apps.value("apps", Json::object());
    for (const auto& [path, app] : list.items()) {
      // The shown name falls back from "display_name" to "name" and then to an empty string. An
      // entry that is not an object makes value() throw, which Run reports as an unexpected
      // answer.
      out << "  " << path << "  " << onOff(app.value("enable", Json())) << "  ("
          << app.value("display_name", app.value("name", "")) << ")\n";
    }
  }
}

// `text` is the LastReport property. Empty means that no pass has run yet and is a normal answer;
// text that is not a JSON object is a failure.
void PrintReport(const std::string& text, std::ostream& out) {
  if (text.empty()) {
    out << "No settings pass since the daemon started.\n";
    return;
  }
  const auto report = nlohmann::json::parse(text, nullptr, false);
  if (!report.is_object()) {
    throw Failure("unexpected answer from the service: the report is not a JSON object");
  }
  const std::int64_t started = report.value("started", std::int64_t{0});
  // A report without "ended" falls back to the start time and shows 0 s. With started 1000 and
  // ended 1012 it shows "took 12 s".
  out << "Last pass:  " << LocalTime(started) << " (" << AgoText(std::time(nullptr) - started)
      << "), took " << report.value("ended", started) - started << " s\n";
  // The reason and the error are optional additions on the same line, so an outcome "failed" with
  // error message "timeout" and code 3 reads "failed: timeout (3)".
  out << "Outcome:    " << report.value("outcome", "");
  if (report.contains("reason")) out << ": " << report.value("reason", "");
  if (report.contains("error")) {
    out << ": " << report["error"].value("message", "") << " (" << report["error"].value("code", 0)
        << ")";
  }
  out << "\n";
  const auto modules = report.value("modules", nlohmann::json::array());
  if (modules.empty()) return;
  // The width only pads and does not cut: a text longer than its column pushes the rest of that
  // row to the right.
  const auto cell = [&](const std::string& text, int width) {
    out << std::left << std::setw(width) << text;
  };
  out << "  ";
  cell("MODULE", 14);
  cell("RESULT", 10);
  cell("VERSION", 22);
  cell("SENT", 10);
  out << "RECEIVED\n";
  for (const auto& m : modules) {
    out << "  ";
    cell(m.value("module", ""), 14);
    cell(m.value("result", ""), 10);
    // For a module that failed, the message takes the place of the version and both byte counts,
    // and the row ends there.
    if (m.contains("error")) {
      out << m["error"].value("message", "") << " (" << m["error"].value("code", 0) << ")\n";
      continue;
    }
    cell(m.value("version", "-"), 22);
    cell(std::to_string(m.value("bytes_sent", 0)), 10);
    out << m.value("bytes_received", 0) << "\n";
  }
}

// Returns the exit status so that callers can print the problem and leave in one statement. The
// text goes to `err`, unlike help that was asked for, which goes to `out`.
int Usage(std::ostream& err, const std::string& problem) {
  err << "korvelctl: " << problem << "\n\n" << kUsage;
  return kExitUsage;
}

}  // namespace

// Each unit is rounded down, so 119 seconds is "1 min ago" and 7199 seconds is "1 h ago". The
// tests run from the smallest unit up and depend on that order.
std::string AgoText(long long seconds) {
  if (seconds < 0) return "in the future";
  if (seconds < 60) return std::to_string(seconds) + " s ago";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " d ago";
}

// Precedence follows the order of the checks: an unknown option ends the run at once, then come
// --version, the help forms, an unknown command, and last the command's own arguments.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Options go anywhere on the line; the rest is the command and its arguments.
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      // A lone "-" is not treated as an option and is kept as a word.
      version = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(err, "unknown option \"" + arg + "\"");
    } else {
      words.push_back(arg);
    }
  }
  if (version) {
    out << "korvelctl " << KORVEL_VERSION << "\n";
    return 0;
  }
  if (!words.empty() && words[0] == "help") {
    if (words.size() == 1) {
      out << kUsage;
      return 0;
    }
    if (words.size() > 2 || !kCommandHelp.contains(words[1])) {
      return Usage(err, "no help for \"" + words[1] + "\"");
    }
    out << kCommandHelp.at(words[1]);
    return 0;
  }
  if (words.empty() && help) {
    out << kUsage;
    return 0;
  }
  // An empty line means status, which is why "korvelctl --json" works without naming a command.
  const std::string command = words.empty() ? "status" : words[0];
  if (!kCommandHelp.contains(command)) return Usage(err, "unknown command \"" + command + "\"");
  if (help) {
    out << kCommandHelp.at(command);
    return 0;
  }
  const std::vector<std::string> rest =
      words.empty() ? std::vector<std::string>()
                    : std::vector<std::string>(words.begin() + 1, words.end());
  const auto wrongArguments = [&] {
    err << "korvelctl: wrong arguments for " << command << "\n\n" << kCommandHelp.at(command);
    return kExitUsage;
  };
  // Refused before a bus is opened, so a misplaced --json cannot trigger the command's action.
  if (json && command != "status") return wrongArguments();
  try {
    if (command == "status") {
      if (!rest.empty()) return wrongArguments();
      const dbus::Connection session = OpenBus(G_BUS_TYPE_SESSION, "session bus");
      const Json status = Status(session);
      if (!json) {
        PrintStatus(status, out);
      } else {
        out << status.dump(2) << "\n";
      }
      return 0;
    }
    if (command == "login" || command == "logout") {
      if (!rest.empty()) return wrongArguments();
      const dbus::Connection session = OpenBus(G_BUS_TYPE_SESSION, "session bus");
      const std::string method = command == "login" ? "Login" : "Logout";
      Must(session.CallTyped<void>(kAccount, method), "cannot " + command);
      out << (command == "login" ? "login started\n" : "logged out\n");
      return 0;
    }
    if (command == "switches") {
      if (!rest.empty()) return wrongArguments();
      PrintSwitches(OpenBus(G_BUS_TYPE_SESSION, "session bus"), out);
      return 0;
    }
    if (command == "sync") {
      // The module name is required and must not be empty. "now" and "report" take no further
      // word, so "sync now dock" is a usage error.
      const bool restore = rest.size() == 2 && rest[0] == "restore" && !rest[1].empty();
      if (!restore && (rest.size() != 1 || (rest[0] != "now" && rest[0] != "report"))) {
        return wrongArguments();
      }
      const dbus::Connection session = OpenBus(G_BUS_TYPE_SESSION, "session bus");
      if (restore) {
        Must(session.CallTyped<void>(kReport, "RestoreModule", rest[1]),
             "cannot restore " + rest[1]);
        out << rest[1] << " has its previous document back.\n";
      } else if (rest[0] == "now") {
        Must(session.CallTyped<void>(kReport, "SyncNow"), "cannot ask for a pass");
        out << "A settings pass was asked for; 'korvelctl sync report' shows what it did.\n";
      } else {
        PrintReport(PropertyAs<std::string>(session, kReport, "LastReport"), out);
      }
      return 0;
    }
    // switch NAME on|off
    if (rest.size() != 2 || (rest[1] != "on" && rest[1] != "off") || rest[0].empty()) {
      return wrongArguments();
    }
    // Only "switch" gets this far: the other five keys of kCommandHelp have returned above. A new
    // command needs its own branch before this point, or it would be handled as a switch.
    const dbus::Connection session = OpenBus(G_BUS_TYPE_SESSION, "session bus");
    const bool on = rest[1] == "on";
    // The leading slash alone chooses the service: "/usr/bin/foo" goes to the application cloud,
    // "dock" or "enabled" to settings sync.
    const bool application = rest[0].front() == '/';
    Must(session.CallTyped<void>(application ? kAXCloud : kSync, "SwitcherSet", rest[0], on),
         "cannot switch " + rest[0]);
    // Prints the state that was asked for once the call has succeeded; the switch is not read
    // back.
    out << (application ? "application " : "settings ") << "switch " << rest[0] << " is " << rest[1]
        << "\n";
    return 0;
  } catch (const Failure& failure) {
    err << "korvelctl: " << failure.Text() << "\n";
    return kExitFailure;
  } catch (const nlohmann::json::exception& e) {
    // A service of another version, or not ours.
    err << "korvelctl: unexpected answer from the service: " << e.what() << "\n";
    // A value of the wrong type can turn up in the middle of a report or switch list, so part of
    // the output may already have been written to `out`.
    return kExitFailure;
  }
}

}  // namespace korvel::ctl
