/*
 * Runs the application-cloud endpoints on a real local HTTP server and checks who may read the
 * white list and who gets an access token. Each test first obtains a token through the sign-in and
 * login requests, then presents it in a header or a cookie. The server runs in its own thread
 * between SetUp and TearDown, on a port the system picks.
 */
#include "devcloud/axcloud_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.h"
#include "devcloud/stand_ins.h"

namespace korvel::devcloud {
namespace {

// `server_` refers to `state_`, so `state_` is declared first and destroyed last.
class AxcloudServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStandIns(server_);
    auto port = server_.Bind(0);
    ASSERT_TRUE(port) << port.error().Text();
    // Serve blocks while the server runs, hence the thread. Endpoints are registered and the port
    // is bound before it starts, so the client has a port to connect to.
    serving_ = std::jthread([this] { (void)server_.Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }
  // Stop has to come before join: Serve would otherwise keep running and join would wait forever.
  void TearDown() override {
    server_.Stop();
    serving_.join();
  }

  // No response gives a null value, and a body that is not JSON a discarded one, so neither throws
  // here.
  static Json Parse(const httplib::Result& answer) {
    return answer ? Json::parse(answer->body, nullptr, false) : Json();
  }

  // An application-cloud token, obtained as the daemon obtains one.
  std::string Token() {
    // Two steps: the sign-in yields a one-time style code, and the login exchanges it for the
    // token under the same `state`.
    const Json signin =
        Parse(client_->Post("/account/devcloud/signin",
                            Json{{"username", "ivy"}, {"state", "s"}}.dump(), "application/json"));
    const Json login = Parse(client_->Post(
        "/axcloud/api/v0/login", {{"X-Machine-ID", "m"}},
        Json{{"code", signin["data"]["code"]}, {"state", "s"}}.dump(), "application/json"));
    return login["data"]["token"].get<std::string>();
  }

  StateStore state_;
  Server server_{state_};
  std::jthread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(AxcloudServerTest, WhiteListNeedsAValidTokenAndTheSystemDescription) {
  const std::string list = "/axcloud/api/v0/access/list?os_name=qov&os_edition=e&os_version=20.1";
  // A missing or ended token is refused by HTTP status 401, whereas an incomplete system
  // description, below, is refused by `result` false in the body.
  EXPECT_EQ(client_->Get(list)->status, 401);
  const std::string token = Token();
  Json answer = Parse(client_->Get(list, {{"token", token}}));
  EXPECT_EQ(answer["result"], true);
  EXPECT_EQ(answer["data"], Json::array());

  const Json items = Json::array({{{"name", "editor"}, {"path", "/usr/bin/editor"}}});
  // What is posted here replaces the empty list seen above and is then served unchanged.
  ASSERT_EQ(client_->Post("/axcloud/devcloud/whitelist", items.dump(), "application/json")->status,
            200);
  EXPECT_EQ(Parse(client_->Get(list, {{"token", token}}))["data"], items);
  EXPECT_EQ(
      Parse(client_->Get("/axcloud/api/v0/access/list?os_name=qov", {{"token", token}}))["result"],
      false);

  // After the logout the token is gone; a second logout is harmless.
  EXPECT_EQ(Parse(client_->Get("/axcloud/api/v0/logout", {{"token", token}}))["data"]["logged_out"],
            true);
  EXPECT_EQ(client_->Get(list, {{"token", token}})->status, 401);
  EXPECT_EQ(Parse(client_->Get("/axcloud/api/v0/logout", {{"token", token}}))["data"]["logged_out"],
            false);
}

TEST_F(AxcloudServerTest, AccessTokenOnlyForRequestsSignedWithTheClientSecret) {
  const std::string token = Token();
  // This endpoint takes the token from the cookie. `key` is the MD5 of the client secret followed
  // directly by that token, so it fits one token only.
  const auto ask = [&](const std::string& key) {
    return Parse(client_->Get("/axcloud/api/v0/vordaAccessToken?key=" + key,
                              {{"Cookie", "token=" + token}}));
  };
  const Json good = ask(Md5Hex(std::string(kDevClientSecret) + token));
  EXPECT_EQ(good["result"], true);
  EXPECT_FALSE(good["data"]["access_token"].get<std::string>().empty());
  EXPECT_EQ(ask(Md5Hex("wrong" + token))["result"], false);
  // Asking again with the same key returns the same access token data.
  EXPECT_EQ(ask(Md5Hex(std::string(kDevClientSecret) + token))["data"], good["data"]);
}

}  // namespace
}  // namespace korvel::devcloud
