// The registration's plain text and its encryption, and the identifier file that is used as it
// stands without asking the server.
#include "helper/qovid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "support/temp_dir.h"
#include "unit/common/http_test_servers.h"

namespace korvel::helper {
namespace {

using namespace std::chrono;

// 64 characters, the length of a SHA-256 digest in hex, which is what the plain text demands of
// the identifier.
const std::string kHardwareId(64, 'a');

// The sizes add up as 16 bytes of UUID, "@", 4 bytes of time, "@" and 64 characters of identifier:
// 16 + 1 + 4 + 1 + 64 = 86.
TEST(QOVIDPlain, LayoutOfTheEightySixBytes) {
  std::array<std::uint8_t, 16> uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(0xf0 + i);
  const std::string id = Sha256Hex("machine");
  // 0x01020304 seconds after the epoch.
  const auto when = system_clock::time_point(seconds(kQOVIDEpoch + 0x01020304));
  auto plain = QOVIDPlainText(uuid, when, id);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 86u);
  EXPECT_EQ(plain->substr(0, 16), std::string(uuid.begin(), uuid.end()));
  // The seconds are stored with the most significant byte first: 0x01020304 becomes 01 02 03 04.
  EXPECT_EQ(plain->substr(16, 6), std::string("@\x01\x02\x03\x04@", 6));
  EXPECT_EQ(plain->substr(22), id);

  // 2021-01-01 00:00:00 at UTC+8 itself is zero.
  auto start = QOVIDPlainText(uuid, system_clock::time_point(seconds(1609430400)), id);
  EXPECT_EQ(start->substr(17, 4), std::string(4, '\0'));

  // An identifier of 63 characters is refused, and so is a time before kQOVIDEpoch, which would
  // give a negative count of seconds.
  EXPECT_FALSE(QOVIDPlainText(uuid, when, id.substr(1)).has_value());
  EXPECT_FALSE(QOVIDPlainText(uuid, system_clock::time_point(seconds(1000)), id).has_value());
}

TEST(QOVIDPlain, EncryptedForTheServersKeyWithAFreshUUIDEachTime) {
  auto keys = GenerateRsaKeyPair(1024);
  ASSERT_TRUE(keys.has_value());
  auto first = encryptQOVID(kHardwareId, keys->publicPem);
  auto second = encryptQOVID(kHardwareId, keys->publicPem);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  auto plainFirst = RsaDecrypt(keys->privatePem, *first);
  auto plainSecond = RsaDecrypt(keys->privatePem, *second);
  ASSERT_TRUE(plainFirst.has_value());
  ASSERT_TRUE(plainSecond.has_value());
  EXPECT_EQ(plainFirst->size(), 86u);
  EXPECT_EQ(plainFirst->substr(22), kHardwareId);
  EXPECT_NE(plainFirst->substr(0, 16), plainSecond->substr(0, 16));
  // Version 4, RFC 4122 variant.
  EXPECT_EQ(static_cast<unsigned char>((*plainFirst)[6]) >> 4, 4u);
  // The cast keeps bytes above 0x7f positive before the shift: 0x9c >> 6 is 2, whereas a signed
  // char would give a negative number.
  EXPECT_EQ(static_cast<unsigned char>((*plainFirst)[8]) >> 6, 2u);

  // A malformed key is reported with its own error text.
  EXPECT_EQ(encryptQOVID(kHardwareId, "not a key").error().Text(), kRsaPublicKeyNotPem);
}

// The server would answer with a different identifier, so both the returned text and the empty
// request list show that the file alone was used.
TEST(QOVIDFile, AReadableFileIsTheIdentifierWithoutAServerRequest) {
  test::RecordingServer server;
  server.Answer(200, R"({"result":true,"data":{"QOVID":"from-server"}})");
  test::TempDir dir;
  for (const std::string content : {"qovid-1", "", "with line end\n"}) {
    SCOPED_TRACE(content);
    const auto file = dir.Write("qovid", content);
    QOVIDStore store(BindRequests(server.URL("")), file.string());
    auto qovid = store.LoadQOVId();
    ASSERT_TRUE(qovid.has_value());
    // The content is returned byte for byte, with its line end; callers must not expect it to be
    // trimmed.
    EXPECT_EQ(*qovid, content);
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace korvel::helper
