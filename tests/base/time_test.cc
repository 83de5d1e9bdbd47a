/*
 * Checks how an instant is written, parsed, ordered and shifted, and how it is formatted with
 * milliseconds. An instant pairs a point in time with an offset: the offset shapes the text and
 * the range check but takes no part in equality.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace {

using base::Instant;

TEST(Instant, Rfc3339Forms) {
  // Fractions lose their trailing zeros, so 10 ns is written .00000001, and a whole second has no
  // fraction. The offset moves the clock reading: 1700000000 reads 23:13:20 at +01:00 and 16:43:20
  // at -05:30.
  const struct {
    Instant t;
    std::string text;
  } cases[] = {
      {Instant(), "0001-01-01T00:00:00Z"},
      {Instant::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Instant::FromUnix(1, 500'000'000), "1970-01-01T00:00:01.5Z"},
      {Instant::FromUnix(1, 123'456'789), "1970-01-01T00:00:01.123456789Z"},
      {Instant::FromUnix(1, 10), "1970-01-01T00:00:01.00000001Z"},
      {Instant::FromUnix(1'700'000'000, 0, 3600), "2023-11-14T23:13:20+01:00"},
      {Instant::FromUnix(1'700'000'000, 0, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30"},
      {Instant::FromUnix(951'782'400, 0), "2000-02-29T00:00:00Z"},
      {Instant::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Instant::FromUnix(-62167219200, 0), "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto text = c.t.ToRfc3339();
    ASSERT_OK(text);
    EXPECT_EQ(*text, c.text);
    auto back = Instant::ParseRfc3339(c.text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.t) << c.text;
    // Needs its own check, because the comparison above would pass with a wrong offset.
    EXPECT_EQ(back->OffsetSeconds(), c.t.OffsetSeconds());
  }
}

TEST(Instant, YearOutsideRangeCannotBeWritten) {
  // One second past the last instant of year 9999; the next line is one second before year 0.
  EXPECT_FALSE(Instant::FromUnix(253402300800, 0).ToRfc3339().has_value());
  EXPECT_FALSE(Instant::FromUnix(-62167219201, 0).ToRfc3339().has_value());
  // The year is the one in the instant's own offset.
  EXPECT_FALSE(Instant::FromUnix(253402300799, 0, 3600).ToRfc3339().has_value());
}

TEST(Instant, ParseRefusesMalformed) {
  for (std::string_view bad :
       {"", "2024-01-01", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00.Z",
        "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Zjunk", "2024-01-01 00:00:00Z"}) {
    EXPECT_FALSE(Instant::ParseRfc3339(bad).has_value()) << bad;
  }
}

TEST(Instant, OrderingIgnoresOffset) {
  auto utc = Instant::FromUnix(100, 5, 0);
  auto east = Instant::FromUnix(100, 5, 7200);
  EXPECT_EQ(utc, east);
  EXPECT_LT(utc, utc.Add(1));
  // Add counts nanoseconds and borrows from the seconds: 5 - 6 = -1 becomes second 99 with
  // 999999999.
  EXPECT_EQ(utc.Add(-6), Instant::FromUnix(99, 999'999'999));
  EXPECT_TRUE(Instant().IsZero());
  EXPECT_FALSE(Instant::FromUnix(0, 0).IsZero());
}

TEST(Instant, LocalMillisTruncates) {
  // Digits below a millisecond are dropped, so 999999999 ns shows .999 and does not carry into the
  // next second. Unlike RFC 3339 output, years outside 0 to 9999 are written too.
  const struct {
    Instant t;
    std::string text;
  } cases[] = {
      {Instant::FromUnix(1'700'000'000, 999'999'999, 3600), "2023-11-14 23:13:20.999"},
      {Instant(), "0001-01-01 00:00:00.000"},
      {Instant::FromUnix(253'402'300'799, 1'999'999, 0), "9999-12-31 23:59:59.001"},
      {Instant::FromUnix(253'402'300'800, 10'000'000, 0), "10000-01-01 00:00:00.010"},
      {Instant::FromUnix(-62'167'219'201, 0, 0), "-001-12-31 23:59:59.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatLocalMillis(c.t), c.text);
    std::string out = "at ";
    base::AppendLocalMillis(out, c.t);
    EXPECT_EQ(out, "at " + c.text);
  }
}

}  // namespace
