#include "util/time.h"

#include <algorithm>
#include <chrono>

namespace kovra::util {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Howard Hinnant's civil_from_days: the proleptic Gregorian date `days` after 1970-01-01.
constexpr CivilDate civil_from_days(std::int64_t days) noexcept {
  days += 719'468;  // days from 0000-03-01 to 1970-01-01
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);  // [0, 146096]
  // [0, 399]
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // [0, 11], March first
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Writes `value` as exactly `width` decimal digits, most significant first.
inline void write_digits(char* out, std::uint64_t value, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Writes "YYYY-MM-DDTHH:MM:SS.<fraction_digits>Z"; fraction_digits is 3 or 6.
void write_rfc3339(Micros time, int fraction_digits, char* out) noexcept {
  time = std::clamp(time, kMinRfc3339Micros, kMaxRfc3339Micros);
  // Floor division, so times before the epoch fall into the previous day.
  std::int64_t days = time / kMicrosPerDay;
  std::int64_t micros_of_day = time % kMicrosPerDay;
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
    write_digits(out + 20, micros / 1'000, 3);
  }
  out[20 + fraction_digits] = 'Z';
}

}  // namespace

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

}  // namespace kovra::util
