// The RSA helper and the key request.
#include "common/rsa_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/rsa_key_request.h"
#include "unit/common/http_test_servers.h"

namespace korvel {
namespace {

const RsaKeyPair& Keys() {
  // Generated on first use and shared by the tests, because making an RSA key is slow. The result
  // is dereferenced unchecked, so a failed generation is not reported as a test failure here.
  static const RsaKeyPair keys = *GenerateRsaKeyPair(1024);
  return keys;
}

TEST(RsaHelper, InitWithKeyChecksThePair) {
  RSA rsa;
  EXPECT_TRUE(rsa.InitWithKey(Keys().publicPem, Keys().privatePem).has_value());
  // The Base64 covers the whole PEM text, header and footer lines included, not the DER bytes
  // inside it.
  EXPECT_EQ(rsa.PublicKeyBase64(), Base64Encode(Keys().publicPem));

  const RsaKeyPair other = *GenerateRsaKeyPair(1024);
  RSA mismatched;
  // Each half is a valid key by itself, so the mismatch shows up only when the two are used
  // together.
  auto st = mismatched.InitWithKey(Keys().publicPem, other.privatePem);
  ASSERT_FALSE(st.has_value());
  // A foreign private key either fails the padding check or gives another text.
  EXPECT_THAT(st.error().Text(), ::testing::AnyOf(::testing::HasSubstr("decrypt"),
                                                  ::testing::Eq(kRsaKeyPairMismatch)));

  RSA notPem;
  EXPECT_EQ(notPem.InitWithKey("junk", "").error().Text(), kRsaPublicKeyNotPem);
}

TEST(RsaHelper, PublicKeyAloneStillEncrypts) {
  RSA rsa;
  // The call reports the missing private key but keeps the public one, which is why encrypting
  // still works on the same object afterwards.
  EXPECT_EQ(rsa.InitWithKey(Keys().publicPem, "").error().Text(), kRsaPrivateKeyInvalid);
  auto first = rsa.EncryptString("local-user-uuid");
  auto second = rsa.EncryptString("local-user-uuid");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second) << "random padding";
  // The two ciphertexts differ, so they cannot be compared with a fixed value; decrypting each one
  // shows that both carry the same text.
  for (const auto& field : {*first, *second}) {
    auto cipher = Base64Decode(field);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(*RsaDecrypt(Keys().privatePem, *cipher), "local-user-uuid");
  }
  // A 1024-bit key has a 128-byte modulus, so 200 bytes cannot fit in one block whatever the
  // padding.
  EXPECT_FALSE(rsa.EncryptString(std::string(200, 'x')).has_value()) << "too long for the key";
}

TEST(KeyRequest, RefererIsSchemeAndHost) {
  EXPECT_EQ(*KeyRequestReferer("https://id.example.com:8443/base/path"),
            "https://id.example.com:8443");
  EXPECT_EQ(*KeyRequestReferer("http://host"), "http://host");
  EXPECT_EQ(*KeyRequestReferer("http://host/"), "http://host");
  EXPECT_FALSE(KeyRequestReferer("host/path").has_value());
}

TEST(KeyRequest, FetchesThePemTextWithOnlyTheReferer) {
  test::RecordingServer server;
  server.Answer(200, R"({"result":true,"data":")" + Base64Encode(Keys().publicPem) + R"("})");
  auto pem = DoGetRSAKeyAt(server.URL("/account"));
  ASSERT_TRUE(pem.has_value()) << pem.error().Text();
  EXPECT_EQ(*pem, Keys().publicPem);
  const auto request = server.Last();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/account/api/key");
  // The server's address without a path: the "/account" of the request URL must not show up in the
  // Referer.
  EXPECT_EQ(request.Header("Referer"), server.URL(""));
  EXPECT_FALSE(request.HasHeader("Content-Type"));
  EXPECT_FALSE(request.HasHeader("Cookie"));

  // The status and the result flag both signal success here, so the failure has to come from
  // decoding the data field.
  server.Answer(200, R"({"result":true,"data":"not base64!"})");
  EXPECT_FALSE(DoGetRSAKeyAt(server.URL("")).has_value());
  server.Answer(500, "");
  EXPECT_FALSE(DoGetRSAKeyAt(server.URL("")).has_value());
  // Without a scheme no Referer can be formed, and the call returns an error.
  EXPECT_FALSE(DoGetRSAKeyAt("no-scheme").has_value());
}

}  // namespace
}  // namespace korvel
