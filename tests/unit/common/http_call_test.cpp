// Both server calls against real loopback servers.
#include "common/http_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/axcloud_http_call.h"
#include "common/http_client.h"
#include "common/numbered_errors.h"
#include "http_test_servers.h"

namespace korvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Selects between korvel::HTTPCall and axcloud::HTTPCall, so that one table of cases can run
// through both and show where their rules differ.
enum class Call { kGeneral, kCloud };

const char* Name(Call call) { return call == Call::kGeneral ? "general" : "cloud"; }

// axcloud::HTTPCall takes no cookies, so for kCloud that argument is dropped.
Result<std::string> Invoke(Call call, std::string_view method, const std::string& url,
                           const std::optional<HTTPHeaders>& headers = std::nullopt,
                           const std::optional<nlohmann::json>& query = std::nullopt,
                           const std::optional<nlohmann::json>& body = std::nullopt,
                           const std::optional<HTTPHeaders>& cookies = std::nullopt) {
  if (call == Call::kGeneral) return HTTPCall(method, url, headers, query, body, cookies);
  return axcloud::HTTPCall(method, url, headers, query, body);
}

// The D-Bus argument a caller would see, or the data bytes prefixed with "data:".
std::string Outcome(const Result<std::string>& result) {
  // The prefix keeps an answer's data apart from an error record, which is JSON too, and makes
  // empty data visible as "data:".
  return result ? "data:" + *result : GenErrorByErr(result.error()).message;
}

class HTTPCallTest : public ::testing::Test {
 protected:
  // A new server for each test, so recorded requests and prepared answers do not carry over.
  test::RecordingServer server_;
};

TEST_F(HTTPCallTest, ContentTypeIsSentOnlyWhereTheRulesSay) {
  struct Case {
    Call call;
    const char* method;
    std::optional<HTTPHeaders> headers;
    std::optional<std::string> contentType;
  };
  // The general call adds application/json to a POST when no header map is given. Passing a map
  // turns that default off, even if the map has no content type, as the X-App case shows. The
  // cloud call sends just what it is given.
  const std::vector<Case> cases = {
      {Call::kGeneral, "POST", std::nullopt, "application/json"},
      {Call::kGeneral, "POST", HTTPHeaders{{"X-App", "1"}}, std::nullopt},
      {Call::kGeneral, "POST", HTTPHeaders{{"content-type", "text/plain"}}, "text/plain"},
      {Call::kGeneral, "PUT", std::nullopt, std::nullopt},
      {Call::kGeneral, "GET", std::nullopt, std::nullopt},
      {Call::kCloud, "POST", std::nullopt, std::nullopt},
      {Call::kCloud, "POST", HTTPHeaders{{"Content-Type", "application/json"}}, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.call)) + " " + c.method);
    const std::optional<nlohmann::json> body = std::string_view(c.method) == "GET"
                                                   ? std::nullopt
                                                   : std::optional(nlohmann::json{{"k", "v"}});
    ASSERT_TRUE(Invoke(c.call, c.method, server_.URL("/ct"), c.headers, std::nullopt, body));
    const auto request = server_.Last();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.body, body ? R"({"k":"v"})" : "");
    // Header gives "" for a missing header as well, so presence is checked on its own.
    EXPECT_EQ(request.HasHeader("Content-Type"), c.contentType.has_value());
    EXPECT_EQ(request.Header("Content-Type"), c.contentType.value_or(""));
    // With an Expect header the client could hold the body back while it waits for an interim
    // answer.
    EXPECT_FALSE(request.HasHeader("Expect"));
  }
}

TEST_F(HTTPCallTest, SessionIdBecomesACookieOnlyInTheGeneralCall) {
  const HTTPHeaders headers = {{"X-KorvelID-SessionID", "sid-123"}, {"token", "tok-456"}};
  // The general call joins session id, token and the caller's cookies in that order; the cloud
  // call puts just the token into the cookie. Both still send the two values as ordinary headers,
  // which is checked below.
  const std::vector<std::pair<Call, std::string>> cases = {
      {Call::kGeneral, "X-KorvelID-SessionID=sid-123; token=tok-456; lang=en"},
      {Call::kCloud, "token=tok-456"},
  };
  for (const auto& [call, cookie] : cases) {
    SCOPED_TRACE(Name(call));
    ASSERT_TRUE(Invoke(call, "GET", server_.URL("/s"), headers, std::nullopt, std::nullopt,
                       HTTPHeaders{{"lang", "en"}}));
    const auto request = server_.Last();
    EXPECT_EQ(request.Header("Cookie"), cookie);
    EXPECT_EQ(request.Header("X-KorvelID-SessionID"), "sid-123");
    EXPECT_EQ(request.Header("Token"), "tok-456");
    // The header lookup above works with the caller's spelling, so the recorded names are
    // inspected directly: each part between dashes starts with a capital and goes on in lower
    // case.
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    EXPECT_TRUE(names.contains("X-Korvelid-Sessionid"));
    EXPECT_TRUE(names.contains("Token"));
  }
}

TEST_F(HTTPCallTest, QueryValuesAreMergedSortedAndEncoded) {
  // The query already in the URL is merged with the JSON members and sorted by name, so b=2&a=1
  // becomes a=1&b=2. A space turns into "+" and the "&" inside a value into %26, which keeps it
  // from starting a new parameter. Numbers and booleans are written without quotes.
  ASSERT_TRUE(HTTPCall("GET", server_.URL("/q?b=2&a=1"), std::nullopt,
                       nlohmann::json{{"c", "x y&z"}, {"n", 5}, {"t", true}}, std::nullopt,
                       std::nullopt));
  EXPECT_EQ(server_.Last().target, "/q?a=1&b=2&c=x+y%26z&n=5&t=true");
}

TEST_F(HTTPCallTest, AnswersBecomeDataOrNumberedErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string general;
    std::string cloud;
  };
  // Where the two columns differ, the calls really behave differently. The general call gives
  // 10016 and 10022 numbers of their own and passes the server's data on; the cloud call turns
  // both into 7500 with the server's message and null data. A 404 is a network error for the
  // general call but a success without data for the cloud call, which ignores the body.
  const std::vector<Case> cases = {
      {"data with sorted keys", 200, R"({"result":true,"data":{"b":1,"a":2}})",
       R"(data:{"a":2,"b":1})", R"(data:{"a":2,"b":1})"},
      {"no data", 200, R"({"result":true})", "data:", "data:"},
      {"10016 carries the server's data", 200,
       R"({"result":false,"code":10016,"msg":"pw","data":{"remain":2,"lock":false}})",
       R"({"code":7520,"msg":"password error","data":{"lock":false,"remain":2}})",
       R"({"code":7500,"msg":"pw","data":null})"},
      {"10022 carries the server's data", 200,
       R"({"result":false,"code":10022,"msg":"exists","data":{"phone":"138"}})",
       R"({"code":7519,"msg":"phone or email exist","data":{"phone":"138"}})",
       R"({"code":7500,"msg":"exists","data":null})"},
      {"unknown code", 200, R"({"result":false,"code":31337,"msg":"try later"})",
       R"({"code":7500,"msg":"try later","data":null})",
       R"({"code":7500,"msg":"try later","data":null})"},
      {"2004", 200, R"({"result":false,"code":2004,"msg":"x"})",
       R"({"code":7504,"msg":"record not exist","data":null})",
       R"({"code":7504,"msg":"record not exist","data":null})"},
      {"404", 404, "missing", R"({"code":7506,"msg":"network error","data":null})", "data:"},
      {"401", 401, "", R"({"code":7502,"msg":"not login or login expired","data":null})",
       R"({"code":7502,"msg":"not login or login expired","data":null})"},
      {"HTML with 200", 200, "<html><body>maintenance</body></html>",
       R"({"code":7500,"msg":"decode response: invalid JSON at byte 1","data":null})",
       R"({"code":7500,"msg":"decode response: invalid JSON at byte 1","data":null})"},
      // A hostile or broken server cannot make the caller hold an answer of any size.
      {"over the answer limit", 200,
       R"({"result":true,"data":")" + std::string(kJSONAnswerLimit, 'x') + R"("})",
       R"({"code":7506,"msg":"network error","data":null})",
       R"({"code":7506,"msg":"network error","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One prepared answer serves both requests below.
    server_.Answer(c.status, c.body);
    EXPECT_EQ(Outcome(Invoke(Call::kGeneral, "POST", server_.URL("/a"))), c.general);
    EXPECT_EQ(Outcome(Invoke(Call::kCloud, "POST", server_.URL("/a"))), c.cloud);
  }
}

TEST_F(HTTPCallTest, ConnectionsAreReusedAcrossCallsAndThreads) {
  server_.Answer(200, R"({"result":true,"data":[1]})");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(HTTPCall("GET", server_.URL("/r"), {}, {}, {}, {}));
  std::set<int> ports;
  // The client's port identifies a connection. Five calls from a single port mean that one
  // connection was kept open and used again.
  for (const auto& request : server_.Requests()) ports.insert(request.remotePort);
  EXPECT_EQ(ports.size(), 1u);

  constexpr int kThreads = 12;
  constexpr int kCallsEach = 15;
  std::atomic<int> good{0};
  {
    // Leaving the block joins the threads, so the counter and the recorded requests are complete
    // when they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCallsEach; ++i) {
          // Switches between the two calls from one step to the next, so each thread uses both,
          // and both are busy at the same time.
          const Call call = (t + i) % 2 == 0 ? Call::kGeneral : Call::kCloud;
          auto result = Invoke(call, "GET", server_.URL("/r"));
          if (result && *result == "[1]") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kCallsEach);
  // 12 threads with two clients allow at most 24 ports, while the 180 calls would need far more if
  // each opened its own connection.
  ports.clear();
  for (const auto& request : server_.Requests()) ports.insert(request.remotePort);
  // Each client holds at most one connection per transfer handle, and there are never more
  // handles than calls in flight.
  EXPECT_LE(ports.size(), static_cast<size_t>(2 * kThreads));
}

struct Elapsed {
  Result<std::string> result;
  milliseconds took;
};

// Uses the steady clock, so a change of the system time during the call cannot distort the
// duration.
Elapsed Timed(Call call, const std::string& url) {
  const auto start = steady_clock::now();
  auto result = Invoke(call, "GET", url);
  return {std::move(result), std::chrono::duration_cast<milliseconds>(steady_clock::now() - start)};
}

TEST(HTTPCallTransportTest, FailuresGiveNetworkErrorOrAReadError) {
  // One server hangs up without a word. The other announces 100 bytes, sends 21 and closes, so the
  // headers arrive intact and the body does not.
  test::RawServer closesAtOnce("", milliseconds(0));
  test::RawServer truncated(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
      R"({"result":true,"data")",
      milliseconds(0));
  // Nothing listens on this port, so the connection is refused straight away.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/x";
  for (const Call call : {Call::kGeneral, Call::kCloud}) {
    SCOPED_TRACE(Name(call));
    for (const auto& url : {refused, closesAtOnce.URL("/x")}) {
      const auto [result, took] = Timed(call, url);
      ASSERT_FALSE(result) << url;
      EXPECT_TRUE(result.error().Is(ErrNetworkFail)) << result.error().Text();
      // The limit lies below the five seconds allowed for connecting, so these failures cannot be
      // that time limit running out.
      EXPECT_LT(took, milliseconds(4000));
    }
    const auto [result, took] = Timed(call, truncated.URL("/x"));
    ASSERT_FALSE(result);
    // Once the headers have arrived, a broken transfer is no longer the numbered network error but
    // a plain one. Finding the prefix with rfind at position 0 tests that the text starts with it.
    EXPECT_FALSE(result.error().IsNumbered());
    EXPECT_EQ(result.error().Text().rfind("read response body: ", 0), 0u) << result.error().Text();
  }
}

// A settings file without a server address, or an address without a scheme, gives a URL that
// cannot be built: a transport failure, logged, not a parameter error.
TEST(HTTPCallTransportTest, AnUnbuildableURLIsALoggedNetworkFailure) {
  for (const Call call : {Call::kGeneral, Call::kCloud}) {
    for (const std::string url : {"/api/v0/msg/client", "axcloud.korvel.example/api/v0/x", ""}) {
      SCOPED_TRACE(std::string(Name(call)) + " " + url);
      // Created anew for each URL, so each of them has to write its own error line.
      test::LogCapture capture;
      const auto [result, took] = Timed(call, url);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(ErrNetworkFail)) << result.error().Text();
      EXPECT_NE(capture.Text().find("[error]"), std::string::npos) << capture.Text();
    }
  }
}

TEST(HTTPCallTransportTest, ConnectingGivesUpAfterFiveSeconds) {
  // A listener whose accept queue is full drops further connection attempts unanswered, as an
  // unreachable host would.
  int port = 0;
  // The port is filled in by this call and used by the connections below.
  const int listener = test::ListenOnLoopback(0, port);
  ASSERT_GE(listener, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so connect returns at once even when the attempt gets no reply; its result
    // does not matter and is ignored.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The sockets stay open until the timed call is over. Closing them sooner could make room in
    // the queue.
    fillers.push_back(fd);
  }
  // Lets the filling connections settle before the measured attempt begins.
  std::this_thread::sleep_for(milliseconds(100));
  const auto [result, took] = Timed(Call::kGeneral, "http://127.0.0.1:" + std::to_string(port));
  // Closed ahead of the assertions, because a failing ASSERT returns from the test and would leave
  // them open.
  for (const int fd : fillers) close(fd);
  close(listener);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrNetworkFail)) << result.error().Text();
  // The lower bound shows that the attempt was left unanswered and not refused at once; the upper
  // one shows that the five-second limit ended it.
  EXPECT_GE(took, milliseconds(4500));
  EXPECT_LT(took, milliseconds(6500));
}

TEST(HTTPCallTransportTest, SilentServerWaitsUnlessATimeOutIsSet) {
  // Without a limit the call lasts as long as the server keeps the connection without answering.
  {
    // This server gives up after 1.5 seconds. Its closing the connection is what ends the call,
    // and that counts as a network failure.
    test::RawServer silent("", milliseconds(1500));
    const auto [result, took] = Timed(Call::kGeneral, silent.URL("/x"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrNetworkFail));
    EXPECT_GE(took, milliseconds(1400));
  }
  // With the limit the system helper sets, it ends on its own; each call has its own setting.
  test::RawServer silent("", milliseconds(5000));
  // The limit is state that outlasts the call, so it goes back to 0 before the assertions; a
  // failing ASSERT would otherwise leave it set for later tests.
  SetHTTPCallTimeout(milliseconds(300));
  const auto [general, generalTook] = Timed(Call::kGeneral, silent.URL("/x"));
  SetHTTPCallTimeout(milliseconds(0));
  ASSERT_FALSE(general);
  EXPECT_TRUE(general.error().Is(ErrNetworkFail));
  // The server holds the connection for five seconds, so ending in under 1.5 can only be the
  // limit's doing.
  EXPECT_LT(generalTook, milliseconds(1500));

  axcloud::SetHTTPCallTimeout(milliseconds(300));
  const auto [cloud, cloudTook] = Timed(Call::kCloud, silent.URL("/x"));
  axcloud::SetHTTPCallTimeout(milliseconds(0));
  ASSERT_FALSE(cloud);
  EXPECT_TRUE(cloud.error().Is(ErrNetworkFail));
  EXPECT_LT(cloudTook, milliseconds(1500));
}

TEST_F(HTTPCallTest, LogsCarryNoHeadersBodiesOrQueries) {
  test::LogCapture capture;
  // Each place a private value can travel in has its own number, so a failing run shows which one
  // reached the log: 0 is the URL's query, 1 and 2 the headers, 3 the body, 4 the query argument
  // and 5 to 9 the server's answers.
  const HTTPHeaders headers = {{"token", "tok-SECRET1"}, {"X-KorvelID-SessionID", "sid-SECRET2"}};
  const nlohmann::json body = {{"password", "pw-SECRET3"}};
  const nlohmann::json query = {{"code", "SECRET4"}};
  // The answers lead the calls into different outcomes, each with its own chance to log something:
  // a server error, a known code, an unknown code, text that is not JSON and a 404.
  const std::vector<std::pair<int, std::string>> answers = {
      {500, R"({"result":true,"data":"SECRET5"})"},
      {200, R"({"result":false,"code":10016,"msg":"m","data":"SECRET6"})"},
      {200, R"({"result":false,"code":77,"msg":"m","data":"SECRET7"})"},
      {200, "<html>SECRET8</html>"},
      {404, "SECRET9"},
  };
  for (const auto& [status, answer] : answers) {
    server_.Answer(status, answer);
    (void)HTTPCall("POST", server_.URL("/l?x=SECRET0"), headers, query, body, std::nullopt);
    (void)axcloud::HTTPCall("POST", server_.URL("/l?x=SECRET0"), headers, query, body);
  }
  (void)HTTPCall("POST", "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/?x=SECRET0",
                 headers, query, body, std::nullopt);
  const std::string text = capture.Text();
  // Without this check an empty log would pass the search below. It also shows that the URL is
  // logged up to its path, with the query left off.
  EXPECT_NE(text.find("http response code:[500],url=" + server_.URL("/l")), std::string::npos)
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace korvel
