#include "scheduling/cron.h"

#include <array>
#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "util/env.h"
#include "util/error.h"
#include "util/text.h"

namespace kovra::scheduling {
namespace {

constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2099;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

struct FieldRule {
  std::string_view name;
  int min;
  int max;
  const std::string_view* names = nullptr;  // names of min, min + 1, ...
  std::size_t name_count = 0;
  bool question_mark = false;  // "?" may stand for "*"
};

constexpr FieldRule kSeconds{"seconds", 0, 59};
constexpr FieldRule kMinutes{"minutes", 0, 59};
constexpr FieldRule kHours{"hours", 0, 23};
constexpr FieldRule kDaysOfMonth{"day of month", 1, 31, nullptr, 0, true};
constexpr FieldRule kMonths{"month", 1, 12, kMonthNames.data(), kMonthNames.size()};
constexpr FieldRule kDaysOfWeek{"day of week", 0, 7, kDayNames.data(), kDayNames.size(), true};
constexpr FieldRule kYears{"year", kFirstYear, kLastYear};

Error field_error(const FieldRule& rule, std::string_view what) {
  return Error("{}: {}", rule.name, what);
}

int parse_value(const FieldRule& rule, std::string_view text) {
  if (rule.names != nullptr) {
    const std::string lower = util::ascii_lower(text);
    for (std::size_t i = 0; i < rule.name_count; ++i) {
      if (lower == rule.names[i]) return rule.min + static_cast<int>(i);
    }
  }
  const auto value = util::env::parse_integer<int>(text);
  if (!value || text.front() == '+') {
    throw field_error(rule, fmt::format("'{}' is not a number", text));
  }
  if (*value < rule.min || *value > rule.max) {
    throw field_error(rule, fmt::format("{} is out of range {}-{}", *value, rule.min, rule.max));
  }
  return *value;
}

// Calls `add` with every value that the field `text` lists; whether it is "*" or "?".
template <typename Add>
bool parse_field(const FieldRule& rule, std::string_view text, Add add) {
  if (text == "*" || (rule.question_mark && text == "?")) {
    for (int value = rule.min; value <= rule.max; ++value) add(value);
    return true;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start);
    if (item.empty()) throw field_error(rule, fmt::format("empty item in '{}'", text));

    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      const auto parsed = util::env::parse_integer<int>(step_text);
      if (!parsed || step_text.front() == '+' || *parsed < 1) {
        throw field_error(rule, fmt::format("'{}' is not a step of at least 1", step_text));
      }
      step = *parsed;
      stepped = true;
    }
    int first = rule.min;
    int last = rule.max;
    if (range != "*") {
      if (range.empty()) throw field_error(rule, fmt::format("'{}' has no range", item));
      if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
        first = parse_value(rule, range.substr(0, dash));
        last = parse_value(rule, range.substr(dash + 1));
        if (first > last) {
          throw field_error(rule, fmt::format("range '{}' ends before it starts", range));
        }
      } else {
        first = parse_value(rule, range);
        if (!stepped) last = first;
      }
    }
    for (int value = first; value <= last; value += step) add(value);

    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The smallest set bit of `mask` at or above `from`, or -1.
int next_bit(std::uint64_t mask, int from) {
  if (from >= 64) return -1;
  const std::uint64_t above = mask >> from;
  return above == 0 ? -1 : from + std::countr_zero(above);
}

std::int64_t day_start(date::year_month_day day) {
  return date::sys_days(day).time_since_epoch().count() * kSecondsPerDay;
}

}  // namespace

CronExpression CronExpression::parse(std::string_view text) {
  const std::vector<std::string_view> fields = util::split_whitespace(text);
  if (fields.size() != 7) throw Error("expected 7 fields, got {}", fields.size());

  CronExpression cron;
  const auto into = [](std::uint64_t& mask) {
    return [&mask](int value) { mask |= 1ULL << value; };
  };
  parse_field(kSeconds, fields[0], into(cron.seconds_));
  parse_field(kMinutes, fields[1], into(cron.minutes_));
  parse_field(kHours, fields[2], into(cron.hours_));
  cron.day_of_month_any_ = parse_field(kDaysOfMonth, fields[3], into(cron.days_of_month_));
  parse_field(kMonths, fields[4], into(cron.months_));
  cron.day_of_week_any_ = parse_field(
      kDaysOfWeek, fields[5], [&cron](int value) { cron.days_of_week_ |= 1ULL << (value % 7); });
  parse_field(kYears, fields[6], [&cron](int value) { cron.years_.set(value - kFirstYear); });
  return cron;
}

bool CronExpression::day_matches(unsigned day, unsigned weekday) const {
  const bool by_month = (days_of_month_ >> day & 1) != 0;
  const bool by_week = (days_of_week_ >> weekday & 1) != 0;
  if (!day_of_month_any_ && !day_of_week_any_) return by_month || by_week;
  return by_month && by_week;
}

std::optional<std::int64_t> CronExpression::next_match(std::int64_t local) const {
  const std::int64_t first_second = day_start(date::year{kFirstYear} / 1 / 1);
  if (local < first_second) local = first_second;
  // Each round either returns or moves `local` forward to the start of the next candidate
  // year, month, day, hour, minute or second, so the loop ends by the last year.
  while (true) {
    std::int64_t days = local / kSecondsPerDay;
    std::int64_t second_of_day = local % kSecondsPerDay;
    if (second_of_day < 0) {
      second_of_day += kSecondsPerDay;
      --days;
    }
    const date::sys_days today{date::days(days)};
    const date::year_month_day ymd{today};
    const int year = static_cast<int>(ymd.year());
    const unsigned month = static_cast<unsigned>(ymd.month());
    const unsigned day = static_cast<unsigned>(ymd.day());
    if (year > kLastYear) return std::nullopt;

    if (!years_.test(static_cast<std::size_t>(year - kFirstYear))) {
      int next = year + 1;
      while (next <= kLastYear && !years_.test(static_cast<std::size_t>(next - kFirstYear))) ++next;
      if (next > kLastYear) return std::nullopt;
      local = day_start(date::year{next} / 1 / 1);
      continue;
    }
    if ((months_ >> month & 1) == 0) {
      const date::year_month next = date::year_month(ymd.year(), ymd.month()) + date::months(1);
      local = day_start(next / 1);
      continue;
    }
    const unsigned weekday = date::weekday(today).c_encoding();
    if (!day_matches(day, weekday)) {
      local = (days + 1) * kSecondsPerDay;
      continue;
    }
    const auto hour = static_cast<int>(second_of_day / 3'600);
    const auto minute = static_cast<int>(second_of_day / 60 % 60);
    const auto second = static_cast<int>(second_of_day % 60);
    const std::int64_t midnight = days * kSecondsPerDay;
    const int next_hour = next_bit(hours_, hour);
    if (next_hour < 0) {
      local = midnight + kSecondsPerDay;
      continue;
    }
    if (next_hour != hour) {
      local = midnight + next_hour * 3'600;
      continue;
    }
    const int next_minute = next_bit(minutes_, minute);
    if (next_minute < 0) {
      local = midnight + (hour + 1) * 3'600;
      continue;
    }
    if (next_minute != minute) {
      local = midnight + hour * 3'600 + next_minute * 60;
      continue;
    }
    const int next_second = next_bit(seconds_, second);
    if (next_second < 0) {
      local = midnight + hour * 3'600 + (minute + 1) * 60;
      continue;
    }
    return midnight + hour * 3'600 + minute * 60 + next_second;
  }
}

std::optional<util::Micros> CronExpression::next_after(util::Micros after,
                                                       const TimeZone& zone) const {
  // Floor to whole seconds, so that a fraction past a matching second rules that second out.
  std::int64_t after_seconds = after / kMicrosPerSecond;
  if (after % kMicrosPerSecond < 0) --after_seconds;
  const std::int64_t end_seconds = day_start(date::year{kLastYear + 1} / 1 / 1);
  if (after_seconds >= end_seconds) return std::nullopt;

  // Wall-clock times before the local time of `after` map to instants at or before it (the
  // mapping never goes backwards), so the search starts there. Times shown twice map to their
  // earlier instant, which may lie before `after`: those are passed over.
  std::int64_t local = zone.local_seconds(after_seconds);
  while (true) {
    const std::optional<std::int64_t> match = next_match(local);
    if (!match) return std::nullopt;
    const std::int64_t instant = zone.utc_seconds(*match);
    if (instant * kMicrosPerSecond > after) return instant * kMicrosPerSecond;
    local = *match + 1;
  }
}

}  // namespace kovra::scheduling
