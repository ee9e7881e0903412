/*
 * Starts a devcloud server with a few small handlers and checks what reaches a client: the JSON
 * envelope for successes, refusals, unknown paths and handler exceptions, and the answers queued
 * through /devcloud/answers. The fixture registers its handlers, binds a free port and serves on a
 * background thread, and it checks Serve's result after stopping. Two further tests cover binding
 * a port already in use and stopping before serving begins.
 */
#include "devcloud/server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace korvel::devcloud {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/echo", [](const httplib::Request& request) {
      // Echoes the parsed body, or turns the parse error into a refusal. No HTTP status is given
      // here, and the table below expects 200 for it: the failure shows only in the envelope.
      auto body = JsonBody(request);
      return body ? Ok(*body) : Refuse(10001, body.error().Text());
    });
    server_.Get("/password", [](const httplib::Request&) {
      return Refuse(10016, "password error", 200, Json{{"remain", 2}});
    });
    server_.Get("/expired", [](const httplib::Request&) { return Refuse(401, "expired", 401); });
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void and not as an Answer.
    server_.Get("/throws", [](const httplib::Request&) -> Answer {
      throw std::runtime_error("handler fault");
    });
    auto port = server_.Bind(0);
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    serving_ = std::jthread([this] { served_ = server_.Serve(); });
  }
  void TearDown() override {
    server_.Stop();
    serving_.join();
    // Written by the serving thread, so it is read only after the join.
    EXPECT_TRUE(served_);
  }

  // Status and parsed body.
  std::pair<int, Json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    // Each call opens its own client, so no connection state carries over between cases.
    httplib::Client client("127.0.0.1", port_);
    // Anything other than "GET" is sent as a POST.
    auto response = method == "GET" ? client.Get(path.c_str())
                                    : client.Post(path.c_str(), body, "application/json");
    if (!response) return {0, nullptr};
    return {response->status, Json::parse(response->body, nullptr, false)};
  }

  StateStore state_;
  Server server_{state_};
  int port_ = 0;
  std::jthread serving_;
  korvel::Status served_;
};

TEST_F(ServerTest, AnswersWithTheEnvelope) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string expected;
  };
  // The echo case sends "b" before "a" and expects them back in that order, so a server that
  // sorted members would fail. The "data" member is absent from refusals that carry none, while a
  // success has an empty "msg".
  for (const auto& c : std::vector<Case>{
           {"GET", "/healthz", "", 200,
            R"({"result":true,"code":0,"msg":"","data":{"status":"ok"}})"},
           {"POST", "/echo", R"({"b":1,"a":[true]})", 200,
            R"({"result":true,"code":0,"msg":"","data":{"b":1,"a":[true]}})"},
           {"POST", "/echo", "not json", 200,
            R"({"result":false,"code":10001,"msg":"request body is not JSON"})"},
           {"GET", "/password", "", 200,
            R"({"result":false,"code":10016,"msg":"password error","data":{"remain":2}})"},
           {"GET", "/expired", "", 401, R"({"result":false,"code":401,"msg":"expired"})"},
           {"GET", "/nowhere", "", 404, R"({"result":false,"code":404,"msg":"not found"})"},
           {"GET", "/throws", "", 500, R"({"result":false,"code":500,"msg":"internal error"})"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto [status, body] = Call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body.dump(), c.expected);  // member order included
  }
}

TEST_F(ServerTest, QueuedAnswersMayBeAnyBytesWithHeaders) {
  // One field of the wrong type in each. Method and path are filled in below, so the bad field is
  // what earns the 400.
  for (const Json& bad :
       {Json{{"raw_body", 1}}, Json{{"headers", {{"X-A", 1}}}}, Json{{"headers", "X-A: 1"}},
        Json{{"host", 5}}, Json{{"close_after_bytes", "10"}}, Json{{"ignore_range", "yes"}}}) {
    Json body = bad;
    body["method"] = "GET";
    body["path"] = "/password";
    EXPECT_EQ(Call("POST", "/devcloud/answers", body.dump()).first, 400) << bad;
  }
  ASSERT_EQ(Call("POST", "/devcloud/answers",
                 Json{{"method", "GET"},
                      {"path", "/password"},
                      {"status", 503},
                      {"raw_body", "<html>busy</html>"},
                      {"headers", {{"Content-Type", "text/html"}, {"Retry-After", "5"}}}}
                     .dump())
                .first,
            200);
  // Called directly and not through Call, since the body is HTML and the headers matter. The 503
  // also shows that none of the refused answers above was queued ahead of this one.
  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get("/password");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
  EXPECT_EQ(page->body, "<html>busy</html>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  // The queued Content-Type takes the place of the default one; a second header beside it would
  // make the count 2.
  EXPECT_EQ(page->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(page->get_header_value("Retry-After"), "5");
  // Once only, and only on the host named.
  server_.QueueAnswer("GET", "/password", {.status = 418, .host = "elsewhere.localhost"});
  EXPECT_EQ(Call("GET", "/password").second["code"], 10016);
}

TEST_F(ServerTest, RefusesASecondServerOnItsPort) {
  StateStore state;
  Server other(state);
  // The fixture's server still holds port_, so the second Bind must report failure and not share
  // the port.
  EXPECT_FALSE(other.Bind(port_));
}

TEST(ServerStopTest, StopBeforeServeEndsServeAtOnce) {
  StateStore state;
  Server server(state);
  ASSERT_TRUE(server.Bind(0));
  // The stop request must be remembered: a Serve that forgot it would block here, as no other
  // thread is left to stop it.
  server.Stop();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Serve());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace korvel::devcloud
