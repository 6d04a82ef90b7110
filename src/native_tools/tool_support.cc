/*
 * Holds the helpers a tool uses around its real work: checking that the agent may perform an
 * action, reading arguments out of untyped JSON, and turning the result into text. A call would
 * typically pass require_capability first, then pick its arguments with the opt_ and req_ readers,
 * and finish with schedule_json and output_text. The optional readers treat a value of the wrong
 * type as absent, while req_str and require_capability throw an Error whose message names what is
 * missing. Nothing here keeps state between calls.
 */
#include "native_tools/tool_support.h"

#include <google/protobuf/struct.pb.h>

#include "util/error.h"
#include "util/text.h"

namespace kovra::native_tools {
namespace {

using nlohmann::json;

// The member `key` of an object, or null when `arguments` is no object or lacks it.
const json* member(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  // Points into `arguments`, so it must not outlive them. A member that holds JSON null is found
  // and gives a non-null pointer; the type checks of the readers then turn it away.
  return it == arguments.end() ? nullptr : &*it;
}

// Keeps an unset field apart from one set to zero or to an empty string: the getter returns the
// default for both, and only `present` tells them apart.
template <typename T>
json optional_value(bool present, const T& value) {
  return present ? json(value) : json(nullptr);
}

}  // namespace

// Compares the whole string, case included: a listed "Inspect" does not grant "inspect", nor does
// "create:new" grant "create".
bool has_capability_action(const manifests::AgentSpec& spec, std::string_view capability,
                           std::string_view action) {
  const auto it = spec.capabilities().find(std::string(capability));
  if (it == spec.capabilities().end()) return false;
  for (const google::protobuf::Value& value : it->second.values()) {
    // The kind must be checked first, because string_value() of a number or list is an empty
    // string and would match an empty action.
    if (value.kind_case() == google::protobuf::Value::kStringValue &&
        value.string_value() == action) {
      return true;
    }
  }
  return false;
}

void require_capability(const manifests::AgentSpec& spec, std::string_view capability,
                        std::string_view action) {
  if (!has_capability_action(spec, capability, action)) {
    throw Error("agent does not have capability '{}:{}'", capability, action);
  }
}

// Returns the trimmed text, so " team " gives "team". Missing, blank and non-string values all
// give nullopt, and the caller cannot tell them apart.
std::optional<std::string> opt_str(const json& arguments, std::string_view key) {
  const json* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // A view into the argument's own string; it is copied on return.
  const std::string_view trimmed = util::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Unlike opt_str this returns the text untrimmed: " report " passes the blank check and comes back
// with its spaces, so exact names stay reachable.
std::string req_str(const json& arguments, std::string_view key) {
  const json* value = member(arguments, key);
  if (value == nullptr || !value->is_string() ||
      util::is_blank(value->get_ref<const std::string&>())) {
    throw Error("'{}' is required", key);
  }
  return value->get<std::string>();
}

// Accepts only a JSON true or false; the string "false" and the number 0 give nullopt.
std::optional<bool> opt_bool(const json& arguments, std::string_view key) {
  const json* value = member(arguments, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> opt_unsigned(const json& arguments, std::string_view key) {
  const json* value = member(arguments, key);
  if (value == nullptr) return std::nullopt;
  // Tested first because is_number_integer() is true for unsigned numbers too, and one above the
  // signed 64-bit maximum would turn negative if read as signed. The second branch takes
  // non-negative values held as signed, such as those built from a C++ int. -1, 2.5 and "2" fall
  // through to nullopt.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// A missing spec or target still yields the full set of keys with default values, whereas a
// missing status yields an empty object.
json schedule_json(const records::Schedule& schedule) {
  const records::ScheduleSpec& spec = schedule.spec();  // the defaults when absent
  const records::ScheduleTarget& target = spec.target();
  json view = json::object();
  view["name"] = schedule.name();
  view["ns"] = schedule.ns();
  view["spec"] = json{{"kind", spec.kind()},
                      {"cron", spec.cron()},
                      {"intervalSeconds", spec.interval_seconds()},
                      {"runAt", spec.run_at()},
                      {"timezone", spec.timezone()},
                      {"target",
                       {{"agent", target.agent()},
                        {"sessionMode", target.session_mode()},
                        {"sessionId", target.session_id()}}},
                      {"inputMessage", spec.input_message()},
                      {"enabled", spec.enabled()}};
  // Created as an object so that it prints as {} and not as null when nothing is added; the labels
  // below need the same.
  json status = json::object();
  if (schedule.has_status()) {
    const records::ScheduleStatus& s = schedule.status();
    json events = json::array();
    for (const records::ScheduleEvent& event : s.recent_events()) {
      events.push_back({{"timestamp", event.timestamp()},
                        {"phase", event.phase()},
                        {"outcome", event.outcome()},
                        {"detail", event.detail()}});
    }
    status["revision"] = s.revision();
    status["backendArmed"] = s.backend_armed();
    status["backendHandle"] = optional_value(s.has_backend_handle(), s.backend_handle());
    status["nextRunAt"] = optional_value(s.has_next_run_at(), s.next_run_at());
    status["lastRunAt"] = optional_value(s.has_last_run_at(), s.last_run_at());
    status["lastSessionId"] = optional_value(s.has_last_session_id(), s.last_session_id());
    status["lastError"] = optional_value(s.has_last_error(), s.last_error());
    status["claimedRunAt"] = optional_value(s.has_claimed_run_at(), s.claimed_run_at());
    status["claimExpiresAt"] = optional_value(s.has_claim_expires_at(), s.claim_expires_at());
    status["recentEvents"] = std::move(events);
  }
  view["status"] = std::move(status);
  json labels = json::object();
  // The order of a protobuf map is unspecified, but the JSON object sorts its keys, so the output
  // is stable.
  for (const auto& [key, value] : schedule.labels()) labels[key] = value;
  view["labels"] = std::move(labels);
  return view;
}

std::string output_text(const json& value) {
  // Indents by two spaces and leaves non-ASCII text as UTF-8. Invalid UTF-8 is replaced by U+FFFD;
  // the default handler would throw, and one bad byte in a stored message would fail the whole
  // answer.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace kovra::native_tools
