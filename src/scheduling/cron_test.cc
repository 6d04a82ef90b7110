/*
 * Checks cron parsing, the search for the next occurrence and the lookup of time zones by name.
 * The tables of occurrences hold plain text, which expect_next turns into an expression, a zone
 * and an instant before it compares the formatted answer with the expected text. Refusals by the
 * parser are compared by their full message, so a change of wording there fails here too. The
 * dates are fixed, so the results do not depend on the day of the run.
 */
#include "scheduling/cron.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scheduling/time_zone.h"
#include "util/error.h"
#include "util/time.h"

namespace kovra::scheduling {
namespace {

// Throws on unreadable text, so a typing mistake in a table stops the test with that text instead
// of comparing a wrong instant.
util::Micros at(const char* text) {
  const auto instant = util::parse_rfc3339(text);
  if (!instant) throw std::invalid_argument(text);
  return *instant;
}

// Comparing text rather than microseconds lets a failure show readable times. The formatter writes
// the offset as "+00:00", so the expected column must use that form, although the inputs may end
// in "Z".
std::string text_of(std::optional<util::Micros> instant) {
  return instant ? util::format_rfc3339_utc(*instant) : "none";
}

// Throws for an unknown name, so a missing zone shows up as its name and not as a wrong
// occurrence.
TimeZone zone(const char* name) {
  const auto found = TimeZone::find(name);
  if (!found) throw std::invalid_argument(name);
  return *found;
}

struct NextCase {
  const char* expression;
  const char* zone;  // nullptr: UTC
  const char* after;
  const char* next;  // "none" when there is no occurrence
};

void expect_next(const NextCase& c) {
  const CronExpression cron = CronExpression::parse(c.expression);
  // A null zone takes the default TimeZone, while the name "UTC" goes through the lookup; the last
  // row of the daylight saving table covers that second way.
  const TimeZone tz = c.zone == nullptr ? TimeZone() : zone(c.zone);
  // The streamed text identifies the row, since a failure in this helper reports the same source
  // line for every case.
  EXPECT_EQ(text_of(cron.next_after(at(c.after), tz)), c.next)
      << c.expression << " in " << (c.zone ? c.zone : "UTC") << " after " << c.after;
}

TEST(CronNextRun, InUtc) {
  // Steps count from the start of their range: "50/5" gives minutes 50 and 55, so after 09:56 the
  // next is 10:50, and "9-17/4" gives hours 9, 13 and 17. With both day fields set, "13 * FRI"
  // first finds Friday January 4 and, after Friday the 11th, Sunday the 13th. Years end at 2099,
  // hence "none" after its last midnight.
  const NextCase cases[] = {
      {"0 */5 * * * * *", nullptr, "2030-01-01T09:02:30Z", "2030-01-01T09:05:00+00:00"},
      // Strictly after: an occurrence at the reference time itself is passed over.
      {"0 */5 * * * * *", nullptr, "2030-01-01T09:05:00Z", "2030-01-01T09:10:00+00:00"},
      {"0 */5 * * * * *", nullptr, "2030-01-01T09:04:59.999999Z", "2030-01-01T09:05:00+00:00"},
      {"0 */5 * * * * *", nullptr, "2030-01-01T09:05:00.000001Z", "2030-01-01T09:10:00+00:00"},
      {"0 0 10 * * * *", nullptr, "2030-01-01T10:00:00.5Z", "2030-01-02T10:00:00+00:00"},
      {"0 0 10 * * * *", nullptr, "2030-12-31T11:00:00Z", "2031-01-01T10:00:00+00:00"},
      {"15,45 * * * * * *", nullptr, "2030-01-01T09:00:45Z", "2030-01-01T09:01:15+00:00"},
      {"0 50/5 * * * * *", nullptr, "2030-01-01T09:52:00Z", "2030-01-01T09:55:00+00:00"},
      {"0 50/5 * * * * *", nullptr, "2030-01-01T09:56:00Z", "2030-01-01T10:50:00+00:00"},
      {"0 0 9-17/4 * * * *", nullptr, "2030-01-01T13:00:00Z", "2030-01-01T17:00:00+00:00"},
      {"0 0 9-17/4 * * * *", nullptr, "2030-01-01T17:00:00Z", "2030-01-02T09:00:00+00:00"},
      // A day that exists only in leap years.
      {"0 30 9 29 2 * *", nullptr, "2030-01-01T00:00:00Z", "2032-02-29T09:30:00+00:00"},
      {"0 0 0 * * MON *", nullptr, "2030-01-01T00:00:00Z", "2030-01-07T00:00:00+00:00"},
      {"0 0 0 ? * sun *", nullptr, "2030-01-01T00:00:00Z", "2030-01-06T00:00:00+00:00"},
      {"0 0 0 * * 7 *", nullptr, "2030-01-01T00:00:00Z", "2030-01-06T00:00:00+00:00"},
      {"0 0 0 * * 5-7 *", nullptr, "2030-01-04T00:00:00Z", "2030-01-05T00:00:00+00:00"},
      // Both day fields restricted: either one matches.
      {"0 0 0 13 * FRI *", nullptr, "2030-01-01T00:00:00Z", "2030-01-04T00:00:00+00:00"},
      {"0 0 0 13 * FRI *", nullptr, "2030-01-11T00:00:00Z", "2030-01-13T00:00:00+00:00"},
      // One restricted: it alone decides.
      {"0 0 0 13 * ? *", nullptr, "2030-01-01T00:00:00Z", "2030-01-13T00:00:00+00:00"},
      {"0 0 0 1 Jan,JUL * *", nullptr, "2030-01-01T00:00:00Z", "2030-07-01T00:00:00+00:00"},
      {"0 0 0 1 1 * 2031", nullptr, "2030-06-01T00:00:00Z", "2031-01-01T00:00:00+00:00"},
      {"0 0 0 1 1 * 2031", nullptr, "2031-01-01T00:00:00Z", "none"},
      {"0 0 0 1 1 * 2099", nullptr, "2098-06-01T00:00:00Z", "2099-01-01T00:00:00+00:00"},
      {"0 0 0 * * * *", nullptr, "2099-12-31T00:00:00Z", "none"},
      {"0 0 0 * * * *", nullptr, "9999-12-31T00:00:00Z", "none"},
      {"0 0 0 1 1 * *", nullptr, "1969-06-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      // A date that never exists.
      {"0 0 12 31 2 * *", nullptr, "2030-01-01T00:00:00Z", "none"},
  };
  for (const NextCase& c : cases) expect_next(c);
}

// Berlin in 2030: clocks spring forward on March 31 at 02:00 CET (to 03:00 CEST, 01:00Z) and
// fall back on October 27 at 03:00 CEST (to 02:00 CET, 01:00Z).
TEST(CronNextRun, InAZoneWithDaylightSaving) {
  const NextCase cases[] = {
      {"0 0 9 * * * *", "Europe/Berlin", "2030-01-15T00:00:00Z", "2030-01-15T08:00:00+00:00"},
      {"0 0 9 * * * *", "Europe/Berlin", "2030-07-15T00:00:00Z", "2030-07-15T07:00:00+00:00"},
      {"0 0 9 * * * *", "Europe/Berlin", "2030-01-15T08:00:00Z", "2030-01-16T08:00:00+00:00"},
      // A skipped wall-clock time fires once, when the gap ends.
      {"0 30 2 * * * *", "Europe/Berlin", "2030-03-30T12:00:00Z", "2030-03-31T01:00:00+00:00"},
      {"0 30 2 * * * *", "Europe/Berlin", "2030-03-31T01:00:00Z", "2030-04-01T00:30:00+00:00"},
      {"0 */15 2 * * * *", "Europe/Berlin", "2030-03-31T00:00:00Z", "2030-03-31T01:00:00+00:00"},
      {"0 */15 2 * * * *", "Europe/Berlin", "2030-03-31T01:00:00Z", "2030-04-01T00:00:00+00:00"},
      {"0 0 * * * * *", "Europe/Berlin", "2030-03-31T00:30:00Z", "2030-03-31T01:00:00+00:00"},
      {"0 0 * * * * *", "Europe/Berlin", "2030-03-31T01:00:00Z", "2030-03-31T02:00:00+00:00"},
      {"0 59 1 * * * *", "Europe/Berlin", "2030-03-31T00:00:00Z", "2030-03-31T00:59:00+00:00"},
      // A wall-clock time shown twice fires once, at its first instant.
      {"0 30 2 * * * *", "Europe/Berlin", "2030-10-26T12:00:00Z", "2030-10-27T00:30:00+00:00"},
      {"0 30 2 * * * *", "Europe/Berlin", "2030-10-27T00:30:00Z", "2030-10-28T01:30:00+00:00"},
      // From within the repeated hour the passed first instant does not count.
      {"0 30 2 * * * *", "Europe/Berlin", "2030-10-27T01:10:00Z", "2030-10-28T01:30:00+00:00"},
      {"0 0 * * * * *", "Europe/Berlin", "2030-10-26T23:30:00Z", "2030-10-27T00:00:00+00:00"},
      {"0 0 * * * * *", "Europe/Berlin", "2030-10-27T00:00:00Z", "2030-10-27T02:00:00+00:00"},
      {"0 0 3 * * * *", "Europe/Berlin", "2030-10-27T00:30:00Z", "2030-10-27T02:00:00+00:00"},
      // New York: forward on March 10, back on November 3.
      {"0 30 2 * * * *", "America/New_York", "2030-03-10T00:00:00Z", "2030-03-10T07:00:00+00:00"},
      {"0 30 1 * * * *", "America/New_York", "2030-11-03T00:00:00Z", "2030-11-03T05:30:00+00:00"},
      {"0 0 0 * * * *", "Asia/Kolkata", "2030-01-01T00:00:00Z", "2030-01-01T18:30:00+00:00"},
      {"0 0 0 * * * *", "UTC", "2030-01-01T00:00:00Z", "2030-01-02T00:00:00+00:00"},
  };
  for (const NextCase& c : cases) expect_next(c);
}

TEST(CronParse, RefusesMalformedFieldsWithWhatIsWrong) {
  // Once the field count is right, a message starts with the name of the field at fault. For "-1"
  // the quoted part is empty, because the dash is read as a range with nothing before it and not
  // as a sign.
  const struct {
    const char* expression;
    const char* message;
  } cases[] = {
      {"* * * * *", "expected 7 fields, got 5"},
      {"", "expected 7 fields, got 0"},
      {"0 0 0 * * * * *", "expected 7 fields, got 8"},
      {"60 * * * * * *", "seconds: 60 is out of range 0-59"},
      {"0 61 * * * * *", "minutes: 61 is out of range 0-59"},
      {"0 0 24 * * * *", "hours: 24 is out of range 0-23"},
      {"0 0 0 0 * * *", "day of month: 0 is out of range 1-31"},
      {"0 0 0 * 13 * *", "month: 13 is out of range 1-12"},
      {"0 0 0 * * 8 *", "day of week: 8 is out of range 0-7"},
      {"0 0 0 * * * 1969", "year: 1969 is out of range 1970-2099"},
      {"0 0 0 * FOO * *", "month: 'FOO' is not a number"},
      {"0 0 0 * * * +2030", "year: '+2030' is not a number"},
      {"0 -1 * * * * *", "minutes: '' is not a number"},
      {"0 */0 * * * * *", "minutes: '0' is not a step of at least 1"},
      {"0 */x * * * * *", "minutes: 'x' is not a step of at least 1"},
      {"0 5-1 * * * * *", "minutes: range '5-1' ends before it starts"},
      {"0 1,,2 * * * * *", "minutes: empty item in '1,,2'"},
      {"0 /5 * * * * *", "minutes: '/5' has no range"},
      {"? * * * * * *", "seconds: '?' is not a number"},
      {"0 0 0 L * * *", "day of month: 'L' is not a number"},
  };
  for (const auto& c : cases) {
    try {
      CronExpression::parse(c.expression);
      // Reached when the parser accepts the text; without it such a case would pass unchecked.
      ADD_FAILURE() << c.expression;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.message) << c.expression;
    }
  }
}

// Names must match in full: a different case, a leading space, a trailing slash or a relative path
// finds nothing, and the empty name is not a short form for UTC in this lookup.
TEST(TimeZones, KnowsTheDatabaseNamesExactly) {
  EXPECT_TRUE(TimeZone::find("Europe/Berlin"));
  EXPECT_TRUE(TimeZone::find("UTC"));
  for (const char* name : {"", "Mars/Olympus", "europe/berlin", " Europe/Berlin",
                           "../../etc/passwd", "Europe/Berlin/"}) {
    EXPECT_FALSE(TimeZone::find(name)) << name;
  }
}

}  // namespace
}  // namespace kovra::scheduling
