#pragma once

// Cron expressions of seven fields, and their occurrences in a time zone.
//
// The fields, separated by runs of white space: seconds (0-59), minutes (0-59), hours (0-23),
// day of month (1-31), month (1-12 or JAN-DEC), day of week (0-7 or SUN-SAT, 0 and 7 both
// Sunday) and year (1970-2099). Each field is a comma-separated list of items:
//   *          every value            ?      the same as *, in the two day fields only
//   N          one value              N-M    every value from N to M
//   */S, N-M/S every S-th value of the range, from its start
//   N/S        every S-th value from N to the field's largest value
// Names are matched ignoring ASCII case. When both day fields are restricted (neither is "*" or
// "?"), a day matches when either matches, as classic cron does; otherwise the restricted one
// decides.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

#include "scheduling/time_zone.h"
#include "util/time.h"

namespace kovra::scheduling {

class CronExpression {
 public:
  // Parses `text`. Throws kovra::Error whose message says what is wrong ("expected 7 fields,
  // got 5", "minutes: 61 is out of range 0-59", ...).
  static CronExpression parse(std::string_view text);

  // The first instant strictly after `after` at which the wall clock of `zone` matches, in
  // microseconds since the epoch (always a whole second), or nullopt when there is none through
  // the year 2099. Wall-clock times that `zone` skips fire once when the gap ends; times it
  // shows twice fire once, at the earlier instant.
  std::optional<util::Micros> next_after(util::Micros after, const TimeZone& zone) const;

 private:
  CronExpression() = default;

  // The next wall-clock time at or after `local` (seconds since the epoch, local) that matches.
  std::optional<std::int64_t> next_match(std::int64_t local) const;
  bool day_matches(unsigned day, unsigned weekday) const;

  std::uint64_t seconds_ = 0;  // bit N: value N
  std::uint64_t minutes_ = 0;
  std::uint64_t hours_ = 0;
  std::uint64_t days_of_month_ = 0;
  std::uint64_t months_ = 0;
  std::uint64_t days_of_week_ = 0;  // 0 = Sunday; 7 is folded into 0
  std::bitset<130> years_;          // bit N: the year 1970 + N
  bool day_of_month_any_ = false;
  bool day_of_week_any_ = false;
};

}  // namespace kovra::scheduling
