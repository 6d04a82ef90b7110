/*
 * Checks the schedule rules from text normalisation up to a stored record with an armed wake-up.
 * The early tests call the functions directly at a fixed time and compare results or error texts;
 * most start from valid_schedule and change what they are about. The arming tests use a fake
 * backend, so that the request, the cancelled handles and provoked failures can be inspected. The
 * SQLite test runs the full order of initialize, arm and persist against real tables, and the last
 * one looks at storing alone.
 */
#include "scheduling/schedule_model.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/scheduler/local_sqlite.h"
#include "control/scheduler/local_test_support.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_scheduler.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::scheduling {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr util::Micros kSecond = 1'000'000;
// 2030-01-01T09:00:00Z, a Tuesday.
constexpr util::Micros kNow = 1'893'488'400'000'000;

// Stops the test on text it cannot read, so that a mistake in a table does not turn into a wrong
// expected time.
util::Micros at(const char* text) {
  const auto instant = util::parse_rfc3339(text);
  if (!instant) throw std::invalid_argument(text);
  return *instant;
}

// An enabled "every" schedule that passes validation; cases change what they test.
records::Schedule valid_schedule() {
  records::Schedule schedule;
  schedule.set_name("daily-report");
  schedule.set_ns("team:ops");
  records::ScheduleSpec& spec = *schedule.mutable_spec();
  spec.set_kind("every");
  // One hour from kNow makes the next run 10:00, the time found in the expected event details and
  // payloads below.
  spec.set_interval_seconds(3'600);
  spec.set_input_message("write the report");
  spec.set_enabled(true);
  spec.mutable_target()->set_agent("reporter");
  spec.mutable_target()->set_session_mode("new");
  (*schedule.mutable_labels())["team"] = "ops";
  return schedule;
}

// Returns the message of a kovra::Error, or "" if the action finishes, so one comparison covers
// both passing and failing cases. Exceptions of another type are not caught and fail the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.message();
  }
  return "";
}

TEST(ScheduleNormalization, KindsModesAndCronFields) {
  const struct {
    const char* text;
    const char* kind;
  } kinds[] = {{"Every", "every"},
               {" RECURRING ", "every"},
               {"interval", "every"},
               {"Cron", "cron"},
               {"at", "at"},
               {"daily", "daily"},
               {"", ""},
               {" \tAT\n", "at"}};
  // Unknown kinds such as "daily" come back unchanged: normalising does not judge them, validation
  // does.
  for (const auto& c : kinds) EXPECT_EQ(normalize_schedule_kind(c.text), c.kind) << c.text;

  const struct {
    const char* text;
    const char* mode;  // nullptr: the error below
    const char* error;
  } modes[] = {
      {"Fresh", "new", nullptr},
      {"NEW", "new", nullptr},
      {" named ", "reuse", nullptr},
      {"Reuse", "reuse", nullptr},
      {"", nullptr, "schedule target session_mode must be 'new' or 'reuse'; got "},
      {" Sticky ", nullptr, "schedule target session_mode must be 'new' or 'reuse'; got sticky"},
  };
  for (const auto& c : modes) {
    // A row sets either the mode or the error, and the null pointer picks the check. The refused
    // texts show that the message quotes the normalised form: " Sticky " is reported as "sticky".
    if (c.mode != nullptr) {
      EXPECT_EQ(normalize_session_mode(c.text), c.mode) << c.text;
    } else {
      EXPECT_EQ(error_of([&] { normalize_session_mode(c.text); }), c.error) << c.text;
    }
  }

  const struct {
    const char* text;
    const char* normalized;
  } crons[] = {
      {"*/5 * * * *", "0 */5 * * * * *"},
      {"0 */5 * * * *", "0 */5 * * * * *"},
      {"0 0 */5 * * * 2031", "0 0 */5 * * * 2031"},
      {" */5  *\t* * * ", "0  */5  *\t* * *  *"},  // the expression kept as given
      {"* * *", "* * *"},
      {"", ""},
  };
  // Five fields gain a seconds and a year field and six gain the year alone, while other counts
  // come back untouched. The row with tabs and double blanks shows that white space inside the
  // expression survives.
  for (const auto& c : crons) EXPECT_EQ(normalize_cron_expression(c.text), c.normalized) << c.text;
}

TEST(ScheduleRunAt, Rfc3339OrUtcDateTime) {
  // Text without an offset must give the same instant as the UTC time.
  EXPECT_EQ(parse_run_at("2030-01-01T09:00:00"), kNow);
  // 09:00 at two hours ahead of UTC is 07:00Z, 7,200 seconds before kNow.
  EXPECT_EQ(parse_run_at("2030-01-01T09:00:00+02:00"), kNow - 7'200 * kSecond);
  // A quarter of a second is 250,000 microseconds, so fractions are kept and not rounded away.
  EXPECT_EQ(parse_run_at("2030-01-01T09:00:00.25Z"), kNow + 250'000);
  // In turn: a blank in place of the "T", a leading blank, missing seconds, a word, empty text,
  // and a date that February does not have.
  for (const char* text : {"2030-01-01 09:00:00", " 2030-01-01T09:00:00", "2030-01-01T09:00",
                           "tomorrow", "", "2030-02-30T09:00:00"}) {
    EXPECT_EQ(error_of([&] { parse_run_at(text); }),
              "run_at must be RFC3339 or YYYY-MM-DDTHH:MM:SS")
        << text;
  }
  EXPECT_EQ(error_of([] { parse_timezone("Mars/Olympus"); }), "invalid IANA timezone Mars/Olympus");
  // The two blanks in the expected text are the one in the message and the one that belongs to the
  // name, which is not trimmed.
  EXPECT_EQ(error_of([] { parse_timezone(" UTC"); }), "invalid IANA timezone  UTC");
  EXPECT_EQ(error_of([] { parse_timezone("Europe/Berlin"); }), "");
}

// Each row changes a fresh valid record and expects one text, so a row whose record breaks two
// rules also fixes the order in which they are checked.
TEST(ScheduleValidation, StopsAtTheFirstFailureWithItsText) {
  using Change = std::function<void(records::Schedule&)>;
  const auto spec = [](records::Schedule& s) { return s.mutable_spec(); };
  // Goes through mutable_spec and mutable_target, which create a missing message, so these helpers
  // suit changes to a target and not tests of its absence.
  const auto target = [](records::Schedule& s) { return s.mutable_spec()->mutable_target(); };
  const auto cron = [](const char* expression, const char* zone = "") {
    // The pointers are captured by value, and the string literals passed in live as long as the
    // program, so the returned change can be used after this helper has ended.
    return [expression, zone](records::Schedule& s) {
      s.mutable_spec()->set_kind("cron");
      s.mutable_spec()->set_cron(expression);
      // With the default argument the zone is empty text, which the model reads as the default
      // zone.
      s.mutable_spec()->set_timezone(zone);
    };
  };
  const struct {
    const char* name;
    Change change;
    const char* error;  // "": passes
  } cases[] = {
      {"valid", [](records::Schedule&) {}, ""},
      {"no name", [](records::Schedule& s) { s.clear_name(); }, "schedule name is required"},
      {"slash in name", [](records::Schedule& s) { s.set_name("a/b"); },
       "schedule name cannot contain '/'"},
      // The name is checked before the namespace, the namespace before the schedule's definition.
      {"no name, no namespace",
       [](records::Schedule& s) {
         // Both faults are present and the name is reported, so its check comes first.
         s.clear_name();
         s.clear_ns();
       },
       "schedule name is required"},
      {"no namespace", [](records::Schedule& s) { s.clear_ns(); },
       "schedule namespace is required"},
      {"no spec", [](records::Schedule& s) { s.clear_spec(); }, "schedule spec is required"},
      {"no target", [&](records::Schedule& s) { spec(s)->clear_target(); },
       "schedule target is required"},
      {"no agent", [&](records::Schedule& s) { target(s)->clear_agent(); },
       "schedule target agent is required"},
      {"empty mode", [&](records::Schedule& s) { target(s)->clear_session_mode(); },
       "schedule target session_mode must be 'new' or 'reuse'; got "},
      {"unknown mode", [&](records::Schedule& s) { target(s)->set_session_mode("Sticky"); },
       "schedule target session_mode must be 'new' or 'reuse'; got sticky"},
      {"reuse without session", [&](records::Schedule& s) { target(s)->set_session_mode("named"); },
       "schedule target session_id is required for reuse sessions"},
      {"reuse with a blank session id (not trimmed)",
       [&](records::Schedule& s) {
         target(s)->set_session_mode("reuse");
         // A single blank is enough, because the session id is tested for being empty and not for
         // being blank.
         target(s)->set_session_id(" ");
       },
       ""},
      {"blank input", [&](records::Schedule& s) { spec(s)->set_input_message(" \n"); },
       "schedule input message is required"},
      {"interval 299", [&](records::Schedule& s) { spec(s)->set_interval_seconds(299); },
       "schedule interval_seconds must be at least 300"},
      {"interval 300", [&](records::Schedule& s) { spec(s)->set_interval_seconds(300); }, ""},
      {"kind compared as stored", [&](records::Schedule& s) { spec(s)->set_kind("AT"); },
       "schedule kind must be one of at, every, cron; got AT"},
      {"unknown kind", [&](records::Schedule& s) { spec(s)->set_kind("daily"); },
       "schedule kind must be one of at, every, cron; got daily"},
      {"blank cron", cron(" "), "schedule cron expression is required"},
      {"malformed cron", cron("* * *"), "invalid cron expression: expected 7 fields, got 3"},
      {"cron out of range", cron("0 25 * * *"),
       "invalid cron expression: hours: 25 is out of range 0-23"},
      {"cron every minute", cron("* * * * *"),
       "schedule cron interval must be at least 300 seconds"},
      {"cron every five minutes", cron("*/5 * * * *"), ""},
      // From 09:00 the next two runs are 10:00 and 10:04 of one day.
      {"cron 10:00 and 10:04", cron("0,4 10 * * *"),
       "schedule cron interval must be at least 300 seconds"},
      {"cron in a zone", cron("0 9 * * *", "Europe/Berlin"), ""},
      {"cron in an unknown zone", cron("0 9 * * *", "Mars/Olympus"),
       "invalid IANA timezone Mars/Olympus"},
      // With at most one run left the gap is not checked.
      {"cron with one run left", cron("0 0 0 1 1 * 2031"), ""},
      {"cron with no run left", cron("0 0 0 1 1 * 2029"), ""},
      {"zone not read for every", [&](records::Schedule& s) { spec(s)->set_timezone("Nowhere"); },
       ""},
      {"at in the past passes",
       [&](records::Schedule& s) {
         // Validation reads run_at for its form alone; that the time has passed is noticed in
         // compute_next_run.
         spec(s)->set_kind("at");
         spec(s)->set_run_at("2001-01-01T00:00:00Z");
       },
       ""},
      {"at unreadable",
       [&](records::Schedule& s) {
         spec(s)->set_kind("at");
         spec(s)->set_run_at("2030-01-01 09:00:00");
       },
       "run_at must be RFC3339 or YYYY-MM-DDTHH:MM:SS"},
      {"disabled is validated the same",
       [&](records::Schedule& s) {
         // Validation does not look at the enabled flag, so a disabled record still needs a proper
         // interval.
         spec(s)->set_enabled(false);
         spec(s)->set_interval_seconds(10);
       },
       "schedule interval_seconds must be at least 300"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one change cannot reach the next case.
    records::Schedule schedule = valid_schedule();
    c.change(schedule);
    EXPECT_EQ(error_of([&] { validate_schedule(schedule, kNow); }), c.error) << c.name;
  }

  // Whether 10:00 and 10:04 are one day's two next runs depends on the time.
  records::Schedule schedule = valid_schedule();
  cron("0,4 10 * * *")(schedule);
  // At 10:02 the next two runs are 10:04 today and 10:00 tomorrow, 23 hours and 56 minutes apart,
  // so the expression refused in the table is accepted here.
  EXPECT_EQ(error_of([&] { validate_schedule(schedule, at("2030-01-01T10:02:00Z")); }), "");
}

// Covers each kind with and without a next run, always at kNow. "Every" counts from the previous
// run when there is one; near the largest time the sum stops at the maximum instead of
// overflowing. For "at", 09:00 on January 2 at +02:00 is 07:00Z, 22 hours after kNow.
TEST(ScheduleNextRun, ByKind) {
  using Change = std::function<void(records::ScheduleSpec&)>;
  const auto kind_at = [](const char* run_at) {
    return [run_at](records::ScheduleSpec& s) {
      s.set_kind("at");
      s.set_run_at(run_at);
    };
  };
  const struct {
    const char* name;
    Change change;
    std::optional<util::Micros> previous;
    std::optional<util::Micros> next;
    // Rows that leave this out expect no error.
    const char* error = "";
  } cases[] = {
      {"every from now", [](records::ScheduleSpec&) {}, std::nullopt, kNow + 3'600 * kSecond},
      {"every from the previous run", [](records::ScheduleSpec&) {}, kNow - 10 * kSecond,
       kNow + 3'590 * kSecond},
      {"every at the end of time", [](records::ScheduleSpec& s) { s.set_interval_seconds(~0u); },
       std::numeric_limits<util::Micros>::max() - 5, std::numeric_limits<util::Micros>::max()},
      {"disabled", [](records::ScheduleSpec& s) { s.set_enabled(false); }, std::nullopt,
       std::nullopt},
      {"disabled at in the past",
       [&](records::ScheduleSpec& s) {
         // The past time would throw for an enabled schedule; here the flag is tested first, so
         // there is no run and no error.
         kind_at("2001-01-01T00:00:00Z")(s);
         s.set_enabled(false);
       },
       std::nullopt, std::nullopt},
      {"at in the future", kind_at("2030-01-02T09:00:00+02:00"), std::nullopt,
       kNow + 22 * 3'600 * kSecond},
      {"at now", kind_at("2030-01-01T09:00:00"), std::nullopt, kNow},
      {"at after it fired", kind_at("2031-01-01T09:00:00"), kNow, std::nullopt},
      {"at in the past", kind_at("2030-01-01T08:59:59Z"), std::nullopt, std::nullopt,
       "schedule run_at must be in the future"},
      {"cron in UTC",
       [](records::ScheduleSpec& s) {
         s.set_kind("cron");
         // Half past nine UTC is 1,800 seconds after kNow, on the same day.
         s.set_cron("30 9 * * *");
       },
       std::nullopt, kNow + 1'800 * kSecond},
      {"cron in Berlin",
       [](records::ScheduleSpec& s) {
         s.set_kind("cron");
         s.set_cron("30 9 * * *");
         // 09:30 in Berlin is 08:30Z in winter, which is already past at kNow, so the next run
         // falls on January 2.
         s.set_timezone("Europe/Berlin");
       },
       std::nullopt, at("2030-01-02T08:30:00Z")},
      {"cron with no run left",
       [](records::ScheduleSpec& s) {
         s.set_kind("cron");
         // Seven fields are used as they are, and the one year named lies before kNow.
         s.set_cron("0 0 0 1 1 * 2029");
       },
       std::nullopt, std::nullopt},
      {"cron unreadable",
       [](records::ScheduleSpec& s) {
         s.set_kind("cron");
         s.set_cron("0 99 * * *");
       },
       std::nullopt, std::nullopt, "invalid cron expression: hours: 99 is out of range 0-23"},
      {"cron in an unknown zone",
       [](records::ScheduleSpec& s) {
         s.set_kind("cron");
         s.set_cron("0 9 * * *");
         s.set_timezone("Nowhere");
       },
       std::nullopt, std::nullopt, "invalid IANA timezone Nowhere"},
      {"unknown kind", [](records::ScheduleSpec& s) { s.set_kind("weekly"); }, std::nullopt,
       std::nullopt, "unsupported schedule kind weekly"},
  };
  for (const auto& c : cases) {
    records::Schedule schedule = valid_schedule();
    c.change(*schedule.mutable_spec());
    // Stays empty when the call throws, so rows with an error expect nullopt as the next run.
    std::optional<util::Micros> next;
    EXPECT_EQ(error_of([&] { next = compute_next_run(schedule, kNow, c.previous); }), c.error)
        << c.name;
    EXPECT_EQ(next, c.next) << c.name;
  }
  // Kept out of the table, since its changes receive mutable_spec(), which would create the very
  // message that must be missing.
  records::Schedule no_spec = valid_schedule();
  no_spec.clear_spec();
  EXPECT_EQ(error_of([&] { compute_next_run(no_spec, kNow, std::nullopt); }),
            "schedule spec is required");
}

// Initialises one record three times, so the later calls meet the status left by the earlier ones:
// a first revision, then a disabled schedule with a claim, then a revision at its limit.
TEST(ScheduleInitialize, RaisesTheRevisionClearsTheClaimAndRecordsAnEvent) {
  records::Schedule schedule = valid_schedule();
  EXPECT_EQ(initialize_schedule(schedule, kNow), kNow + 3'600 * kSecond);
  // Must hold before the reference below is taken: for an unset status the getter returns a shared
  // empty default, which later changes to the record would not reach.
  ASSERT_TRUE(schedule.has_status());
  // Refers to the message inside the record, so the checks after the later calls see the updated
  // status through it.
  const records::ScheduleStatus& status = schedule.status();
  EXPECT_EQ(status.revision(), 1u);
  EXPECT_EQ(status.next_run_at(), kNow + 3'600 * kSecond);
  // The handle and the armed flag belong to arm_schedule; initialising does not set them.
  EXPECT_FALSE(status.has_backend_handle());
  EXPECT_FALSE(status.backend_armed());
  ASSERT_EQ(status.recent_events_size(), 1);
  EXPECT_EQ(status.recent_events(0).timestamp(), kNow);
  EXPECT_EQ(status.recent_events(0).phase(), "initialize");
  EXPECT_EQ(status.recent_events(0).outcome(), "ready");
  EXPECT_EQ(status.recent_events(0).detail(), "next run at 2030-01-01T10:00:00+00:00");

  // A claim and the run history: the claim goes, the history stays.
  schedule.mutable_status()->set_claimed_run_at(kNow);
  schedule.mutable_status()->set_claim_expires_at(kNow + kSecond);
  // These three fields describe past runs and are expected to survive, unlike the claim set just
  // above.
  schedule.mutable_status()->set_last_run_at(kNow - kSecond);
  schedule.mutable_status()->set_last_session_id("s-1");
  schedule.mutable_status()->set_last_error("boom");
  schedule.mutable_spec()->set_enabled(false);
  // A disabled schedule is no error: the revision still rises, the old next run is removed, and
  // the event says "disabled".
  EXPECT_EQ(initialize_schedule(schedule, kNow + kSecond), std::nullopt);
  EXPECT_EQ(status.revision(), 2u);
  EXPECT_FALSE(status.has_next_run_at());
  EXPECT_FALSE(status.has_claimed_run_at());
  EXPECT_FALSE(status.has_claim_expires_at());
  EXPECT_EQ(status.last_run_at(), kNow - kSecond);
  EXPECT_EQ(status.last_session_id(), "s-1");
  EXPECT_EQ(status.last_error(), "boom");
  ASSERT_EQ(status.recent_events_size(), 2);
  EXPECT_EQ(status.recent_events(1).outcome(), "disabled");
  EXPECT_EQ(status.recent_events(1).detail(), "schedule has no upcoming run");

  // The revision holds at its largest value.
  schedule.mutable_status()->set_revision(std::numeric_limits<std::uint64_t>::max());
  initialize_schedule(schedule, kNow);
  EXPECT_EQ(status.revision(), std::numeric_limits<std::uint64_t>::max());
}

// The two texts fail at different points: the past time passes validation and is refused by
// compute_next_run, while "yesterday" is refused by validation itself. Neither may leave a trace
// in the status.
TEST(ScheduleInitialize, AFailureLeavesTheRecordAsItWas) {
  for (const char* run_at : {"2001-01-01T00:00:00Z", "yesterday"}) {
    records::Schedule schedule = valid_schedule();
    schedule.mutable_spec()->set_kind("at");
    schedule.mutable_spec()->set_run_at(run_at);
    schedule.mutable_status()->set_revision(7);
    schedule.mutable_status()->set_claimed_run_at(kNow);
    // Comparing the encoded record covers the revision, the claim, the events and the rest of the
    // fields in one step.
    const std::string before = codec::encode_to_vec(schedule);
    EXPECT_THAT(error_of([&] { initialize_schedule(schedule, kNow); }), HasSubstr("run_at"));
    EXPECT_EQ(codec::encode_to_vec(schedule), before) << run_at;
  }
}

TEST(ScheduleWakeupPayload, CompactJsonInDeclaredOrder) {
  // The expected text is written out in full, which fixes the key order and the absence of blanks
  // as well as the values.
  EXPECT_EQ(schedule_wakeup_payload("team:ops", "daily-report", 3, kNow),
            "{\"namespace\":\"team:ops\",\"schedule_id\":\"daily-report\",\"revision\":3,"
            "\"intended_run_at\":1893488400000000}");
  // A quote in the namespace is escaped, the largest unsigned revision is written with all its
  // digits, and a negative time stays a plain number.
  EXPECT_EQ(schedule_wakeup_payload("a\"b", "s", std::numeric_limits<std::uint64_t>::max(), -1),
            "{\"namespace\":\"a\\\"b\",\"schedule_id\":\"s\",\"revision\":18446744073709551615,"
            "\"intended_run_at\":-1}");
  // The byte 0xff cannot occur in UTF-8, so the JSON library refuses to write the text and its
  // exception is turned into a kovra::Error.
  EXPECT_THAT(error_of([] { schedule_wakeup_payload("\xff", "s", 1, 0); }),
              HasSubstr("failed to serialize schedule wakeup payload"));
}

// Runs arm_schedule against a fake backend that records requests and cancelled handles. The
// helpers turn the awaitable into an ordinary call, so each test reads as a sequence of steps.
class ScheduleArmTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  void arm(records::Schedule& schedule, std::optional<util::Micros> next_run) {
    // The clock stands 5 microseconds after kNow, so an arm event can be told from an initialize
    // event by its time. The references handed to arm_schedule stay valid because `run` waits for
    // the result.
    run(arm_schedule(backend_, schedule, next_run, [] { return kNow + 5; }));
  }

  // Declared before the runtime and so destroyed after it: the backend still exists while the
  // runtime shuts down.
  kovra::testing::FakeScheduler backend_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
};

TEST_F(ScheduleArmTest, HandsTheNextRunToTheBackendAndRecordsItsAnswer) {
  records::Schedule schedule = valid_schedule();
  const auto next_run = initialize_schedule(schedule, kNow);
  arm(schedule, next_run);

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].ns, "team:ops");
  EXPECT_EQ(requests[0].schedule_id, "daily-report");
  EXPECT_EQ(requests[0].revision, 1);
  EXPECT_EQ(requests[0].fire_at_us, kNow + 3'600 * kSecond);
  // The intended time is kNow plus 3,600 seconds in microseconds, the same instant as fire_at_us.
  EXPECT_EQ(requests[0].payload,
            "{\"namespace\":\"team:ops\",\"schedule_id\":\"daily-report\",\"revision\":1,"
            "\"intended_run_at\":1893492000000000}");
  // A new record has no handle, so there is nothing to withdraw.
  EXPECT_THAT(backend_.cancelled(), IsEmpty());

  const records::ScheduleStatus& status = schedule.status();
  EXPECT_EQ(status.backend_handle(), "wakeup-1");
  EXPECT_TRUE(status.backend_armed());
  EXPECT_EQ(status.next_run_at(), kNow + 3'600 * kSecond);
  // The first event comes from initialize_schedule and the second from arming, so the checks below
  // look at index 1.
  ASSERT_EQ(status.recent_events_size(), 2);
  EXPECT_EQ(status.recent_events(1).timestamp(), kNow + 5);
  EXPECT_EQ(status.recent_events(1).phase(), "arm");
  EXPECT_EQ(status.recent_events(1).outcome(), "armed");
  EXPECT_EQ(status.recent_events(1).detail(), "next run at 2030-01-01T10:00:00+00:00");

  // Re-arming cancels the previous wake-up first and names the new revision.
  arm(schedule, initialize_schedule(schedule, kNow + kSecond));
  EXPECT_EQ(backend_.cancelled(), std::vector<std::string>{"wakeup-1"});
  ASSERT_EQ(backend_.requests().size(), 2u);
  EXPECT_EQ(backend_.requests()[1].revision, 2);
  EXPECT_EQ(schedule.status().backend_handle(), "wakeup-2");
}

// The name refers to new requests: the old handle is still cancelled through the backend, but no
// wake-up is asked for.
TEST_F(ScheduleArmTest, WithoutANextRunDisarmsWithoutTheBackend) {
  records::Schedule schedule = valid_schedule();
  schedule.mutable_spec()->set_enabled(false);
  // Sets up a record that looks armed, so that the handle, the flag and the next run all have
  // something to lose.
  schedule.mutable_status()->set_backend_handle("old");
  schedule.mutable_status()->set_backend_armed(true);
  schedule.mutable_status()->set_next_run_at(kNow);
  arm(schedule, initialize_schedule(schedule, kNow));

  EXPECT_THAT(backend_.requests(), IsEmpty());
  EXPECT_EQ(backend_.cancelled(), std::vector<std::string>{"old"});
  const records::ScheduleStatus& status = schedule.status();
  EXPECT_FALSE(status.has_backend_handle());
  EXPECT_FALSE(status.backend_armed());
  EXPECT_FALSE(status.has_next_run_at());
  // Both steps leave an event for the missing run: "disabled" from initialising and "disarmed"
  // from arming.
  ASSERT_EQ(status.recent_events_size(), 2);
  EXPECT_EQ(status.recent_events(1).outcome(), "disarmed");
  EXPECT_EQ(status.recent_events(1).detail(), "schedule has no upcoming run");

  // A record without status gets one with revision 0.
  records::Schedule fresh = valid_schedule();
  // Arming without initialising first is allowed: the status is created on the way, and since
  // arming does not touch the revision, it reads 0.
  arm(fresh, std::nullopt);
  EXPECT_EQ(fresh.status().revision(), 0u);
  EXPECT_EQ(fresh.status().recent_events_size(), 1);
}

TEST_F(ScheduleArmTest, AnAnswerWithoutHandleIsPending) {
  // The backend accepts the request but gives no handle and reports it as not armed.
  backend_.answer_with(control::scheduler::ScheduledWakeup{std::nullopt, false});
  records::Schedule schedule = valid_schedule();
  // The old handle must not reappear when the answer brings no new one.
  schedule.mutable_status()->set_backend_handle("old");
  arm(schedule, initialize_schedule(schedule, kNow));
  EXPECT_FALSE(schedule.status().has_backend_handle());
  EXPECT_FALSE(schedule.status().backend_armed());
  // The last element is the newest event, as events are appended at the end.
  EXPECT_EQ(schedule.status().recent_events().rbegin()->outcome(), "pending");
}

TEST_F(ScheduleArmTest, AFailedCancelIsLoggedAndArmingGoesOn) {
  // Set up before arming, so that the warning written during the call is caught.
  kovra::testing::CapturedLog log("warn");
  backend_.fail_cancel_with("queue gone");
  records::Schedule schedule = valid_schedule();
  schedule.mutable_status()->set_backend_handle("old");
  arm(schedule, initialize_schedule(schedule, kNow));
  // The new wake-up is in place although the old one could not be cancelled.
  EXPECT_EQ(schedule.status().backend_handle(), "wakeup-1");
  EXPECT_THAT(log.text(), HasSubstr("Failed to cancel previous schedule wakeup"));
  // The warning names the handle as well as the cause, which is what identifies the wake-up left
  // behind.
  EXPECT_THAT(log.text(), HasSubstr("handle=old"));
  EXPECT_THAT(log.text(), HasSubstr("queue gone"));
}

// Shows what the record holds when the backend throws halfway: the fields changed before the
// request keep their new values, and those set from its answer do not appear.
TEST_F(ScheduleArmTest, AFailedScheduleIsThrownWithoutAnEvent) {
  backend_.fail_schedule_with("backend down");
  records::Schedule schedule = valid_schedule();
  schedule.mutable_status()->set_backend_handle("old");
  schedule.mutable_status()->set_backend_armed(true);
  // Computed outside error_of, so an error from initialising cannot be taken for the backend's.
  const auto next_run = initialize_schedule(schedule, kNow);
  EXPECT_EQ(error_of([&] { arm(schedule, next_run); }), "backend down");
  const records::ScheduleStatus& status = schedule.status();
  EXPECT_FALSE(status.has_backend_handle());
  EXPECT_FALSE(status.backend_armed());
  // The next run is written before the request, so it remains although nothing is armed for it.
  EXPECT_EQ(status.next_run_at(), *next_run);
  // The arm event is added after the backend has answered, so initialising supplies the only one.
  ASSERT_EQ(status.recent_events_size(), 1);
  EXPECT_EQ(status.recent_events(0).phase(), "initialize");
}

TEST_F(ScheduleArmTest, KeepsTheNewestTwentyEventsInOrder) {
  records::Schedule schedule = valid_schedule();
  for (int round = 0; round < 25; ++round) {
    // Two events a round give 50 in all. From the eleventh round on, each new event pushes out the
    // oldest.
    arm(schedule, initialize_schedule(schedule, kNow + round * kSecond));
  }
  const records::ScheduleStatus& status = schedule.status();
  EXPECT_EQ(status.revision(), 25u);
  ASSERT_EQ(status.recent_events_size(), 20);
  // Events 31..50 of 50: rounds 15..24, each an "initialize" then an "arm".
  for (int i = 0; i < 20; ++i) {
    const records::ScheduleEvent& event = status.recent_events(i);
    EXPECT_EQ(event.phase(), i % 2 == 0 ? "initialize" : "arm") << i;
    // Index 0 belongs to round 15 and index 18 to round 24. The arm events all carry the same
    // fixed clock time, so the initialize events are the ones that show the order.
    if (i % 2 == 0) EXPECT_EQ(event.timestamp(), kNow + (15 + i / 2) * kSecond) << i;
  }
}

// Arming on the local SQLite job table and storing the record in the SQLite store of the same
// database file, as a node with the local scheduler does.
const std::string kJobTable(control::scheduler::kDefaultLocalSchedulerTable);

// Places the job table and the record store in one temporary test database, so a test can compare
// what the backend wrote with what the record says.
class ScheduleOnSqliteTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the runtime and the database are ready for the
  // awaitables that open the store and the backend.
  void SetUp() override {
    store_ = run(control::kv::sqlite::SqliteKvStore::create(runtime_, database_.url(), "kv_store"));
    control::scheduler::LocalSchedulerSettings settings;
    backend_ = run(database_.create_backend(runtime_, settings, {}));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  std::optional<records::Schedule> stored() {
    // Reads from the store at each call, under the namespace and name that valid_schedule sets, so
    // the answer reflects the latest write and not the copy in memory.
    return run(control::kv::get_msg<records::Schedule>(
        *store_, control::keys::schedule("team:ops", "daily-report")));
  }

  // The order matters for teardown: members are destroyed in reverse, so backend and store release
  // their hold before the runtime and the database go.
  control::scheduler::testing::SqliteJobDatabase database_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<control::kv::sqlite::SqliteKvStore> store_;
  std::shared_ptr<control::scheduler::SchedulerBackend> backend_;
};

TEST_F(ScheduleOnSqliteTest, ArmsAJobAndStoresTheRecord) {
  records::Schedule schedule = valid_schedule();
  const auto next_run = initialize_schedule(schedule, kNow);
  // No clock is passed, so the arm event carries the real time; the checks therefore compare whole
  // records or single fields and not that timestamp.
  run(arm_schedule(*backend_, schedule, next_run));
  // Stored after arming, because the handle and the armed flag are first known then.
  run(persist_schedule(*store_, schedule));

  const auto read = stored();
  ASSERT_TRUE(read);
  // Equal encodings show that the status written by arming reached the store along with the
  // definition.
  EXPECT_EQ(codec::encode_to_vec(*read), codec::encode_to_vec(schedule));
  EXPECT_TRUE(read->status().backend_armed());
  const std::string first_handle = read->status().backend_handle();
  // The handle kept in the record is the key that finds the job's row.
  const auto job = database_.row(kJobTable, first_handle);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ns, "team:ops");
  EXPECT_EQ(job->schedule_id, "daily-report");
  EXPECT_EQ(job->revision, 1);
  EXPECT_EQ(job->fire_at_micros, kNow + 3'600 * kSecond);
  // Building the expected payload with the same function ties the row to the model; the exact text
  // has its own test.
  EXPECT_EQ(job->payload, schedule_wakeup_payload("team:ops", "daily-report", 1, *next_run));
  EXPECT_FALSE(job->canceled_at_micros);

  // A change: the old job is cancelled, a new one names revision 2, the store holds the latest.
  schedule.mutable_spec()->set_interval_seconds(600);
  run(arm_schedule(*backend_, schedule, initialize_schedule(schedule, kNow)));
  run(persist_schedule(*store_, schedule));
  // Cancelling marks the row and does not remove it, so it can still be looked up by the old
  // handle.
  const auto old_job = database_.row(kJobTable, first_handle);
  ASSERT_TRUE(old_job);
  EXPECT_TRUE(old_job->canceled_at_micros);
  const auto new_job = database_.row(kJobTable, schedule.status().backend_handle());
  ASSERT_TRUE(new_job);
  EXPECT_EQ(new_job->revision, 2);
  // The new interval counts from kNow, giving ten minutes after it and not after the earlier run
  // time.
  EXPECT_EQ(new_job->fire_at_micros, kNow + 600 * kSecond);
  EXPECT_EQ(stored()->status().revision(), 2u);
  EXPECT_EQ(stored()->status().backend_handle(), schedule.status().backend_handle());

  // Disabling withdraws the wake-up and stores a record without one.
  const std::string second_handle = schedule.status().backend_handle();
  schedule.mutable_spec()->set_enabled(false);
  run(arm_schedule(*backend_, schedule, initialize_schedule(schedule, kNow)));
  run(persist_schedule(*store_, schedule));
  const auto withdrawn = database_.row(kJobTable, second_handle);
  ASSERT_TRUE(withdrawn);
  EXPECT_TRUE(withdrawn->canceled_at_micros);
  EXPECT_FALSE(stored()->status().has_backend_handle());
  EXPECT_FALSE(stored()->status().has_next_run_at());
  // Both absent fields and the last event must come from the store, which shows that the disarmed
  // state was saved too.
  EXPECT_EQ(stored()->status().recent_events().rbegin()->outcome(), "disarmed");
}

// Looks at storing on its own with a fake store: the record goes in without being initialised or
// armed, as persist_schedule does not check it.
TEST(SchedulePersist, WritesUnderTheScheduleKeyAndPassesStoreErrors) {
  util::Runtime runtime{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  kovra::testing::FakeStore store;
  records::Schedule schedule = valid_schedule();
  kovra::testing::run_bounded(runtime, persist_schedule(store, schedule));
  // The stored bytes are the encoded record and nothing more, under the key made of namespace and
  // name.
  EXPECT_EQ(store.peek(control::keys::schedule("team:ops", "daily-report")),
            codec::encode_to_vec(schedule));
  // The store's message must come back word for word, with no text added by persist_schedule.
  store.fail_with("disk full");
  EXPECT_EQ(
      error_of([&] { kovra::testing::run_bounded(runtime, persist_schedule(store, schedule)); }),
      "disk full");
}

}  // namespace
}  // namespace kovra::scheduling
