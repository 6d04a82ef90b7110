/*
 * Converts between microseconds since 1970-01-01 UTC and RFC 3339 text, and does arithmetic on
 * such times that stops at the type's limits instead of overflowing. Formatting clamps the time,
 * splits it into a day number and a time of day, turns the day into a calendar date and writes
 * fixed-width digits into a buffer. Parsing goes the other way: small readers move a shared
 * position through the text, the fields are range-checked, and the date becomes a day count.
 * Malformed text gives nullopt, and the parsers require the whole text to be used up.
 */
#include "util/time.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace kovra::util {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Carries the date from civil_from_days to the formatter. `year` is signed because dates before
// year 0 can be represented.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Howard Hinnant's civil_from_days: the proleptic Gregorian date `days` after 1970-01-01.
constexpr CivilDate civil_from_days(std::int64_t days) noexcept {
  // Years are counted from 1 March, which puts the leap day last. Day 0 becomes 719468: era 4,
  // day_of_era 135080, year_of_era 369, day_of_year 306 and shifted_month 10, which gives 1
  // January 1970.
  days += 719'468;  // days from 0000-03-01 to 1970-01-01
  // An era is 400 years, or 146097 days. Division truncates towards zero, so negative values are
  // shifted first to round down: -1 gives era -1 and day_of_era 146096, where plain division would
  // give era 0 and a negative remainder.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);  // [0, 146096]
  // [0, 399]
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Any five months in a row from March or from August have 153 days, so this linear formula finds
  // the month without a table, and the next line inverts it to get the day.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // [0, 11], March first
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February belong to the March-based year before, so they need one added.
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Howard Hinnant's days_from_civil: the days from 1970-01-01 to the proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // Moves January and February into the previous March-based year, the reverse of the last step in
  // civil_from_days. For January of year 0 this gives -1, which is why the era below is also
  // rounded down.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);  // [0, 399]
  // Counts days from 1 March: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

constexpr bool is_leap_year(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, as it indexes the table unchecked.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads exactly `width` ASCII digits at `text[*at]` and moves past them.
bool read_digits(std::string_view text, std::size_t* at, int width, unsigned* value) noexcept {
  // On failure neither `*at` nor `*value` changes, since both are set only after the last digit
  // has been accepted.
  if (text.size() < *at + static_cast<std::size_t>(width)) return false;
  unsigned result = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[*at + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<unsigned>(c - '0');
  }
  *at += static_cast<std::size_t>(width);
  *value = result;
  return true;
}

// Takes one character in either of two forms. For punctuation callers pass the same character
// twice; `*at` moves only on a match.
bool read_char(std::string_view text, std::size_t* at, char lower, char upper) noexcept {
  if (*at >= text.size() || (text[*at] != lower && text[*at] != upper)) return false;
  ++*at;
  return true;
}

// Reads "YYYY-MM-DDTHH:MM:SS" from the start of `text` as a UTC instant in whole seconds and
// leaves `*at` after it.
std::optional<Micros> read_date_time(std::string_view text, std::size_t* at) noexcept {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first mismatch, with `*at` left wherever it got to, so the position
  // means something only on success.
  if (!read_digits(text, at, 4, &year) || !read_char(text, at, '-', '-') ||
      !read_digits(text, at, 2, &month) || !read_char(text, at, '-', '-') ||
      !read_digits(text, at, 2, &day) || !read_char(text, at, 't', 'T') ||
      !read_digits(text, at, 2, &hour) || !read_char(text, at, ':', ':') ||
      !read_digits(text, at, 2, &minute) || !read_char(text, at, ':', ':') ||
      !read_digits(text, at, 2, &second)) {
    return std::nullopt;
  }
  // The month is tested before days_in_month uses it as an index, so the order of these conditions
  // matters. A second of 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(year, month, day);
  return (days * 86'400 + hour * 3'600 + minute * 60 + second) * kMicrosPerSecond;
}

// Writes `value` as exactly `width` decimal digits, most significant first.
inline void write_digits(char* out, std::uint64_t value, int width) noexcept {
  // Fills from the right and drops digits that do not fit, so the caller must make sure that the
  // value has at most `width` digits.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Writes "YYYY-MM-DDTHH:MM:SS.<fraction_digits>Z"; fraction_digits is 3 or 6.
void write_rfc3339(Micros time, int fraction_digits, char* out) noexcept {
  // The clamp comes before anything is split: the year is written as four digits from an unsigned
  // value, so a negative or five-digit year would come out wrong. Times outside the range are
  // shown as the nearest bound.
  time = std::clamp(time, kMinRfc3339Micros, kMaxRfc3339Micros);
  // Floor division, so times before the epoch fall into the previous day.
  std::int64_t days = time / kMicrosPerDay;
  std::int64_t micros_of_day = time % kMicrosPerDay;
  // For -1 the division gives day 0 and remainder -1; the correction makes it day -1 with
  // 86399999999 microseconds, which is 1969-12-31T23:59:59.999999.
  if (micros_of_day < 0) {
    micros_of_day += kMicrosPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const auto seconds_of_day = static_cast<std::uint64_t>(micros_of_day / kMicrosPerSecond);
  const auto micros = static_cast<std::uint64_t>(micros_of_day % kMicrosPerSecond);

  write_digits(out, static_cast<std::uint64_t>(date.year), 4);
  out[4] = '-';
  write_digits(out + 5, date.month, 2);
  out[7] = '-';
  write_digits(out + 8, date.day, 2);
  out[10] = 'T';
  write_digits(out + 11, seconds_of_day / 3'600, 2);
  out[13] = ':';
  write_digits(out + 14, seconds_of_day / 60 % 60, 2);
  out[16] = ':';
  write_digits(out + 17, seconds_of_day % 60, 2);
  out[19] = '.';
  if (fraction_digits == 6) {
    write_digits(out + 20, micros, 6);
  } else {
    // Truncates rather than rounds, so 999999 microseconds become 999 and never carry into the
    // seconds already written.
    write_digits(out + 20, micros / 1'000, 3);
  }
  // The last byte written is at index 26 for six digits or 23 for three, so `out` needs 27 or 24
  // bytes. No terminating NUL is added.
  out[20 + fraction_digits] = 'Z';
}

}  // namespace

// Reads the wall clock, so a later call can return a smaller value if the system time is set back.
Micros now_micros() noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write_rfc3339_micros(Micros time, char* out) noexcept { write_rfc3339(time, 6, out); }

void write_rfc3339_millis(Micros time, char* out) noexcept { write_rfc3339(time, 3, out); }

std::string format_rfc3339_micros(Micros time) {
  std::string text(kRfc3339MicrosLength, '\0');
  write_rfc3339_micros(time, text.data());
  return text;
}

std::string format_rfc3339_millis(Micros time) {
  std::string text(kRfc3339MillisLength, '\0');
  write_rfc3339_millis(time, text.data());
  return text;
}

std::string format_rfc3339_utc(Micros time) {
  std::string text = format_rfc3339_micros(time);  // "...THH:MM:SS.ffffffZ"
  // The dot is at index 19 and the fraction at 20 to 25. A zero fraction goes together with its
  // dot, ".120000" is cut to ".120", and anything finer keeps six digits. Each cut also removes
  // the "Z", which the numeric offset replaces.
  if (text.compare(20, 6, "000000") == 0) {
    text.resize(19);
  } else if (text.compare(23, 3, "000") == 0) {
    text.resize(23);
  } else {
    text.resize(26);
  }
  return text + "+00:00";
}

std::optional<Micros> parse_rfc3339(std::string_view text) {
  std::size_t at = 0;
  std::optional<Micros> time = read_date_time(text, &at);
  if (!time) return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    Micros fraction = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      // Digits after the sixth are checked but not added, so ".1234567" counts as 123456
      // microseconds.
      if (at - first < 6) fraction = fraction * 10 + (text[at] - '0');
    }
    // A dot must be followed by at least one digit.
    if (at == first) return std::nullopt;
    // Scales short fractions to microseconds: ".5" is read as 5 and multiplied by ten five times,
    // giving 500000.
    for (std::size_t digits = at - first; digits < 6; ++digits) fraction *= 10;
    *time += fraction;
  }
  if (read_char(text, &at, 'z', 'Z')) return at == text.size() ? time : std::nullopt;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const bool ahead = text[at++] == '+';
  unsigned hours = 0, minutes = 0;
  if (!read_digits(text, &at, 2, &hours) || !read_char(text, &at, ':', ':') ||
      !read_digits(text, &at, 2, &minutes) || at != text.size() || hours > 23 || minutes > 59) {
    return std::nullopt;
  }
  const Micros offset = (hours * 3'600 + minutes * 60) * kMicrosPerSecond;
  // A local time ahead of UTC is a later reading of the same instant, so its offset is subtracted:
  // 12:00+02:00 is 10:00 UTC.
  return ahead ? *time - offset : *time + offset;
}

std::optional<Micros> parse_utc_date_time(std::string_view text) {
  std::size_t at = 0;
  // read_date_time also takes a lower-case "t", which this form does not.
  if (text.size() > 10 && text[10] != 'T') return std::nullopt;
  std::optional<Micros> time = read_date_time(text, &at);
  // Anything after the seconds, including a fraction or a "Z", makes the text invalid.
  return time && at == text.size() ? time : std::nullopt;
}

Micros saturating_add(Micros time, Micros delta) noexcept {
  Micros sum = 0;
  if (!__builtin_add_overflow(time, delta, &sum)) return sum;
  // A sum can overflow only when both values have the same sign, so the sign of `delta` tells
  // which limit was passed.
  return delta > 0 ? std::numeric_limits<Micros>::max() : std::numeric_limits<Micros>::min();
}

Micros saturating_sub(Micros time, Micros earlier) noexcept {
  Micros difference = 0;
  if (!__builtin_sub_overflow(time, earlier, &difference)) return difference;
  // A difference overflows only when the signs differ: subtracting a negative value can only pass
  // the maximum, and a positive one the minimum.
  return earlier < 0 ? std::numeric_limits<Micros>::max() : std::numeric_limits<Micros>::min();
}

Micros seconds_to_micros(std::int64_t seconds) noexcept {
  Micros micros = 0;
  if (!__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) return micros;
  // The factor is positive, so an overflowing product goes past the limit on the side of
  // `seconds`; zero cannot overflow.
  return seconds > 0 ? std::numeric_limits<Micros>::max() : std::numeric_limits<Micros>::min();
}

}  // namespace kovra::util
