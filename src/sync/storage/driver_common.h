// What the bucket drivers share: the request they send through the store's HTTP client with a
// deadline, and the few readers of header values they all need.
#pragma once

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

// Sends `request` with `streams` (its timeout from `deadline` when given); transport failures
// are wrapped with "Http".
Result<HTTPResponse> SendRequest(const HTTPRequest& request, HTTPStreams streams,
                                 std::optional<Deadline> deadline);

// A listing page is read whole; no honest page of 1000 names comes near this.
inline constexpr size_t kMaxListingBytes = 16 << 20;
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
