// The RSA helper the binding requests encrypt their fields with: a server's public key (and, on
// the serving side, the matching private key), PKCS #1 v1.5 with PEM keys, fields written in
// standard Base64.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel {

// The pair check of InitWithKey failed: the probe did not come back.
inline constexpr std::string_view kRsaKeyPairMismatch = "不是有效的rsa公私钥对";

class RSA {
 public:
  // Stores both key texts and the Base64 text of the public key, then checks that they are a
  // pair by encrypting a probe with the public key and decrypting it with the private key. The
  // keys stay stored whatever the check says, so a caller holding only the public key goes on
  // to encrypt with it.
  Status InitWithKey(std::string publicKey, std::string privateKey);

  // The encrypted field: Base64 of the PKCS #1 v1.5 encryption of `text` with the public key.
  // The padding is random, so the same text gives a different field each time.
  Result<std::string> EncryptString(std::string_view text) const;

  Result<std::string> Encrypt(std::string_view plain) const;
  Result<std::string> Decrypt(std::string_view cipher) const;

  const std::string& PublicKey() const { return publicKey_; }
  const std::string& PrivateKey() const { return privateKey_; }
  const std::string& PublicKeyBase64() const { return publicKeyBase64_; }

 private:
  std::string publicKey_;
  std::string privateKey_;
  std::string publicKeyBase64_;
};

}  // namespace korvel
