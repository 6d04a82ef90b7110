#pragma once

// Running the built-in tools of an agent session: list_schedules, get_schedule,
// create_schedule, update_schedule and delete_schedule read and change schedules in the control
// plane with the schedule model (scheduling/schedule_model.h); channel_publish and
// channel_skip_reply answer the channel that started the session (channel_tools.h).
//
// Every tool first requires its action of the agent's capability "schedules" ("inspect" for the
// two readers), then its namespace: the tools act only in the session's own namespace, and a
// "namespace" argument naming another one is refused. They act only for the session's agent as
// well: the capability names no other agent, so the tools list, read, create, change and delete
// only schedules whose target is the calling agent; an "agent" argument naming another agent, or
// a stored schedule of the name that targets another agent (or none), is refused. Outputs are JSON
// objects as output_text writes them. No state is kept between calls and no lock is held;
// concurrent writes of one name end with the last one.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/control_plane.h"
#include "core/executor/tool_kinds.h"
#include "kovra/manifests/manifests.pb.h"
#include "kovra/records/records.pb.h"
#include "util/time.h"

namespace kovra::native_tools {

// Runs the tool `tool_name` (compared exactly) for the session (`ns`, `agent`, `session_id`) of
// an agent with `spec`: its output text, or nullopt when the name is none of the built-in tools.
// The channel tools need no capability.
// Throws kovra::Error with the tool's failure: a missing capability, a missing argument, a
// namespace or an agent other than the session's, a schedule that is not stored or not the
// agent's, an invalid schedule, a store or backend failure. `clock` gives
// the time of initialisation and of the status events.
boost::asio::awaitable<std::optional<std::string>> execute_tool_for_session(
    control::ControlPlane control_plane, manifests::AgentSpec spec, std::string ns,
    std::string agent, std::string session_id, std::string tool_name, nlohmann::json arguments,
    util::Clock clock = util::now_micros);

// The body of create_schedule and update_schedule: builds the schedule from the arguments, each
// field falling back to the `stored` schedule's (update) and then to its default (the calling
// `agent` as target, session mode "new", enabled), then initialises it, stores it, arms it and
// stores it again; gives the schedule as finally stored. A `replaced` status (create over a
// stored name) lends its revision, which continues, and its backend handle, which arming
// cancels. Throws at the first failure: before initialisation nothing is written, after a
// failed arming the record stays stored as initialised.
boost::asio::awaitable<records::Schedule> upsert_schedule(
    control::ControlPlane control_plane, std::string ns, std::string agent,
    nlohmann::json arguments, std::optional<records::Schedule> stored,
    std::optional<records::ScheduleStatus> replaced = std::nullopt,
    util::Clock clock = util::now_micros);

// The built-in tools as a kind of tool for the dispatch of a turn: runs execute_tool_for_session
// with the context's services, spec and session.
class BuiltinTools final : public core::ToolKind {
 public:
  explicit BuiltinTools(util::Clock clock = util::now_micros) : clock_(std::move(clock)) {}

  boost::asio::awaitable<std::optional<std::string>> execute_tool(
      const core::ToolContext& context, std::string name, nlohmann::json arguments) const override;

 private:
  util::Clock clock_;
};

}  // namespace kovra::native_tools
