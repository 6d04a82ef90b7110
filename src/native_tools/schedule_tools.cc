/*
 * Runs the built-in schedule tools of an agent session against the key-value store and the
 * scheduler. A call comes in through execute_tool, which unpacks the context; channel tools then
 * branch off, while a schedule tool must pass the capability check and the namespace check before
 * its own work starts. A stored schedule's target is compared with the session's agent before the
 * schedule is shown, changed or removed. Create and update meet in one function that builds the
 * record, stores it, arms it and stores it again. The coroutines take strings and JSON by value,
 * so their frames own them across each co_await.
 */
#include "native_tools/schedule_tools.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "native_tools/channel_tools.h"
#include "native_tools/tool_support.h"
#include "scheduling/schedule_model.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/outcome.h"
#include "util/task.h"

namespace kovra::native_tools {
namespace {

namespace keys = control::keys;
namespace kv = control::kv;
using nlohmann::json;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::native_tools::schedule_tools"};

// Applies only when the "limit" argument is absent; an explicit 0 stays 0. It counts schedules
// returned, not entries read.
constexpr std::uint64_t kDefaultListLimit = 100;

// The namespace a call acts in: always the session's. Naming it explicitly is allowed; naming
// another one is refused, since the capability grants the agent its own namespace only.
std::string resolve_namespace(const json& arguments, const std::string& session_ns) {
  if (const auto named = opt_str(arguments, "namespace"); named && *named != session_ns) {
    throw Error("schedule tools act only in the session's namespace '{}', not '{}'", session_ns,
                *named);
  }
  return session_ns;
}

// The agent a call acts for: always the session's. The capability names actions, never other
// agents, so it grants the agent its own schedules only, those whose target is that agent: an
// "agent" argument naming another one is refused, as is a stored schedule that targets another
// agent (or none), and a schedule of another agent is never listed.
void require_own_agent_argument(const json& arguments, const std::string& agent) {
  if (const auto named = opt_str(arguments, "agent"); named && *named != agent) {
    throw Error("schedule tools act only for the session's agent '{}', not '{}'", agent, *named);
  }
}

// Presence is tested first because protobuf returns a default message for an unset spec or target,
// whose agent field would then be compared as if it had been stored.
bool targets(const records::Schedule& schedule, const std::string& agent) {
  return schedule.has_spec() && schedule.spec().has_target() &&
         schedule.spec().target().agent() == agent;
}

// Throws instead of returning false, so a caller that runs it before its first write leaves the
// store untouched on refusal.
void require_own_schedule(const records::Schedule& schedule, const std::string& agent) {
  if (!targets(schedule, agent)) {
    throw Error("schedule '{}' does not target the session's agent '{}'", schedule.name(), agent);
  }
}

// The stored schedule `name`, which must be the agent's.
boost::asio::awaitable<records::Schedule> load_existing(kv::KeyValueStore& store, std::string ns,
                                                        std::string name, std::string agent) {
  // Serves get and update, where a missing schedule is an error. Create and delete read the store
  // themselves, because for them a missing name is a normal case.
  std::optional<records::Schedule> stored =
      co_await kv::get_msg<records::Schedule>(store, keys::schedule(ns, name));
  if (!stored) throw Error("schedule '{}' not found", name);
  require_own_schedule(*stored, agent);
  co_return std::move(*stored);
}

// The agent's schedules of `ns`; an "agent" filter can only name the agent itself.
boost::asio::awaitable<json> list_schedules(kv::KeyValueStore& store, std::string ns,
                                            std::string agent, json arguments) {
  require_own_agent_argument(arguments, agent);
  const std::optional<bool> enabled = opt_bool(arguments, "enabled");
  const std::uint64_t limit = opt_unsigned(arguments, "limit").value_or(kDefaultListLimit);

  // Sorting by key makes the result independent of the order in which the store yields entries, so
  // a limited call keeps the same leading schedules as long as the data is unchanged.
  std::vector<kv::Entry> entries = co_await store.list_entries(keys::schedule_prefix(ns));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const kv::Entry& a, const kv::Entry& b) { return a.key < b.key; });
  json schedules = json::array();
  for (const kv::Entry& entry : entries) {
    // A limit of 0 lists nothing.
    if (schedules.size() >= limit) break;
    const auto schedule = codec::decode<records::Schedule>(entry.value);
    // Skipped entries do not use up the limit. With a limit of 2 and entries a (another agent's),
    // b, c and d, the result is b and c, and the loop stops at d before decoding it.
    if (!targets(schedule, agent)) continue;
    // Without the argument both states pass; an explicit false selects the disabled schedules.
    if (enabled && !(schedule.has_spec() && schedule.spec().enabled() == *enabled)) continue;
    schedules.push_back(schedule_json(schedule));
  }
  co_return json{{"schedules", std::move(schedules)}};
}

// Deleting a name that is not stored succeeds: the ownership check and the cancellation are
// skipped, and the removal still runs.
boost::asio::awaitable<json> delete_schedule(control::ControlPlane control_plane, std::string ns,
                                             std::string name, std::string agent) {
  const keys::ResourceKey key = keys::schedule(ns, name);
  // The record must be read before it is removed, since it alone tells here whose schedule it is
  // and which backend handle to cancel.
  const std::optional<records::Schedule> stored =
      co_await kv::get_msg<records::Schedule>(*control_plane.kv, key);
  if (stored) require_own_schedule(*stored, agent);
  if (stored && stored->has_status() && stored->status().has_backend_handle()) {
    const std::string handle = stored->status().backend_handle();
    // outcome_of hands a failed cancellation back as a value instead of letting it throw, so the
    // failure is logged and the record is removed all the same. A failing removal below does reach
    // the caller.
    if (const std::exception_ptr failure =
            co_await util::outcome_of(control_plane.scheduler->cancel(handle))) {
      KOVRA_WARN(kLog, "failed to cancel schedule handle", field("handle", handle),
                 field("error", failure));
    }
  }
  co_await control_plane.kv->remove(key);
  co_return json{{"success", true}};
}

// Reports armed as false when the schedule has no status. Callers pass the record that
// upsert_schedule returns, so the flag reflects the state after arming.
json put_output(const records::Schedule& schedule) {
  return json{{"backendArmed", schedule.has_status() && schedule.status().backend_armed()},
              {"schedule", schedule_json(schedule)}};
}

// The text argument `key`, else the stored value (when there is one), else empty.
std::string text_or(const json& arguments, const char* key, const std::string* stored) {
  if (auto given = opt_str(arguments, key)) return std::move(*given);
  return stored != nullptr ? *stored : std::string();
}

}  // namespace

// The record is built anew rather than patched, so a field added to the schedule must also be
// carried over here or an update will drop it. Callers pass `stored` for an update or `replaced`
// for a create, not both; if both held a status, the stored one would win.
boost::asio::awaitable<records::Schedule> upsert_schedule(
    control::ControlPlane control_plane, std::string ns, std::string agent, json arguments,
    std::optional<records::Schedule> stored, std::optional<records::ScheduleStatus> replaced,
    util::Clock clock) {
  // These pointers look into `stored`, which lives in the coroutine frame, so `stored` must not be
  // moved from while they are in use. Both are null on create.
  const records::ScheduleSpec* old_spec = stored && stored->has_spec() ? &stored->spec() : nullptr;
  const records::ScheduleTarget* old_target =
      old_spec != nullptr && old_spec->has_target() ? &old_spec->target() : nullptr;

  records::Schedule schedule;
  schedule.set_ns(ns);
  schedule.set_name(req_str(arguments, "name"));
  records::ScheduleSpec& spec = *schedule.mutable_spec();
  spec.set_kind(scheduling::normalize_schedule_kind(
      text_or(arguments, "kind", old_spec ? &old_spec->kind() : nullptr)));
  spec.set_cron(text_or(arguments, "cron", old_spec ? &old_spec->cron() : nullptr));
  if (const auto interval = opt_unsigned(arguments, "interval_seconds")) {
    // The field has 32 bits while the argument is read as 64, so the range is checked before the
    // cast: 4294967295 is accepted, but 4294967296 would otherwise wrap to 0.
    if (*interval > std::numeric_limits<std::uint32_t>::max()) {
      throw Error("'interval_seconds' must be at most {}",
                  std::numeric_limits<std::uint32_t>::max());
    }
    spec.set_interval_seconds(static_cast<std::uint32_t>(*interval));
  } else if (old_spec != nullptr) {
    spec.set_interval_seconds(old_spec->interval_seconds());
  }
  spec.set_run_at(text_or(arguments, "run_at", old_spec ? &old_spec->run_at() : nullptr));
  spec.set_timezone(text_or(arguments, "timezone", old_spec ? &old_spec->timezone() : nullptr));
  records::ScheduleTarget& target = *spec.mutable_target();
  // This function does not compare the agent with the session's; execute_tool_for_session does so
  // before calling it.
  target.set_agent(text_or(arguments, "agent", old_target ? &old_target->agent() : &agent));
  const std::string default_mode = "new";
  target.set_session_mode(scheduling::normalize_session_mode(text_or(
      arguments, "session_mode", old_target ? &old_target->session_mode() : &default_mode)));
  target.set_session_id(
      text_or(arguments, "session_id", old_target ? &old_target->session_id() : nullptr));
  spec.set_input_message(
      text_or(arguments, "input_message", old_spec ? &old_spec->input_message() : nullptr));
  // value_or replaces only an absent argument, so an explicit false is kept and a new schedule is
  // otherwise enabled.
  spec.set_enabled(
      opt_bool(arguments, "enabled").value_or(old_spec != nullptr ? old_spec->enabled() : true));
  // A labels object replaces the stored set and is not merged: with a=1 and b=2 stored, {"a": "3"}
  // leaves only a=3, and {} clears all. An absent or non-object argument keeps the stored labels.
  if (const auto labels = arguments.is_object() ? arguments.find("labels") : arguments.end();
      arguments.is_object() && labels != arguments.end() && labels->is_object()) {
    for (const auto& [key, value] : labels->items()) {
      if (value.is_string()) (*schedule.mutable_labels())[key] = value.get<std::string>();
    }
  } else if (stored) {
    *schedule.mutable_labels() = stored->labels();
  }
  // An update keeps the whole status. A replacing create takes over only the revision, the backend
  // handle and the armed flag, and leaves the rest of the old status behind.
  if (stored && stored->has_status()) {
    *schedule.mutable_status() = stored->status();
  } else if (replaced) {
    records::ScheduleStatus& status = *schedule.mutable_status();
    status.set_revision(replaced->revision());
    // Copied only when present, because setting it would mark the handle as present, and
    // delete_schedule decides by that mark whether to cancel.
    if (replaced->has_backend_handle()) status.set_backend_handle(replaced->backend_handle());
    status.set_backend_armed(replaced->backend_armed());
  }

  const std::optional<util::Micros> next_run = scheduling::initialize_schedule(schedule, clock());
  // Stored before arming, so that a wake-up that comes at once finds the record already there.
  co_await scheduling::persist_schedule(*control_plane.kv, schedule);
  co_await scheduling::arm_schedule(*control_plane.scheduler, schedule, next_run, clock);
  // The second write saves what arming left in the schedule's status; without it the store would
  // keep the state from before arming.
  co_await scheduling::persist_schedule(*control_plane.kv, schedule);
  co_return schedule;
}

boost::asio::awaitable<std::optional<std::string>> execute_tool_for_session(
    control::ControlPlane control_plane, manifests::AgentSpec spec, std::string ns,
    std::string agent, std::string session_id, std::string tool_name, json arguments,
    util::Clock clock) {
  // These two names leave before any capability or namespace check of this function.
  if (tool_name == "channel_publish" || tool_name == "channel_skip_reply") {
    co_return co_await execute_channel_tool(
        std::move(control_plane), std::move(ns), std::move(agent), std::move(session_id),
        std::move(tool_name), std::move(arguments), std::move(clock));
  }
  // Doubles as the test for known names: an unknown one returns nullopt before the capability
  // check, so it is never reported as a missing capability. The actions must agree with those in
  // register_tools.
  const char* action = nullptr;
  if (tool_name == "list_schedules" || tool_name == "get_schedule") {
    action = "inspect";
  } else if (tool_name == "create_schedule") {
    action = "create";
  } else if (tool_name == "update_schedule") {
    action = "update";
  } else if (tool_name == "delete_schedule") {
    action = "delete";
  } else {
    co_return std::nullopt;
  }
  // Comes before any argument is read or the store is touched, so a call without the capability
  // learns nothing about stored schedules.
  require_capability(spec, "schedules", action);
  ns = resolve_namespace(arguments, ns);

  json output;
  if (tool_name == "list_schedules") {
    output = co_await list_schedules(*control_plane.kv, ns, agent, std::move(arguments));
  } else if (tool_name == "get_schedule") {
    const std::string name = req_str(arguments, "name");
    output = json{
        {"schedule", schedule_json(co_await load_existing(*control_plane.kv, ns, name, agent))}};
  } else if (tool_name == "delete_schedule") {
    std::string name = req_str(arguments, "name");
    output = co_await delete_schedule(control_plane, ns, std::move(name), agent);
  } else if (tool_name == "update_schedule") {
    // Read before `arguments` is moved away below. upsert_schedule reads the name again from the
    // same arguments, so the schedule loaded and the schedule written share one key.
    const std::string name = req_str(arguments, "name");
    require_own_agent_argument(arguments, agent);
    records::Schedule stored = co_await load_existing(*control_plane.kv, ns, name, agent);
    output = put_output(co_await upsert_schedule(control_plane, ns, agent, std::move(arguments),
                                                 std::move(stored), std::nullopt, clock));
  } else {
    // Creating over a stored name replaces that schedule: its wake-up is withdrawn and the
    // revision goes on, so a wake-up armed for the old one can never pass for current.
    const std::string name = req_str(arguments, "name");
    require_own_agent_argument(arguments, agent);
    const std::optional<records::Schedule> existing =
        co_await kv::get_msg<records::Schedule>(*control_plane.kv, keys::schedule(ns, name));
    // Without this check, creating under a name already in use could overwrite another agent's
    // schedule.
    if (existing) require_own_schedule(*existing, agent);
    std::optional<records::ScheduleStatus> replaced;
    if (existing && existing->has_status()) replaced = existing->status();
    // Passes nullopt as the stored schedule, so fields left out of the arguments take their
    // defaults and not the values of the schedule being replaced.
    output = put_output(co_await upsert_schedule(control_plane, ns, agent, std::move(arguments),
                                                 std::nullopt, std::move(replaced), clock));
  }
  co_return output_text(output);
}

// Not a coroutine itself: the spec, strings and clock are copied into the called coroutine's frame
// before this returns, so the awaitable does not refer back to `context` for them.
boost::asio::awaitable<std::optional<std::string>> BuiltinTools::execute_tool(
    const core::ToolContext& context, std::string name, json arguments) const {
  const core::ToolServices& services = context.services;
  return execute_tool_for_session(
      control::ControlPlane{
          .kv = services.store, .publisher = services.publisher, .scheduler = services.scheduler},
      context.agent_spec, std::string(context.namespace_name), std::string(context.agent_name),
      std::string(context.session_id), std::move(name), std::move(arguments), clock_);
}

}  // namespace kovra::native_tools
