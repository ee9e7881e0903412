/*
 * Recomputes the Authorization value of a request: the request is reduced to one canonical text,
 * the hash of that text goes into a string to sign, and a key derived from the secret through a
 * chain of HMACs signs it. The helpers bring query and header values into the one spelling that
 * both sides must hash, while path and payload hash are taken as given. SignedHeadersOf works the
 * other way, reading the header names out of a captured value so that they can serve as the
 * `signedHeaders` of the input. No state is kept between calls.
 */
#include "support/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/text.h"

namespace korvel::test {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Plain char may be signed, and a byte such as 0xAF would then be negative and index before
    // the table; as unsigned it gives digits 10 and 15, "af".
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// Answers the 32 raw bytes, not text; the caller applies Hex where the string to sign needs
// digits.
std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The result stays binary because the key derivation feeds it back in as the next key. Its size
// comes from `length`, as the buffer has room for longer digests than SHA-256.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

// Everything but the unreserved characters A-Z a-z 0-9 - . _ ~ as upper-case %XX.
std::string UriEncode(std::string_view text) {
  // Upper case here, unlike Hex: the case of the digits is part of the text that gets hashed, so
  // the two tables can't be shared.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kDigits[byte >> 4];
      encoded += kDigits[byte & 0x0F];
    }
  }
  return encoded;
}

// Turns "b=2&a" into "a=&b=2", and skips the empty piece that "&&" leaves.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> parameters;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view parameter = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (parameter.empty()) continue;
    // Only the first '=' separates, so "k=a=b" has the value "a=b", whose '=' is then encoded as
    // %3D.
    const std::size_t equals = parameter.find('=');
    const std::string_view name = parameter.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : parameter.substr(equals + 1);
    // Decoded before encoding, so that an escape already present is not escaped again: %20 would
    // otherwise become %2520.
    parameters.emplace_back(UriEncode(PercentDecode(name)), UriEncode(PercentDecode(value)));
  }
  // Sorted after encoding, because the order has to be that of the encoded bytes.
  std::ranges::sort(parameters);
  std::string canonical;
  for (const auto& [name, value] : parameters) {
    if (!canonical.empty()) canonical += '&';
    canonical += name + '=' + value;
  }
  return canonical;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string CanonicalHeaderValue(std::string_view value) {
  std::string canonical;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A run of blanks is written only once another character follows, which drops trailing blanks;
    // "  a \t b " becomes "a b".
    if (blank && !canonical.empty()) canonical += ' ';
    blank = false;
    canonical += c;
  }
  return canonical;
}

std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

}  // namespace

std::string SigV4Authorization(const SigV4Input& input) {
  // A repeated header signs as one line, its values joined with ',' in the order sent.
  std::map<std::string, std::vector<std::string>> headerValues;
  for (const auto& [name, value] : input.headers) {
    // Lower-casing first lets a header repeated in different letter cases collect under one name.
    headerValues[AsciiLower(name)].push_back(CanonicalHeaderValue(value));
  }
  std::vector<std::string> signedHeaders;
  for (const std::string& name : input.signedHeaders) signedHeaders.push_back(AsciiLower(name));
  std::ranges::sort(signedHeaders);
  std::string canonicalHeaders;
  for (const std::string& name : signedHeaders) {
    const auto found = headerValues.find(name);
    if (found == headerValues.end()) {
      throw std::invalid_argument("signed header " + name + " is not among the headers");
    }
    canonicalHeaders += name + ':' + Join(found->second, ',') + '\n';
  }
  const std::string signedHeaderList = Join(signedHeaders, ';');
  // Each header line already ends in a newline, so the one added after them yields the empty line
  // that closes the header block. Nothing follows the payload hash, not even a newline.
  const std::string canonicalRequest = input.method + '\n' + input.path + '\n' +
                                       CanonicalQuery(input.query) + '\n' + canonicalHeaders +
                                       '\n' + signedHeaderList + '\n' + input.payloadHash;

  const std::string date = input.amzDate.substr(0, 8);
  const std::string scope = date + '/' + input.region + '/' + input.service + "/aws4_request";
  const std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + input.amzDate + '\n' + scope + '\n' + Hex(Sha256(canonicalRequest));
  // Each result is the key of the next step, so the order of date, region, service and the closing
  // constant is fixed; the scope above names the same four in the same order.
  std::string key = HmacSha256("AWS4" + input.secretKey, date);
  key = HmacSha256(key, input.region);
  key = HmacSha256(key, input.service);
  key = HmacSha256(key, "aws4_request");
  const std::string signature = Hex(HmacSha256(key, stringToSign));

  return "AWS4-HMAC-SHA256 Credential=" + input.accessKey + '/' + scope +
         ", SignedHeaders=" + signedHeaderList + ", Signature=" + signature;
}

std::vector<std::string> SignedHeadersOf(std::string_view authorization) {
  static constexpr std::string_view kKey = "SignedHeaders=";
  const std::size_t start = authorization.find(kKey);
  if (start == std::string_view::npos) return {};
  std::string_view list = authorization.substr(start + kKey.size());
  // The list ends at the first comma or blank, or with the text: "SignedHeaders=host;x-amz-date,
  // Signature=..." gives two names.
  list = list.substr(0, list.find_first_of(", \t"));
  std::vector<std::string> names;
  while (!list.empty()) {
    const std::size_t end = list.find(';');
    if (end != 0) names.emplace_back(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
  }
  return names;
}

}  // namespace korvel::test
