/*
 * Converts between nanosecond UTC time points and RFC 3339 text. Parsing walks the text with a
 * single cursor that the two helpers move on only when they succeed, and the whole text must be
 * used up. The fields are then checked, shifted to UTC and held to the clock's range in whole
 * seconds before the fraction is added. Both directions deal with the zero time first, because its
 * stored value is not the year its text names.
 */
#include "session/time_text.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>

namespace korvel::session {

namespace {

using namespace std::chrono;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // On failure pos stays where it was, but out may already hold the digits read so far.
  if (pos + width > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatTime(Time t) {
  // The smallest nanosecond count falls in 1677, some minutes after a midnight that the clock
  // cannot hold, so the split below would overflow on it.
  if (t == kZeroTime) return std::string(kZeroText);
  // Rounding down, not toward zero, keeps the time of day non-negative for points before 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> clock(t - day);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto nanos = clock.subseconds().count(); nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Half a second is "500000000" and becomes "5". A nonzero value has a digit that stays.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

Result<Time> ParseTime(std::string_view text) {
  if (text == kZeroText) return kZeroTime;
  const auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", text)); };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!Digits(text, pos, 4, y) || !Expect(text, pos, '-') || !Digits(text, pos, 2, mo) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, d)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return bad();
  ++pos;
  if (!Digits(text, pos, 2, h) || !Expect(text, pos, ':') || !Digits(text, pos, 2, mi) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, s)) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits past the ninth are accepted but dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and gets eight zeros, 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // Minutes ahead of UTC, subtracted later: 10:00+02:00 gives 120 and so 08:00Z.
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // Refuses dates such as 30 February, and a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) {
    return Fail(fmt::format("parsing time \"{}\": out of range", text));
  }
  // Whole seconds first: the nanosecond clock overflows outside 1678..2261.
  const sys_seconds secs =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - minutes(offsetMinutes);
  // One second less than the clock holds, so that adding a fraction cannot overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs.time_since_epoch().count() > kLimit || secs.time_since_epoch().count() < -kLimit) {
    return Fail(fmt::format("parsing time \"{}\": out of range", text));
  }
  return Time(duration_cast<nanoseconds>(secs.time_since_epoch()) + nanoseconds(nanos));
}

}  // namespace korvel::session
