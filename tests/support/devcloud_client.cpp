#include "support/devcloud_client.h"

#include <httplib.h>

namespace korvel::test {

korvel::Result<nlohmann::json> DevcloudPost(int port, const std::string& path,
                                            const nlohmann::json& body, const std::string& header,
                                            const std::string& headerValue) {
  httplib::Client http("127.0.0.1", port);
  httplib::Headers headers;
  if (!header.empty()) headers.emplace(header, headerValue);
  auto answer = http.Post(path.c_str(), headers, body.dump(), "application/json");
  if (!answer) return korvel::Fail("POST " + path + ": no answer");
  if (answer->status != 200) {
    return korvel::Fail("POST " + path + ": " + std::to_string(answer->status) + " " +
                        answer->body);
  }
  const auto envelope = nlohmann::json::parse(answer->body, nullptr, false);
  if (!envelope.is_object() || !envelope.value("result", false)) {
    return korvel::Fail("POST " + path + " refused: " + answer->body);
  }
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

}  // namespace korvel::test
