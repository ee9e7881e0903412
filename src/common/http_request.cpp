/*
 * Turns a method, URL, headers, query, JSON body and cookies into one checked request, and holds
 * the text helpers for that work. BuildHTTPRequest checks the method, settles the URL through
 * MergeQuery or a plain parse, then gathers the headers and folds cookies into a single Cookie
 * line. Header values are checked last, so that line is covered too. libcurl's parser decides
 * whether a URL is acceptable, while query text is decoded and encoded here. No state is kept
 * between calls, and rejected input comes back as a failed Result.
 */
#include "common/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

namespace korvel {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// With flags 0 libcurl wants an absolute URL with a scheme it supports; "host/path" fails. The
// view is copied into a string because libcurl needs a terminating NUL.
Result<UrlHandle> ParseURL(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle) return Fail("parse url: out of memory");
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) return Fail(std::string("parse url: ") + curl_url_strerror(rc));
  return handle;
}

std::optional<std::string> GetURLPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocated the text, so it is owned here and goes back through curl_free once copied,
  // even if the copy throws.
  CurlString owned(text);
  return std::string(owned.get());
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTokenByte(unsigned char c) {
  if (IsAsciiAlnum(c)) return true;
  // The view's length leaves out the literal's terminating NUL, so a NUL byte is not found and
  // does not count as a token byte.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenByte(static_cast<unsigned char>(c));
  });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// Replaces in place or appends, which keeps each key unique. Keys are compared exactly, so callers
// pass them in canonical form.
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string key,
               std::string value) {
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [&](const auto& header) { return header.first == key; });
  if (it != headers.end()) {
    it->second = std::move(value);
  } else {
    headers.emplace_back(std::move(key), std::move(value));
  }
}

// A cookie pair as it may stand in a Cookie header: bytes that would end the pair or the field
// are dropped, and a value with a space or comma is quoted.
std::string CookiePair(std::string_view name, std::string_view value) {
  std::string safeName(name);
  std::replace_if(
      safeName.begin(), safeName.end(), [](char c) { return c == '\r' || c == '\n'; }, '-');
  std::string safeValue;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Non-ASCII bytes are dropped along with controls, quotes, semicolons and backslashes. With
    // the quotes gone, the pair added below cannot be closed early: `a b;c` becomes `"a bc"`.
    if (b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\') safeValue.push_back(c);
  }
  if (safeValue.find_first_of(" ,") != std::string::npos) safeValue = '"' + safeValue + '"';
  return safeName + "=" + safeValue;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Both hex digits must be present: "%4" has size 2, so i + 2 reaches the end and the whole
      // text is rejected, not just the escape.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, so that the shift below gives a table index from 0 to 15 for bytes above 0x7f as
    // well: the bytes C3 A9 become "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pairs that do not decode are left out, as a lenient server-side parser would.
void ParseQuery(std::string_view raw, QueryValues& values) {
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (rawKey.find(';') != std::string_view::npos) continue;
    // Decoding comes after the split at '&' and '=', so an escaped "%26" or "%3D" stays part of
    // its key or value. A pair without '=' gets an empty value.
    auto key = QueryUnescape(rawKey);
    auto value = QueryUnescape(rawValue);
    if (!key || !value) continue;
    values[std::move(*key)].push_back(std::move(*value));
  }
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      // Even an empty key with an empty value writes "=", so `out` is empty only before the first
      // pair.
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

// The URL with its query replaced; the rest of it stays as the caller wrote it. The URL has been
// parsed already, so the first '?' before any '#' starts the query.
Result<std::string> MergeQuery(const std::string& url, const nlohmann::json& query) {
  if (!query.is_object()) return Fail("build request: query values must be an object");
  if (auto parsed = ParseURL(url); !parsed) return Fail(parsed.error());
  const size_t fragment = std::min(url.find('#'), url.size());
  const size_t question = url.find('?');
  // A '?' after the '#' belongs to the fragment. In that case, or with no '?' at all (npos), the
  // query is inserted just before the fragment, or at the end of the URL.
  const size_t queryStart = question < fragment ? question : fragment;
  QueryValues values;
  if (queryStart < fragment) {
    ParseQuery(std::string_view(url).substr(queryStart + 1, fragment - queryStart - 1), values);
  }
  for (const auto& [key, value] : query.items()) values[key].push_back(QueryValueText(value));
  const std::string encoded = EncodeQuery(values);
  return url.substr(0, queryStart) + (encoded.empty() ? "" : "?" + encoded) + url.substr(fragment);
}

// A float in its shortest form that reads back exactly, with an exponent only when the number
// is below 1e-4 or from 1e6 on, like "%g" with the shortest precision.
std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double, such
  // as "1.2345e+03" for 1234.5. The code below only moves the decimal point, so no digit is
  // rounded again.
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.erase(0, 1);
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the '+' is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) return out + text;
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  // 0.00012 arrives as "1.2e-04": exponent -4 gives three zeros after the point, then the digits
  // "12".
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
  const size_t integerDigits = static_cast<size_t>(exponent) + 1;
  // Too few digits to reach the point, so zeros fill up: 100000 arrives as "1e+05", one digit for
  // six integer places. 1234.5 has five digits for four places and is split below.
  if (digits.size() <= integerDigits) {
    return out + digits + std::string(integerDigits - digits.size(), '0');
  }
  return out + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

}  // namespace

bool IsValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // As a signed char, a byte from 0x80 up would be negative and fail the control test; unsigned,
    // such bytes pass. An empty value is valid.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  if (!IsToken(key)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any byte but '-' ends the upper-case state, digits included: "x-1a" becomes "X-1a".
    upper = c == '-';
  }
  return out;
}

std::string QueryValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::null:
      return "";
    case nlohmann::json::value_t::number_float:
      // Floats bypass dump, which would write 1.0 as "1.0" and NaN as "null"; here they give "1"
      // and "NaN".
      return FloatText(value.get<double>());
    default:
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string RedactedURL(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return "(unparsable url)";
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                               CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    // A null value removes the part from the handle, and the URL is then rebuilt from what is
    // left. The cut thus follows libcurl's parse, not a text search.
    curl_url_set(parsed->get(), part, nullptr, 0);
  }
  return GetURLPart(parsed->get(), CURLUPART_URL).value_or("(unparsable url)");
}

Result<HTTPRequest> BuildHTTPRequest(std::string_view method, const std::string& url,
                                     const std::optional<HTTPHeaders>& headers,
                                     const std::optional<nlohmann::json>& query,
                                     const std::optional<nlohmann::json>& body,
                                     const std::optional<HTTPHeaders>& cookies,
                                     const HTTPRequestRules& rules) {
  if (!IsToken(method)) return Fail("build request: invalid method");
  HTTPRequest request{.method = std::string(method), .url = url, .headers = {}, .body = {}};
  if (query) {
    auto merged = MergeQuery(url, *query);
    if (!merged) return Fail(merged.error());
    request.url = std::move(*merged);
  } else if (auto parsed = ParseURL(url); !parsed) {
    return Fail(parsed.error());
  }
  // Invalid UTF-8 in a string becomes U+FFFD; dump's default handler would throw. No body leaves
  // the text empty, while a JSON null sends "null".
  if (body) request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // An empty headers map counts as given and suppresses the default. The method is compared
  // exactly, so "post" does not get it.
  if (!headers && rules.jsonContentTypeByDefault && method == "POST") {
    SetHeader(request.headers, "Content-Type", "application/json");
  }
  std::vector<std::string> cookiePairs;
  if (headers) {
    for (const auto& [key, value] : *headers) {
      if (!IsToken(key)) return Fail("build request: invalid header field name");
      // Spellings that differ only in case land on one key, and the later in map order wins:
      // "x-id" sorts after "X-Id" and replaces its value.
      SetHeader(request.headers, CanonicalHeaderKey(key), value);
      const bool doubled =
          std::any_of(rules.cookieHeaders.begin(), rules.cookieHeaders.end(),
                      [&](const std::string& name) { return EqualsIgnoreCase(key, name); });
      // The cookie takes the key as the caller spelled it, not the canonical form.
      if (doubled) cookiePairs.push_back(CookiePair(key, value));
    }
  }
  if (cookies) {
    for (const auto& [name, value] : *cookies) cookiePairs.push_back(CookiePair(name, value));
  }
  if (!cookiePairs.empty()) {
    std::string line;
    const auto existing = std::find_if(request.headers.begin(), request.headers.end(),
                                       [](const auto& header) { return header.first == "Cookie"; });
    // An explicit Cookie header stays in front, followed by doubled headers and then the cookies
    // map: "a=1", header X-S "2" and cookie b "3" give "a=1; X-S=2; b=3".
    if (existing != request.headers.end()) line = existing->second;
    for (const auto& pair : cookiePairs) line += (line.empty() ? "" : "; ") + pair;
    SetHeader(request.headers, "Cookie", std::move(line));
  }
  for (const auto& [key, value] : request.headers) {
    if (!IsValidHeaderValue(value)) {
      return Fail("build request: invalid header field value for " + key);
    }
  }
  return request;
}

}  // namespace korvel
