/*
 * Wraps the server's HTTP calls in typed functions. Each one sends the token as a header and gets
 * the answer's data from HTTPCall as text; all but EmptyYunStorage then parse it and check its
 * shape before using it, reading members through Take and Int64Member. Failures come back in the
 * Result or Status, and nothing is kept between calls. Where there are parameters, GET calls pass
 * them as HTTPCall's fourth argument, PUT and DELETE calls as the fifth.
 */
#include "axcloud/file_server_api.h"

#include <cmath>

#include "common/axcloud_http_call.h"
#include "common/log.h"

namespace korvel::axcloud {

namespace {

using nlohmann::json;

std::string Api(const std::string& server) { return server + "/api/v0"; }

HTTPHeaders TokenHeader(const std::string& token) { return {{"token", token}}; }

// With exceptions off, malformed text yields a discarded value that is neither object nor string,
// so the callers' type checks also catch broken JSON.
json ParseData(const std::string& data) { return json::parse(data, nullptr, false); }

// Reads the member `key` of `object` into `out` when present and not null.
template <typename T>
Status Take(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  // Success with `out` untouched: the value the caller put there stands for an absent member.
  if (it == object.end() || it->is_null()) return {};
  try {
    // get throws on a mismatched type, for example a number where `out` is a string; that becomes
    // an error naming the member.
    out = it->get<T>();
  } catch (const json::exception&) {
    return Fail(std::string("member ") + key + " has the wrong type");
  }
  return {};
}

// The servers' envelope keeps numbers at double precision, so integers may arrive as 1.5e6.
Result<std::int64_t> Int64Member(const json& object, const char* key) {
  const auto it = object.find(key);
  // Absent and null count as 0, so a caller cannot tell them from a 0 the server sent.
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // 1.5e6 becomes 1500000, while 1.5 is refused. The limit lies just below 2^63, about 9.223e18,
    // because casting a double outside the int64 range is undefined.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return Fail(std::string("member ") + key + " is not an integer");
}

}  // namespace

// ordered_json keeps the insertion order, so the members appear in the order written here. `md5`,
// `size` and `uss` are written even when empty or zero, unlike the optional members.
nlohmann::ordered_json MetaData::ToJson() const {
  nlohmann::ordered_json out = {{"id", UUID}, {"appid", AppID}};
  if (!Key.empty()) out["key"] = Key;
  if (!SvcAddr.empty()) out["svc_addr"] = SvcAddr;
  if (!Bucket.empty()) out["bucket"] = Bucket;
  out["md5"] = Md5;
  out["size"] = Size;
  out["uss"] = UssType;
  if (Encrypted) out["encrypted"] = true;
  return out;
}

Result<MetaData> MetaData::FromJson(const json& value) {
  if (!value.is_object()) return Fail("metadata is not an object");
  MetaData meta;
  // All the Take calls run before the loop looks at the first result. The loop then returns the
  // first failure in list order, and the partly filled `meta` is dropped.
  for (auto st : {Take(value, "id", meta.UUID), Take(value, "appid", meta.AppID),
                  Take(value, "key", meta.Key), Take(value, "svc_addr", meta.SvcAddr),
                  Take(value, "bucket", meta.Bucket), Take(value, "md5", meta.Md5),
                  Take(value, "encrypted", meta.Encrypted)}) {
    if (!st) return Fail(st.error());
  }
  auto size = Int64Member(value, "size");
  if (!size) return Fail(size.error());
  meta.Size = *size;
  auto uss = Int64Member(value, "uss");
  if (!uss) return Fail(uss.error());
  meta.UssType = static_cast<int>(*uss);
  return meta;
}

// Failures are returned without logging here; DoUpload and DoDownload log them. A missing `uss`
// gives 0, which both of them refuse because it differs from kUssAliOSS.
Result<ACLResponse> FetchACLFromSvc(const std::string& server, const std::string& token,
                                    const std::string& binPath, const std::string& key,
                                    const std::string& method, const std::string& md5) {
  auto data = HTTPCall("GET", Api(server) + "/app/acl", TokenHeader(token),
                       json{{"bin_path", binPath}, {"key", key}, {"method", method}, {"md5", md5}},
                       std::nullopt);
  if (!data) return Fail(data.error());
  const json value = ParseData(*data);
  ACLResponse acl;
  if (!value.is_object()) return Fail("acl answer is not an object");
  auto uss = Int64Member(value, "uss");
  if (!uss) return Fail(uss.error());
  acl.Uss = static_cast<int>(*uss);
  // A missing or null `acl` is no error at this point and leaves SignURL empty.
  if (const auto it = value.find("acl"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("acl answer member acl is not an object");
    if (auto st = Take(*it, "sign_url", acl.SignURL); !st) return Fail(st.error());
  }
  return acl;
}

// Checks only that the answer is an object. Its members are not validated, so fields that MetaData
// does not know still reach the caller.
Result<json> NoteMetaData(const std::string& server, const std::string& token,
                          const std::string& binPath, const std::string& key) {
  auto data = HTTPCall("PUT", Api(server) + "/app/meta", TokenHeader(token), std::nullopt,
                       json{{"bin_path", binPath}, {"key", key}});
  if (!data) {
    KLOG_ERROR("get meta error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  json value = ParseData(*data);
  if (!value.is_object()) {
    const std::string text = "metadata answer is not a JSON object";
    KLOG_ERROR("get meta unmarshal error:[{}]", text);
    return Fail(text);
  }
  return value;
}

Result<MetaData> GetMetadata(const std::string& server, const std::string& token,
                             const std::string& binPath, const std::string& key) {
  auto data = HTTPCall("GET", Api(server) + "/app/meta", TokenHeader(token),
                       json{{"key", key}, {"bin_path", binPath}}, std::nullopt);
  if (!data) {
    KLOG_ERROR("get meta error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  // FromJson also refuses the discarded value that broken JSON gives, so one check covers bad
  // syntax and bad members.
  auto meta = MetaData::FromJson(ParseData(*data));
  if (!meta) {
    KLOG_ERROR("get meta type convert error:[{}]", meta.error().Text());
    return Fail(meta.error());
  }
  return meta;
}

Result<std::string> DeleteMetaData(const std::string& server, const std::string& token,
                                   const std::string& binPath, const std::string& key) {
  auto data = HTTPCall("DELETE", Api(server) + "/app/meta", TokenHeader(token), std::nullopt,
                       json{{"bin_path", binPath}, {"key", key}});
  if (!data) {
    KLOG_ERROR("delete meta error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  const json value = ParseData(*data);
  // The answer must be a bare JSON string with its quotes; an object, a number or unquoted text is
  // refused.
  if (!value.is_string()) {
    const std::string text = "delete answer is not a JSON string";
    KLOG_ERROR("delete metas resp data unmarshal error:[{}]", text);
    return Fail(text);
  }
  return value.get<std::string>();
}

Result<UserSpaceUsage> GetSpaceUsage(const std::string& server, const std::string& token) {
  auto data = HTTPCall("GET", Api(server) + "/user/space/usage", TokenHeader(token), std::nullopt,
                       std::nullopt);
  if (!data) {
    KLOG_ERROR("get space error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  const json value = ParseData(*data);
  // Shared by the checks below, so that each malformed answer is logged once and returned in the
  // same way.
  const auto unmarshal = [](const Error& e) {
    KLOG_ERROR("get space unmarshal error:[{}]", e.Text());
    return Fail(e);
  };
  if (!value.is_object()) return unmarshal(Error("space answer is not a JSON object"));
  UserSpaceUsage usage;
  if (auto st = Take(value, "userid", usage.UID); !st) return unmarshal(st.error());
  auto total = Int64Member(value, "total_size");
  if (!total) return unmarshal(total.error());
  usage.TotalSz = *total;
  // A missing or null list leaves AppUseLs empty. One malformed item fails the whole answer, so a
  // sum over the list cannot silently miss an entry.
  if (const auto it = value.find("use_list"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return unmarshal(Error("use_list is not an array"));
    for (const json& item : *it) {
      if (!item.is_object()) return unmarshal(Error("use_list item is not an object"));
      AppSpaceUsageItem app;
      if (auto st = Take(item, "bin_path", app.Path); !st) return unmarshal(st.error());
      auto size = Int64Member(item, "size");
      if (!size) return unmarshal(size.error());
      app.Size = *size;
      usage.AppUseLs.push_back(std::move(app));
    }
  }
  return usage;
}

Status EmptyYunStorage(const std::string& server, const std::string& token) {
  // This address is under v1, so Api(), which appends the v0 path, is not used.
  const std::string url = server + "/api/v1/yun/empty";
  auto data = HTTPCall("DELETE", url, TokenHeader(token), std::nullopt, std::nullopt);
  if (!data) {
    KLOG_ERROR("get acl call error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  KLOG_DEBUG("uri={},result={}", url, *data);
  return {};
}

}  // namespace korvel::axcloud
