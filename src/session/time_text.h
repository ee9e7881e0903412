// Points in time as the session record writes them: RFC 3339 text with the fraction of a second
// only as far as needed, and a distinct zero time that the text form spells 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::session {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time: never set. Nanosecond clocks cannot reach year 1, so the earliest value they
// hold stands for it.
inline constexpr Time kZeroTime = Time::min();

// In UTC, "Z" as the zone: 2024-05-01T10:20:30.5Z; the zero time as 0001-01-01T00:00:00Z.
std::string FormatTime(Time t);

// Accepts any RFC 3339 zone offset and up to nine digits of fraction. The zero time's text gives
// kZeroTime; other points before 1678 or after 2261 are refused, as are malformed texts.
Result<Time> ParseTime(std::string_view text);

}  // namespace korvel::session
