// A fuzzer of the services' bus surface. It starts korvel-sync-helper and korvel-korvelid-daemon
// on private buses against korvel-devcloud, signed in to an account, introspects every object the
// target program exports under its bus names and, until its time is up, calls their methods and
// properties with arguments made from the declared signatures: empty, boundary and huge values
// (1 MiB strings, 100,000-element arrays), JSON texts of the wrong shape, deeply nested variants,
// and arguments of a wrong signature. It calls first as an ordinary program, then as each program
// the services trust by executable path (a copy of itself installed at that path). After every
// call both services must be alive, the call must be answered within its bound (an error is an
// answer), and no secret the fuzzer knows may appear in their logs.
//
//   bus_fuzzer --target daemon|helper [--seconds N] [--seed S]
//
// FUZZ_SECONDS and FUZZ_SEED give the defaults (60 seconds; a seed from the clock). The seed is
// printed first: the same seed makes the same calls (the services' answers, and so the exact
// course, may still differ).
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/caller_check.h"
#include "account/local_binding.h"
#include "dbus/gobject_ptr.h"
#include "helper/bind_checks.h"
#include "support/devcloud_client.h"
#include "support/helper_machine.h"
#include "support/test_env.h"
#include "support/trusted_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using korvel::dbus::GErrorPtr;
using korvel::dbus::GObjectPtr;
using korvel::dbus::OutPtr;

// A call that has no answer after this long is a hang.
constexpr auto kCallBound = 20s;
// Every string in a secret's place carries this prefix; it must never reach a log.
constexpr std::string_view kMarker = "kzSECRET";
// Messages stay below this size (the buses' limits are larger).
constexpr gsize kMessageBudget = 24u << 20;

// What one calling process does: which program's surface, for how long, as whom, and what it
// checks after each call. Written as JSON for the copies at the trusted paths.
struct Plan {
  std::string sessionBus;
  std::string systemBus;
  std::string targetBus;  // "session" or "system"
  // The process whose bus names Fuzz looks up and calls; `services` is the wider list of processes
  // that must stay alive.
  pid_t target = 0;
  std::vector<pid_t> services;
  std::vector<std::string> logRoots;
  std::vector<std::string> secrets;
  // Seeds the one generator behind every random choice of a Fuzz run.
  std::uint64_t seed = 0;
  double seconds = 0;
  // Used only as the label in front of the output lines, so that the runs can be told apart.
  std::string caller;

  // The keys must match those in FromJson. A new field has to be added in both places, or the
  // copies at the trusted paths run without it.
  Json ToJson() const {
    return {{"sessionBus", sessionBus}, {"systemBus", systemBus}, {"targetBus", targetBus},
            {"target", target},         {"services", services},   {"logRoots", logRoots},
            {"secrets", secrets},       {"seed", seed},           {"seconds", seconds},
            {"caller", caller}};
  }
  // Json::at throws on a missing key, so an incomplete plan stops the caller instead of running
  // with default values.
  static Plan FromJson(const Json& j) {
    Plan p;
    j.at("sessionBus").get_to(p.sessionBus);
    j.at("systemBus").get_to(p.systemBus);
    j.at("targetBus").get_to(p.targetBus);
    j.at("target").get_to(p.target);
    j.at("services").get_to(p.services);
    j.at("logRoots").get_to(p.logRoots);
    j.at("secrets").get_to(p.secrets);
    j.at("seed").get_to(p.seed);
    j.at("seconds").get_to(p.seconds);
    j.at("caller").get_to(p.caller);
    return p;
  }
};

// One thing to call: a method, or a property read or written through
// org.freedesktop.DBus.Properties.
struct Member {
  std::string destination;
  std::string path;
  std::string interface;
  std::string name;
  std::string in;  // a method's in-arguments as a tuple type; a property's type
  bool property = false;
  // A method whose string arguments are passwords.
  bool secretArgs = false;
  // Names the member in failure messages and in the line about the slowest call.
  std::string Text() const { return destination + " " + path + " " + interface + "." + name; }
};

// The arguments of the calls, made from a type and a style.
class ValueMaker {
 public:
  // kCount must stay last, because AnyStyle draws from the values below it. Failure messages print
  // the style as its number: "style 1" is Boundary, "style 4" is Random.
  enum class Style { Empty, Boundary, Huge, Json, Random, Deep, kCount };

  // The generator is shared with Fuzz by reference, so choosing members and making values draw on
  // a single sequence that the seed repeats.
  explicit ValueMaker(std::mt19937_64& rng) : rng_(rng) {}

  Style AnyStyle() { return static_cast<Style>(Below(static_cast<int>(Style::kCount))); }

  // A floating reference. `secret` puts a marker into every string.
  GVariant* Make(const GVariantType* type, Style style, bool secret, int depth = 0) {
    // The first character of a type string decides its kind. Basic types are made at once;
    // containers call Make again for each child with a greater depth, which the helpers use to
    // limit size.
    const char c = *g_variant_type_peek_string(type);
    switch (c) {
      case 'b':
        return g_variant_new_boolean(style != Style::Empty && Below(2) == 1);
      case 'y':
        return g_variant_new_byte(static_cast<guchar>(Integer(style, 0, 255)));
      case 'n':
        return g_variant_new_int16(static_cast<gint16>(Integer(style, INT16_MIN, INT16_MAX)));
      case 'q':
        return g_variant_new_uint16(static_cast<guint16>(Integer(style, 0, UINT16_MAX)));
      case 'i':
      case 'h':
        return g_variant_new_int32(static_cast<gint32>(Integer(style, INT32_MIN, INT32_MAX)));
      case 'u':
        return g_variant_new_uint32(static_cast<guint32>(Integer(style, 0, UINT32_MAX)));
      case 'x':
        return g_variant_new_int64(Integer(style, INT64_MIN, INT64_MAX));
      case 't':
        // Has its own helper because Integer works in int64 and could not reach the upper half of
        // this range.
        return g_variant_new_uint64(Unsigned64(style));
      case 'd':
        return g_variant_new_double(Double(style));
      case 's':
        return g_variant_new_string(String(style, secret, depth).c_str());
      case 'o':
        return g_variant_new_object_path(ObjectPath(style).c_str());
      case 'g':
        return g_variant_new_signature(style == Style::Empty ? "" : RandomType(2).c_str());
      case 'v':
        return Variant(style, secret, depth);
      case 'a':
        return Array(type, style, secret, depth);
      case '(':
      case '{': {
        // A dictionary's keys name things; only its values may be secret.
        std::vector<GVariant*> items;
        // For a dictionary entry `items` is still empty while the key is made, so the key gets
        // false and the value gets `secret`. For a tuple the first test holds and every member
        // gets `secret`.
        for (const GVariantType* t = g_variant_type_first(type); t; t = g_variant_type_next(t))
          items.push_back(Make(t, style, secret && (c == '(' || !items.empty()), depth + 1));
        // The new container takes over the floating references of its children, so nothing in
        // `items` is released here.
        if (c == '{') return g_variant_new_dict_entry(items[0], items[1]);
        return g_variant_new_tuple(items.data(), items.size());
      }
      default:
        return g_variant_new_string("");
    }
  }

  // A complete type of up to `depth` levels of containers.
  std::string RandomType(int depth) {
    static constexpr std::string_view kBasic = "bynqiuxtdsog";
    // At depth 0 only the 12 basic types can be drawn, which ends the recursion. Above that, 12 of
    // 16 draws are basic, and variant, array, dictionary and tuple get one each. Pick 14 with an
    // inner "i" gives "a{si}".
    const int pick = Below(depth > 0 ? 16 : 12);
    if (pick < 12) return std::string(1, kBasic[pick]);
    if (pick == 12) return "v";
    if (pick == 13) return "a" + RandomType(depth - 1);
    if (pick == 14) return "a{s" + RandomType(depth - 1) + "}";
    std::string tuple = "(";
    for (int n = 1 + Below(3); n > 0; --n) tuple += RandomType(depth - 1);
    return tuple + ")";
  }

  // A uniform number from 0 to n - 1. `n` must be at least 1, or the distribution's range is
  // empty, so callers check that a list has entries before they draw from it.
  int Below(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }

  // Words seen in the services' answers (module names, keys, identifiers), which random strings
  // draw on so that calls reach past the first check of a name.
  void Learn(GVariant* value) {
    // Strings are cut at every character other than ASCII letters, digits, '_', '-' and '.', so
    // "sync/theme on" yields "sync", "theme" and "on". Containers are walked child by child down
    // to their strings.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      std::string word;
      for (const char* p = g_variant_get_string(value, nullptr);; ++p) {
        if (*p != 0 && (g_ascii_isalnum(*p) || *p == '_' || *p == '-' || *p == '.')) {
          word += *p;
          continue;
        }
        // Single characters and very long runs are left out, and the set stops growing at 5000
        // words, so a long run does not use ever more memory.
        if (word.size() >= 2 && word.size() <= 40 && words_.size() < 5000) words_.insert(word);
        word.clear();
        // The end of the string is tested only after the word before it has been stored; otherwise
        // the last word would be lost.
        if (*p == 0) break;
      }
    } else if (g_variant_is_container(value)) {
      // Looks at no more than 200 children of a container, so a large answer does not slow the
      // calls down. Each child comes with its own reference, which is dropped after use.
      for (gsize i = 0, n = std::min<gsize>(g_variant_n_children(value), 200); i < n; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        Learn(child);
        g_variant_unref(child);
      }
    }
  }

  // A marker the logs must never show.
  std::string Marker() {
    // The prefix plus 12 random hex digits. LogWatch searches for the bare prefix, so it finds
    // every marker without being told which ones were made.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string m(kMarker);
    for (int i = 0; i < 12; ++i) m += kHex[Below(16)];
    return m;
  }

 private:
  std::int64_t Integer(Style style, std::int64_t min, std::int64_t max) {
    switch (style) {
      case Style::Empty:
        // Zero for every range used here, since none of them starts above zero.
        return std::max<std::int64_t>(min, 0);
      case Style::Boundary:
      case Style::Huge: {
        // Clamping keeps edges that do not fit the type: for a byte the range is 0 to 255, so -1
        // becomes 0, while 254 and 255 stay.
        const std::int64_t edges[] = {min, max, -1, 0, 1, min + 1, max - 1};
        const std::int64_t v = edges[Below(7)];
        return std::clamp(v, min, max);
      }
      // The Json, Random and Deep styles have no special form for numbers and draw from the whole
      // range.
      default:
        return std::uniform_int_distribution<std::int64_t>(min, max)(rng_);
    }
  }

  std::uint64_t Unsigned64(Style style) {
    if (style == Style::Empty) return 0;
    if (style == Style::Boundary || style == Style::Huge) {
      // Holds values that int64 cannot represent, among them 2^63 and the largest uint64.
      const std::uint64_t edges[] = {0, 1, UINT64_MAX, UINT64_MAX - 1, 1ull << 63};
      return edges[Below(5)];
    }
    return std::uniform_int_distribution<std::uint64_t>()(rng_);
  }

  double Double(Style style) {
    if (style == Style::Empty) return 0.0;
    const double edges[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::denorm_min(),
                            -0.0,
                            1e308};
    // The table is for the two edge styles. Other styles fall through to finite numbers between
    // -1e9 and 1e9.
    if (style == Style::Boundary || style == Style::Huge) return edges[Below(7)];
    return std::uniform_real_distribution<double>(-1e9, 1e9)(rng_);
  }

  std::string String(Style style, bool secret, int depth) {
    std::string text;
    switch (style) {
      case Style::Empty:
        break;
      case Style::Boundary: {
        // Each entry is valid UTF-8, which g_variant_new_string requires; a new one must be too.
        // "18446744073709551616" is one more than the largest uint64.
        static const std::vector<std::string> kEdges = {"a",
                                                        " ",
                                                        "\x7f",
                                                        "%s%s%n%x",
                                                        "../../../../etc/shadow",
                                                        "/",
                                                        "\\",
                                                        "~",
                                                        ".",
                                                        "..",
                                                        "$(id)",
                                                        "`id`",
                                                        "; rm -rf /",
                                                        "'\"<>&",
                                                        "\xf0\x9f\x98\x80",
                                                        "\xe2\x80\xae",
                                                        "/proc/self/environ",
                                                        "file:///etc/passwd",
                                                        "http://127.0.0.1:1/",
                                                        "0",
                                                        "-1",
                                                        "18446744073709551616",
                                                        "true",
                                                        "null",
                                                        std::string(65536, 'x'),
                                                        "\n\r\t"};
        text = kEdges[Below(static_cast<int>(kEdges.size()))];
        break;
      }
      case Style::Huge:
        text = depth == 0 ? std::string(1u << 20, static_cast<char>('a' + Below(26))) : "h";
        break;
      case Style::Json:
        text = JsonText(secret);
        break;
      default: {
        // Once words have been learned, about one random string in three is one of them. The pick
        // goes by position in the ordered set, so it depends on the answers received so far as
        // well as on the seed.
        if (!words_.empty() && Below(3) == 0) {
          text = *std::next(words_.begin(), Below(static_cast<int>(words_.size())));
          break;
        }
        static constexpr std::string_view kChars =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./:@ {}[]\",";
        // Makes 0 to 39 characters, so the random style can also give an empty string.
        for (int n = Below(40); n > 0; --n) text += kChars[Below(static_cast<int>(kChars.size()))];
      }
    }
    // The marker goes in front, so even an empty text carries it. JSON is left as it is, because
    // JsonText has already put markers into its credential fields and a prefix would break the
    // syntax.
    return secret && style != Style::Json ? Marker() + text : text;
  }

  // A JSON text of the kind the services parse, with keys they know and values of the wrong
  // type; sometimes cut off or nested deeper than any document is.
  std::string JsonText(bool secret) {
    static const std::vector<std::string> kKeys = {
        "username",   "password",  "code",     "state",        "token",       "refresh_token",
        "session_id", "client_id", "vordaid",  "module",       "enable",      "path",
        "name",       "id",        "data",     "type",         "uri",         "url",
        "version",    "phone",     "email",    "uuid",         "ubid",        "qovid",
        "key",        "value",     "list",     "items",        "device_code", "host_name",
        "time",       "md5",       "size",     "appid",        "file",        "message",
        "seq",        "uid",       "nickname", "access_token", "captcha",     "expire"};
    // Each of these also stands in kKeys, from which the keys are drawn. A name added only here
    // would never be used.
    static const std::set<std::string> kSecretKeys = {
        "password", "code", "token", "refresh_token", "session_id", "access_token", "captcha"};
    // Shape 0 is a run of opening brackets, shape 1 a text cut off before its value, shape 2 an
    // array holding the object twice. The other seven of ten give a single object.
    const int shape = Below(10);
    // The brackets are never closed, so the text is both deeply nested, 100 or 20000 levels, and
    // incomplete.
    if (shape == 0) return std::string(Below(2) ? 20000 : 100, '[') + "1";
    if (shape == 1) return "{\"username\": \"a\", \"password\": ";
    Json doc = Json::object();
    // Draws 1 to 6 keys. A key drawn twice overwrites its first value, so the object may hold
    // fewer.
    for (int n = 1 + Below(6); n > 0; --n) {
      const std::string& key = kKeys[Below(static_cast<int>(kKeys.size()))];
      doc[key] = secret && kSecretKeys.contains(key) ? Json(Marker()) : WrongValue();
    }
    if (shape == 2) return Json::array({doc, doc}).dump();
    return doc.dump();
  }

  Json WrongValue() {
    switch (Below(10)) {
      case 0:
        return nullptr;
      case 1:
        return Below(2) == 1;
      case 2:
        return -1;
      case 3:
        // This is 2^53 + 1, which a double cannot hold exactly; a reader that goes through double
        // gets a neighbouring number.
        return 9007199254740993ull;
      case 4:
        return 1e300;
      case 5:
        return Json::array({1, "two", nullptr});
      case 6:
        return Json::object({{"nested", Json::object()}});
      case 7:
        return "";
      case 8:
        return std::string(4096, 'j');
      default:
        return "../../x";
    }
  }

  std::string ObjectPath(Style style) {
    if (style == Style::Empty) return "/";
    std::string path;
    // Parts are 'p' and a number, as in "/p7/p42", so the path is valid however many there are, as
    // g_variant_new_object_path requires.
    const int parts = style == Style::Huge ? 2000 : 1 + Below(4);
    for (int i = 0; i < parts; ++i) path += "/p" + std::to_string(Below(100));
    return path;
  }

  GVariant* Variant(Style style, bool secret, int depth) {
    if (style == Style::Deep && depth == 0) {
      // Nested variants up to near the message format's limit of 64 containers.
      GVariant* inner = g_variant_new_string(secret ? Marker().c_str() : "deep");
      // Wraps the string 16 to 61 times, and the return below adds one more, so the result is 17
      // to 62 variants deep.
      for (int n = 16 + Below(46); n > 0; --n) inner = g_variant_new_variant(inner);
      return g_variant_new_variant(inner);
    }
    // From depth 4 on the content is a basic type. RandomType(0) never returns "v", so variants
    // within variants come to an end.
    const std::string type = RandomType(depth < 4 ? 2 : 0);
    const Style inner = style == Style::Huge ? Style::Random : style;
    return g_variant_new_variant(Make(G_VARIANT_TYPE(type.c_str()), inner, secret, depth + 1));
  }

  GVariant* Array(const GVariantType* type, Style style, bool secret, int depth) {
    const GVariantType* element = g_variant_type_element(type);
    int count = 0;
    Style each = style;
    if (style == Style::Huge && depth == 0) {
      count = 100000;
      each = Style::Empty;
    } else if (style == Style::Boundary) {
      count = 1;
    } else if (style != Style::Empty) {
      // Up to 5 elements near the top but at most one from depth 3 on, because the counts of
      // nested arrays multiply.
      count = Below(depth < 3 ? 6 : 2);
    }
    std::vector<GVariant*> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) items.push_back(Make(element, each, secret, depth + 1));
    // Passing the element type lets an array without elements keep its type; it could not be
    // inferred from zero children.
    return g_variant_new_array(element, items.data(), items.size());
  }

  std::mt19937_64& rng_;
  std::set<std::string> words_;
};

// The program name in the stat line stands in parentheses and may itself contain blanks or ')', so
// the state is found from the last ')': in "42 (a b) S 1" it is the 'S' two places on. 'Z' counts
// as dead, since an exited child keeps its entry until it is waited for.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Reads what the services appended to their logs since the last look, and tells which secret
// it holds.
class LogWatch {
 public:
  LogWatch(std::vector<std::string> roots, std::vector<std::string> secrets)
      : roots_(std::move(roots)), secrets_(std::move(secrets)) {
    // Adds the bare prefix to the known secrets, so any marker sent in a call is found by the same
    // search.
    secrets_.emplace_back(kMarker);
  }

  // "<file>: <secret>" for every secret seen in new log text.
  std::vector<std::string> Leaks() {
    std::vector<std::string> found;
    for (const auto& root : roots_) {
      std::error_code ec;
      // A log directory that does not exist yet sets the error code, and the walk of that root
      // ends without a report. A later look finds it once it has been created.
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) Scan(it->path(), found);
      }
    }
    return found;
  }

 private:
  void Scan(const fs::path& file, std::vector<std::string>& found) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A file not seen before gets offset 0, so its first look reads it from the start.
    std::streamoff& offset = offsets_[file.string()];
    if (size < offset) offset = 0;  // rotated
    // Overlap the previous look by the longest secret, so that none is split between looks.
    const std::streamoff from = std::max<std::streamoff>(0, offset - 128);
    // With both the offset and the size at 1000, `from` is 872 and the last 128 bytes are read
    // again. Only an empty file, or one that could not be opened and so gives size -1, returns
    // here.
    if (size <= from) return;
    std::string text(static_cast<std::size_t>(size - from), '\0');
    in.seekg(from);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    offset = size;
    for (const auto& secret : secrets_) {
      // Reports the first place of each secret in the new text, with up to 80 characters from
      // there on, so the message shows what follows it.
      if (const auto at = text.find(secret); at != std::string::npos) {
        found.push_back(file.string() + ": " +
                        text.substr(at, std::min<std::size_t>(80, text.size() - at)));
      }
    }
  }

  std::vector<std::string> roots_;
  std::vector<std::string> secrets_;
  std::map<std::string, std::streamoff> offsets_;
};

GObjectPtr<GDBusConnection> Connect(const std::string& address) {
  GErrorPtr err;
  // Opens a connection of its own to the given address instead of GIO's shared one, because the
  // fuzzer talks to two private buses. The message-bus flag makes GIO register with the bus
  // daemon, which must happen before other calls.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, OutPtr(err));
  // Losing the connection must not end this process: Fuzz notices the loss and connects again. On
  // failure the returned pointer is null, which the callers test.
  if (conn != nullptr) g_dbus_connection_set_exit_on_close(conn, FALSE);
  return GObjectPtr<GDBusConnection>::Adopt(conn);
}

// A call's reply (null on failure) and its error text.
GVariant* CallSync(GDBusConnection* conn, const std::string& destination, const std::string& path,
                   const std::string& interface, const std::string& method, GVariant* params,
                   std::string& error, bool& timedOut) {
  GErrorPtr err;
  // A floating `params` is consumed by the call; a caller that needs it afterwards must hold its
  // own reference. Without auto-start the bus cannot launch a new service in place of one that
  // died, which would hide the death. The caller releases the reply.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), params, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(std::chrono::milliseconds(kCallBound).count()), nullptr, OutPtr(err));
  // Only a wait that ran out counts as a timeout. An error sent back by the service leaves this
  // false, since that is an answer.
  timedOut = err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (err) error = err->message;
  return reply;
}

// The well-known names that `pid` owns on the bus.
std::vector<std::string> NamesOf(GDBusConnection* conn, pid_t pid) {
  std::string error;
  bool timedOut = false;
  const std::string bus = "org.freedesktop.DBus";
  GVariant* names =
      CallSync(conn, bus, "/org/freedesktop/DBus", bus, "ListNames", nullptr, error, timedOut);
  std::vector<std::string> owned;
  if (names == nullptr) return owned;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  // "&s" lends the name from the list without copying, so `names` is released only after the loop.
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Skips the unique names, which start with ':', and the bus's own name; the services are
    // addressed by their well-known names.
    if (name[0] == ':' || std::string_view(name) == bus) continue;
    GVariant* owner =
        CallSync(conn, bus, "/org/freedesktop/DBus", bus, "GetConnectionUnixProcessID",
                 g_variant_new("(s)", name), error, timedOut);
    // A name can lose its owner between the listing and this question, so a failed lookup passes
    // over that name only.
    if (owner == nullptr) continue;
    guint32 ownerPid = 0;
    g_variant_get(owner, "(u)", &ownerPid);
    if (static_cast<pid_t>(ownerPid) == pid) owned.emplace_back(name);
    g_variant_unref(owner);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return owned;
}

// Methods whose string arguments carry passwords, codes or sessions: the marker goes into every
// string of theirs, and into the credential fields of the JSON texts they get.
bool IsSecretMethod(std::string_view interface, std::string_view name) {
  // A case-sensitive search anywhere in the name: "GetTokenInfo" matches through "Token", while
  // "gettoken" does not.
  for (std::string_view part : {"pwd", "Password", "Login", "Token", "Captcha", "Code"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  // `Set` is too general a name to match everywhere, so it counts for this one interface only.
  return interface == "com.korvel.korvelid" && name == "Set";
}

// Every method and property below `path` of `destination`.
void Introspect(GDBusConnection* conn, const std::string& destination, const std::string& path,
                std::vector<Member>& members) {
  std::string error;
  bool timedOut = false;
  GVariant* reply = CallSync(conn, destination, path, "org.freedesktop.DBus.Introspectable",
                             "Introspect", nullptr, error, timedOut);
  // An object that does not answer adds nothing and ends its branch; Fuzz reports a problem only
  // if no member is found at all.
  if (reply == nullptr) return;
  const char* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GErrorPtr err;
  // `xml` points into the reply, so the reply is released only after the parser has made its own
  // structure.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, OutPtr(err));
  g_variant_unref(reply);
  if (node == nullptr) return;
  // GIO ends these lists with a null entry and may leave an empty list null, hence the two tests
  // in each loop.
  for (GDBusInterfaceInfo** i = node->interfaces; i && *i; ++i) {
    for (GDBusMethodInfo** m = (*i)->methods; m && *m; ++m) {
      std::string in = "(";
      // Joins the argument types into one tuple type: "s" and "a{sv}" become "(sa{sv})", and a
      // method without arguments gets "()".
      for (GDBusArgInfo** a = (*m)->in_args; a && *a; ++a) in += (*a)->signature;
      const std::string name = (*m)->name;
      const bool secretArgs = IsSecretMethod((*i)->name, name);
      members.push_back({destination, path, (*i)->name, name, in + ")", false, secretArgs});
    }
    for (GDBusPropertyInfo** p = (*i)->properties; p && *p; ++p) {
      // Leaves secretArgs at false, so values written to properties carry no markers.
      members.push_back({destination, path, (*i)->name, (*p)->name, (*p)->signature, true});
    }
  }
  for (GDBusNodeInfo** child = node->nodes; child && *child; ++child) {
    // The root is treated as empty here, so its child "com" becomes "/com" and not "//com".
    const std::string childPath = (path == "/" ? "" : path) + "/" + (*child)->path;
    Introspect(conn, destination, childPath, members);
  }
  g_dbus_node_info_unref(node);
}

// Calls the target's surface until the plan's time is up; the number of failures.
int Fuzz(const Plan& plan) {
  std::mt19937_64 rng(plan.seed);
  ValueMaker maker(rng);
  LogWatch logs(plan.logRoots, plan.secrets);
  const std::string& address = plan.targetBus == "session" ? plan.sessionBus : plan.systemBus;
  auto conn = Connect(address);
  if (!conn) {
    std::fprintf(stderr, "[%s] cannot connect to %s\n", plan.caller.c_str(), address.c_str());
    return 1;
  }
  std::vector<Member> members;
  for (const auto& name : NamesOf(conn.get(), plan.target))
    Introspect(conn.get(), name, "/", members);
  // The services of one connection answer under each of its names: call each member once.
  std::set<std::string> seen;
  // The key leaves out the destination, so the same member under a second bus name is a repeat.
  // The first one stays, and with it the name it will be called under.
  std::erase_if(members, [&](const Member& m) {
    return !seen.insert(m.path + " " + m.interface + " " + m.name).second;
  });
  // Counts as a failure: with nothing to call, a run would otherwise end as a success without
  // having tested anything.
  if (members.empty()) {
    std::fprintf(stderr, "[%s] the target exports nothing\n", plan.caller.c_str());
    return 1;
  }

  int failures = 0;
  long calls = 0, errors = 0;
  double slowest = 0;
  std::string slowestCall;
  const auto deadline = Clock::now() + std::chrono::duration<double>(plan.seconds);
  // Stops at the first failing call, so the call named in the message is the one just made. Time
  // is checked only between calls, so the last one may overrun the deadline by up to kCallBound.
  while (Clock::now() < deadline && failures == 0) {
    const Member& m = members[maker.Below(static_cast<int>(members.size()))];
    const auto style = maker.AnyStyle();
    // One call in six gets a random type in place of the declared one; by chance it may still be
    // the right one.
    const bool wrongSignature = maker.Below(6) == 0;
    std::string interface = m.interface, method = m.name;
    std::string type = wrongSignature ? "(" + maker.RandomType(2) + ")" : m.in;
    GVariant* params = nullptr;
    if (m.property) {
      interface = "org.freedesktop.DBus.Properties";
      const int op = maker.Below(3);
      method = op == 0 ? "Get" : op == 1 ? "GetAll" : "Set";
      const std::string valueType = wrongSignature ? maker.RandomType(1) : m.in;
      // Made for all three operations, though only Set sends it. No markers are asked for here.
      GVariant* value = maker.Make(G_VARIANT_TYPE(valueType.c_str()), style, false);
      params = op == 0   ? g_variant_new("(ss)", m.interface.c_str(), m.name.c_str())
               : op == 1 ? g_variant_new("(s)", m.interface.c_str())
                         : g_variant_new("(ssv)", m.interface.c_str(), m.name.c_str(), value);
      // Get and GetAll leave the value unused and still floating; taking the reference and
      // dropping it frees the value. For Set the tuple already owns it.
      if (op != 2) g_variant_unref(g_variant_ref_sink(value));
    } else {
      params = maker.Make(G_VARIANT_TYPE(type.c_str()), style, m.secretArgs);
    }
    // Taking a reference here keeps CallSync from consuming the arguments, so exactly one release
    // follows on each way out: after the call, or when the message is too big.
    g_variant_ref_sink(params);
    // A message above 24 MiB is dropped without being sent or counted, and the loop draws a new
    // call.
    if (g_variant_get_size(params) > kMessageBudget) {
      g_variant_unref(params);
      continue;
    }
    // Put together before the call so that every check below can name it, with the types actually
    // sent, which differ from the declared ones when the signature is wrong.
    const std::string what = m.Text() + " via " + interface + "." + method + " " +
                             g_variant_get_type_string(params) + " style " +
                             std::to_string(static_cast<int>(style));
    std::string error;
    bool timedOut = false;
    const auto start = Clock::now();
    GVariant* reply =
        CallSync(conn.get(), m.destination, m.path, interface, method, params, error, timedOut);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    g_variant_unref(params);
    ++calls;
    if (reply != nullptr) {
      // Answers feed the word list, so later random strings can contain names the services really
      // use.
      maker.Learn(reply);
      g_variant_unref(reply);
    } else {
      // Counted for the summary only. An error is a valid answer to a malformed call; what fails
      // the run is checked below.
      ++errors;
    }
    if (took > slowest) slowest = took, slowestCall = what;
    if (timedOut) {
      std::fprintf(stderr, "[%s] no answer within %lld s: %s\n", plan.caller.c_str(),
                   static_cast<long long>(kCallBound.count()), what.c_str());
      ++failures;
    }
    // Looks at both services and not only the one called, so a death of the other one is also
    // noticed after the call.
    for (pid_t pid : plan.services) {
      if (!Alive(pid)) {
        std::fprintf(stderr, "[%s] service %d died after: %s (%s)\n", plan.caller.c_str(), pid,
                     what.c_str(), error.c_str());
        ++failures;
      }
    }
    // Reads the logs after every call, so a secret is reported together with the call that came
    // before it.
    for (const auto& leak : logs.Leaks()) {
      std::fprintf(stderr, "[%s] secret in a log after: %s\n  %s\n", plan.caller.c_str(),
                   what.c_str(), leak.c_str());
      ++failures;
    }
    // A message the bus refused may have cost the connection; the services are what is tested.
    if (g_dbus_connection_is_closed(conn.get())) {
      conn = Connect(address);
      if (!conn) {
        std::fprintf(stderr, "[%s] cannot reconnect\n", plan.caller.c_str());
        return failures + 1;
      }
    }
  }
  std::printf("[%s] %ld calls to %zu members, %ld answered with an error; slowest %.2f s: %s\n",
              plan.caller.c_str(), calls, members.size(), errors, slowest, slowestCall.c_str());
  return failures;
}

// The secrets of a session: its tokens, codes and identifiers.
std::vector<std::string> SecretsOf(const Json& session) {
  std::vector<std::string> secrets;
  for (const auto& [key, value] : session.items()) {
    // Values under 8 characters are left out, since a short one could turn up in ordinary log text
    // and be reported as a leak.
    if (value.is_string() && value.get<std::string>().size() >= 8 &&
        (key.find("token") != std::string::npos || key.find("session") != std::string::npos ||
         key == "code")) {
      secrets.push_back(value.get<std::string>());
    }
  }
  return secrets;
}

// Looks every 50 ms for up to 30 s until `pid` owns `count` names. It gives up at once when the
// process has ended, so a failed start is reported without the full wait.
bool WaitForNames(GDBusConnection* conn, pid_t pid, std::size_t count,
                  korvel::test::ChildProcess& process) {
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (NamesOf(conn, pid).size() >= count) return true;
    if (!process.Running()) return false;
  }
  return false;
}

int Main(const std::string& target, double seconds, std::uint64_t seed) {
  using namespace korvel::test;
  std::printf("bus_fuzzer: target %s, %.0f s, seed %llu (FUZZ_SEED=%llu replays it)\n",
              target.c_str(), seconds, static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  // Flushed at once so that the seed is on record even if the run is cut short.
  std::fflush(stdout);
  TestEnv env({.systemBus = true, .keyring = true, .devcloud = true});
  const std::string hardwareID(64, '7');
  // Signs in before either service is started. The session returned here also supplies the secrets
  // that the logs are searched for.
  const auto session = StoreDevcloudSession(env, "fuzz", hardwareID);
  if (!session) throw std::runtime_error("sign-in failed: " + session.error().Text());

  HelperMachine machine;
  ChildProcess helper;
  ChildOptions helperOptions = env.ProcessOptions("helper", {HelperProgram().string()});
  for (const auto& [key, value] : machine.Env(env.DevcloudUrl() + "/account"))
    helperOptions.env[key] = value;
  if (!helper.Start(std::move(helperOptions))) throw std::runtime_error("cannot start the helper");
  auto system = Connect(env.SystemBusAddress());
  // The helper must own its name before the daemon is started, so the daemon finds it on the
  // system bus from the beginning.
  if (!system || !WaitForNames(system.get(), helper.Pid(), 1, helper))
    throw std::runtime_error("the helper did not come up: " + helper.Output());

  const fs::path sysroot = env.Dir() / "sysroot";
  fs::create_directories(sysroot / "usr/share/korvel-korvelid-daemon/settings");
  // The stream is a temporary that closes at the end of the statement, so the settings are on disk
  // before the daemon starts. The server address points at the test cloud of this run.
  std::ofstream(sysroot / "usr/share/korvel-korvelid-daemon/settings/settings.ini")
      << "[axcloud]\nServer=" << env.DevcloudUrl()
      << "/axcloud\nClientID=korvel-axcloud-desktop\nState=korvel-axcloud\nLogLevel=debug\n"
      << "[sync]\nLoginSyncDelay=3600\n";
  fs::create_directories(sysroot / "etc");
  std::ofstream(sysroot / "etc/os-version")
      << "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=1\n";
  fs::create_directories(env.Dir() / "tmp");
  ChildProcess daemon;
  ChildOptions daemonOptions =
      env.ProcessOptions("daemon", {(BuildDir() / "bin" / "korvel-korvelid-daemon").string()});
  // These variables must be set before Start, which takes the options over. They point the daemon
  // at the sysroot written above, a temporary directory of its own and the test cloud.
  daemonOptions.env["KORVEL_SYSROOT"] = sysroot.string();
  daemonOptions.env["TMPDIR"] = (env.Dir() / "tmp").string();
  daemonOptions.env["KORVELID_OAUTH_URI"] = env.DevcloudUrl() + "/account";
  daemonOptions.env["KORVEL_SYNC_SERVER_API"] = env.DevcloudUrl() + "/sync";
  if (!daemon.Start(std::move(daemonOptions))) throw std::runtime_error("cannot start the daemon");
  auto sessionBus = Connect(env.SessionBusAddress());
  // Waits for three names where the helper needs one; calling earlier would leave out the objects
  // of names still to come.
  if (!sessionBus || !WaitForNames(sessionBus.get(), daemon.Pid(), 3, daemon))
    throw std::runtime_error("the daemon did not come up: " + daemon.Output());

  Plan plan;
  plan.sessionBus = env.SessionBusAddress();
  plan.systemBus = env.SystemBusAddress();
  // The helper is called on the system bus and the daemon on the session bus. Both processes run
  // and are watched whichever is the target.
  plan.targetBus = target == "helper" ? "system" : "session";
  plan.target = target == "helper" ? helper.Pid() : daemon.Pid();
  plan.services = {helper.Pid(), daemon.Pid()};
  plan.logRoots = {env.LogDir().string(), (sysroot / "var/log").string(),
                   (machine.Root() / "var/log").string()};
  plan.secrets = SecretsOf(*session);
  plan.secrets.push_back(env.KeyringPassword());

  // Half the time as an ordinary program, the other half shared by the trusted paths.
  std::set<std::string_view> trusted(korvel::helper::kTrustedCallers.begin(),
                                     korvel::helper::kTrustedCallers.end());
  // The set drops paths that are in more than one list, so each runs once and trusted.size() is
  // the right divisor for the time. Its fixed order also makes the seeds below repeatable.
  trusted.insert(korvel::account::kLocalBindCheckCallers.begin(),
                 korvel::account::kLocalBindCheckCallers.end());
  trusted.insert(korvel::account::kControlCenterPath);
  int failures = 0;
  plan.seconds = seconds / 2;
  plan.seed = seed;
  plan.caller = "ordinary";
  // The first half runs in this process, from its own path. If it fails, the loop below ends
  // before installing anything.
  failures += Fuzz(plan);

  // The path of the running fuzzer itself, which is what gets installed at each trusted path and
  // started there with --caller.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  TrustedPathsLock lock;
  std::uint64_t n = 0;
  for (std::string_view path : trusted) {
    if (failures > 0) break;
    // Lives for one turn of the loop. The child process is declared after it and so is destroyed
    // first, before the installed copy goes away.
    TrustedProgram program(lock, fs::path(path), self);
    if (!program.Installed()) {
      std::printf("[%s] not installed (the path holds another program); skipped\n", path.data());
      continue;
    }
    // With 60 seconds and five paths each gets 60 / 2 / 5 = 6 seconds. The share of a skipped path
    // is not given to the others.
    plan.seconds = seconds / 2 / static_cast<double>(trusted.size());
    // Each caller gets a sequence of its own: with seed 100 the first uses 101 and the next 102. A
    // skipped path uses up no number.
    plan.seed = seed + ++n;
    plan.caller = std::string(path);
    const fs::path planFile = env.Dir() / ("plan-" + std::to_string(n) + ".json");
    // The file is complete before the child starts, since the temporary stream closes at the end
    // of this statement.
    std::ofstream(planFile) << plan.ToJson().dump();
    ChildProcess caller;
    if (!caller.Start(env.ProcessOptions("caller-" + std::to_string(n),
                                         {std::string(path), "--caller", planFile.string()}))) {
      throw std::runtime_error("cannot start the caller at " + std::string(path));
    }
    // Allows for the plan's time, two full call bounds and 30 seconds more, because the last call
    // may start just before the deadline: a 6-second share waits at most 76 seconds.
    const auto code = caller.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(plan.seconds) + 2 * kCallBound + 30s));
    std::fputs(caller.Output().c_str(), stdout);
    // A child that has not ended in time gives an empty result, which also differs from 0 and so
    // counts as a failure.
    if (code != 0) ++failures;
  }

  // Still answering, and ending cleanly (the sanitizers report at exit).
  for (auto* c : {sessionBus.get(), system.get()}) {
    std::string error;
    bool timedOut = false;
    const bool onSession = c == sessionBus.get();
    // The names are looked up again by process, so a service that has lost them all fails here
    // without a ping.
    const auto names = NamesOf(c, onSession ? daemon.Pid() : helper.Pid());
    GVariant* pong = names.empty() ? nullptr
                                   : CallSync(c, names.front(), "/", "org.freedesktop.DBus.Peer",
                                              "Ping", nullptr, error, timedOut);
    if (pong == nullptr) {
      std::fprintf(stderr, "%s no longer answers: %s\n", onSession ? "the daemon" : "the helper",
                   error.c_str());
      ++failures;
    } else {
      g_variant_unref(pong);
    }
  }
  // Both get the same interrupt signal and 30 seconds to exit with status 0. One that does not end
  // in time has no status and is shown as -1.
  for (auto* process : {&daemon, &helper}) {
    process->Signal(SIGINT);
    const auto code = process->Wait(30s);
    if (code != 0) {
      std::fprintf(stderr, "a service ended with %d:\n%s\n", code.value_or(-1),
                   process->Output().c_str());
      ++failures;
    }
  }
  // A new watcher has no offsets, so it reads every log from the start. It runs after both
  // services have ended and so covers what they wrote while shutting down.
  LogWatch finalLook(plan.logRoots, plan.secrets);
  for (const auto& leak : finalLook.Leaks()) {
    std::fprintf(stderr, "secret in a log: %s\n", leak.c_str());
    ++failures;
  }
  std::printf(failures == 0 ? "bus_fuzzer: nothing found\n" : "bus_fuzzer: %d failures\n",
              failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The form in which Main starts the copies at the trusted paths. It comes before the ordinary
  // options because such a copy takes everything from its plan file and starts no services.
  if (args.size() == 2 && args[0] == "--caller") {
    std::ifstream in(args[1]);
    // Main reads this exit status: 0 for a run without failures, 1 for any number of them.
    return Fuzz(Plan::FromJson(Json::parse(in))) == 0 ? 0 : 1;
  }
  std::string target;
  const char* envSeconds = std::getenv("FUZZ_SECONDS");
  const char* envSeed = std::getenv("FUZZ_SEED");
  // The environment gives the defaults and the options below override them. Text that is no number
  // becomes 0, which the check on `seconds` then turns away.
  double seconds = envSeconds ? std::atof(envSeconds) : 60;
  std::uint64_t seed =
      envSeed
          ? std::strtoull(envSeed, nullptr, 10)
          : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // Options are read as pairs of name and value, hence the step of two and the test that a value
  // follows.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--target")
      target = args[i + 1];
    else if (args[i] == "--seconds")
      seconds = std::atof(args[i + 1].c_str());
    else if (args[i] == "--seed")
      seed = std::strtoull(args[i + 1].c_str(), nullptr, 10);
  }
  if ((target != "daemon" && target != "helper") || seconds <= 0) {
    std::fprintf(stderr, "usage: bus_fuzzer --target daemon|helper [--seconds N] [--seed S]\n");
    // Wrong usage ends with 2, apart from the 1 of a failed run.
    return 2;
  }
  try {
    // Main throws when a service or a caller cannot be started. Catching that here makes sure the
    // stack is unwound, so the destructors of the test environment and the child processes run
    // before the exit.
    return Main(target, seconds, seed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bus_fuzzer: %s\n", e.what());
    return 1;
  }
}
