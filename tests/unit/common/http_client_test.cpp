// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: the korvel-korvelid authors

// The HTTP client against servers that answer without end or out of shape: what it reads of
// them, and requests whose header values would not stay one field.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http_test_servers.h"
#include "support/trickle_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A 200 answer with the body "ok" whose head carries `count` more fields of `valueSize` bytes.
std::string AnswerWithFields(size_t count, size_t valueSize) {
  std::string answer = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i < count; ++i) {
    answer += "X-Field-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
  }
  return answer + "Content-Length: 2\r\n\r\nok";
}

HTTPRequest Get(const std::string& url,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {.method = "GET", .url = url, .headers = std::move(headers), .body = ""};
}

// An error document is read for its words only: past its limit the transfer ends, instead of
// lasting as long as the server goes on sending.
TEST(HTTPClientTest, AnErrorDocumentIsReadUpToItsLimitOnly) {
  const std::string head =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1000000000\r\n\r\n";
  test::TrickleServer server(head + std::string(HTTPClient::kErrorBodyLimit + 4096, 'e'),
                             std::string(1000, 'e'), 60s);
  HTTPClient client;
  bool sunk = false;
  HTTPStreams streams;
  streams.bodySink = [&sunk](long, std::string_view) { return sunk = true; };
  streams.timeout = 5s;
  auto response = client.Send(Get(server.Base() + "/x"), streams);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 500);
  ASSERT_TRUE(response->body) << response->body.error().Text();
  EXPECT_EQ(*response->body, std::string(HTTPClient::kErrorBodyLimit, 'e'));
  EXPECT_FALSE(sunk);
}

TEST(HTTPClientTest, AResponseHeadIsCappedInFieldsAndBytes) {
  constexpr size_t kBytes = HTTPClient::kMaxHeaderBytes;
  std::string interimHeads;
  while (interimHeads.size() <= kBytes) interimHeads += "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool read;
  };
  const Case cases[] = {
      // Content-Length is one of the fields.
      {"the most fields", AnswerWithFields(HTTPClient::kMaxHeaderFields - 1, 1), true},
      {"one field more", AnswerWithFields(HTTPClient::kMaxHeaderFields, 1), false},
      {"nearly the most bytes", AnswerWithFields(16, kBytes / 16 - 64), true},
      {"more bytes", AnswerWithFields(16, kBytes / 16), false},
      // Interim heads count towards the answer's.
      {"endless interim heads", interimHeads + AnswerWithFields(0, 0), false},
  };
  HTTPClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TrickleServer server(c.answer, "", 30s);
    HTTPStreams streams;
    streams.timeout = 10s;
    auto response = client.Send(Get(server.Base() + "/x"), streams);
    if (c.read) {
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body.value_or(""), "ok");
    } else {
      ASSERT_FALSE(response) << response->status;
      EXPECT_NE(response.error().Text().find("head"), std::string::npos) << response.error().Text();
    }
  }
}

// Values reach the request as they are given, from callers that took them from servers: one
// with a line break or another control character would add fields of the server's choosing.
TEST(HTTPClientTest, HeaderValuesThatWouldNotStayOneFieldAreNeverSent) {
  test::RecordingServer server;
  HTTPClient client;
  for (const std::string& value :
       {std::string("a\rInjected: 1"), std::string("a\nInjected: 1"), std::string("a\0b", 3),
        std::string("a\x01"), std::string("a\x7f")}) {
    SCOPED_TRACE(testing::PrintToString(value));
    auto response = client.Send(Get(server.URL("/x"), {{"X-List-Iter", value}}));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Text(), "http request: invalid header field value for X-List-Iter");
  }
  EXPECT_TRUE(server.Requests().empty());
  auto sent = client.Send(Get(server.URL("/x"), {{"X-List-Iter", "a\tb \xc3\xa9"}}));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(server.Last().Header("X-List-Iter"), "a\tb \xc3\xa9");
}

}  // namespace
}  // namespace korvel
