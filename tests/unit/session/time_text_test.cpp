/*
 * Checks the conversion between Time and its text form in both directions: FormatTime writes UTC,
 * and ParseTime also accepts zone offsets and refuses malformed text or times it cannot represent.
 */
#include "session/time_text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvel::session {
namespace {

using namespace std::chrono;

Time At(sys_days day, nanoseconds since) { return Time(day.time_since_epoch() + since); }

TEST(TimeTextTest, FormatsInUtcWithTheFractionOnlyAsFarAsNeeded) {
  const sys_days day = 2024y / May / 1;
  // kZeroTime is the start of year 1, whereas a default Time() is the 1970 epoch.
  const struct {
    Time time;
    const char* text;
  } cases[] = {
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {At(day, 10h + 20min + 30s), "2024-05-01T10:20:30Z"},
      {At(day, 10h + 20min + 30s + 500ms), "2024-05-01T10:20:30.5Z"},
      {At(day, 10h + 20min + 30s + 123456789ns), "2024-05-01T10:20:30.123456789Z"},
      {At(day, 10h + 20min + 30s + 1000ns), "2024-05-01T10:20:30.000001Z"},
      {Time(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.time), c.text);
    auto parsed = ParseTime(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

TEST(TimeTextTest, ParsesZoneOffsetsToTheSameInstant) {
  // Worked through: 10:20:30.25 less 8 hours is 02:20:30.25, and 21:50:30.25 on 30 April plus 4:30
  // is the same instant on 1 May. A tenth fraction digit is dropped.
  const Time utc = At(2024y / May / 1, 2h + 20min + 30s + 250ms);
  for (const char* text : {"2024-05-01T10:20:30.25+08:00", "2024-04-30T21:50:30.25-04:30",
                           "2024-05-01t02:20:30.250z", "2024-05-01T02:20:30.2500000001Z"}) {
    auto parsed = ParseTime(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, utc) << text;
  }
}

TEST(TimeTextTest, RefusesMalformedAndUnreachableTimes) {
  for (const char* text :
       {"", "2024-05-01", "2024-05-01T10:20:30", "2024-05-01 10:20:30Z", "2024-13-01T10:20:30Z",
        "2024-02-30T10:20:30Z", "2024-05-01T24:00:00Z", "2024-05-01T10:20:30.Z",
        "2024-05-01T10:20:30+0800", "2024-05-01T10:20:30Zjunk", "0001-01-01T00:00:01Z",
        "9999-12-31T23:59:59Z"}) {
    // Years 1 and 9999 lie beyond 64-bit nanoseconds around 1970; only the exact zero time is
    // accepted.
    EXPECT_FALSE(ParseTime(text)) << text;
  }
}

}  // namespace
}  // namespace korvel::session
