// The account and application-cloud stand-ins' login flow: sign-in issues a one-time code, the
// application cloud exchanges it for a token, refresh rotates the token, logout ends the account
// session; and queued answers replace a route's answer once.
#include <gtest/gtest.h>

#include <thread>

#include "devcloud/server.h"
#include "devcloud/stand_ins.h"

namespace korvel::devcloud {
namespace {

class LoginStandInsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStandIns(server_);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The client is
    // built from the port that Bind reports.
    auto port = server_.Bind(0);
    ASSERT_TRUE(port) << port.error().Text();
    serving_ = std::jthread([this] { (void)server_.Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }
  void TearDown() override {
    // Stop has to come before join: Serve occupies the thread until the server is stopped, so
    // joining first would wait forever.
    server_.Stop();
    serving_.join();
  }

  // Status and parsed body.
  std::pair<int, Json> Post(const std::string& path, const Json& body,
                            const httplib::Headers& headers = {}) {
    auto response = client_->Post(path.c_str(), headers, body.dump(), "application/json");
    // Status 0 means no HTTP response arrived at all, which keeps a broken connection apart from
    // any refusal. The parse below runs with exceptions off, so a malformed body yields a
    // discarded value instead of throwing.
    if (!response) return {0, nullptr};
    return {response->status, Json::parse(response->body, nullptr, false)};
  }
  std::pair<int, Json> Get(const std::string& path, const httplib::Headers& headers) {
    auto response = client_->Get(path.c_str(), headers);
    if (!response) return {0, nullptr};
    return {response->status, Json::parse(response->body, nullptr, false)};
  }

  // Declared before server_, which is constructed from it, and so destroyed after it.
  StateStore state_;
  Server server_{state_};
  std::jthread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(LoginStandInsTest, CodeTokenRefreshAndLogout) {
  auto [status, signin] = Post("/account/devcloud/signin", {{"username", "kim"}, {"state", "s1"}});
  ASSERT_EQ(status, 200);
  const Json account = signin["data"];
  ASSERT_TRUE(account["code"].is_string());
  ASSERT_TRUE(account["session_id"].is_string());

  const httplib::Headers machine = {{"X-Machine-ID", "m1"}};
  // The wrong state spends the code all the same.
  EXPECT_EQ(Post("/axcloud/api/v0/login", {{"code", account["code"]}, {"state", "s2"}}, machine)
                .second["code"],
            10000);
  // State and machine are both right this time, so the refusal shows that the code was used up by
  // the attempt above.
  EXPECT_EQ(Post("/axcloud/api/v0/login", {{"code", account["code"]}, {"state", "s1"}}, machine)
                .second["code"],
            10000);

  const Json again =
      Post("/account/devcloud/signin", {{"username", "kim"}, {"state", "s1"}}).second["data"];
  EXPECT_EQ(again["vordaid"], account["vordaid"]) << "the same account signs in again";
  EXPECT_EQ(
      Post("/axcloud/api/v0/login", {{"code", again["code"]}, {"state", "s1"}}).second["code"],
      10000)
      << "X-Machine-ID is required";
  // A third sign-in gives the successful login a fresh code, so it does not depend on whether the
  // refusal above spent the previous one.
  const Json again2 =
      Post("/account/devcloud/signin", {{"username", "kim"}, {"state", "s1"}}).second["data"];
  auto [loginStatus, login] =
      Post("/axcloud/api/v0/login", {{"code", again2["code"]}, {"state", "s1"}}, machine);
  ASSERT_EQ(loginStatus, 200);
  const Json session = login["data"];
  EXPECT_EQ(session["username"], "kim");
  EXPECT_EQ(session["machine_id"], "m1");
  EXPECT_TRUE(session["expiry"].get<std::string>().ends_with("Z"));
  // Kept so that it can be tried again after the refresh, when it must be refused.
  const std::string token = session["token"];

  // The token is accepted as a header or as a cookie, once: refresh replaces it.
  auto [refreshStatus, refreshed] =
      Get("/axcloud/api/v0/refresh", {{"Cookie", "a=b; token=" + token}});
  ASSERT_EQ(refreshStatus, 200);
  const std::string renewed = refreshed["data"]["token"];
  EXPECT_NE(renewed, token);
  EXPECT_EQ(refreshed["data"]["info"]["UserName"], "kim");
  // Login gives the uid as a string and refresh gives it as a number, hence the conversion before
  // comparing.
  EXPECT_EQ(refreshed["data"]["info"]["UID"], std::stoll(session["uid"].get<std::string>()));
  EXPECT_EQ(Get("/axcloud/api/v0/refresh", {{"token", token}}).first, 401);
  EXPECT_EQ(Get("/axcloud/api/v0/refresh", {{"token", renewed}}).first, 200);

  // Logout goes by the session_id from the sign-in, carried in its own cookie, and not by the
  // application token.
  const httplib::Headers cookie = {
      {"Cookie", "halvenco=" + again2["session_id"].get<std::string>()}};
  EXPECT_EQ(Get("/account/oauth2/logout", cookie).second["data"]["logged_out"], true);
  // Logging out twice is no error: the second call still answers, but reports that there was no
  // session left to end.
  EXPECT_EQ(Get("/account/oauth2/logout", cookie).second["data"]["logged_out"], false);
}

TEST_F(LoginStandInsTest, QueuedAnswerReplacesTheNextAnswerOnce) {
  // The token sent below is unknown and would normally earn a 401, so a 200 with code 10004 can
  // only come from the queue.
  const Json queued = {{"method", "GET"},
                       {"path", "/axcloud/api/v0/refresh"},
                       {"status", 200},
                       {"body", {{"result", false}, {"code", 10004}, {"msg", "busy"}}}};
  ASSERT_EQ(Post("/devcloud/answers", queued).first, 200);
  // A queued answer without a method is refused with 400.
  EXPECT_EQ(Post("/devcloud/answers", {{"path", "/x"}}).first, 400);
  auto [status, body] = Get("/axcloud/api/v0/refresh", {{"token", "unknown"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["code"], 10004);
  // The queued answer is used up, so the route's own refusal is back.
  EXPECT_EQ(Get("/axcloud/api/v0/refresh", {{"token", "unknown"}}).first, 401);
}

}  // namespace
}  // namespace korvel::devcloud
