#pragma once

// The schedule model: the rules that normalise and validate a Schedule record, compute its next
// run, bring its status up to date, hand the next wake-up to the scheduler backend and store the
// record.
//
// Callers that create or change a schedule run initialize_schedule, then arm_schedule with the
// next run it returned, then persist_schedule. Status changes live in the caller's copy of the
// record until it is stored. Failures are thrown as kovra::Error with the texts given here, which
// callers pass on to their own replies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"
#include "control/scheduler/backend.h"
#include "kovra/records/records.pb.h"
#include "scheduling/time_zone.h"
#include "util/time.h"

namespace kovra::scheduling {

// The shortest gap between runs: the interval of an "every" schedule, and the first gap of a cron
// schedule.
inline constexpr std::uint32_t kMinScheduleIntervalSeconds = 300;

// The status keeps this many of the newest events.
inline constexpr std::size_t kMaxRecentScheduleEvents = 20;

// `kind` trimmed and with ASCII letters lower-cased; "recurring" and "interval" become "every".
std::string normalize_schedule_kind(std::string_view kind);

// "new" for "new" or "fresh", "reuse" for "reuse" or "named", after trimming and lower-casing
// ASCII letters. Anything else throws "schedule target session_mode must be 'new' or 'reuse';
// got {the trimmed, lower-cased text}".
std::string normalize_session_mode(std::string_view mode);

// The seven-field form of a cron expression: five fields (counted between runs of Unicode white
// space) become "0 {expression} *", six become "{expression} *", the expression as given; any
// other count is returned unchanged.
std::string normalize_cron_expression(std::string_view expression);

// The instant of `text` (not trimmed): RFC 3339 with an offset, or "YYYY-MM-DDTHH:MM:SS" read as
// UTC. Throws "run_at must be RFC3339 or YYYY-MM-DDTHH:MM:SS" for any other text.
util::Micros parse_run_at(std::string_view text);

// The IANA zone named exactly `name`. Throws "invalid IANA timezone {name}".
TimeZone parse_timezone(std::string_view name);

// Checks the record, stopping at the first failure (in the order: name, namespace, spec, target,
// agent, session mode, session id for "reuse", input message, then by the kind as stored: the
// interval of "every", the expression, zone and first gap of "cron" from `now`, the run_at text
// of "at"). Throws kovra::Error with that failure's text.
void validate_schedule(const records::Schedule& schedule, util::Micros now);

// validate_schedule at the current time.
void validate_schedule(const records::Schedule& schedule);

// The next run after `now` (or after `previous_fire` for "every" and "at"), in UTC; nullopt for a
// disabled schedule, an "at" schedule that has fired, or a cron expression with no further
// occurrence. Throws when the schedule has no definition, a text does not parse, an enabled "at"
// time lies before `now`, or the kind is unknown. Sums saturate at the end of the time range.
std::optional<util::Micros> compute_next_run(const records::Schedule& schedule, util::Micros now,
                                             std::optional<util::Micros> previous_fire);

// Validates the record and computes its next run from `now`; on success raises the revision (1
// for a record without status; saturating), clears the claim, sets or clears next_run_at and
// records an "initialize" event; returns the next run. On failure throws and leaves the record
// as it was.
std::optional<util::Micros> initialize_schedule(records::Schedule& schedule, util::Micros now);

// Appends an event, then drops the oldest ones beyond kMaxRecentScheduleEvents.
void append_schedule_event(records::ScheduleStatus& status, util::Micros time,
                           std::string_view phase, std::string_view outcome,
                           std::string_view detail);

// The wake-up body: compact JSON {"namespace","schedule_id","revision","intended_run_at"} in
// that order. Throws kovra::Error when a text is not valid UTF-8.
std::string schedule_wakeup_payload(std::string_view ns, std::string_view schedule_id,
                                    std::uint64_t revision, util::Micros intended_run_at);

// Replaces the record's wake-up: cancels the previous handle (a failure is logged as a warning
// and arming goes on), clears the handle and the armed flag, sets next_run_at, and without a
// next run records "disarmed"; otherwise asks `backend` for a wake-up at `next_run` carrying the
// current revision and records "armed" or "pending" by its answer. A failing backend call is
// thrown, the record keeping the cleared handle and the new next_run_at but no event. `backend`
// and `schedule` must stay alive until the awaitable completes; `clock` stamps the events.
boost::asio::awaitable<void> arm_schedule(control::scheduler::SchedulerBackend& backend,
                                          records::Schedule& schedule,
                                          std::optional<util::Micros> next_run,
                                          util::Clock clock = util::now_micros);

// Stores the whole record under keys::schedule(ns, name). The record is encoded at the call, so
// it need not outlive the awaitable; `store` must. The store's error is thrown.
boost::asio::awaitable<void> persist_schedule(control::kv::KeyValueStore& store,
                                              const records::Schedule& schedule);

}  // namespace kovra::scheduling
