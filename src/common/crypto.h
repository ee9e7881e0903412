// Digests, Base64, PEM and RSA (PKCS #1 v1.5) over OpenSSL. Every function is safe to call from
// any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel {

// Error texts of the RSA functions; callers pass them on to peers unchanged.
inline constexpr std::string_view kRsaPublicKeyNotPem = "公钥格式错误,不是pem格式";
inline constexpr std::string_view kRsaPublicKeyInvalid = "公钥解析失败";
inline constexpr std::string_view kRsaPrivateKeyInvalid = "私钥解析失败";

// Lower-case hexadecimal digests.
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// The MD5 of a file's content, read in large blocks (never whole into memory); a missing or
// unreadable file, or a directory, is an error naming the path.
Result<std::string> Md5HexFile(const std::string& path);
// Base64 of the 16 raw digest bytes, as a Content-MD5 header wants it.
Result<std::string> Md5Base64File(const std::string& path);

// An MD5 over bytes that arrive piece by piece.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  void Update(std::string_view piece);
  // The 16 raw digest bytes of everything given so far; call once.
  std::string Raw();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string HexEncode(std::string_view bytes);
// Either letter case; an odd length or a non-hexadecimal character is an error.
Result<std::string> HexDecode(std::string_view hex);

// Standard alphabet with padding. Decoding skips line breaks ('\r', '\n') and rejects anything
// else outside the alphabet, a length that is not a multiple of four, or misplaced padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

struct PemBlock {
  std::string type;     // "PUBLIC KEY", "RSA PRIVATE KEY", ...
  std::string headers;  // "Name: value" lines, each ended by '\n'; usually empty
  std::string bytes;    // the decoded content (DER)
};
// The first PEM block in `text` (text around it is ignored); nothing when there is none.
std::optional<PemBlock> PemDecode(std::string_view text);
std::string PemEncode(const PemBlock& block);

// PKCS #1 v1.5 encryption with the RSA key of a PKIX ("PUBLIC KEY") PEM block. The padding is
// random, so the same input gives a different output each time. Errors: kRsaPublicKeyNotPem,
// kRsaPublicKeyInvalid (not PKIX, or not RSA), or the encryption's own (input too long).
Result<std::string> RsaEncrypt(std::string_view publicKeyPem, std::string_view plain);
// The inverse with a PKCS #1 ("RSA PRIVATE KEY") PEM block. Errors: kRsaPrivateKeyInvalid, or a
// decryption failure (wrong key, damaged input).
Result<std::string> RsaDecrypt(std::string_view privateKeyPem, std::string_view cipher);

struct RsaKeyPair {
  std::string publicPem;   // PKIX, "-----BEGIN PUBLIC KEY-----"
  std::string privatePem;  // PKCS #1, "-----BEGIN RSA PRIVATE KEY-----"
};
Result<RsaKeyPair> GenerateRsaKeyPair(int bits);

}  // namespace korvel
