/*
 * Answers D-Bus authorization requests by signing a configured user in over HTTP, with nobody
 * asked. Register stores where a client wants its result; Authorize looks that entry up, starts a
 * thread and returns at once. The thread fetches a code and a session, passes the session to the
 * account service and then the code to the registered object, or cancels there when declining or
 * failing. A mutex guards the registrations and the thread handle, while the thread works on its
 * own copies. A client has to Register before it can Authorize.
 */
#include "devcloud/login_client.h"

#include <fmt/ranges.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "dbus/service_spec.h"
#include "dbus/shared_bus.h"
#include "dbus/variant.h"
#include "devcloud/account_server.h"

namespace korvel::devcloud {
namespace {

using Json = nlohmann::json;
using dbus::Reply;

// Set for connecting and for reading separately, so an unresponsive server can hold the dialogue
// thread, and whoever joins it, for longer than one such span.
constexpr auto kHttpTimeout = std::chrono::seconds(10);
const dbus::ObjectRef kAccountService{"com.korvel.korvelid", "/com/korvel/korvelid",
                                      "com.korvel.korvelid"};

// The account stand-in's sign-in: the account session and a code bound to `state`.
Result<Json> SignIn(const std::string& server, const std::string& user, const std::string& state) {
  httplib::Client http(server);
  http.set_connection_timeout(kHttpTimeout);
  http.set_read_timeout(kHttpTimeout);
  auto answer = http.Post(std::string(kAccountPrefix) + "/devcloud/signin",
                          Json{{"username", user}, {"state", state}}.dump(), "application/json");
  if (!answer) return Fail("sign-in at " + server + ": " + httplib::to_string(answer.error()));
  // Exceptions are off: a body that isn't JSON becomes a discarded value, fails is_object() below
  // and ends as a refused sign-in. is_object() has to come before value(), which throws on
  // anything but an object.
  const Json body = Json::parse(answer->body, nullptr, false);
  if (answer->status != 200 || !body.is_object() || !body.value("result", false) ||
      !body.contains("data") || !body["data"].is_object()) {
    return Fail("sign-in refused (status " + std::to_string(answer->status) + ")");
  }
  const Json& data = body["data"];
  // Authorized() reads these with get<std::string>(), which throws on another type. A missing key
  // yields null here and so fails the same test as a number would.
  for (const char* key : {"code", "vordaid", "session_id"}) {
    if (!data.value(key, Json()).is_string()) return Fail(std::string("sign-in without ") + key);
  }
  return data;
}

}  // namespace

LoginClient::LoginClient(dbus::Connection conn, LoginClientOptions options)
    : conn_(std::move(conn)), options_(std::move(options)) {}

LoginClient::~LoginClient() {
  // Unexporting comes first, since an Authorize arriving after the join would start a new dialogue
  // on an object being destroyed. The join precedes the end of the members because the thread uses
  // conn_ and options_.
  Unexport();
  if (dialogue_.joinable()) dialogue_.join();
}

dbus::ServiceSpec LoginClient::MakeDBusSpec() {
  using dbus::Method;
  return {
      .methods =
          {
              Method("Register",
                     [this](const std::string& clientID, const std::string& name,
                            const std::string& path, const std::string& interface) -> Reply<> {
                       // Refused before targets_ is touched, so a faulty repeat leaves the
                       // client's earlier registration in force.
                       if (clientID.empty() || name.empty() || path.empty() || interface.empty()) {
                         return Fail("every part of the registration is required");
                       }
                       std::lock_guard lock(mutex_);
                       // Keeps at most one entry per client id: registering "a" with path /x and
                       // then /y leaves only /y, so the search in Authorize cannot find a stale
                       // target.
                       std::erase_if(targets_,
                                     [&](const Target& t) { return t.clientID == clientID; });
                       targets_.push_back({clientID, name, path, interface});
                       KLOG_INFO("registered {}: {} {} {}", clientID, name, path, interface);
                       return {};
                     }),
              Method("Authorize",
                     [this](const std::string& clientID, const std::vector<std::string>& scope,
                            const std::string& redirect, const std::string& state) -> Reply<> {
                       // Held to the end of the call, so a Register also waits while an earlier
                       // dialogue is joined. RunDialogue() never takes this mutex, so the join
                       // cannot deadlock on it.
                       std::lock_guard lock(mutex_);
                       auto target =
                           std::find_if(targets_.begin(), targets_.end(),
                                        [&](const Target& t) { return t.clientID == clientID; });
                       if (target == targets_.end()) {
                         return Fail("client " + clientID + " is not registered");
                       }
                       KLOG_INFO("authorize {} (scope {}, redirect {})", clientID,
                                 fmt::join(scope, " "), redirect);
                       // The answer comes later, from the dialogue, as it does from a person.
                       if (dialogue_.joinable()) dialogue_.join();
                       // Target, id and state are copied, as a later Register may erase the entry
                       // and the reference parameters end with this call. Without the join above,
                       // the new thread would already be running while the assignment waited for
                       // the old one.
                       dialogue_ = std::jthread([this, t = *target, clientID, state] {
                         RunDialogue(t, clientID, state);
                       });
                       return {};
                     }),
          },
      .properties = {},
      .signals = {}};
}

// Runs on dialogue_, after Authorize has replied, so a failure can only be logged or told to the
// requester through OnCancel.
void LoginClient::RunDialogue(Target target, std::string clientID, std::string state) {
  const dbus::ObjectRef callback{target.name, target.path, target.interface};
  if (options_.decline) {
    KLOG_INFO("{} declined the authorization of {}", options_.user, clientID);
    if (auto called = conn_.Call(callback, "OnCancel", {}, nullptr); !called) {
      KLOG_ERROR("OnCancel failed: {}", called.error().Text());
    }
    return;
  }
  // Covers a failed sign-in, Set or OnAuthorized alike; after a failed OnAuthorized the same
  // object still gets OnCancel.
  if (auto st = Authorized(target, clientID, state); !st) {
    KLOG_ERROR("authorization of {} failed: {}", clientID, st.error().Text());
    // The requester must not wait for an answer that will never come.
    (void)conn_.Call(callback, "OnCancel", {}, nullptr);
  }
}

Status LoginClient::Authorized(const Target& target, const std::string& clientID,
                               const std::string& state) {
  auto account = SignIn(options_.server, options_.user, state);
  if (!account) return Fail(account.error());
  // Handed over under the requester's own client id: it is already logging in, so the account
  // service only keeps the session and starts no second login.
  const dbus::VariantMap handOver = {
      {"client_id", dbus::ToVariant(clientID)},
      {"vordaid", dbus::ToVariant((*account)["vordaid"].get<std::string>())},
      {"session_id", dbus::ToVariant((*account)["session_id"].get<std::string>())}};
  if (auto set = conn_.Call(kAccountService, "Set", dbus::MakeTuple(handOver), nullptr); !set) {
    return Fail("Set: " + set.error().Text());
  }
  KLOG_INFO("{} signed in; account session handed over", options_.user);
  // The session went over first, so a requester that acts on the code at once finds the account
  // service already informed. `state` goes back unchanged for the requester to match with its
  // request.
  auto called = conn_.Call({target.name, target.path, target.interface}, "OnAuthorized",
                           dbus::MakeTuple((*account)["code"].get<std::string>(), state), nullptr);
  if (!called) return Fail("OnAuthorized: " + called.error().Text());
  KLOG_INFO("{} authorized {}", options_.user, clientID);
  return {};
}

int RunLoginClient(const LoginClientOptions& options) {
  korvel::log::Logger()->flush_on(spdlog::level::debug);
  sigset_t stop;
  sigemptyset(&stop);
  // Blocked before the bus connection and any dialogue thread exist, because new threads inherit
  // the mask. A thread with these unblocked could take the signal and end the process by default
  // action, bypassing sigwait() and the destructor of `client`.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto conn = dbus::SessionBus();
  if (!conn) {
    KLOG_ERROR("session bus: {}", conn.error().Text());
    return 1;
  }
  // On return its destructor waits for a running dialogue, so a stop signal in the middle of one
  // takes effect only after it ends.
  LoginClient client(*conn, options);
  if (auto st = client.SetupDBus(*conn, client); !st) {
    KLOG_ERROR("cannot serve {}: {}", LoginClient::kName, st.error().Text());
    return 1;
  }
  // The demo and the tests wait for this line.
  KLOG_INFO("login client ready as {} for {} ({})", LoginClient::kName, options.user,
            options.decline ? "declines" : "authorizes");
  korvel::log::Flush();
  int sig = 0;
  sigwait(&stop, &sig);
  KLOG_INFO("stopping on signal {}", sig);
  return 0;
}

}  // namespace korvel::devcloud
