/*
 * Fetches the account server's public key over HTTP and encrypts values with it. EncryptFieldsAt
 * calls DoGetRSAKeyAt, which derives the Referer from the base address, requests the key and
 * decodes it; the first failure ends the chain and is returned.
 */
#include "common/rsa_key_request.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/env_config.h"
#include "common/http_call.h"
#include "common/log.h"
#include "common/rsa_key.h"

namespace korvel {

Result<std::string> KeyRequestReferer(std::string_view base) {
  const auto split = base.find("//");
  if (split == std::string_view::npos) {
    return Fail("invalid account server address: no \"//\" in it");
  }
  const std::string_view rest = base.substr(split + 2);
  // The colon stays in the scheme part because the split is at the slashes. Without a later "/"
  // the whole rest is kept.
  return std::string(base.substr(0, split)) + "//" + std::string(rest.substr(0, rest.find('/')));
}

Result<std::string> DoGetRSAKeyAt(const std::string& base) {
  auto referer = KeyRequestReferer(base);
  if (!referer) {
    KLOG_ERROR("get RSA key error:[{}]", referer.error().Text());
    return referer;
  }
  auto data = HTTPCall("GET", base + "/api/key", HTTPHeaders{{"Referer", *referer}}, {}, {}, {});
  if (!data) {
    KLOG_ERROR("get RSA key error:[{}]", data.error().Text());
    return data;
  }
  std::string text = std::move(*data);
  // The data is JSON text with its quotes; Base64 uses no quote character, so erasing them leaves
  // the key text whole.
  std::erase(text, '"');
  auto pem = Base64Decode(text);
  if (!pem) {
    KLOG_ERROR("decode RSA key error:[{}]", pem.error().Text());
    return pem;
  }
  return pem;
}

Result<std::string> DoGetRSAKey() {
  return DoGetRSAKeyAt(config::GetSetting(config::kKorvelIdOauthUri));
}

Result<std::vector<std::string>> EncryptFieldsAt(const std::string& base,
                                                 std::initializer_list<std::string_view> values) {
  auto key = DoGetRSAKeyAt(base);
  if (!key) return Fail(key.error());
  RSA rsa;
  // Only the public key is at hand, so the pair check cannot pass; encrypting needs no more.
  (void)rsa.InitWithKey(std::move(*key), "");
  std::vector<std::string> fields;
  for (const std::string_view value : values) {
    auto field = rsa.EncryptString(value);
    if (!field) {
      KLOG_ERROR("encrypt field error:[{}]", field.error().Text());
      // One failed value discards the fields already encrypted, so the caller gets a full list or
      // an error.
      return Fail(field.error());
    }
    fields.push_back(std::move(*field));
  }
  return fields;
}

}  // namespace korvel
