/*
 * Decides whether a schedule is acceptable, when it runs next, and how its status and its wake-up
 * follow from that. Validation and the next-run calculation share the same small parsers for cron
 * text, zones and run_at, so both read a record alike. initialize_schedule runs both before it
 * touches the status; arm_schedule then puts the revision raised there into the wake-up it
 * requests. The status in the caller's record is the state these steps share, and each of the two
 * adds its event through append_schedule_event.
 */
#include "scheduling/schedule_model.h"

#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "scheduling/cron.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/outcome.h"
#include "util/task.h"
#include "util/text.h"

namespace kovra::scheduling {
namespace {

using telemetry::field;

// Initialised at compile time, so logging through it does not depend on the order of static
// initialisers.
constinit telemetry::LogTarget kLog{"kovra::scheduling::schedule_model"};

constexpr std::string_view kNoUpcomingRun = "schedule has no upcoming run";

std::string next_run_detail(util::Micros next_run) {
  return "next run at " + util::format_rfc3339_utc(next_run);
}

// The field count is normalised first, because the parser accepts seven fields and nothing else. A
// count that cannot be completed reaches the parser unchanged and is reported there: "* * *" ends
// as "invalid cron expression: expected 7 fields, got 3".
CronExpression parse_cron(std::string_view expression) {
  try {
    return CronExpression::parse(normalize_cron_expression(expression));
  } catch (const Error& error) {
    throw Error("invalid cron expression: {}", error.message());
  }
}

// Called for cron schedules alone, so an unknown zone on an "every" or "at" schedule is neither
// read nor reported.
TimeZone zone_of(const records::ScheduleSpec& spec) {
  return spec.timezone().empty() ? TimeZone() : parse_timezone(spec.timezone());
}

// Measures the gap between the first two runs after `now`, not the smallest gap of the expression.
// For "0,4 10 * * *" at 09:00 these are 10:00 and 10:04, 240 seconds apart, which is refused; at
// 10:02 they are 10:04 and 10:00 of the next day, which passes.
void validate_cron(const records::ScheduleSpec& spec, util::Micros now) {
  if (util::is_blank(spec.cron())) throw Error("schedule cron expression is required");
  const CronExpression cron = parse_cron(spec.cron());
  const TimeZone zone = zone_of(spec);
  const std::optional<util::Micros> first = cron.next_after(now, zone);
  // An expression with no run left is valid; compute_next_run answers nullopt for it.
  if (!first) return;
  const std::optional<util::Micros> second = cron.next_after(*first, zone);
  if (second && *second - *first < util::seconds_to_micros(kMinScheduleIntervalSeconds)) {
    throw Error("schedule cron interval must be at least {} seconds", kMinScheduleIntervalSeconds);
  }
}

}  // namespace

std::string normalize_schedule_kind(std::string_view kind) {
  // An unknown kind is returned as it is, since validate_schedule is the place that refuses it.
  std::string normalized = util::ascii_lower(util::trim(kind));
  if (normalized == "recurring" || normalized == "interval") return "every";
  return normalized;
}

std::string normalize_session_mode(std::string_view mode) {
  const std::string normalized = util::ascii_lower(util::trim(mode));
  if (normalized == "new" || normalized == "fresh") return "new";
  if (normalized == "reuse" || normalized == "named") return "reuse";
  throw Error("schedule target session_mode must be 'new' or 'reuse'; got {}", normalized);
}

std::string normalize_cron_expression(std::string_view expression) {
  switch (util::split_whitespace(expression).size()) {
    case 5:
      return "0 " + std::string(expression) + " *";
    case 6:
      return std::string(expression) + " *";
    default:
      return std::string(expression);
  }
}

util::Micros parse_run_at(std::string_view text) {
  if (const auto instant = util::parse_rfc3339(text)) return *instant;
  // A date-time without offset is read as UTC, where every wall-clock time names one instant.
  if (const auto instant = util::parse_utc_date_time(text)) return *instant;
  // The text is not trimmed by this function, so a leading space ends here as well.
  throw Error("run_at must be RFC3339 or YYYY-MM-DDTHH:MM:SS");
}

TimeZone parse_timezone(std::string_view name) {
  if (auto zone = TimeZone::find(name)) return *zone;
  throw Error("invalid IANA timezone {}", name);
}

void validate_schedule(const records::Schedule& schedule, util::Micros now) {
  if (schedule.name().empty()) throw Error("schedule name is required");
  if (schedule.name().find('/') != std::string::npos) {
    throw Error("schedule name cannot contain '/'");
  }
  if (schedule.ns().empty()) throw Error("schedule namespace is required");
  // An unset protobuf submessage reads as an empty default, so without this check a missing spec
  // would be reported as a missing target.
  if (!schedule.has_spec()) throw Error("schedule spec is required");
  const records::ScheduleSpec& spec = schedule.spec();
  if (!spec.has_target()) throw Error("schedule target is required");
  const records::ScheduleTarget& target = spec.target();
  if (target.agent().empty()) throw Error("schedule target agent is required");
  // The normalised mode is used for the comparison and not written back: a record holding "named"
  // is treated as "reuse" here and keeps its text.
  if (normalize_session_mode(target.session_mode()) == "reuse" && target.session_id().empty()) {
    throw Error("schedule target session_id is required for reuse sessions");
  }
  // White space alone counts as missing here, while the checks with empty() above accept it.
  if (util::is_blank(spec.input_message())) throw Error("schedule input message is required");

  // The kind as stored: callers normalise it before they validate.
  const std::string& kind = spec.kind();
  if (kind == "every") {
    if (spec.interval_seconds() < kMinScheduleIntervalSeconds) {
      throw Error("schedule interval_seconds must be at least {}", kMinScheduleIntervalSeconds);
    }
  } else if (kind == "cron") {
    validate_cron(spec, now);
  } else if (kind == "at") {
    // Called for its exception; the instant is dropped. A time in the past passes here and is
    // refused by compute_next_run if the schedule is enabled.
    parse_run_at(spec.run_at());
  } else {
    throw Error("schedule kind must be one of at, every, cron; got {}", kind);
  }
}

void validate_schedule(const records::Schedule& schedule) {
  validate_schedule(schedule, util::now_micros());
}

std::optional<util::Micros> compute_next_run(const records::Schedule& schedule, util::Micros now,
                                             std::optional<util::Micros> previous_fire) {
  if (!schedule.has_spec()) throw Error("schedule spec is required");
  const records::ScheduleSpec& spec = schedule.spec();
  // Tested before the kind, so a disabled schedule gives no run and no error even if its run_at
  // has passed or its cron text is unreadable.
  if (!spec.enabled()) return std::nullopt;
  const std::string& kind = spec.kind();
  if (kind == "at") {
    // One earlier run finishes an "at" schedule, so its run_at is not even parsed.
    if (previous_fire) return std::nullopt;
    const util::Micros run_at = parse_run_at(spec.run_at());
    // A time equal to `now` is accepted and returned as due at once.
    if (run_at < now) throw Error("schedule run_at must be in the future");
    return run_at;
  }
  if (kind == "every") {
    // Counting from the previous run keeps the rhythm when a run is handled late: with 3600
    // seconds and a previous run 10 seconds ago, the next is 3590 seconds from now. After a longer
    // delay the sum can lie before `now`.
    return util::saturating_add(previous_fire.value_or(now),
                                util::seconds_to_micros(spec.interval_seconds()));
  }
  if (kind == "cron") {
    const CronExpression cron = parse_cron(spec.cron());
    // The previous run plays no part here: occurrences up to and including `now` are passed over.
    return cron.next_after(now, zone_of(spec));
  }
  throw Error("unsupported schedule kind {}", kind);
}

std::optional<util::Micros> initialize_schedule(records::Schedule& schedule, util::Micros now) {
  // This call and the next are the ones that refuse a record, so both must stay ahead of the first
  // status change; otherwise a refused record would be left half updated.
  validate_schedule(schedule, now);
  // Without a previous run, "every" starts a new interval at `now`, and an "at" schedule that has
  // already run is computed afresh.
  const std::optional<util::Micros> next_run = compute_next_run(schedule, now, std::nullopt);

  if (!schedule.has_status()) {
    schedule.mutable_status()->set_revision(1);
  } else if (const std::uint64_t revision = schedule.status().revision();
             revision < std::numeric_limits<std::uint64_t>::max()) {
    // Skipped at the largest value, where adding one would wrap the unsigned number to 0.
    schedule.mutable_status()->set_revision(revision + 1);
  }
  records::ScheduleStatus& status = *schedule.mutable_status();
  status.clear_claimed_run_at();
  status.clear_claim_expires_at();
  if (next_run) {
    status.set_next_run_at(*next_run);
    append_schedule_event(status, now, "initialize", "ready", next_run_detail(*next_run));
  } else {
    status.clear_next_run_at();
    append_schedule_event(status, now, "initialize", "disabled", kNoUpcomingRun);
  }
  return next_run;
}

void append_schedule_event(records::ScheduleStatus& status, util::Micros time,
                           std::string_view phase, std::string_view outcome,
                           std::string_view detail) {
  records::ScheduleEvent& event = *status.add_recent_events();
  event.set_timestamp(time);
  event.set_phase(std::string(phase));
  event.set_outcome(std::string(outcome));
  event.set_detail(std::string(detail));
  // The cast keeps the subtraction signed: 3 events give -17 and nothing is dropped, 21 give 1 and
  // the entry at index 0, the oldest, goes.
  const int excess = status.recent_events_size() - static_cast<int>(kMaxRecentScheduleEvents);
  if (excess > 0) status.mutable_recent_events()->DeleteSubrange(0, excess);
}

std::string schedule_wakeup_payload(std::string_view ns, std::string_view schedule_id,
                                    std::uint64_t revision, util::Micros intended_run_at) {
  // The ordered variant keeps the keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["namespace"] = ns;
  payload["schedule_id"] = schedule_id;
  payload["revision"] = revision;
  payload["intended_run_at"] = intended_run_at;
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception& error) {
    throw Error("failed to serialize schedule wakeup payload: {}", error.what());
  }
}

boost::asio::awaitable<void> arm_schedule(control::scheduler::SchedulerBackend& backend,
                                          records::Schedule& schedule,
                                          std::optional<util::Micros> next_run, util::Clock clock) {
  records::ScheduleStatus& status = *schedule.mutable_status();  // revision 0 when new
  if (status.has_backend_handle()) {
    const std::string handle = status.backend_handle();
    // The failure arrives as a value instead of an exception, so an old wake-up that cannot be
    // cancelled does not keep the new one from being requested.
    if (const std::exception_ptr failure = co_await util::outcome_of(backend.cancel(handle))) {
      KOVRA_WARN(kLog, "Failed to cancel previous schedule wakeup", field("handle", handle),
                 field("error", failure));
    }
  }
  // Cleared before the backend is asked, so that if the request throws, the record does not go on
  // naming the old wake-up.
  status.clear_backend_handle();
  status.set_backend_armed(false);
  if (!next_run) {
    status.clear_next_run_at();
    append_schedule_event(status, clock(), "arm", "disarmed", kNoUpcomingRun);
    co_return;
  }
  status.set_next_run_at(*next_run);

  control::scheduler::ScheduleWakeupRequest request;
  request.ns = schedule.ns();
  request.schedule_id = schedule.name();
  // The job tables keep a signed revision; one past its range stays at the largest.
  request.revision = static_cast<std::int64_t>(
      std::min<std::uint64_t>(status.revision(), std::numeric_limits<std::int64_t>::max()));
  request.fire_at_us = *next_run;
  // The payload carries the full unsigned revision, so it differs from the request's field for
  // revisions beyond the signed range.
  request.payload =
      schedule_wakeup_payload(schedule.ns(), schedule.name(), status.revision(), *next_run);
  const control::scheduler::ScheduledWakeup wakeup = co_await backend.schedule(std::move(request));

  // Without a handle the field stays cleared, and a later call has nothing to cancel.
  if (wakeup.handle) {
    status.set_backend_handle(*wakeup.handle);
  }
  status.set_backend_armed(wakeup.armed);
  append_schedule_event(status, clock(), "arm", wakeup.armed ? "armed" : "pending",
                        next_run_detail(*next_run));
}

boost::asio::awaitable<void> persist_schedule(control::kv::KeyValueStore& store,
                                              const records::Schedule& schedule) {
  // This is a plain function, not a coroutine, so set_msg is called before it returns. As a
  // coroutine it would first read `schedule` when awaited, by which time the caller may have
  // dropped the record.
  return control::kv::set_msg(store, control::keys::schedule(schedule.ns(), schedule.name()),
                              schedule);
}

}  // namespace kovra::scheduling
