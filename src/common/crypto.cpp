#include "common/crypto.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/sys_error.h"

namespace korvel {

namespace {

template <auto Free>
struct Deleter {
  template <typename P>
  void operator()(P* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

void OpenSslFree(void* p) { OPENSSL_free(p); }
using OpenSslString = std::unique_ptr<char, Deleter<OpenSslFree>>;
using OpenSslBytes = std::unique_ptr<unsigned char, Deleter<OpenSslFree>>;

// The reason of the most recent OpenSSL failure on this thread; clears the thread's error queue
// so that a later failure is not reported with a stale reason.
std::string TakeOpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

Error OpenSslError(std::string_view what) {
  return Error(std::string(what) + ": " + TakeOpenSslReason());
}

// Digests are fixed algorithms over memory; a failure here means a broken library.
std::string Digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
    throw std::runtime_error("digest failed: " + TakeOpenSslReason());
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

Result<std::string> Md5RawFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Md5Stream md5;
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> buffer(kBlock);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    md5.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return md5.Raw();
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

BioPtr MemoryBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Result<PkeyPtr> ParsePublicKey(std::string_view pem) {
  const auto block = PemDecode(pem);
  if (!block) return Fail(std::string(kRsaPublicKeyNotPem));
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size())));
  const bool whole =
      p == reinterpret_cast<const unsigned char*>(block->bytes.data()) + block->bytes.size();
  ERR_clear_error();
  if (!key || !whole || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    return Fail(std::string(kRsaPublicKeyInvalid));
  }
  return key;
}

// PKCS #1 RSAPrivateKey starts SEQUENCE { INTEGER version, INTEGER modulus, ... }; PKCS #8
// PrivateKeyInfo has an AlgorithmIdentifier SEQUENCE in second place. OpenSSL's decoder unwraps
// PKCS #8 whatever structure is asked for, so the check is made on the DER itself.
bool LooksLikePkcs1(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  long length = 0;
  int tag = 0;
  int cls = 0;
  if (ASN1_get_object(&p, &length, &tag, &cls, end - p) != V_ASN1_CONSTRUCTED ||
      tag != V_ASN1_SEQUENCE) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (ASN1_get_object(&p, &length, &tag, &cls, end - p) != 0 || tag != V_ASN1_INTEGER ||
        cls != V_ASN1_UNIVERSAL) {
      return false;
    }
    p += length;
  }
  return true;
}

Result<PkeyPtr> ParsePrivateKey(std::string_view pem) {
  const auto block = PemDecode(pem);
  if (!block || !LooksLikePkcs1(block->bytes)) {
    ERR_clear_error();
    return Fail(std::string(kRsaPrivateKeyInvalid));
  }
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                      EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  std::size_t left = block->bytes.size();
  const bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1;
  PkeyPtr key(raw);
  ERR_clear_error();
  if (!decoded || !key || left != 0) return Fail(std::string(kRsaPrivateKeyInvalid));
  return key;
}

PkeyCtxPtr PaddedContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string Md5Hex(std::string_view data) { return HexEncode(Digest(EVP_md5(), data)); }

std::string Sha256Hex(std::string_view data) { return HexEncode(Digest(EVP_sha256(), data)); }

Result<std::string> Md5HexFile(const std::string& path) {
  auto raw = Md5RawFile(path);
  if (!raw) return Fail(raw.error());
  return HexEncode(*raw);
}

Result<std::string> Md5Base64File(const std::string& path) {
  auto raw = Md5RawFile(path);
  if (!raw) return Fail(raw.error());
  return Base64Encode(*raw);
}

struct Md5Stream::Context {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

// MD5 is a fixed algorithm over memory; a failure here means a broken library.
Md5Stream::Md5Stream() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 init failed: " + TakeOpenSslReason());
  }
}

Md5Stream::~Md5Stream() = default;

void Md5Stream::Update(std::string_view piece) {
  EVP_DigestUpdate(context_->ctx.get(), piece.data(), piece.size());
}

std::string Md5Stream::Raw() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx.get(), out.data(), &length) != 1) {
    throw std::runtime_error("md5 failed: " + TakeOpenSslReason());
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("invalid hexadecimal text: odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      return Fail("invalid hexadecimal text at offset " + std::to_string(high < 0 ? i : i + 1));
    }
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += kBase64Alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum = 0;
  int count = 0;    // characters in the current group of four, padding included
  int padding = 0;  // '=' seen in the current group
  bool ended = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const auto invalid = [&] {
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    };
    if (ended) return invalid();
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (count < 2) return invalid();
      ++padding;
    } else {
      const int value = Base64Value(c);
      if (value < 0 || padding > 0) return invalid();
      quantum = quantum << 6 | static_cast<unsigned>(value);
    }
    if (++count < 4) continue;
    if (padding == 0) {
      out += static_cast<char>(quantum >> 16 & 0xff);
      out += static_cast<char>(quantum >> 8 & 0xff);
      out += static_cast<char>(quantum & 0xff);
    } else {
      quantum <<= 6 * padding;
      out += static_cast<char>(quantum >> 16 & 0xff);
      if (padding == 1) out += static_cast<char>(quantum >> 8 & 0xff);
      ended = true;
    }
    quantum = 0;
    count = 0;
    padding = 0;
  }
  if (count != 0) return Fail("illegal base64 data: truncated input");
  return out;
}

std::optional<PemBlock> PemDecode(std::string_view text) {
  const BioPtr bio = MemoryBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool found = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  const OpenSslString nameOwner(name);
  const OpenSslString headerOwner(header);
  const OpenSslBytes dataOwner(data);
  ERR_clear_error();
  if (!found) return std::nullopt;
  return PemBlock{
      name, header != nullptr ? header : "",
      std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))};
}

std::string PemEncode(const PemBlock& block) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), block.type.c_str(), block.headers.c_str(),
                            reinterpret_cast<const unsigned char*>(block.bytes.data()),
                            static_cast<long>(block.bytes.size())) <= 0) {
    throw std::runtime_error("PEM encoding failed: " + TakeOpenSslReason());
  }
  return BioText(bio.get());
}

Result<std::string> RsaEncrypt(std::string_view publicKeyPem, std::string_view plain) {
  auto key = ParsePublicKey(publicKeyPem);
  if (!key) return Fail(key.error());
  const PkeyCtxPtr ctx = PaddedContext(key->get(), EVP_PKEY_encrypt_init);
  std::size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  if (!ctx || EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()) != 1) {
    return Fail(OpenSslError("rsa encryption"));
  }
  std::string out(length, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in,
                       plain.size()) != 1) {
    return Fail(OpenSslError("rsa encryption"));
  }
  out.resize(length);
  return out;
}

Result<std::string> RsaDecrypt(std::string_view privateKeyPem, std::string_view cipher) {
  auto key = ParsePrivateKey(privateKeyPem);
  if (!key) return Fail(key.error());
  const PkeyCtxPtr ctx = PaddedContext(key->get(), EVP_PKEY_decrypt_init);
  if (!ctx) return Fail(OpenSslError("rsa decryption"));
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // Newer OpenSSL answers bad padding with random bytes; a caller checking a key pair needs the
  // failure itself.
  unsigned int implicitRejection = 0;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicitRejection),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(ctx.get(), params);
#endif
  std::size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, cipher.size()) != 1) {
    return Fail(OpenSslError("rsa decryption"));
  }
  std::string out(length, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in,
                       cipher.size()) != 1) {
    return Fail(OpenSslError("rsa decryption"));
  }
  out.resize(length);
  return out;
}

Result<RsaKeyPair> GenerateRsaKeyPair(int bits) {
  if (bits <= 0) return Fail("rsa key generation: invalid key size " + std::to_string(bits));
  const PkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return Fail(OpenSslError("rsa key generation"));

  RsaKeyPair pair;
  const BioPtr publicBio(BIO_new(BIO_s_mem()));
  if (!publicBio || PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
    return Fail(OpenSslError("rsa public key encoding"));
  }
  pair.publicPem = BioText(publicBio.get());

  const EncoderCtxPtr encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  std::size_t length = 0;
  const bool encoded = encoder && OSSL_ENCODER_to_data(encoder.get(), &data, &length) == 1;
  const OpenSslBytes dataOwner(data);
  if (!encoded) return Fail(OpenSslError("rsa private key encoding"));
  pair.privatePem.assign(reinterpret_cast<const char*>(data), length);
  return pair;
}

}  // namespace korvel
