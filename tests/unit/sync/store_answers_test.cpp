// The sync servers' answers about the store, of the right and the wrong shape.
#include <gtest/gtest.h>

#include "sync/storage/store_server.h"

namespace korvel::sync::storage {
namespace {

TEST(StoreAnswersTest, BackendDescriptions) {
  // A description that carries an error still decodes; the caller finds the error in the result,
  // not in a failed decode.
  auto full = DecodeBackendResp(
      R"({"service":"ucloud","bucket":"b","pathPrefix":"u/42","error":{"code":7,"msg":"denied"}})");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->service, "ucloud");
  EXPECT_EQ(full->pathPrefix, "u/42");
  ASSERT_TRUE(full->error);
  EXPECT_EQ(full->error->code, 7);
  EXPECT_EQ(full->error->msg, "denied");
  auto bare = DecodeBackendResp(R"({"service":"minio","error":null})");
  ASSERT_TRUE(bare) << bare.error().Text();
  // An explicit null counts as no error.
  EXPECT_FALSE(bare->error);

  // The messages are compared whole, so they are fixed along with the checks. The code 99999999999
  // is a valid JSON integer but does not fit 32 bits, which is reported apart from a wrong type.
  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {"[1]", "not a JSON object"},
      {"<html>", "not a JSON text"},
      {R"({"service":3})", "\"service\" is not a string"},
      {R"({"error":"denied"})", "\"error\" is not an object"},
      {R"({"error":{"code":"7"}})", "\"code\" is not an integer"},
      {R"({"error":{"code":99999999999}})", "\"code\" is out of range"},
  };
  for (const auto& c : bad) {
    auto decoded = DecodeBackendResp(c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
  // Ten thousand nested arrays must come back as an error and not exhaust the stack.
  EXPECT_FALSE(DecodeBackendResp(std::string(10000, '[') + std::string(10000, ']')));
}

TEST(StoreAnswersTest, CredentialsNeedKeyBucketAddressAndATime) {
  // The faulty bodies below are made from this one by a single replacement each, so each fails for
  // one reason.
  const std::string good =
      R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","bucket":"b",)"
      R"("minio_url":"127.0.0.1:9000","region":"r","expiration":"2026-12-16T10:00:00+08:00"})";
  auto credentials = DecodeCredentials(good);
  ASSERT_TRUE(credentials) << credentials.error().Text();
  // 10:00 at +08:00 is 02:00 UTC on the same day, which is 1797386400 seconds after the epoch.
  // Ignoring the offset would give a value 28800 higher.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(credentials->expiration), 1797386400);
  EXPECT_EQ(credentials->minioURL, "127.0.0.1:9000");

  for (const auto& [from, to, error] :
       {std::tuple{"\"k\"", "\"\"", "the credentials lack a key, bucket or address"},
        std::tuple{"\"2026-12-16T10:00:00+08:00\"", "\"tomorrow\"",
                   "\"expiration\" is not an RFC 3339 time"},
        std::tuple{"\"2026-12-16T10:00:00+08:00\"", "\"2026-12-16T10:00:00\"",
                   "\"expiration\" is not an RFC 3339 time"},
        std::tuple{"\"b\"", "[]", "\"bucket\" is not a string"},
        // They become header lines and signed values as they are.
        std::tuple{"\"t\"", "\"t\\r\\nX-Injected: 1\"",
                   "\"session_token\" holds a control character"},
        std::tuple{"\"r\"", "\"r\\n\"", "\"region\" holds a control character"},
        std::tuple{"\"k\"", "\"k\\u0000\"", "\"access_key_id\" holds a control character"}}) {
    std::string body = good;
    // The quotes in each snippet make it match the value and not a member name: "b" with its
    // quotes does not occur in "bucket". A snippet missing from the body would make replace throw.
    body.replace(body.find(from), std::string(from).size(), to);
    auto decoded = DecodeCredentials(body);
    ASSERT_FALSE(decoded) << body;
    EXPECT_EQ(decoded.error().Text(), error);
  }
  // The 14 replaced characters cover time and offset. 02:00:00.123Z is the same moment in UTC, and
  // the equality below shows that the fraction of a second is dropped.
  auto fractional = DecodeCredentials(
      std::string(good).replace(good.find("10:00:00+08:00"), 14, "02:00:00.123Z"));
  ASSERT_TRUE(fractional) << fractional.error().Text();
  EXPECT_EQ(fractional->expiration, credentials->expiration);
}

TEST(StoreAnswersTest, SignaturesNeverSpanHeaderLines) {
  auto signature = DecodeAuthResponse(R"({"auth":"UPYUN a:b","date":"Wed, 16 Dec 2026"})");
  ASSERT_TRUE(signature) << signature.error().Text();
  EXPECT_EQ(signature->auth, "UPYUN a:b");
  // A refusal from the service decodes without auth or date, so the caller has to look at error
  // before using the signature.
  auto refused = DecodeAuthResponse(R"({"error":{"code":3,"msg":"bad"}})");
  ASSERT_TRUE(refused) << refused.error().Text();
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, 3);
  // Both become header values as they are: no byte may end the field or start another.
  for (const char* body :
       {R"({"auth":"a\r\nX-Other: 1","date":"d"})", R"({"auth":"a\rb","date":"d"})",
        R"({"auth":"a","date":"d\u0001"})", R"({"auth":"a\u007f","date":"d"})",
        R"({"auth":"a\u0000","date":"d"})"}) {
    // The bodies hold JSON escapes, which become real control bytes once parsed, so the check has
    // to look at the decoded values. NUL and DEL are refused like CR and LF.
    auto decoded = DecodeAuthResponse(body);
    ASSERT_FALSE(decoded) << body;
    EXPECT_EQ(decoded.error().Text(), "a header value holds a control character");
  }
  // A tab is allowed inside a header value, so it is the one control character let through here.
  EXPECT_TRUE(DecodeAuthResponse(R"({"auth":"a\tb","date":"d"})"));
  EXPECT_EQ(DecodeAuthResponse(R"({"auth":1})").error().Text(), "\"auth\" is not a string");
}

// The signature service reads the request's members in this order.
TEST(StoreAnswersTest, ASignatureRequestKeepsItsMemberOrder) {
  // Compares the exact text, so order and spacing both count, and the empty listPrefix must still
  // be written.
  EXPECT_EQ(SignatureRequestBody({.method = "PUT",
                                  .path = "u/1/dock.1",
                                  .contentType = "text/plain",
                                  .contentMd5 = "m",
                                  .listPrefix = ""}),
            R"({"method":"PUT","path":"u/1/dock.1","contentType":"text/plain",)"
            R"("contentMd5":"m","listPrefix":""})");
}

}  // namespace
}  // namespace korvel::sync::storage
