/*
 * Composes JSON schemas for tool arguments and hands them, with a name and a description, to a
 * core::ToolRegistry. Small helpers build one property or one object schema, and the two
 * registration functions put them together. For the schedule tools the agent's spec is asked
 * before each group, so a tool that is not granted is never offered. The schemas only describe
 * arguments to the model; the code that runs a schedule tool reads and checks the arguments
 * itself.
 */
#include "native_tools/definitions.h"

#include <string>

#include "native_tools/tool_support.h"

namespace kovra::native_tools {
namespace {

using nlohmann::json;

// Shared by get_schedule and delete_schedule through named_schedule_schema. The tests compare the
// text literally, so a change of wording has to be made there too.
constexpr const char* kNamespaceHolding =
    "Namespace containing the schedule. Defaults to the current agent namespace if omitted.";

json property(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

// A null `required` leaves the key out altogether, which is how list_schedules declares that every
// argument is optional. An empty array would not be null and would appear as "required": [].
json object_schema(json properties, json required = nullptr) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) schema["required"] = std::move(required);
  return schema;
}

// Only the name is required: when the namespace is left out, resolve_namespace falls back to the
// session's own.
json named_schedule_schema() {
  return object_schema(json{{"namespace", property("string", kNamespaceHolding)},
                            {"name", property("string", "Schedule name.")}},
                       json::array({"name"}));
}

}  // namespace

// Update shares this schema, so it too asks for kind and input_message, although upsert_schedule
// would take omitted ones from the stored schedule.
json put_schedule_schema() {
  json labels = property("object", "Optional schedule labels.");
  // Lets label keys be free while each value must be a string; upsert_schedule skips values of
  // another type.
  labels["additionalProperties"] = json{{"type", "string"}};
  return object_schema(
      json{{"namespace", property("string",
                                  "Target namespace. Defaults to the current agent "
                                  "namespace if omitted.")},
           {"name", property("string", "Schedule name.")},
           {"labels", std::move(labels)},
           {"kind", property("string", "Schedule kind: at, every, or cron.")},
           {"cron", property("string", "Cron expression for cron schedules.")},
           {"interval_seconds", property("integer", "Interval in seconds for every schedules.")},
           {"run_at", property("string", "RFC3339 timestamp for at schedules.")},
           {"timezone", property("string", "Optional timezone.")},
           {"agent", property("string", "Target agent. Defaults to the current agent if omitted.")},
           {"session_mode", property("string", "Session mode: new or reuse.")},
           {"session_id", property("string", "Session id to reuse when session_mode is reuse.")},
           {"input_message", property("string", "Message the schedule should send when it runs.")},
           {"enabled", property("boolean", "Whether the schedule is enabled.")}},
      json::array({"name", "kind", "input_message"}));
}

// execute_tool_for_session maps each tool name to an action again when the tool is called. Both
// mappings must change together, or a tool would be offered that the call then refuses.
void register_tools(core::ToolRegistry& registry, const manifests::AgentSpec& spec) {
  if (has_capability_action(spec, "schedules", "inspect")) {
    registry.register_builtin(
        "list_schedules",
        "List schedules in a namespace. Use this to inspect existing schedule configuration and "
        "status.",
        object_schema(
            json{{"namespace", property("string",
                                        "Namespace to inspect. Defaults to the current agent "
                                        "namespace if omitted.")},
                 {"agent", property("string", "Optional target agent filter.")},
                 {"enabled", property("boolean", "Optional enabled-state filter.")},
                 {"limit", property("integer", "Optional maximum number of results to return.")}}));
    registry.register_builtin("get_schedule", "Get a single schedule and its runtime status.",
                              named_schedule_schema());
  }
  if (has_capability_action(spec, "schedules", "create")) {
    registry.register_builtin("create_schedule",
                              "Create a schedule directly in Kovra without using kovra-ops MCP.",
                              put_schedule_schema());
  }
  if (has_capability_action(spec, "schedules", "update")) {
    registry.register_builtin(
        "update_schedule",
        "Update an existing schedule directly in Kovra without using kovra-ops MCP.",
        put_schedule_schema());
  }
  if (has_capability_action(spec, "schedules", "delete")) {
    registry.register_builtin("delete_schedule",
                              "Delete a schedule directly in Kovra without using kovra-ops MCP.",
                              named_schedule_schema());
  }
}

// Takes no spec because these two tools need no capability; execute_tool_for_session likewise
// dispatches them before its capability check.
void register_channel_tools(core::ToolRegistry& registry) {
  registry.register_builtin(
      "channel_publish",
      "Publish a public response to the channel that triggered this session. Normal assistant "
      "text remains private; use this tool for channel-visible replies.",
      object_schema(json{{"content", property("string", "Public channel response content.")}},
                    json::array({"content"})));
  // The reason is optional, so the schema has no "required" key and an empty argument object
  // satisfies it.
  registry.register_builtin(
      "channel_skip_reply",
      "Mark this channel-triggered session as not needing a public channel reply.",
      object_schema(json{{"reason", property("string",
                                             "Optional private reason for skipping a channel "
                                             "reply.")}}));
}

}  // namespace kovra::native_tools
