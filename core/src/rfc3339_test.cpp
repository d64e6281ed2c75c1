/*
 * Checks the time stamp writer, the reader and the comparison against tables of exact texts and
 * moments. The expected moments are built from calendar fields with the chrono library, not with
 * the code under test, so a mistake shared by writer and reader still shows.
 */
#include "core/src/rfc3339.h"

#include <gtest/gtest.h>

namespace glimmerbox_core {
namespace {

using namespace std::chrono;

struct Moment {
  sys_seconds seconds;
  std::uint32_t nanos;
};

// Doesn't check its fields, which lets the tests build years such as 10000 and -1 that the writer
// must refuse.
Moment at(int y, unsigned m, unsigned d, int h, int min, int s, std::uint32_t ns = 0) {
  return {sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s}, ns};
}

TEST(Rfc3339, WritesUtcWithAFractionOnlyWhenNeeded) {
  // The fractions cover no digits, one digit, all nine, leading zeros that must stay (1 ns) and
  // trailing zeros that must go (120,000 ns is ".00012").
  const struct {
    Moment time;
    const char* text;
  } cases[] = {
      {at(2026, 3, 1, 9, 15, 0), "2026-03-01T09:15:00Z"},
      {at(2026, 3, 1, 9, 15, 0, 500'000'000), "2026-03-01T09:15:00.5Z"},
      {at(2026, 3, 1, 9, 15, 0, 123'456'789), "2026-03-01T09:15:00.123456789Z"},
      {at(2026, 3, 1, 9, 15, 0, 1), "2026-03-01T09:15:00.000000001Z"},
      {at(2026, 3, 1, 9, 15, 0, 120'000), "2026-03-01T09:15:00.00012Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
      {at(1, 2, 3, 4, 5, 6), "0001-02-03T04:05:06Z"},
      {at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {at(2024, 2, 29, 12, 0, 0), "2024-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time.seconds, c.time.nanos), c.text);
  }
  // One second past the last year that can be written, and one second before year 0.
  EXPECT_FALSE(format_rfc3339(at(10000, 1, 1, 0, 0, 0).seconds));
  EXPECT_FALSE(format_rfc3339(at(-1, 12, 31, 23, 59, 59).seconds));
  // The clock's own nanosecond time points go through the same writer.
  EXPECT_EQ(format_rfc3339(sys_days{2026y / 3 / 1} + hours{9} + milliseconds{250}),
            "2026-03-01T09:00:00.25Z");
}

TEST(Rfc3339, NowIsReadableUtc) {
  const std::string now = now_rfc3339();
  EXPECT_TRUE(now.ends_with("Z"));
  const auto parsed = parse_rfc3339(now);
  ASSERT_TRUE(parsed) << now;
  // The clock is read again after the stamp was made, so the two may differ a little; five seconds
  // leaves room for a slow machine.
  EXPECT_LT(abs(parsed->seconds - floor<seconds>(system_clock::now())), seconds{5});
}

// The half second is the later moment yet the smaller text. SQL that compares stamps as text has
// this order between a whole second and its fractions, and a change to the written form would
// alter it.
TEST(Rfc3339, AStampWithAFractionSortsBeforeTheWholeSecondAsText) {
  // Times are compared as text in SQL: "." sorts before "Z".
  EXPECT_LT(std::string("2026-03-01T09:15:00.5Z"), std::string("2026-03-01T09:15:00Z"));
}

TEST(Rfc3339, ReadsOffsetsAndFractionsOfAnyLength) {
  // The offset is expected beside the moment because the reader keeps it: 10:15 at +01:00 is 09:15
  // UTC with 60, and 00:15 at -09:30 is 09:45 UTC with -570. The 13-digit fraction is cut to nine
  // digits, not rounded.
  const struct {
    const char* text;
    Moment instant;
    int offset;
  } cases[] = {
      {"2026-03-01T09:15:00Z", at(2026, 3, 1, 9, 15, 0), 0},
      {"2026-03-01t09:15:00z", at(2026, 3, 1, 9, 15, 0), 0},
      {"2026-03-01T09:15:00.5Z", at(2026, 3, 1, 9, 15, 0, 500'000'000), 0},
      {"2026-03-01T09:15:00.1234567891234Z", at(2026, 3, 1, 9, 15, 0, 123'456'789), 0},
      {"2026-03-01T10:15:00+01:00", at(2026, 3, 1, 9, 15, 0), 60},
      {"2026-03-01T00:15:00-09:30", at(2026, 3, 1, 9, 45, 0), -570},
      {"2024-02-29T00:00:00+00:00", at(2024, 2, 29, 0, 0, 0), 0},
      {"0001-01-01T00:00:00Z", at(1, 1, 1, 0, 0, 0), 0},
      {"9999-12-31T23:59:59.999999999Z", at(9999, 12, 31, 23, 59, 59, 999'999'999), 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->seconds, c.instant.seconds) << c.text;
    EXPECT_EQ(parsed->nanos, c.instant.nanos) << c.text;
    EXPECT_EQ(parsed->offset_minutes, c.offset) << c.text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotAStamp) {
  // Most entries differ from a good stamp in one place: a space for the "T", a date that doesn't
  // exist, hour 24, second 60, a point without digits, an offset without its colon, a one-digit
  // month, or text before or after the stamp.
  for (const char* text :
       {"", "2026-03-01", "2026-03-01T09:15:00", "2026-03-01 09:15:00Z", "2026-02-30T00:00:00Z",
        "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z",
        "2026-03-01T09:60:00Z", "2026-03-01T09:15:60Z", "2026-03-01T09:15:00.Z",
        "2026-03-01T09:15:00+0100", "2026-03-01T09:15:00+24:00", "2026-3-01T09:15:00Z",
        "2026-03-01T09:15:00Zjunk", "+2026-03-01T09:15:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(Rfc3339, ComparesAsInstantsAcrossOffsets) {
  // The same instant under two offsets is equal, although as text the first is greater.
  EXPECT_EQ(compare_rfc3339("2026-03-01T10:15:00+01:00", "2026-03-01T09:15:00Z"),
            std::strong_ordering::equal);
  EXPECT_EQ(compare_rfc3339("2026-03-01T10:14:00+01:00", "2026-03-01T09:15:00Z"),
            std::strong_ordering::less);
  // One unreadable side is enough to give no order at all.
  EXPECT_FALSE(compare_rfc3339("yesterday", "2026-03-01T09:15:00Z"));
}

}  // namespace
}  // namespace glimmerbox_core
