// The account operations' requests to the account server, as a recording server receives them,
// and what they make of the server's answers: refusals, answers of the wrong shape, no session.
#include "account/account_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/env_config.h"
#include "common/numbered_errors.h"
#include "session/session_data.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "unit/common/http_test_servers.h"

namespace korvel::account {
namespace {

using Json = nlohmann::json;

// Runs an operation and gives its error (none on success), dropping its value.
using Operation = std::function<Status()>;
// Reduces a Result of whatever type to its error, so that operations with different values fit
// into one table.
template <typename T>
Status Outcome(const Result<T>& result) {
  if (!result) return Fail(result.error());
  return {};
}

// The names are the keys by which the tests below look up what they expect, so an operation added
// here also needs an entry in `expected`, whose at() throws otherwise. The arguments are fixed,
// and their values reappear in the expected request bodies.
const std::vector<std::pair<std::string, Operation>>& Operations() {
  static const std::vector<std::pair<std::string, Operation>> operations = {
      {"Checkpwd", [] { return Outcome(CheckpwdLogic("pw-secret")); }},
      {"DeviceList", [] { return Outcome(DeviceListLogic(1, 10)); }},
      {"DeviceRemove", [] { return DeviceRemoveLogic("dev-1"); }},
      {"ResetPassword", [] { return ResetPasswordLogic("old-pw", "new-pw"); }},
      {"SendCode", [] { return Outcome(SendCodeLogic("138001")); }},
      {"UpdatePhoneEmail",
       [] { return Outcome(UpdatePhoneEmailLogic("138001", "123456", "ptoken", "bkey")); }},
      {"UnBindPlatform", [] { return UnBindPlatformLogic("wechat"); }},
      {"MeteInfo", [] { return Outcome(MeteInfoLogic()); }},
      {"SetPassword", [] { return SetPasswordLogic("pw-new"); }},
  };
  return operations;
}

class AccountOperationsTest : public ::testing::Test {
 protected:
  // The fixture's members, and with them the environment variables, are already in place when this
  // runs, so InitEnv reads the recording server's address.
  void SetUp() override {
    config::InitEnv();
    SetSessionID("sid-operations");
  }
  // The session record belongs to the process and outlives the fixture, so the id is cleared for
  // the tests that follow.
  void TearDown() override { SetSessionID(""); }

  static void SetSessionID(const std::string& id) {
    session::ProcessSession().Update([&](session::SessionRecord& r) { r.SessionID = id; });
  }

  test::RecordingServer server_;
  test::TempDir root_;
  // Settings come from the environment, not from this machine's /etc/environment.
  test::ScopedEnv sysroot_{"KORVEL_SYSROOT", root_.Path().string()};
  // Uses the URL of server_, which must therefore be declared earlier.
  test::ScopedEnv accountServer_{"KORVELID_OAUTH_URI", server_.URL("/account")};
};

// Runs each operation once and checks the request it leaves at the server, ignoring the
// operation's own result.
TEST_F(AccountOperationsTest, EachOperationSendsItsRequestInTheSessionsName) {
  struct Expected {
    std::string method;
    std::string target;
    Json body;  // null: no body
  };
  // Targets are compared as whole strings, so the order of query members and the double slash in
  // the unbind path count as well. "/account" comes from the configured server address.
  const std::map<std::string, Expected> expected = {
      {"Checkpwd", {"POST", "/account/api/daemon/checkpwd", {{"password", "pw-secret"}}}},
      {"DeviceList", {"GET", "/account/api/daemon/devicelist?page_index=1&page_size=10", nullptr}},
      {"DeviceRemove", {"POST", "/account/api/daemon/removedevice", {{"id", "dev-1"}}}},
      {"ResetPassword",
       {"POST",
        "/account/api/daemon/resetpassword",
        {{"old_password", "old-pw"}, {"password", "new-pw"}}}},
      {"SendCode", {"POST", "/account/api/daemon/sendcode", {{"phone_or_email", "138001"}}}},
      {"UpdatePhoneEmail",
       {"POST",
        "/account/api/daemon/updatephoneemail",
        {{"phone_or_email", "138001"},
         {"code", "123456"},
         {"password_token", "ptoken"},
         {"bind_key", "bkey"}}}},
      {"UnBindPlatform", {"POST", "/account/api//daemon/unbindplatform/wechat", nullptr}},
      {"MeteInfo", {"GET", "/account/api/daemon/meteinfo", nullptr}},
      {"SetPassword", {"POST", "/account/api/daemon/setpassword", {{"password", "pw-new"}}}},
  };
  for (const auto& [name, run] : Operations()) {
    SCOPED_TRACE(name);
    (void)run();
    const auto request = server_.Last();
    const Expected& want = expected.at(name);
    EXPECT_EQ(request.method, want.method);
    EXPECT_EQ(request.target, want.target);
    // For want.body a JSON null means that the request must have no body at all, not one reading
    // "null".
    if (want.body.is_null()) {
      EXPECT_EQ(request.body, "");
    } else {
      // Parsing without exceptions turns a malformed body into a discarded value, which equals
      // nothing and so fails the comparison without ending the loop.
      EXPECT_EQ(Json::parse(request.body, nullptr, false), want.body);
    }
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("X-Korvelid-Sessionid"), "sid-operations");
    // The session id travels twice, in a header of its own and inside the cookie, where other
    // cookies may stand beside it; hence a search and not an equality.
    EXPECT_NE(request.Header("Cookie").find("X-KorvelID-SessionID=sid-operations"),
              std::string::npos)
        << request.Header("Cookie");
  }
  // Equal totals show that no operation sent a second request, which looking at the last one alone
  // would miss.
  EXPECT_EQ(server_.Requests().size(), Operations().size());
}

// Clears the id that SetUp stored. Each operation must then fail with ErrLoginExpired before it
// contacts the server, so the recorded list stays empty.
TEST_F(AccountOperationsTest, WithoutASessionNothingIsSent) {
  SetSessionID("");
  for (const auto& [name, run] : Operations()) {
    const Status st = run();
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrLoginExpired)) << name << ": " << st.error().Text();
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// Compares serialised text and not JSON values, because equality of parsed objects would not pin
// the order of members.
TEST_F(AccountOperationsTest, AnswersAreDecodedInTheirFixedOrder) {
  server_.Answer(200, R"({"result":true,"data":{"Page":{"total":11,"page_size":10,"page_index":1},
      "list":[{"vordaid":"v","osVersion":"6","id":"d1","hostName":"h","deviceType":2,
               "deviceModel":"m","deviceCode":"c"}]}})");
  auto page = DeviceListLogic(1, 10);
  ASSERT_TRUE(page) << page.error().Text();
  // The answer had "Page" first and "vordaid" leading the device; the result has the list first
  // and the device's members in another order.
  EXPECT_EQ(page->dump(),
            R"({"list":[{"deviceCode":"c","deviceModel":"m","deviceType":2,"hostName":"h",)"
            R"("id":"d1","osVersion":"6","vordaid":"v"}],)"
            R"("Page":{"page_index":1,"page_size":10,"total":11}})");

  server_.Answer(200, R"({"result":true,"data":{"EncryptEmail":"a***@x","email":"a@x",
      "passwordEmpty":true,"nickname":"Ann","region":"CN","username":"ann"}})");
  auto profile = MeteInfoLogic();
  ASSERT_TRUE(profile) << profile.error().Text();
  // Members the answer lacks come out as empty strings, such as phoneNumber, and the answer's
  // "EncryptEmail" appears as "encryptEmail".
  EXPECT_EQ(profile->dump(),
            R"({"region":"CN","username":"ann","nickname":"Ann","phoneNumber":"","email":"a@x",)"
            R"("profileImage":"","passwordEmpty":true,"encryptPhoneNumber":"",)"
            R"("encryptEmail":"a***@x"})");

  server_.Answer(200, R"({"result":true,"data":60})");
  EXPECT_FALSE(SendCodeLogic("x"));  // "cd" is a member, not the data itself
  server_.Answer(200, R"({"result":true,"data":{"cd":60}})");
  // The fallback of -1 makes a failed call show up as a mismatch, with no need to check the result
  // first.
  EXPECT_EQ(SendCodeLogic("x").value_or(-1), 60);
  server_.Answer(200, R"({"result":true,"data":{"ok":1}})");
  // This operation hands back the data object as JSON text, not as a parsed value.
  EXPECT_EQ(UpdatePhoneEmailLogic("a", "b", "c", "d").value_or(""), R"({"ok":1})");
}

// Each row sets the server's next answer and names the error that the operation must make of it. A
// well-formed refusal maps by its code, for example 10007 to ErrCaptchaTooFast, while data of the
// wrong shape becomes ErrNetworkFail even with status 200.
TEST_F(AccountOperationsTest, RefusalsAndAnswersOfTheWrongShape) {
  struct Case {
    std::string operation;
    int status;
    std::string body;
    Error want;
  };
  // The deviceCode is a number here where a string is expected, so one bad element spoils the
  // whole page.
  const std::string wrongPage =
      R"({"result":true,"data":{"list":[{"deviceCode":1}],"Page":{"total":1}}})";
  const std::vector<Case> cases = {
      {"DeviceList", 200, wrongPage, ErrNetworkFail},
      {"DeviceList", 200, R"({"result":true,"data":{"list":{},"Page":{}}})", ErrNetworkFail},
      {"DeviceList", 200, R"({"result":true,"data":{"list":[],"Page":{"total":"1"}}})",
       ErrNetworkFail},
      {"MeteInfo", 200, R"({"result":true,"data":{"region":1,"username":2}})", ErrNetworkFail},
      {"MeteInfo", 200, R"({"result":true,"data":{"passwordEmpty":"no"}})", ErrNetworkFail},
      {"MeteInfo", 200, R"({"result":true,"data":[]})", ErrNetworkFail},
      {"SendCode", 200, R"({"result":true,"data":{"cd":"60"}})", ErrNetworkFail},
      {"Checkpwd", 200, R"({"result":true,"data":{"password_token":7}})", ErrNetworkFail},
      {"Checkpwd", 200, R"({"result":true})", ErrNetworkFail},
      {"Checkpwd", 200, R"({"result":false,"code":10016,"msg":"wrong","data":{"n":1}})",
       ErrPassword},
      {"SendCode", 200, R"({"result":false,"code":10007,"msg":"fast"})", ErrCaptchaTooFast},
      {"UpdatePhoneEmail", 200, R"({"result":false,"code":10022,"msg":"x","data":{"k":"v"}})",
       ErrPhoneOrEmailExist},
      {"ResetPassword", 401, "", ErrLoginExpired},
      {"DeviceRemove", 500, "", ErrNetworkFail},
      // These two report every failure of the server as a network error.
      {"UnBindPlatform", 401, "", ErrNetworkFail},
      {"UnBindPlatform", 200, R"({"result":false,"code":10016,"msg":"x"})", ErrNetworkFail},
      {"MeteInfo", 401, "", ErrNetworkFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.body);
    server_.Answer(c.status, c.body);
    // The result is dereferenced without a check against the end, so c.operation must be one of
    // the names in Operations().
    const auto it =
        std::ranges::find_if(Operations(), [&](const auto& op) { return op.first == c.operation; });
    const Status st = it->second();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
  }
  // The table compares only the kind of error. This case checks that the data sent along with a
  // refusal reaches the caller too, here the bind_key.
  server_.Answer(200, R"({"result":false,"code":10022,"msg":"x","data":{"bind_key":"k"}})");
  auto taken = UpdatePhoneEmailLogic("a", "b", "c", "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Data(), Json({{"bind_key", "k"}}));
}

}  // namespace
}  // namespace korvel::account
