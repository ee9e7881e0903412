// How both server calls read an answer (status and body), without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/axcloud_http_call.h"
#include "common/http_call.h"
#include "common/numbered_errors.h"
#include "common/response_envelope.h"
#include "http_test_servers.h"

namespace korvel {
namespace {

// What a call should give: data bytes, a numbered error (with its data), or a plain error text.
struct Expected {
  // Each factory fills one of the three outcomes and leaves the others empty. Bytes("") still
  // means success: the optional is set, its text just has no bytes.
  static Expected Bytes(std::string data) { return {std::move(data), std::nullopt, ""}; }
  static Expected Numbered(const Error& error) { return {std::nullopt, error, ""}; }
  static Expected Plain(std::string text) { return {std::nullopt, std::nullopt, std::move(text)}; }

  std::optional<std::string> data;
  std::optional<Error> numbered;
  // Counts only when the other two are unset, and may itself be empty, as for a refusal without
  // "msg".
  std::string plain;
};

// Tries data first, then the numbered error, then the plain text. The ASSERT lines guard the reads
// of the value or the error after them; since they return from this helper only, the caller's loop
// goes on with its next case.
void ExpectOutcome(const Result<std::string>& actual, const Expected& expected) {
  if (expected.data) {
    ASSERT_TRUE(actual) << actual.error().Text();
    EXPECT_EQ(*actual, *expected.data);
    return;
  }
  ASSERT_FALSE(actual) << "data: " << *actual;
  if (expected.numbered) {
    EXPECT_TRUE(actual.error().Is(*expected.numbered)) << actual.error().Text();
    // The data is compared apart from the number, so a numbered error that lost the server's data,
    // or gained some, fails here.
    EXPECT_EQ(actual.error().Data(), expected.numbered->Data());
  } else {
    EXPECT_FALSE(actual.error().IsNumbered()) << actual.error().Text();
    EXPECT_EQ(actual.error().Text(), expected.plain);
  }
}

// One answer and what each of the two calls should make of it. The body is a Result because
// reading it may itself have failed.
struct Case {
  const char* name;
  long status;
  Result<std::string> body;
  Expected general;
  Expected cloud;
};

TEST(HTTPUnwrapTest, StatusAndEnvelopeOfBothCalls) {
  // The braces build an object with "b" as 1 and "a" as the array [1,2], since a list becomes an
  // object only if all its items are pairs starting with a string. It equals the "data" of both
  // refusals below.
  const nlohmann::json serverData = {{"b", 1}, {"a", {1, 2}}};
  const std::string refused10016 =
      R"({"result":false,"code":10016,"msg":"wrong password","data":{"b":1,"a":[1,2]}})";
  const std::string refused10022 =
      R"({"result":false,"code":10022,"msg":"taken","data":{"b":1,"a":[1,2]}})";
  // The status is judged before the body: a 401 or 500 fails although its body says "result":true,
  // and a 404 gives the same outcome whether its body was read or not. That 404 is a network error
  // for the general call but a success without data for the cloud call. Data comes back as JSON
  // text, so a string keeps its quotes while null becomes no bytes. Numbers pass through a double:
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it returns as 9007199254740992,
  // and -4e2 returns as -400.
  const std::vector<Case> cases = {
      {"result true without data", 200, R"({"result":true})", Expected::Bytes(""),
       Expected::Bytes("")},
      {"result true with null data", 200, R"({"result":true,"data":null,"msg":"ok"})",
       Expected::Bytes(""), Expected::Bytes("")},
      {"object data comes back with sorted keys", 200, R"({"result":true,"data":{"b":1,"a":2}})",
       Expected::Bytes(R"({"a":2,"b":1})"), Expected::Bytes(R"({"a":2,"b":1})")},
      {"numbers pass through double precision", 200,
       R"({"result":true,"data":{"z":[3,1.0,2.5,9007199254740993,-4e2],"y":{"d":true,"c":"s"}}})",
       Expected::Bytes(R"({"y":{"c":"s","d":true},"z":[3,1,2.5,9007199254740992,-400]})"),
       Expected::Bytes(R"({"y":{"c":"s","d":true},"z":[3,1,2.5,9007199254740992,-400]})")},
      {"string data", 200, R"({"result":true,"data":"abc"})", Expected::Bytes(R"("abc")"),
       Expected::Bytes(R"("abc")")},
      {"keys match without regard to case", 200, R"({"Result":true,"DATA":{"x":1}})",
       Expected::Bytes(R"({"x":1})"), Expected::Bytes(R"({"x":1})")},
      {"401", 401, R"({"result":true})", Expected::Numbered(ErrLoginExpired),
       Expected::Numbered(ErrLoginExpired)},
      {"404", 404, "not found", Expected::Numbered(ErrNetworkFail), Expected::Bytes("")},
      {"500", 500, R"({"result":true,"data":1})", Expected::Numbered(ErrNetworkFail),
       Expected::Numbered(ErrNetworkFail)},
      {"redirect", 302, "", Expected::Numbered(ErrNetworkFail), Expected::Numbered(ErrNetworkFail)},
      {"code 2004", 200, R"({"result":false,"code":2004,"msg":"gone"})",
       Expected::Numbered(ErrRecordNotExist), Expected::Numbered(ErrRecordNotExist)},
      {"code 10016 carries the server's data", 200, refused10016,
       Expected::Numbered(ErrPassword.WithData(serverData)), Expected::Plain("wrong password")},
      {"code 10022 carries the server's data", 200, refused10022,
       Expected::Numbered(ErrPhoneOrEmailExist.WithData(serverData)), Expected::Plain("taken")},
      {"unknown code", 200, R"({"result":false,"code":42,"msg":"boom"})", Expected::Plain("boom"),
       Expected::Plain("boom")},
      // The refusal's text is the server's "msg", also when it has none.
      {"unknown code without message", 200, R"({"result":false,"code":42})", Expected::Plain(""),
       Expected::Plain("")},
      {"JSON null is an empty refusal", 200, "null", Expected::Plain(""), Expected::Plain("")},
      {"body read failure after 200", 200, Fail("read response body: cut"),
       Expected::Plain("read response body: cut"), Expected::Plain("read response body: cut")},
      {"body read failure after 404", 404, Fail("read response body: cut"),
       Expected::Numbered(ErrNetworkFail), Expected::Bytes("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls get the same answer, so a difference in outcome comes from the calls themselves.
    ExpectOutcome(UnwrapHTTPResponse(c.status, c.body, "http://h/p"), c.general);
    ExpectOutcome(axcloud::UnwrapHTTPResponse(c.status, c.body, "http://h/p"), c.cloud);
  }
}

TEST(HTTPUnwrapTest, GeneralCallMapsServerCodes) {
  // Several codes share one error, such as 9999 and 10004, so the mapping cannot be turned back
  // into the server's code.
  const std::vector<std::pair<int, const Error*>> cases = {
      {2004, &ErrRecordNotExist},     {9999, &ErrNetworkFail},         {10004, &ErrNetworkFail},
      {10000, &ErrParamInvalid},      {10002, &ErrParamInvalid},       {10005, &ErrParamInvalid},
      {10008, &ErrParamInvalid},      {10009, &ErrParamInvalid},       {10001, &ErrParamsFormat},
      {10003, &ErrParamsFormat},      {10006, &ErrCodeCheck},          {10007, &ErrCaptchaTooFast},
      {10011, &ErrNicknameIllegal},   {10021, &ErrNicknameOncePerDay}, {10016, &ErrPassword},
      {10022, &ErrPhoneOrEmailExist},
  };
  for (const auto& [code, error] : cases) {
    // The code is put in as a bare number; in quotes it would be a decode error instead of a
    // refusal.
    const std::string body = R"({"result":false,"msg":"m","code":)" + std::to_string(code) + "}";
    auto general = UnwrapHTTPResponse(200, body, "http://h/p");
    ASSERT_FALSE(general) << code;
    EXPECT_TRUE(general.error().Is(*error)) << code << ": " << general.error().Text();
    auto cloud = axcloud::UnwrapHTTPResponse(200, body, "http://h/p");
    ASSERT_FALSE(cloud) << code;
    // Of these codes the cloud call knows only 2004. For 10016, say, the general call gives
    // ErrPassword and the cloud call a plain error.
    EXPECT_EQ(cloud.error().IsNumbered(), code == 2004) << code;
  }
}

TEST(HTTPUnwrapTest, BadAnswersGiveAClearDecodeError) {
  // The enclosing object is a level too, so kMaxResponseDepth arrays inside it go one past the
  // bound. The JSON is otherwise well formed, so depth alone is the reason for the refusal.
  const std::string deep = R"({"result":true,"data":)" + std::string(kMaxResponseDepth, '[') +
                           std::string(kMaxResponseDepth, ']') + "}";
  // Wrong types are refused, not converted: "true" is no boolean, "2004" and 2004.5 are no codes.
  // Bytes after a complete object also spoil the answer, and 1e400 is beyond what a double can
  // hold. Several bodies carry the word SECRET for the check on the error text.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty body", ""},
      {"HTML", "<html><body>SECRET</body></html>"},
      {"text", "SECRET not json"},
      {"result is a string", R"({"result":"true","data":1})"},
      {"result is a number", R"({"result":1})"},
      {"code is a string", R"({"result":false,"code":"2004"})"},
      {"code is a fraction", R"({"result":false,"code":2004.5})"},
      {"code too large", R"({"result":false,"code":99999999999999999999})"},
      {"msg is an object", R"({"result":false,"code":1,"msg":{}})"},
      {"array", "[1,2]"},
      {"string", R"("result")"},
      {"truncated", R"({"result":true,"data":{"SECRET":)"},
      {"trailing bytes", R"({"result":true} SECRET)"},
      {"number overflow", R"({"result":true,"data":1e400})"},
      {"not UTF-8", "{\"result\":true,\"data\":\"\xff\"}"},
      {"nested too deeply", deep},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    for (const auto& result : {UnwrapHTTPResponse(200, body, "http://h/p"),
                               axcloud::UnwrapHTTPResponse(200, body, "http://h/p")}) {
      ASSERT_FALSE(result) << *result;
      EXPECT_FALSE(result.error().IsNumbered());
      // rfind with position 0 can match only at the very start, so this tests the prefix without
      // searching the rest of the text.
      EXPECT_EQ(result.error().Text().rfind("decode response: ", 0), 0u) << result.error().Text();
      // The body may hold secrets; the error text never quotes it.
      EXPECT_EQ(result.error().Text().find("SECRET"), std::string::npos);
    }
  }
  // Just within the depth bound still decodes.
  const std::string deepest = R"({"result":true,"data":)" +
                              std::string(kMaxResponseDepth - 1, '[') +
                              std::string(kMaxResponseDepth - 1, ']') + "}";
  // One array fewer than above: with the object around them the levels add up to exactly
  // kMaxResponseDepth, so the bound itself is allowed.
  EXPECT_TRUE(UnwrapHTTPResponse(200, deepest, "http://h/p"));
}

// Values and member names are what a parser allocates for; separators inside strings are text.
TEST(JsonBoundsTest, CountsValuesAndMemberNamesOutsideStrings) {
  // Containers count as well as what they hold: [1,2,3] is one array and three numbers, so 4. The
  // third row has two objects, two names, an array, 1 and null, which makes 7. In the last row the
  // escaped quote must not end its string, and the escaped backslash must not hide the closing
  // quote after it; either mistake would change the count of 4.
  const struct {
    const char* text;
    size_t values;
  } cases[] = {
      {"7", 1},
      {"[1,2,3]", 4},
      {R"({"a":[1,{"b":null}]})", 7},
      {R"({"a,b:[{":"x,y]}"})", 3},
      {R"(["\"],[{:", "\\", 1])", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(JsonWithinBounds(c.text, c.values));
    // The limit is inclusive: the exact count passes and one less is refused. For "7" that means a
    // limit of 0 and the text "more than 0 values".
    auto beyond = JsonWithinBounds(c.text, c.values - 1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().Text(), "more than " + std::to_string(c.values - 1) + " values");
  }
  const std::string deep =
      std::string(kMaxResponseDepth + 1, '[') + std::string(kMaxResponseDepth + 1, ']');
  // The value limit is set high so that the nesting is what gets reported.
  EXPECT_EQ(JsonWithinBounds(deep, 1000000).error().Text(), "nested too deeply");
}

TEST(HTTPUnwrapTest, LogLinesNameStatusCodeAndMessageOnly) {
  // Must exist before the calls, as it holds only what is logged during its lifetime.
  test::LogCapture capture;
  (void)UnwrapHTTPResponse(503, R"({"secret-body":1})", "http://h/p");
  (void)UnwrapHTTPResponse(200, R"({"result":false,"code":42,"msg":"boom","data":"hidden"})",
                           "http://h/p");
  // Taken after both calls, so the checks below cover the lines of the failed status and of the
  // refusal together.
  const std::string text = capture.Text();
  EXPECT_NE(text.find("http response code:[503],url=http://h/p"), std::string::npos) << text;
  EXPECT_NE(text.find("parse response data error. code:[42], msg:[boom]"), std::string::npos)
      << text;
  // Neither the body of the failed status nor the "data" of the refusal may reach the log,
  // although the refusal's "msg" does.
  EXPECT_EQ(text.find("secret-body"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace korvel
