/*
 * Sends JSON POSTs to a devcloud server on the loopback address and turns each answer into its
 * payload or an error that quotes it. Both login helpers chain two posts: the sign-in yields a
 * code, and the login trades that code for a session under the same `state`. One of them then
 * pipes the session into `secret-tool` through the test environment.
 */
#include "support/devcloud_client.h"

#include <httplib.h>

#include "support/test_env.h"

namespace korvel::test {

korvel::Result<nlohmann::json> DevcloudPost(int port, const std::string& path,
                                            const nlohmann::json& body, const std::string& header,
                                            const std::string& headerValue) {
  httplib::Client http("127.0.0.1", port);
  httplib::Headers headers;
  // An empty name means no extra header, and `headerValue` is then ignored.
  if (!header.empty()) headers.emplace(header, headerValue);
  auto answer = http.Post(path.c_str(), headers, body.dump(), "application/json");
  // No HTTP response arrived at all, so there is no status or body to read.
  if (!answer) return korvel::Fail("POST " + path + ": no answer");
  if (answer->status != 200) {
    return korvel::Fail("POST " + path + ": " + std::to_string(answer->status) + " " +
                        answer->body);
  }
  // With exceptions off, malformed JSON parses to a discarded value. That is not an object, so it
  // takes the same error path as a false or absent "result".
  const auto envelope = nlohmann::json::parse(answer->body, nullptr, false);
  if (!envelope.is_object() || !envelope.value("result", false)) {
    return korvel::Fail("POST " + path + " refused: " + answer->body);
  }
  // A successful envelope without "data" still counts as success and gives JSON null.
  return envelope.contains("data") ? envelope["data"] : nlohmann::json();
}

korvel::Result<nlohmann::json> DevcloudAXCloudLogin(int port, const std::string& user,
                                                    const std::string& machineId) {
  const std::string state = "korvel-axcloud";
  auto account =
      DevcloudPost(port, "/account/devcloud/signin", {{"username", user}, {"state", state}});
  if (!account) return account;
  return DevcloudPost(port, "/axcloud/api/v0/login",
                      {{"code", (*account)["code"]}, {"state", state}}, "X-Machine-ID", machineId);
}

korvel::Result<nlohmann::json> StoreDevcloudSession(const TestEnv& env, const std::string& user,
                                                    const std::string& machineId) {
  const std::string state = "korvel-axcloud";
  const int port = env.DevcloudPort();
  auto account =
      DevcloudPost(port, "/account/devcloud/signin", {{"username", user}, {"state", state}});
  if (!account) return account;
  auto session =
      DevcloudPost(port, "/axcloud/api/v0/login", {{"code", (*account)["code"]}, {"state", state}},
                   "X-Machine-ID", machineId);
  if (!session) return session;
  (*session)["session_id"] = (*account)["session_id"];
  // The text for the tool's standard input is dumped here, after "session_id" was added and before
  // "code" is, which is what keeps the code out of the keyring.
  auto stored = env.Run({"secret-tool", "store", "--label=session", "service", "axcloud_session",
                         "username", "korvelid-sync-daemon"},
                        session->dump());
  if (!stored) return korvel::Fail(stored.error());
  if (stored->exitCode != 0) return korvel::Fail("secret-tool store: " + stored->output);
  (*session)["code"] = (*account)["code"];
  return session;
}

}  // namespace korvel::test
