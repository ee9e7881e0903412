/*
 * Holds a pair of key texts and encrypts or decrypts with them through the crypto helpers.
 * InitWithKey has to come first, because the other methods read the keys it stores.
 */
#include "common/rsa_key.h"

#include "common/crypto.h"

namespace korvel {

Status RSA::InitWithKey(std::string publicKey, std::string privateKey) {
  publicKey_ = std::move(publicKey);
  privateKey_ = std::move(privateKey);
  // Reads the member, not the parameter, which has been moved from by now.
  publicKeyBase64_ = Base64Encode(publicKey_);

  constexpr std::string_view kProbe = "123456";
  auto cipher = Encrypt(kProbe);
  if (!cipher) return Fail(cipher.error());
  auto plain = Decrypt(*cipher);
  if (!plain) return Fail(plain.error());
  if (*plain != kProbe) return Fail(std::string(kRsaKeyPairMismatch));
  return {};
}

Result<std::string> RSA::EncryptString(std::string_view text) const {
  auto cipher = Encrypt(text);
  if (!cipher) return cipher;
  return Base64Encode(*cipher);
}

Result<std::string> RSA::Encrypt(std::string_view plain) const {
  return RsaEncrypt(publicKey_, plain);
}

Result<std::string> RSA::Decrypt(std::string_view cipher) const {
  return RsaDecrypt(privateKey_, cipher);
}

}  // namespace korvel
