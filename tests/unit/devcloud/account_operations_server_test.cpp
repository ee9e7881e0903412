// The account server's operations and session bindings in korvel-devcloud: what they refuse, and
// how an address change, a device list and a binding hold together.
#include "devcloud/account_operations_server.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "devcloud/local_bind_server.h"
#include "stand_in_fixture.h"

namespace korvel::devcloud {
namespace {

// The helpers return the parsed body and drop the HTTP status, so these tests judge an answer by
// the `code`, `result` and `data` in its JSON.
class AccountOperationsServerTest : public StandInFixture {
 protected:
  // The account session of `user`, signed in with `extra` in the sign-in.
  std::string SignIn(const std::string& user, Json extra = Json::object()) {
    // Set after the caller's fields, so `extra` cannot replace the user name or the state.
    extra["username"] = user;
    extra["state"] = "s";
    const Json answer =
        ParseBody(client_->Post("/account/devcloud/signin", extra.dump(), "application/json"));
    return answer["data"]["session_id"];
  }

  // An empty `session` still sends the header, with an empty value; the tests use that for a
  // caller who is not signed in and expect code 401.
  Json Post(const std::string& session, const std::string& path, const Json& body) {
    return ParseBody(
        client_->Post(path, {{"X-KorvelID-SessionID", session}}, body.dump(), "application/json"));
  }
  Json Get(const std::string& session, const std::string& path) {
    return ParseBody(client_->Get(path, {{"X-KorvelID-SessionID", session}}));
  }

  // Encrypts a field as the binding endpoints expect it: RSA under the server's public key, then
  // Base64. The key is fetched on each call, with the server's own origin as Referer.
  std::string Enc(const std::string& plain) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    const Json key = ParseBody(client_->Get("/account/api/key", {{"Referer", origin}}));
    return Base64Encode(*RsaEncrypt(*Base64Decode(key["data"].get<std::string>()), plain));
  }
};

TEST_F(AccountOperationsServerTest, AnAddressChangeNeedsAFreshTokenAndTheCodeSentToIt) {
  const std::string kim = SignIn("kim", {{"password", "pw"}});
  EXPECT_EQ(Post("", "/account/api/daemon/checkpwd", {{"password", "pw"}})["code"], 401);
  const std::string token =
      Post(kim, "/account/api/daemon/checkpwd", {{"password", "pw"}})["data"]["password_token"];
  EXPECT_EQ(Post(kim, "/account/api/daemon/sendcode", {{"phone_or_email", "k@x"}})["data"]["cd"],
            kCodeCooldown);
  // The outbox hands back the code that was sent to the address, so the test can go on without a
  // real mailbox.
  const std::string code =
      ParseBody(client_->Get("/account/devcloud/outbox?to=k@x"))["data"]["code"];
  // Just the token and the code vary, so a difference between the answers below comes from one of
  // these two.
  const auto update = [&](const std::string& t, const std::string& c) {
    return Post(kim, "/account/api/daemon/updatephoneemail",
                {{"phone_or_email", "k@x"}, {"code", c}, {"password_token", t}, {"bind_key", ""}});
  };
  // A wrong token gives 10017 although the code is right, and a wrong code gives 10006 although
  // the token is right. Neither refusal uses anything up, since the third call succeeds with the
  // same pair.
  EXPECT_EQ(update("made-up", code)["code"], 10017);
  // The guess must differ from the real code: should that happen to be 111111, 222222 is sent
  // instead.
  EXPECT_EQ(update(token, code == "111111" ? "222222" : "111111")["code"], 10006);
  EXPECT_EQ(update(token, code)["data"], Json({{"phone_or_email", "k@x"}, {"type", "email"}}));
  // Both are spent.
  EXPECT_EQ(update(token, code)["code"], 10017);
  const Json profile = Get(kim, "/account/api/daemon/meteinfo")["data"];
  EXPECT_EQ(profile["email"], "k@x");
  EXPECT_EQ(profile["encryptEmail"], "k***@x");
  EXPECT_EQ(profile["passwordEmpty"], false);
}

TEST_F(AccountOperationsServerTest, DevicePagesAndTheirRefusals) {
  // The third sign-in repeats device code "a", so it renames that device instead of adding one:
  // the total stays 2 and "a" keeps its place ahead of "b".
  const std::string kim = SignIn("kim", {{"device_code", "a"}});
  (void)SignIn("kim", {{"device_code", "b"}});
  (void)SignIn("kim", {{"device_code", "a"}, {"host_name", "renamed"}});
  // Pages count from 1, so page 2 with one entry per page holds the second device.
  const Json page = Get(kim, "/account/api/daemon/devicelist?page_index=2&page_size=1")["data"];
  EXPECT_EQ(page["Page"], Json({{"page_index", 2}, {"page_size", 1}, {"total", 2}}));
  ASSERT_EQ(page["list"].size(), 1u);
  EXPECT_EQ(page["list"][0]["deviceCode"], "b");
  EXPECT_EQ(
      Get(kim,
          "/account/api/daemon/devicelist?page_index=1&page_size=2")["data"]["list"][0]["hostName"],
      "renamed");
  // Missing, zero, non-numeric and negative paging values share one refusal, 10001.
  for (const char* query : {"", "?page_index=0&page_size=1", "?page_index=1&page_size=x",
                            "?page_index=-1&page_size=1"}) {
    EXPECT_EQ(Get(kim, std::string("/account/api/daemon/devicelist") + query)["code"], 10001)
        << query;
  }
  EXPECT_EQ(Post(kim, "/account/api/daemon/removedevice", {{"id", "none"}})["code"], 2004);
}

TEST_F(AccountOperationsServerTest, BindingsBelongToTheAccountThatMadeThem) {
  const std::string kim = SignIn("kim");
  const std::string lou = SignIn("lou");
  // Writes the registered identifier straight into the stored document, so "Q-1" can be bound
  // without a registration request. "Q-unknown" is absent from it and gets 2004.
  ASSERT_TRUE(
      state_.Put(std::string(kLocalBindDocument), {{"qovids", {{"Q-1", {{"hardware_id", "h"}}}}}}));
  const auto bind = [&](const std::string& session, const std::string& qovid) {
    return Post(session, "/account/api/localbind/user/bind",
                {{"QOVID", Enc(qovid)}, {"UUID", Enc("1000")}, {"Name", "kim"}});
  };
  EXPECT_EQ(bind(kim, "Q-unknown")["code"], 2004);
  // This QOVID is sent without Enc and does not decrypt: 10002, as opposed to 2004 for a value
  // that decrypts to an unknown identifier.
  EXPECT_EQ(
      Post(kim, "/account/api/localbind/user/bind",
           {{"QOVID", "bm90IGVuY3J5cHRlZA=="}, {"UUID", Enc("1000")}, {"Name", "kim"}})["code"],
      10002);
  const std::string ubid = bind(kim, "Q-1")["data"]["UBID"];
  const auto check = [&](const std::string& session) {
    return Post(session, "/account/api/localbind/user/bindcheckuser",
                {{"QOVID", Enc("Q-1")}, {"UUID", Enc("1000")}})["data"];
  };
  EXPECT_EQ(check(kim), Json({{"UBID", ubid}, {"flag", true}, {"is_bind_vordaid", true}}));
  // The binding belongs to the machine and its local user, so lou sees the same UBID and `flag`;
  // `is_bind_vordaid` alone tells whether it is the caller's own.
  EXPECT_EQ(check(lou), Json({{"UBID", ubid}, {"flag", true}, {"is_bind_vordaid", false}}));
  // Another account's attempt gets the same 2004 as an unknown identifier and leaves the binding
  // in place for kim to remove.
  EXPECT_EQ(Post(lou, "/account/api/localbind/user/unbind", {{"UBID", Enc(ubid)}})["code"], 2004);
  EXPECT_EQ(Post(kim, "/account/api/localbind/user/unbind", {{"UBID", Enc(ubid)}})["result"], true);
  EXPECT_EQ(check(kim)["flag"], false);
  // The binding is already gone, yet the answer is 401 and not 2004: the session is checked before
  // the binding is looked up.
  EXPECT_EQ(Post("", "/account/api/localbind/user/unbind", {{"UBID", Enc(ubid)}})["code"], 401);
}

}  // namespace
}  // namespace korvel::devcloud
