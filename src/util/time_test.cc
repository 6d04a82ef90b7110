/*
 * Exercises the time functions with tables of instants and texts, a walk through the calendar, and
 * the running system clock. The two fixed-width formatters share one table, which also feeds the
 * parser, so a new row there must hold in both directions. Parser tables pair a text with an
 * optional instant, where nullopt means the text must be refused. The tests share nothing but
 * constants, so they can run in any order.
 */
#include "util/time.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kovra::util {
namespace {

// Both texts show `time` after it is held to the RFC 3339 range. micros_text is also parser input
// in the read-back test, so it must be valid RFC 3339 and not merely a matching string.
struct FormatCase {
  Micros time;
  const char* micros_text;
  const char* millis_text;
};

// Negative rows pin rounding toward the past: -1'000'001 must become second 58 with fraction
// 999999, where plain truncating division would give second -1 and a negative fraction. The 1900
// pair lies one second apart and steps from 28 February to 1 March, as 1900 is no leap year, while
// 1600 and 2000 have a 29 February.
constexpr FormatCase kFormatCases[] = {
    {0, "1970-01-01T00:00:00.000000Z", "1970-01-01T00:00:00.000Z"},
    {1, "1970-01-01T00:00:00.000001Z", "1970-01-01T00:00:00.000Z"},
    {-1, "1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999Z"},
    {-1'000'000, "1969-12-31T23:59:59.000000Z", "1969-12-31T23:59:59.000Z"},
    {-1'000'001, "1969-12-31T23:59:58.999999Z", "1969-12-31T23:59:58.999Z"},
    {-86'400'000'000, "1969-12-31T00:00:00.000000Z", "1969-12-31T00:00:00.000Z"},
    {-86'400'000'001, "1969-12-30T23:59:59.999999Z", "1969-12-30T23:59:59.999Z"},
    {1'700'000'000'000'001, "2023-11-14T22:13:20.000001Z", "2023-11-14T22:13:20.000Z"},
    {1'709'164'799'999'999, "2024-02-28T23:59:59.999999Z", "2024-02-28T23:59:59.999Z"},
    {1'709'210'096'789'012, "2024-02-29T12:34:56.789012Z", "2024-02-29T12:34:56.789Z"},
    {1'709'251'200'000'000, "2024-03-01T00:00:00.000000Z", "2024-03-01T00:00:00.000Z"},
    {951'782'400'000'000, "2000-02-29T00:00:00.000000Z", "2000-02-29T00:00:00.000Z"},
    {-2'203'891'201'000'000, "1900-02-28T23:59:59.000000Z", "1900-02-28T23:59:59.000Z"},
    {-2'203'891'200'000'000, "1900-03-01T00:00:00.000000Z", "1900-03-01T00:00:00.000Z"},
    {-11'670'994'676'999'996, "1600-02-29T01:02:03.000004Z", "1600-02-29T01:02:03.000Z"},
    {2'147'483'648'000'000, "2038-01-19T03:14:08.000000Z", "2038-01-19T03:14:08.000Z"},
    {-62'135'596'800'000'000, "0001-01-01T00:00:00.000000Z", "0001-01-01T00:00:00.000Z"},
    {kMinRfc3339Micros, "0000-01-01T00:00:00.000000Z", "0000-01-01T00:00:00.000Z"},
    {kMaxRfc3339Micros, "9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999Z"},
    // Outside the four-digit years: the nearest end of the range.
    {kMaxRfc3339Micros + 1, "9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999Z"},
    {std::numeric_limits<Micros>::max(), "9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999Z"},
    {kMinRfc3339Micros - 1, "0000-01-01T00:00:00.000000Z", "0000-01-01T00:00:00.000Z"},
    {std::numeric_limits<Micros>::min(), "0000-01-01T00:00:00.000000Z", "0000-01-01T00:00:00.000Z"},
};

TEST(TimeTest, FormatsRfc3339Micros) {
  for (const FormatCase& c : kFormatCases) {
    EXPECT_EQ(format_rfc3339_micros(c.time), c.micros_text) << c.time;
  }
}

TEST(TimeTest, FormatsRfc3339Millis) {
  for (const FormatCase& c : kFormatCases) {
    EXPECT_EQ(format_rfc3339_millis(c.time), c.millis_text) << c.time;
  }
}

// The formatted text reads back as the (range-held) instant it shows.
TEST(TimeTest, Rfc3339TextReadsBackAsItsInstant) {
  for (const FormatCase& c : kFormatCases) {
    // Rows outside the four-digit years cannot read back as themselves: kMaxRfc3339Micros + 1 is
    // shown, and so parsed, as kMaxRfc3339Micros.
    const Micros shown = std::clamp(c.time, kMinRfc3339Micros, kMaxRfc3339Micros);
    EXPECT_EQ(parse_rfc3339(c.micros_text), shown) << c.micros_text;
    // This form may drop a zero fraction or cut it to three digits, and the round trip shows that
    // no microsecond is lost by that.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(c.time)), shown) << c.time;
  }
}

TEST(TimeTest, FormatsRfc3339WithUtcOffsetAndShortestFraction) {
  // 250'000 and 1'000 are whole milliseconds and take three digits, 123'456 needs all six, and
  // whole seconds have no "." at all.
  const struct {
    Micros time;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {250'000, "1970-01-01T00:00:00.250+00:00"},
      {1'000, "1970-01-01T00:00:00.001+00:00"},
      {123'456, "1970-01-01T00:00:00.123456+00:00"},
      {-1, "1969-12-31T23:59:59.999999+00:00"},
      {1'893'488'400'000'000, "2030-01-01T09:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.time), c.text) << c.time;
}

TEST(TimeTest, ParsesRfc3339WithOffsetOnly) {
  constexpr Micros k0900 = 1'893'488'400'000'000;  // 2030-01-01T09:00:00Z
  // A local time ahead of UTC names an earlier instant, so the offset is subtracted: 09:00 at
  // +02:00 is 07:00Z, 7'200'000'000 microseconds before k0900. In ".1234567" the seventh digit is
  // dropped, giving 123'456 and not the rounded 123'457.
  const struct {
    const char* text;
    std::optional<Micros> time;
  } cases[] = {
      {"2030-01-01T09:00:00Z", k0900},
      {"2030-01-01t09:00:00z", k0900},
      {"2030-01-01T09:00:00+02:00", k0900 - 7'200'000'000},
      {"2030-01-01T09:00:00-00:30", k0900 + 1'800'000'000},
      {"2030-01-01T09:00:00.5Z", k0900 + 500'000},
      {"2030-01-01T09:00:00.1234567Z", k0900 + 123'456},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000'000},
      {"2030-01-01T09:00:00", std::nullopt},
      {"2030-01-01 09:00:00Z", std::nullopt},
      {"2030-01-01T09:00:00.Z", std::nullopt},
      {"2030-01-01T09:00:00+0200", std::nullopt},
      {"2030-01-01T09:00:00+24:00", std::nullopt},
      {"2030-01-01T09:00:60Z", std::nullopt},
      {"2030-02-29T09:00:00Z", std::nullopt},
      {"2030-13-01T09:00:00Z", std::nullopt},
      {"2030-1-01T09:00:00Z", std::nullopt},
      {" 2030-01-01T09:00:00Z", std::nullopt},
      {"2030-01-01T09:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

TEST(TimeTest, ParsesDateTimeWithoutOffsetAsUtc) {
  // Stricter than parse_rfc3339: lower-case "t", a fraction and a trailing "Z" are refused here
  // though the other parser takes them.
  const struct {
    const char* text;
    std::optional<Micros> time;
  } cases[] = {
      {"2030-01-01T09:00:00", 1'893'488'400'000'000},
      {"1969-12-31T23:59:59", -1'000'000},
      {"2030-01-01t09:00:00", std::nullopt},
      {"2030-01-01 09:00:00", std::nullopt},
      {"2030-01-01T09:00:00Z", std::nullopt},
      {"2030-01-01T09:00:00.5", std::nullopt},
      {"2030-01-01T09:00", std::nullopt},
      {"2030-04-31T09:00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc_date_time(c.text), c.time) << c.text;
}

TEST(TimeTest, SaturatingArithmeticHoldsAtTheEnds) {
  constexpr Micros kMax = std::numeric_limits<Micros>::max();
  constexpr Micros kMin = std::numeric_limits<Micros>::min();
  EXPECT_EQ(saturating_add(1, 2), 3);
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(kMin + 1, -5), kMin);
  // Operands of opposite sign cannot overflow, so the exact sum is expected even with both at the
  // ends.
  EXPECT_EQ(saturating_add(kMax, kMin), -1);
  EXPECT_EQ(saturating_sub(5, 7), -2);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  // The true result is 2^63, one more than kMax. Negating kMin first and then adding would itself
  // overflow, so this row guards against building subtraction that way.
  EXPECT_EQ(saturating_sub(0, kMin), kMax);
  EXPECT_EQ(seconds_to_micros(300), 300'000'000);
  EXPECT_EQ(seconds_to_micros(-2), -2'000'000);
  // The division truncates, so kMax / 1'000'000 is the last whole second that fits and one more is
  // the first to be held: 9'223'372'036'855 seconds. The next line mirrors this at the negative
  // end.
  EXPECT_EQ(seconds_to_micros(kMax / 1'000'000 + 1), kMax);
  EXPECT_EQ(seconds_to_micros(kMin / 1'000'000 - 1), kMin);
}

TEST(TimeTest, WritesIntoBufferWithoutTouchingPastTheText) {
  // One char longer than the text: the '#' in the last place must survive, which shows that
  // neither a NUL nor a stray digit is written past the end.
  char buffer[kRfc3339MicrosLength + 1];
  buffer[kRfc3339MicrosLength] = '#';
  write_rfc3339_micros(-1, buffer);
  EXPECT_EQ(std::string(buffer, kRfc3339MicrosLength), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(buffer[kRfc3339MicrosLength], '#');

  char millis[kRfc3339MillisLength + 1];
  millis[kRfc3339MillisLength] = '#';
  write_rfc3339_millis(1'709'210'096'789'012, millis);
  EXPECT_EQ(std::string(millis, kRfc3339MillisLength), "2024-02-29T12:34:56.789Z");
  EXPECT_EQ(millis[kRfc3339MillisLength], '#');
}

// Every day of years 0000-9999, against std::chrono's calendar.
TEST(TimeTest, DateMatchesChronoCalendarForEveryDay) {
  using namespace std::chrono;
  const auto first = sys_days{year{0} / January / 1};
  const auto last = sys_days{year{9999} / December / 31};
  constexpr Micros kOffsets[] = {0, 43'200'000'000, 86'399'999'999};
  unsigned turn = 0;
  for (sys_days day = first; day <= last; day += days{1}) {
    const year_month_day ymd{day};
    // Negative before 1970, yet adding an offset still stays within the same day: for 1969-12-31,
    // -86'400'000'000 + 86'399'999'999 is -1, its last microsecond.
    const Micros midnight = duration_cast<microseconds>(day.time_since_epoch()).count();
    // Holds "YYYY-MM-DDT" without a NUL, so it must be compared through a string_view with an
    // explicit length.
    char expected[11];
    expected[4] = expected[7] = '-';
    // Writes decimal digits from right to left, padding with zeros: put(5, 3, 2) puts "03" at
    // positions 5 and 6.
    const auto put = [&](int at, unsigned value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10)
        expected[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    put(5, static_cast<unsigned>(ymd.month()), 2);
    put(8, static_cast<unsigned>(ymd.day()), 2);
    expected[10] = 'T';
    // The first, a middle and the last microsecond of the day, in turn.
    const Micros offset = kOffsets[turn++ % 3];
    const std::string text = format_rfc3339_micros(midnight + offset);
    // ASSERT rather than EXPECT, so the first wrong day ends the test instead of reporting up to
    // 3'652'425 of them.
    ASSERT_EQ(text.substr(0, 11), std::string_view(expected, 11)) << midnight + offset;
  }
}

TEST(TimeTest, NowMicrosReadsSystemClock) {
  using namespace std::chrono;
  // Both bounds are cut to microseconds like the value under test, so equal readings are possible
  // and the comparisons allow them.
  const auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const Micros now = now_micros();
  const auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // Also catches a wrong unit, since the present time in milliseconds or seconds would be far
  // below this bound.
  EXPECT_GT(now, 1'700'000'000'000'000);  // after November 2023
}

TEST(TimeTest, ClockSeamTakesNowMicrosOrAFixedValue) {
  const Clock system = now_micros;
  EXPECT_GT(system(), 0);
  const Clock fixed = [] { return Micros{42}; };
  EXPECT_EQ(fixed(), 42);
}

}  // namespace
}  // namespace kovra::util
