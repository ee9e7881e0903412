/*
 * Checks digests, hex, Base64, PEM and RSA against fixed answers, round trips and input that must
 * be refused. The helpers also check one another: the Base64 file digest is compared with the hex
 * digest decoded and encoded again, and the RSA tests take keys apart with PemDecode and build
 * broken ones with PemEncode. Two RSA key pairs are shared by the whole suite. OpenSSL is called
 * directly for what the helpers do not offer: the raw padding block, a PKCS #8 form of a key and
 * an EC key.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvel {
namespace {

TEST(DigestTest, KnownAnswers) {
  struct Case {
    std::string input;
    std::string md5;
    std::string sha256;
  };
  // The third input is built with an explicit length because it holds a NUL; made from the plain
  // literal it would be just "a".
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b",
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(c.input), c.md5) << c.input;
    EXPECT_EQ(Sha256Hex(c.input), c.sha256) << c.input;
  }
}

TEST(DigestTest, FileDigestMatchesMemoryDigestAcrossBlockBoundaries) {
  test::TempDir dir;
  // Grows to 3145735 bytes. 131 is odd, so i * 131 % 256 passes through all 256 byte values before
  // it repeats.
  std::string content;
  // Larger than the read block, not a multiple of it, every byte value present.
  for (std::size_t i = 0; i < (3u << 20) + 7; ++i) content += static_cast<char>(i * 131 % 256);
  const auto big = dir.Write("big", content);
  const auto empty = dir.Write("empty", "");

  EXPECT_EQ(Md5HexFile(big.string()).value(), Md5Hex(content));
  EXPECT_EQ(Md5HexFile(empty.string()).value(), "d41d8cd98f00b204e9800998ecf8427e");
  // Content-MD5 form: Base64 of the raw 16 bytes.
  EXPECT_EQ(Md5Base64File(empty.string()).value(), "1B2M2Y8AsgTpgAmY7PhCfg==");
  // HexDecode turns the 32 digits back into the 16 digest bytes, so both sides encode the same
  // input. Encoding the hex text itself would give 44 characters instead of 24.
  EXPECT_EQ(Md5Base64File(big.string()).value(), Base64Encode(HexDecode(Md5Hex(content)).value()));
}

TEST(DigestTest, FileDigestErrorsNameThePath) {
  test::TempDir dir;
  const std::string missing = (dir.Path() / "missing").string();
  const auto notFound = Md5HexFile(missing);
  ASSERT_FALSE(notFound.has_value());
  // The whole text is compared, so the operation, the path, the separator and the lower-case
  // reason are all part of what callers may rely on.
  EXPECT_EQ(notFound.error().Text(), "open " + missing + ": no such file or directory");

  const auto directory = Md5HexFile(dir.Path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_NE(directory.error().Text().find("is a directory"), std::string::npos);
  EXPECT_FALSE(Md5Base64File(missing).has_value());
}

TEST(HexTest, RoundTripAndInvalidInput) {
  // The length argument keeps the leading NUL. Encoding gives lower-case digits, while decoding
  // below takes upper-case ones too.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexDecode("007F80ff").value(), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  // An odd number of digits, a bad second digit, bad digits throughout and a leading space:
  // nothing is padded or skipped.
  for (const char* bad : {"abc", "0g", "zz", " 00"}) {
    EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
  }
}

TEST(Base64Test, StandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},  // the two characters that differ from the URL alphabet
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value(), plain) << encoded;
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they run
  // through the three padding cases in turn: none, two and one "=".
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    // Takes the last length bytes. For length 0 the start equals the size, which substr allows and
    // answers with an empty string.
    const std::string part = all.substr(all.size() - length);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
  }
}

TEST(Base64Test, SkipsLineBreaksAndRejectsInvalidText) {
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy\r\n").value(), "foobar");
  // These are incomplete groups, characters outside the standard alphabet, and padding that is
  // missing, misplaced or followed by more data. A space is refused although line breaks are
  // skipped, and "-_8=" is the URL form of the "+/8=" accepted above.
  for (const char* bad : {"Zm9", "Zm9v!", "Zm9v YmFy", "Z===", "====", "Zg=a",
                          "Zg==Zg==", "=Zg=", "Zm9v\"", "-_8=", "Zg"}) {
    const auto decoded = Base64Decode(bad);
    EXPECT_FALSE(decoded.has_value()) << bad;
  }
}

TEST(PemTest, DecodeFindsFirstBlockAndEncodeRoundTrips) {
  const PemBlock block{"PUBLIC KEY", "", std::string("\x30\x03\x02\x01\x05", 5)};
  const std::string pem = PemEncode(block);
  // With empty headers the data follows the BEGIN line directly, with no blank line between them.
  EXPECT_EQ(pem, "-----BEGIN PUBLIC KEY-----\nMAMCAQU=\n-----END PUBLIC KEY-----\n");

  // Text ahead of the block is skipped, and the OTHER block after it must not affect the result.
  const auto decoded = PemDecode("leading text\n" + pem + PemEncode({"OTHER", "", "x"}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->type, "PUBLIC KEY");
  EXPECT_EQ(decoded->bytes, block.bytes);
  EXPECT_EQ(decoded->headers, "");

  // Headers survive a decode and encode.
  const PemBlock withHeaders{"RSA PRIVATE KEY",
                             "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n", "abcdef"};
  const std::string headed = PemEncode(withHeaders);
  const auto again = PemDecode(headed);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->headers, withHeaders.headers);
  EXPECT_EQ(again->bytes, "abcdef");
  // Comparing the text again, not just the fields, shows that the headers and the line that
  // separates them from the data come out byte for byte the same.
  EXPECT_EQ(PemEncode(*again), headed);

  // Nothing at all, bare Base64 without a BEGIN line, and a block without its END line.
  EXPECT_FALSE(PemDecode("").has_value());
  EXPECT_FALSE(PemDecode("MAMCAQU=").has_value());
  EXPECT_FALSE(PemDecode("-----BEGIN PUBLIC KEY-----\nMAMCAQU=\n").has_value());
}

// Generated once: key generation is the slow part of these tests.
class RsaTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. GoogleTest makes a new fixture object for each
  // test, so the pairs are held by static pointers and freed in TearDownTestSuite. other_ is a
  // working key that does not belong to pair_.
  static void SetUpTestSuite() {
    pair_ = new RsaKeyPair(GenerateRsaKeyPair(2048).value());
    other_ = new RsaKeyPair(GenerateRsaKeyPair(2048).value());
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete other_;
  }

  // Raw RSA (no padding) with the private key, to look at the padding block itself.
  static std::string RawDecrypt(const std::string& privatePem, const std::string& cipher) {
    // A memory BIO made this way reads the string's own storage without copying it, so privatePem
    // has to outlive it. The unique_ptr deleters free context, key and BIO in reverse order on
    // every return.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    // Has to follow the init call, which selects the operation the padding applies to. Without
    // padding the result is the full block, leading zero byte included, and not just the message.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    std::string out(cipher.size(), '\0');
    // Goes in as the room in out and comes back as the number of bytes written.
    std::size_t length = out.size();
    EXPECT_EQ(
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                         reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()),
        1);
    out.resize(length);
    return out;
  }

  // Reads a PKCS #1 key and writes the same key as PKCS #8, the form PEM_write_bio_PrivateKey
  // uses. The null cipher and password arguments leave it unencrypted.
  static std::string ReencodePrivateAsPkcs8(const std::string& privatePem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
              1);
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied into the returned string
    // before out is freed.
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  }

  // Gives a valid public key in PEM form that is not an RSA key, for the error cases.
  static std::string EcPublicPem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(PEM_write_bio_PUBKEY(out.get(), key.get()), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  }

  static inline RsaKeyPair* pair_ = nullptr;
  static inline RsaKeyPair* other_ = nullptr;
};

TEST_F(RsaTest, GeneratedPairHasPkixPublicAndPkcs1PrivateBlocks) {
  const auto publicBlock = PemDecode(pair_->publicPem);
  const auto privateBlock = PemDecode(pair_->privatePem);
  // Both results are dereferenced below, so a missing block has to end the test here.
  ASSERT_TRUE(publicBlock && privateBlock);
  EXPECT_EQ(publicBlock->type, "PUBLIC KEY");
  EXPECT_EQ(privateBlock->type, "RSA PRIVATE KEY");
  EXPECT_NE(pair_->publicPem, other_->publicPem);
  // 2048-bit modulus: a PKCS #1 v1.5 cipher text is exactly 256 bytes.
  EXPECT_EQ(RsaEncrypt(pair_->publicPem, "x").value().size(), 256u);

  // Sizes too small for a key come back as errors and are not raised to a usable size.
  EXPECT_FALSE(GenerateRsaKeyPair(0).has_value());
  EXPECT_FALSE(GenerateRsaKeyPair(256).has_value());
}

TEST_F(RsaTest, EncryptUsesRandomPkcs1Type2PaddingAndDecryptInverts) {
  const std::string plain = "d2f1c4e0-uuid";
  const std::string first = RsaEncrypt(pair_->publicPem, plain).value();
  const std::string second = RsaEncrypt(pair_->publicPem, plain).value();
  // Type 2 padding is random, so equal plain texts must give different cipher texts; equal ones
  // would mean fixed padding.
  EXPECT_NE(first, second);
  EXPECT_EQ(RsaDecrypt(pair_->privatePem, first).value(), plain);
  EXPECT_EQ(RsaDecrypt(pair_->privatePem, second).value(), plain);

  // 00 02, at least eight non-zero padding bytes, 00, the message.
  const std::string block = RawDecrypt(pair_->privatePem, first);
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(block[0], '\0');
  EXPECT_EQ(block[1], '\x02');
  // The search starts behind the 00 02 prefix. Padding bytes are non-zero, so the first zero is
  // the separator. For this 13-byte message it lies at index 242, after 240 padding bytes.
  const std::size_t separator = block.find('\0', 2);
  ASSERT_NE(separator, std::string::npos);
  EXPECT_GE(separator - 2, 8u);
  EXPECT_EQ(block.substr(separator + 1), plain);

  // Empty input and the longest input a 2048-bit key takes (256 - 11 bytes).
  EXPECT_EQ(RsaDecrypt(pair_->privatePem, RsaEncrypt(pair_->publicPem, "").value()).value(), "");
  const std::string longest(245, '\xa5');
  EXPECT_EQ(RsaDecrypt(pair_->privatePem, RsaEncrypt(pair_->publicPem, longest).value()).value(),
            longest);
  // 246 bytes would leave room for seven padding bytes where the scheme demands eight.
  const auto tooLong = RsaEncrypt(pair_->publicPem, longest + "x");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_NE(tooLong.error().Text().find("too large"), std::string::npos) << tooLong.error().Text();
}

TEST_F(RsaTest, DecryptWithWrongKeyOrDamagedInputFails) {
  const std::string cipher = RsaEncrypt(pair_->publicPem, "secret").value();
  // Three separate failures: a valid key that does not match, a cipher text one byte short of the
  // 256 the key needs, and no cipher text at all.
  EXPECT_FALSE(RsaDecrypt(other_->privatePem, cipher).has_value());
  EXPECT_FALSE(RsaDecrypt(pair_->privatePem, cipher.substr(1)).has_value());
  EXPECT_FALSE(RsaDecrypt(pair_->privatePem, "").has_value());
}

TEST_F(RsaTest, KeyTextErrors) {
  // Correct PEM around content that is not DER. It passes the search for a block and fails when
  // the key is parsed, which is what separates the two public key errors.
  const std::string garbage = PemEncode({"PUBLIC KEY", "", "not der"});
  struct Case {
    std::string name;
    std::string key;
    std::string_view error;
  };
  // kRsaPublicKeyNotPem means that no block was found; kRsaPublicKeyInvalid means that a block was
  // found but holds no RSA public key. A private key is refused here, although the public half
  // could be derived from it.
  const std::vector<Case> publicCases = {
      {"empty", "", kRsaPublicKeyNotPem},
      {"no block", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA", kRsaPublicKeyNotPem},
      {"not DER", garbage, kRsaPublicKeyInvalid},
      {"private key block", pair_->privatePem, kRsaPublicKeyInvalid},
      {"EC key", EcPublicPem(), kRsaPublicKeyInvalid},
  };
  for (const auto& c : publicCases) {
    const auto result = RsaEncrypt(c.key, "x");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
  }

  // A good cipher text, so the failures below can come from the key text alone.
  const std::string cipher = RsaEncrypt(pair_->publicPem, "x").value();
  // The private side has one error for everything, a missing block included. The PKCS #8 case is
  // the very key that matches the cipher text, so its encoding is the sole reason for the refusal.
  const std::vector<Case> privateCases = {
      {"empty", "", kRsaPrivateKeyInvalid},
      {"not DER", PemEncode({"RSA PRIVATE KEY", "", "not der"}), kRsaPrivateKeyInvalid},
      {"public key block", pair_->publicPem, kRsaPrivateKeyInvalid},
      {"PKCS #8", ReencodePrivateAsPkcs8(pair_->privatePem), kRsaPrivateKeyInvalid},
  };
  for (const auto& c : privateCases) {
    const auto result = RsaDecrypt(c.key, cipher);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
  }

  // Text around the block does not matter.
  EXPECT_TRUE(RsaEncrypt("key:\n" + pair_->publicPem + "\ntrailer", "x").has_value());
}

}  // namespace
}  // namespace korvel
