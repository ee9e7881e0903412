/*
 * Parses dates and numbers from store answers, escapes names for URLs, splits endpoints and wraps
 * the HTTP send the bucket drivers build on. The parsers return nullopt unless the entire text
 * fits the expected form, so the caller chooses between a default and a failure. SendRequest turns
 * only transport failures into errors; the driver still has to check the status and the body. For
 * a ranged read the driver counts the delivered bytes and hands the count to CheckContentRange
 * afterwards.
 */
#include "sync/storage/driver_common.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sync/storage/store_server.h"

namespace korvel::sync::storage {

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  // strptime wants a terminated string and a locale-independent month table; both are here.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string line(text);
  char weekday[4] = {}, monthName[4] = {}, zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // sscanf ignores whatever follows its last match, so %n, which is not among the eight counted
  // conversions, records where it stopped; any other length than the full text means trailing
  // characters.
  if (std::sscanf(line.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", weekday,
                  &day, monthName, &year, &hour, &minute, &second, zone, &consumed) != 8 ||
      static_cast<size_t>(consumed) != line.size() || std::strcmp(zone, "GMT") != 0) {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(monthName, kMonths[i]) == 0) month = i;
  }
  // Second 60 admits a leap second, which timegm carries into the next minute, just as it turns 31
  // Apr into 1 May.
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm reads the fields as UTC, whatever time zone the process runs in.
  return static_cast<std::int64_t>(timegm(&fields));
}

std::optional<std::int64_t> ParseRFC3339(std::string_view text) {
  const std::string line(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // The separator is matched but not stored, which leaves six conversions. The fixed part must
  // take exactly 19 characters, so "2006-1-2T15:04:05" fails.
  if (std::sscanf(line.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour,
                  &minute, &second, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < line.size() && line[at] == '.') {
    ++at;
    const size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    // A point needs at least one digit after it; the fraction is then dropped.
    if (at == digits) return std::nullopt;
  }
  long offset = 0;
  const std::string zone = line.substr(at);
  if (zone != "Z" && zone != "z") {
    int zoneHour = 0, zoneMinute = 0, zoneLength = 0;
    char sign = 0;
    if (std::sscanf(zone.c_str(), "%c%2d:%2d%n", &sign, &zoneHour, &zoneMinute, &zoneLength) != 3 ||
        zoneLength != 6 || zone.size() != 6 || (sign != '+' && sign != '-') || zoneHour > 23 ||
        zoneMinute > 59) {
      return std::nullopt;
    }
    offset = (sign == '+' ? 1 : -1) * (zoneHour * 3600L + zoneMinute * 60L);
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // Local time minus its offset is UTC: 15:04:05+02:00 has an offset of 7200 and gives 13:04:05Z.
  return static_cast<std::int64_t>(timegm(&fields)) - offset;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes a minus sign but no plus sign or leading space, and reports a value beyond 64
  // bits as an error; comparing `end` rejects trailing text such as "12x".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::string EscapePath(std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(name.size());
  // Unsigned bytes keep the shift below from giving a negative index for values from 0x80 up: 0xC3
  // becomes "%C3".
  for (unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.push_back('%');
      escaped.push_back(kDigits[c >> 4]);
      escaped.push_back(kDigits[c & 0xF]);
    }
  }
  return escaped;
}

Endpoint SplitEndpoint(std::string_view text, std::string_view defaultScheme) {
  Endpoint endpoint{std::string(defaultScheme), ""};
  if (const size_t at = text.find("://"); at != std::string_view::npos) {
    endpoint.scheme = std::string(text.substr(0, at));
    text.remove_prefix(at + 3);
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  endpoint.host = std::string(text);
  return endpoint;
}

Result<HTTPResponse> SendRequest(const HTTPRequest& request, HTTPStreams streams,
                                 Deadline deadline) {
  streams.timeout = TimeLeft(deadline);
  if (!streams.bodySink && streams.bodyLimit == 0) streams.bodyLimit = HTTPClient::kErrorBodyLimit;
  auto response = StoreHTTPClient().Send(request, streams);
  if (!response) return Fail(response.error().Wrap("Http"));
  return response;
}

HTTPStreams ListingStreams(std::string& body) {
  HTTPStreams streams;
  // The sink holds a reference, so `body` must outlive the transfer.
  streams.bodySink = [&body](long, std::string_view piece) {
    if (body.size() + piece.size() > kMaxListingBytes) return false;
    body.append(piece);
    return true;
  };
  return streams;
}

std::string HeaderOf(const HTTPResponse& response, const std::string& name) {
  const auto it = response.headers.find(name);
  return it == response.headers.end() ? std::string() : it->second;
}

Status CheckContentRange(const HTTPResponse& response, std::int64_t offset, std::int64_t length,
                         std::int64_t delivered) {
  const std::string range = HeaderOf(response, "Content-Range");
  const auto refuse = [&] {
    return Fail(fmt::format("the answer covers \"{}\", not the whole range", range));
  };
  std::string_view text = range;
  if (!text.starts_with("bytes ")) return refuse();
  text.remove_prefix(6);
  // An empty object has no byte to name.
  if (text == "*/0" && offset <= 0 && delivered == 0) return {};
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return refuse();
  }
  const auto first = ParseDecimal(text.substr(0, dash));
  const auto last = ParseDecimal(text.substr(dash + 1, slash - dash - 1));
  const auto total = ParseDecimal(text.substr(slash + 1));
  // A total of "*" does not parse, so an answer that leaves the object's size open is refused too.
  if (!first || !last || !total || *first > *last || *last >= *total) return refuse();
  const std::int64_t start = std::max<std::int64_t>(offset, 0);
  // For 50 bytes from offset 100 of a 120-byte object, the end is min(150, 120) - 1 = 119, so the
  // answer must say 100-119/120 and 20 bytes must have been delivered.
  const std::int64_t end = length > 0 ? std::min(start + length, *total) - 1 : *total - 1;
  if (*first != start || *last != end || delivered != *last - *first + 1) return refuse();
  return {};
}

}  // namespace korvel::sync::storage
