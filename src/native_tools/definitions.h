#pragma once

// The definitions of the built-in schedule and channel tools that a turn offers to the model.

#include <nlohmann/json.hpp>

#include "core/tool_registry/tool_registry.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::native_tools {

// The parameter schema that create_schedule and update_schedule share.
nlohmann::json put_schedule_schema();

// Registers the schedule tools that the spec's capability "schedules" grants: list_schedules and
// get_schedule for "inspect", create_schedule for "create", update_schedule for "update",
// delete_schedule for "delete", in that order; nothing without any of them.
void register_tools(core::ToolRegistry& registry, const manifests::AgentSpec& spec);

// Registers channel_publish, then channel_skip_reply. The caller decides whether the session
// is one that may reply in a channel.
void register_channel_tools(core::ToolRegistry& registry);

}  // namespace kovra::native_tools
