/*
 * Checks how a request is put together before it is sent: header names, query, default content
 * type, cookies and body, plus the forms that must be refused. Most tests walk a table and pass
 * each row to BuildHTTPRequest, leaving the arguments they do not study at nullopt. The two rule
 * sets below are the only difference between the general and the cloud variant. Headers are
 * compared as an ordered list, so their order is part of what is checked.
 */
#include "common/http_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel {
namespace {

// Names in cookieHeaders match whatever their case: a caller's "TOKEN" is caught by "token", and
// the cookie keeps the caller's spelling.
const HTTPRequestRules kGeneralRules{.jsonContentTypeByDefault = true,
                                     .cookieHeaders = {"token", "X-KorvelID-SessionID"}};
// The session id is not listed here, so under these rules it stays a plain header and does not
// enter the Cookie header.
const HTTPRequestRules kCloudRules{.jsonContentTypeByDefault = false, .cookieHeaders = {"token"}};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(HTTPRequestTest, CanonicalHeaderKey) {
  // The first letter and each letter after a hyphen become upper case, the rest lower, so
  // "X-KorvelID-SessionID" loses its inner capitals. A name with a space comes back untouched, so
  // turning it away is left to BuildHTTPRequest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"X-KorvelID-SessionID", "X-Korvelid-Sessionid"},
      {"token", "Token"},
      {"content-type", "Content-Type"},
      {"X-MACHINE-ID", "X-Machine-Id"},
      {"a--b", "A--B"},
      {"1st-key", "1st-Key"},
      {"bad key", "bad key"},
      {"", ""},
  };
  for (const auto& [key, canonical] : cases) EXPECT_EQ(CanonicalHeaderKey(key), canonical) << key;
}

TEST(HTTPRequestTest, QueryValueText) {
  // Strings lose their JSON quotes, null becomes empty text and an array becomes compact JSON.
  // Doubles drop a zero fraction (2.0 gives "2") and change to exponent form between 123456.0 and
  // 1e6.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {"a b&c", "a b&c"},
      {42, "42"},
      {-7, "-7"},
      {true, "true"},
      {false, "false"},
      {1.5, "1.5"},
      {2.0, "2"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {-2.5e-7, "-2.5e-07"},
      {0.0001, "0.0001"},
      {nullptr, ""},
      {nlohmann::json::array({1, "a"}), R"([1,"a"])"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(QueryValueText(value), text) << value.dump();
}

TEST(HTTPRequestTest, QueryIsMergedIntoTheUrlAndSorted) {
  struct Case {
    std::string url;
    // No query and an empty object differ: nullopt leaves the URL as it was, while an object, even
    // an empty one, has the URL's own query decoded, sorted and encoded again.
    std::optional<nlohmann::json> query;
    std::string expected;
  };
  // In "x=%41+b&bad=%zz&;k=1" the escape %41 becomes A and the plus survives as an encoded space,
  // while the pair with the broken escape and the one with the semicolon are dropped. For a
  // repeated key the URL's value comes before the added one: a=1&a=2.
  const std::vector<Case> cases = {
      {"http://h/p?b=2&a=1", std::nullopt, "http://h/p?b=2&a=1"},
      {"http://h/p?b=2&a=1", nlohmann::json{{"c", "x y"}}, "http://h/p?a=1&b=2&c=x+y"},
      {"http://h/p?a=1", nlohmann::json{{"a", 2}}, "http://h/p?a=1&a=2"},
      {"http://h/p", nlohmann::json{{"z", "&=?/"}, {"k", true}, {"n", 3}},
       "http://h/p?k=true&n=3&z=%26%3D%3F%2F"},
      {"http://h/p?x=%41+b&bad=%zz&;k=1", nlohmann::json::object(), "http://h/p?x=A+b"},
      {"http://h:81/p?q=1#frag", nlohmann::json{{"a", "\xc3\xa9"}},
       "http://h:81/p?a=%C3%A9&q=1#frag"},
      {"http://h/p", nlohmann::json::object(), "http://h/p"},
  };
  for (const auto& c : cases) {
    auto request = BuildHTTPRequest("GET", c.url, std::nullopt, c.query, std::nullopt, std::nullopt,
                                    kGeneralRules);
    ASSERT_TRUE(request) << request.error().Text();
    EXPECT_EQ(request->url, c.expected) << c.url;
  }
}

TEST(HTTPRequestTest, ContentTypeAndCookieRules) {
  struct Case {
    const char* name;
    const HTTPRequestRules* rules;
    std::string method;
    std::optional<HTTPHeaders> headers;
    std::optional<HTTPHeaders> cookies;
    HeaderList expected;
  };
  // The JSON content type is a default for a missing map only: a POST with a map lacking
  // Content-Type goes out without one. Headers follow the byte order of the names as given, not of
  // their canonical form: "TOKEN" sorts before "X-KorvelID-SessionID", but "token" after it. In
  // the last row the semicolon and the quote are dropped from the cookie value, and the space left
  // in "x yz" makes it quoted.
  const std::vector<Case> cases = {
      {"general POST without map",
       &kGeneralRules,
       "POST",
       std::nullopt,
       std::nullopt,
       {{"Content-Type", "application/json"}}},
      {"general GET without map", &kGeneralRules, "GET", std::nullopt, std::nullopt, {}},
      {"general POST with a map lacking Content-Type",
       &kGeneralRules,
       "POST",
       HTTPHeaders{{"x-app", "1"}},
       std::nullopt,
       {{"X-App", "1"}}},
      {"general POST with its own Content-Type",
       &kGeneralRules,
       "POST",
       HTTPHeaders{{"content-type", "text/plain"}},
       std::nullopt,
       {{"Content-Type", "text/plain"}}},
      {"cloud POST without map", &kCloudRules, "POST", std::nullopt, std::nullopt, {}},
      {"general doubles token and session id, then the cookies map",
       &kGeneralRules,
       "GET",
       HTTPHeaders{{"X-KorvelID-SessionID", "s1"}, {"TOKEN", "t1"}, {"X-Other", "o"}},
       HTTPHeaders{{"c", "v"}},
       {{"Token", "t1"},
        {"X-Korvelid-Sessionid", "s1"},
        {"X-Other", "o"},
        {"Cookie", "TOKEN=t1; X-KorvelID-SessionID=s1; c=v"}}},
      {"cloud doubles the token only",
       &kCloudRules,
       "GET",
       HTTPHeaders{{"X-KorvelID-SessionID", "s1"}, {"token", "t1"}},
       std::nullopt,
       {{"X-Korvelid-Sessionid", "s1"}, {"Token", "t1"}, {"Cookie", "token=t1"}}},
      {"cookies join a Cookie header of the map, unsafe bytes dropped",
       &kGeneralRules,
       "GET",
       HTTPHeaders{{"Cookie", "a=b"}},
       HTTPHeaders{{"c", "x y;\"z"}},
       {{"Cookie", "a=b; c=\"x yz\""}}},
  };
  for (const auto& c : cases) {
    auto request = BuildHTTPRequest(c.method, "http://h/", c.headers, std::nullopt, std::nullopt,
                                    c.cookies, *c.rules);
    ASSERT_TRUE(request) << c.name << ": " << request.error().Text();
    EXPECT_EQ(request->headers, c.expected) << c.name;
  }
}

TEST(HTTPRequestTest, BodyIsTheJsonOfTheMap) {
  auto request =
      BuildHTTPRequest("POST", "http://h/", std::nullopt, std::nullopt,
                       nlohmann::json{{"b", 1}, {"a", "x"}}, std::nullopt, kGeneralRules);
  ASSERT_TRUE(request);
  // The text can be compared whole because nlohmann::json keeps object keys sorted: "b" was given
  // first, yet "a" is written first.
  EXPECT_EQ(request->body, R"({"a":"x","b":1})");
  EXPECT_EQ(request->method, "POST");
}

TEST(HTTPRequestTest, RefusesWhatWouldNotStayOneRequestField) {
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::optional<HTTPHeaders> headers;
    std::optional<nlohmann::json> query;
  };
  // A bad URL appears with and without a query because only a query makes the builder merge into
  // the URL; both ways have to end in a refusal.
  const std::vector<Case> cases = {
      {"method with CRLF", "GET\r\nX-Evil: 1", "http://h/", std::nullopt, std::nullopt},
      {"empty method", "", "http://h/", std::nullopt, std::nullopt},
      {"header value with CRLF", "GET", "http://h/", HTTPHeaders{{"token", "t\r\nX-Evil: 1"}},
       std::nullopt},
      {"header name with a space", "GET", "http://h/", HTTPHeaders{{"bad key", "v"}}, std::nullopt},
      {"empty header name", "GET", "http://h/", HTTPHeaders{{"", "v"}}, std::nullopt},
      {"query not an object", "GET", "http://h/", std::nullopt, nlohmann::json::array({1})},
      {"not a url", "GET", "no scheme here", std::nullopt, std::nullopt},
      {"not a url with query", "GET", "::", std::nullopt, nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    auto request = BuildHTTPRequest(c.method, c.url, c.headers, c.query, std::nullopt, std::nullopt,
                                    kGeneralRules);
    ASSERT_FALSE(request) << c.name;
    // The error must not repeat the refused text, or the injected line would travel on into
    // whatever prints the error.
    EXPECT_EQ(request.error().Text().find("X-Evil"), std::string::npos);
  }
}

TEST(HTTPRequestTest, RedactedURLDropsCredentialsQueryAndFragment) {
  // Scheme, host, port and path remain. Text that does not parse is replaced by a fixed phrase
  // instead of being echoed, since nobody can tell which part of it is secret.
  EXPECT_EQ(RedactedURL("https://user:pw@h.example:8443/a/b?code=123&token=x#frag"),
            "https://h.example:8443/a/b");
  EXPECT_EQ(RedactedURL("http://h/"), "http://h/");
  EXPECT_EQ(RedactedURL("not a url"), "(unparsable url)");
}

}  // namespace
}  // namespace korvel
