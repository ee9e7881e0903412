// The settings store's server side: backend descriptions per user, request signatures, S3
// credentials with their expiry, version stamps and the machines' online state.
#include "devcloud/storage_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "devcloud/sync_server.h"
#include "stand_in_fixture.h"

namespace korvel::devcloud {
namespace {

// Whole seconds of the system clock, the same scale as the expiry and version stamps it is
// compared with. The comparisons allow a few seconds, since the server reads its clock at another
// moment.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2026-12-16T10:00:00Z" as Unix seconds; -1 when it is not that form.
std::int64_t ParseRfc3339(const std::string& text) {
  std::tm tm{};
  // strptime returns the position after the last character it used, so text left over after the Z
  // is refused as well as a mismatch. timegm then reads the fields as UTC; mktime would shift them
  // by the local time zone.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return timegm(&tm);
}

class StorageBackendTest : public StandInFixture {
 protected:
  StandInOptions Options() override { return {.s3 = s3_}; }

  // Status 0 means that no answer arrived, which no HTTP status can be mistaken for; the body is
  // then a null Json.
  std::pair<int, Json> GetJson(const std::string& path, const httplib::Headers& headers) {
    auto answer = client_->Get(path, headers);
    return {answer ? answer->status : 0, ParseBody(answer)};
  }
  Json Backend(const std::string& token) {
    return GetJson("/axcloud/api/v1/backend", TokenCookie(token)).second;
  }
  int Configure(const Json& body) {
    auto answer = client_->Post("/devcloud/storage", body.dump(), "application/json");
    return answer ? answer->status : 0;
  }

  const S3Store s3_{.url = "http://127.0.0.1:9",
                    .accessKeyId = "key-id",
                    .secretAccessKey = "secret",
                    .sessionToken = "session",
                    .bucket = "s3-bucket",
                    .region = "region-1",
                    .expiresIn = 600};
};

// The token is a live one, so the last set of headers is refused for where the token stands and
// not for its value. Each route is tried with no token, an unknown cookie and the misplaced token.
TEST_F(StorageBackendTest, EveryRouteWantsALiveTokenCookie) {
  const std::string token = Login("ivy");
  const Json invalid = {{"error", {{"code", 401}, {"msg", "token invalid"}}}};
  struct Case {
    std::string method, path;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/axcloud/api/v1/backend"},
                                         {"POST", "/axcloud/api/v1/upyun/signature"},
                                         {"POST", "/axcloud/api/v1/ucloud/signature"},
                                         {"GET", "/sync/timeVersion"},
                                         {"GET", "/sync/minio/auth"},
                                         {"GET", "/sync/machines/machine-1"}}) {
    for (const httplib::Headers& headers :
         std::vector<httplib::Headers>{{},
                                       {{"Cookie", "token=unknown"}},
                                       // The token in a header is not what these servers read.
                                       {{"token", token}}}) {
      SCOPED_TRACE(c.method + " " + c.path + " " + ::testing::PrintToString(headers.size()));
      auto answer = c.method == "GET" ? client_->Get(c.path, headers)
                                      : client_->Post(c.path, headers, "{}", "application/json");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 401);
      // The machines route refuses in plain text, unlike the others, which answer with the JSON
      // error object.
      if (c.path.starts_with("/sync/machines/")) {
        EXPECT_EQ(answer->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
        EXPECT_FALSE(answer->body.empty());
      } else {
        EXPECT_EQ(ParseBody(answer), invalid);
      }
    }
  }
}

TEST_F(StorageBackendTest, BackendPerUserAndItsSwitches) {
  const std::string ivy = Login("ivy");
  const std::string kim = Login("kim");
  const Json ivyDefault = Backend(ivy);
  EXPECT_EQ(ivyDefault["service"], "minio");
  EXPECT_EQ(ivyDefault["bucket"], "s3-bucket");
  EXPECT_TRUE(std::regex_match(ivyDefault["pathPrefix"].get<std::string>(), std::regex("u/\\d+")))
      << ivyDefault;
  EXPECT_NE(Backend(kim)["pathPrefix"], ivyDefault["pathPrefix"]);
  EXPECT_EQ(Backend(ivy), ivyDefault);  // stable

  // The cases run in order against the same user, and each choice replaces the one before. That is
  // why the error case is followed by a service again: it shows that a configured error can be
  // lifted, and that minio brings back the bucket of the S3 store.
  struct Case {
    Json control;
    Json expected;  // without pathPrefix
  };
  const std::vector<Case> cases = {
      {{{"service", "upyun"}}, {{"service", "upyun"}, {"bucket", kSettingsBucket}}},
      {{{"service", "ucloud"}, {"bucket", "b2"}}, {{"service", "ucloud"}, {"bucket", "b2"}}},
      {{{"service", "gcs"}}, {{"service", "gcs"}, {"bucket", kSettingsBucket}}},
      {{{"error", {{"code", 7}, {"msg", "denied"}}}},
       {{"error", {{"code", 7}, {"msg", "denied"}}}}},
      {{{"service", "minio"}}, {{"service", "minio"}, {"bucket", "s3-bucket"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control.dump());
    Json control = c.control;
    control["user"] = "ivy";
    ASSERT_EQ(Configure(control), 200);
    Json answer = Backend(ivy);
    // An error answer carries no pathPrefix. For the services the prefix must equal the first one,
    // because switching the backend must not move the user's data path.
    if (!c.expected.contains("error")) {
      EXPECT_EQ(answer["pathPrefix"], ivyDefault["pathPrefix"]);
      answer.erase("pathPrefix");
    }
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(Backend(kim)["service"], "minio");  // only the user named
  }
  // In turn: no choice at all, an empty user, an error code given as a string, an S3 store without
  // a url, and a body that is not an object.
  for (const Json& bad : {Json{{"user", "ivy"}}, Json{{"user", ""}, {"service", "upyun"}},
                          Json{{"user", "ivy"}, {"error", {{"code", "7"}, {"msg", "x"}}}},
                          Json{{"minio", {{"bucket", "no-url"}}}}, Json::array()}) {
    EXPECT_EQ(Configure(bad), 400) << bad;
  }

  // Without an S3 store, users without a choice of their own get UpYun.
  ASSERT_EQ(Configure({{"minio", nullptr}}), 200);
  // kim was never configured, so her answer follows the default, which was minio until the S3
  // store was removed.
  EXPECT_EQ(Backend(kim)["service"], "upyun");
  EXPECT_FALSE(standIns_.storage->S3());
}

TEST_F(StorageBackendTest, SignaturesNeedTheWholeRequestAndAreRemembered) {
  const std::string token = Login("ivy");
  const auto post = [&](const std::string& body) {
    auto answer = client_->Post("/axcloud/api/v1/ucloud/signature", TokenCookie(token), body,
                                "application/json");
    return std::pair{answer ? answer->status : 0, ParseBody(answer)};
  };
  const Json whole = {{"method", "POST"},
                      {"path", "u/1/dock.1"},
                      {"contentType", "text/plain"},
                      {"contentMd5", "00112233445566778899aabbccddeeff"},
                      {"listPrefix", ""}};
  const Json badRequest = {{"error", {{"code", 400}, {"msg", "bad request"}}}};
  std::vector<std::string> bodies = {"not json", "[]"};
  // Each of the five members is once left out and once given as a number, which makes twelve bad
  // bodies with the two above. An empty listPrefix is accepted in the whole request, so a member
  // must be present as a string but may be empty.
  for (const auto& [member, value] : whole.items()) {
    Json missing = whole;
    missing.erase(member);
    bodies.push_back(missing.dump());
    Json wrongType = whole;
    wrongType[member] = 1;
    bodies.push_back(wrongType.dump());
  }
  for (const std::string& body : bodies) {
    EXPECT_EQ(post(body), std::pair(400, badRequest)) << body;
  }
  // Refused requests leave no record, so the single entry expected further down belongs to the one
  // good request.
  EXPECT_TRUE(standIns_.signer->Issued().empty());

  const auto [status, signature] = post(whole.dump());
  ASSERT_EQ(status, 200) << signature;
  EXPECT_EQ(signature.size(), 2u);
  const std::string auth = signature["auth"];
  EXPECT_TRUE(auth.starts_with("UCloud devcloud:")) << auth;
  std::tm tm{};
  const std::string date = signature["date"];
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
  // The header date is in GMT, hence timegm.
  EXPECT_LE(std::abs(timegm(&tm) - UnixNow()), 5);

  const auto issued = standIns_.signer->Issued();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].request.path, "u/1/dock.1");
  EXPECT_EQ(issued[0].request.contentType, "text/plain");
  // The machine comes from the X-Machine-ID header that TokenCookie adds, while the user is found
  // through the token; neither is in the request body.
  EXPECT_EQ(issued[0].machineId, "machine-1");
  EXPECT_EQ(issued[0].user, "ivy");
  EXPECT_EQ(issued[0].authorization, auth);
  const Json listed = ParseBody(client_->Get("/devcloud/signatures"));
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["auth"], auth);
  EXPECT_EQ(listed["data"][0]["date"], date);

  // A test can make the signature service refuse once.
  const Json refusal = {{"error", {{"code", 3}, {"msg", "bad"}}}};
  // The prepared answer is used up by the first matching request. The refusal arrives with status
  // 200 and its error in the body, and the next identical request gets a signature with its two
  // members again.
  ASSERT_EQ(client_
                ->Post("/devcloud/answers",
                       Json{{"method", "POST"},
                            {"path", "/axcloud/api/v1/ucloud/signature"},
                            {"body", refusal}}
                           .dump(),
                       "application/json")
                ->status,
            200);
  EXPECT_EQ(post(whole.dump()), std::pair(200, refusal));
  EXPECT_EQ(post(whole.dump()).second.size(), 2u);
}

TEST_F(StorageBackendTest, MinioCredentialsWithTheirExpiry) {
  const std::string token = Login("ivy");
  const auto credentials = [&] { return GetJson("/sync/minio/auth", TokenCookie(token)); };
  const auto [status, answer] = credentials();
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["access_key_id"], "key-id");
  EXPECT_EQ(answer["secret_access_key"], "secret");
  EXPECT_EQ(answer["session_token"], "session");
  EXPECT_EQ(answer["bucket"], "s3-bucket");
  EXPECT_EQ(answer["minio_url"], "http://127.0.0.1:9");
  EXPECT_EQ(answer["region"], "region-1");
  // The expiry is counted from the time of the request: now plus the 600 seconds of s3_.
  EXPECT_NEAR(ParseRfc3339(answer["expiration"]), UnixNow() + 600, 5);

  // -60 gives credentials that have already expired when they are handed out, 30 ones that soon
  // will. Each call replaces the whole store description, so the key id falls back to its default
  // instead of staying "key-id".
  for (const int expiresIn : {-60, 30}) {
    ASSERT_EQ(Configure({{"minio", {{"url", "127.0.0.1:10"}, {"expires_in", expiresIn}}}}), 200);
    const Json changed = credentials().second;
    EXPECT_NEAR(ParseRfc3339(changed["expiration"]), UnixNow() + expiresIn, 5);
    EXPECT_EQ(changed["minio_url"], "127.0.0.1:10");
    EXPECT_EQ(changed["access_key_id"], "S3RVER");  // the defaults are s3rver's
  }
  // The cookie is valid but the machine header is missing, which is a bad request (400) and not a
  // refused token (401).
  EXPECT_EQ(GetJson("/sync/minio/auth", {{"Cookie", "token=" + token}}).first, 400);

  standIns_.storage->SetS3(std::nullopt);
  EXPECT_EQ(credentials(),
            std::pair(500, Json{{"error", {{"code", 500}, {"msg", "no object store"}}}}));
}

TEST_F(StorageBackendTest, TimeVersionsOnlyGrow) {
  const std::string token = Login("ivy");
  std::string last;
  for (int i = 0; i < 30; ++i) {
    const auto [status, answer] = GetJson("/sync/timeVersion", TokenCookie(token));
    ASSERT_EQ(status, 200);
    const std::string version = answer["timeVersion"];
    ASSERT_TRUE(std::regex_match(version, std::regex("\\d{14}"))) << version;
    EXPECT_NEAR(std::stoll(version.substr(0, 10)), UnixNow(), 2);
    // Versions are compared as strings. This agrees with their numeric order because each has
    // exactly 14 digits, and the empty starting value sorts before all of them.
    EXPECT_GT(version, last);
    last = version;
  }

  // A stamp is the Unix seconds followed by four digits, so a new second starts at 0000. The
  // repeated second adds one to the last stamp, and so does the earlier second, since its own
  // start would be smaller. 1700000001 then gives 17000000010000, which is above 17000000000002,
  // and counting restarts there.
  TimeVersions versions;
  EXPECT_EQ(versions.Next(1700000000), "17000000000000");
  EXPECT_EQ(versions.Next(1700000000), "17000000000001");
  EXPECT_EQ(versions.Next(1699999999), "17000000000002");  // a clock that went back
  EXPECT_EQ(versions.Next(1700000001), "17000000010000");
}

TEST_F(StorageBackendTest, MachineIsOnlineWhileItHasALiveToken) {
  const std::string first = Login("ivy", "machine-1");
  const std::string second = Login("kim", "machine-2");
  const auto online = [&](const std::string& machine) {
    // Always asks with kim's token, because ivy's stops working at the logout below and could no
    // longer be used to ask about machine-1.
    return GetJson("/sync/machines/" + machine, TokenCookie(second));
  };
  EXPECT_EQ(online("machine-1"), std::pair(200, Json{{"Online", true}}));
  // A machine that never logged in is reported as offline with status 200, not as an error.
  EXPECT_EQ(online("machine-3"), std::pair(200, Json{{"Online", false}}));
  // Logout reads the token from a header of that name, not from the cookie.
  ASSERT_TRUE(client_->Get("/axcloud/api/v0/logout", {{"token", first}}));
  EXPECT_EQ(online("machine-1"), std::pair(200, Json{{"Online", false}}));
  EXPECT_EQ(online("machine-2"), std::pair(200, Json{{"Online", true}}));
}

}  // namespace
}  // namespace korvel::devcloud
