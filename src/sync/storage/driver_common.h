// What the bucket drivers share: the request they send through the store's HTTP client with a
// deadline, and the few readers of header values they all need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "sync/storage/bucket.h"

namespace korvel::sync::storage {

// "Sun, 06 Nov 1994 08:49:37 GMT" as Unix seconds.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);
// "2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)" as Unix seconds.
std::optional<std::int64_t> ParseRFC3339(std::string_view text);
// A whole decimal number, nothing else.
std::optional<std::int64_t> ParseDecimal(std::string_view text);
// An object name as a URL path, or a query value: every byte outside the unreserved set and "/"
// %-escaped.
std::string EscapePath(std::string_view name);
// "https://host:port" -> scheme "https", host "host:port"; a text without "://" is all host
// with the scheme `defaultScheme`. Trailing "/" are dropped.
struct Endpoint {
  std::string scheme;
  std::string host;
};
Endpoint SplitEndpoint(std::string_view text, std::string_view defaultScheme);

// Sends `request` with `streams`, the whole of it ending by `deadline` (a server that sends a
// little now and then trips no stall limit). An answer collected whole, without a body sink or
// limit of the caller's, is read up to HTTPClient::kErrorBodyLimit: what drivers collect so is
// an error document at most. Transport failures are wrapped with "Http".
Result<HTTPResponse> SendRequest(const HTTPRequest& request, HTTPStreams streams,
                                 Deadline deadline);

// A listing page is read whole. A page of the thousand names asked for is some hundreds of
// kilobytes, and stays below 2 MiB even with names of a kilobyte each.
inline constexpr size_t kMaxListingBytes = 4 << 20;
// The values a store's answer may hold, JSON values and member names, XML elements and
// attributes, or table fields: a page of the thousand entries asked for holds some twenty
// thousand.
inline constexpr size_t kMaxAnswerValues = 100000;
// Streams that collect a successful answer's body into `body`, ending the transfer once it would
// pass kMaxListingBytes.
HTTPStreams ListingStreams(std::string& body);

// The header `name` (canonical form) of a response, empty when absent.
std::string HeaderOf(const HTTPResponse& response, const std::string& name);

// Whether a 206 answer to a read of `length` bytes from `offset` (a negative length: to the end)
// is that whole range: its Content-Range ("bytes FIRST-LAST/TOTAL") starts at the offset and
// ends where the range or the object does, and `delivered` bytes came.
Status CheckContentRange(const HTTPResponse& response, std::int64_t offset, std::int64_t length,
                         std::int64_t delivered);

}  // namespace korvel::sync::storage
