/*
 * Checks which schedule tools a capability list offers, and what their descriptions and schemas
 * contain. The first test runs a table of action lists through a helper that registers into a
 * fresh registry and returns the names; the second grants all four actions once and looks up
 * single tools. Several expectations are literal texts, so rewording a definition means editing
 * them as well.
 */
#include "native_tools/definitions.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra::native_tools {
namespace {

using nlohmann::json;

// Returns the names sorted, so the expected lists are alphabetical and say nothing about
// registration order: "inspect" registers list_schedules first, yet get_schedule leads the result.
std::vector<std::string> offered(const std::vector<std::string>& actions) {
  manifests::AgentSpec spec;
  // The map's operator[] creates the entry even when `actions` is empty, so the first case tests a
  // capability that is present but grants nothing.
  auto& list = (*spec.mutable_capabilities())["schedules"];
  for (const std::string& action : actions) list.add_values()->set_string_value(action);
  core::ToolRegistry registry;
  register_tools(registry, spec);
  std::vector<std::string> names;
  for (const llm::Tool& tool : registry.to_provider_tools()) names.push_back(tool.name);
  std::sort(names.begin(), names.end());
  return names;
}

// "Inspect" and "create:new" must offer nothing: an action counts only when it matches exactly, in
// case and in length.
TEST(ScheduleToolDefinitions, EachActionOffersItsTools) {
  const struct {
    std::vector<std::string> actions;
    std::vector<std::string> tools;
  } cases[] = {
      {{}, {}},
      {{"delete"}, {"delete_schedule"}},
      {{"inspect", "update"}, {"get_schedule", "list_schedules", "update_schedule"}},
      {{"create"}, {"create_schedule"}},
      {{"Inspect"}, {}},
      {{"create:new"}, {}},
      {{"inspect", "create", "update", "delete"},
       {"create_schedule", "delete_schedule", "get_schedule", "list_schedules", "update_schedule"}},
  };
  for (const auto& c : cases) EXPECT_EQ(offered(c.actions), c.tools) << json(c.actions).dump();
}

TEST(ScheduleToolDefinitions, DescriptionsAndSchemas) {
  manifests::AgentSpec spec;
  auto& list = (*spec.mutable_capabilities())["schedules"];
  for (const char* action : {"inspect", "create", "update", "delete"}) {
    list.add_values()->set_string_value(action);
  }
  core::ToolRegistry registry;
  register_tools(registry, spec);

  // The pointer is asserted before use because the lines below dereference it, and it serves again
  // for the comparison with delete_schedule.
  const core::ToolDefinition* get = registry.find("get_schedule");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->description, "Get a single schedule and its runtime status.");
  // Comparing dumped text is stable because nlohmann::json keeps object keys sorted: "name"
  // precedes "namespace" here although the definition lists them the other way round.
  EXPECT_EQ(get->parameters->dump(),
            R"({"properties":{"name":{"description":"Schedule name.","type":"string"},)"
            R"("namespace":{"description":"Namespace containing the schedule. Defaults to the )"
            R"(current agent namespace if omitted.","type":"string"}},"required":["name"],)"
            R"("type":"object"})");
  EXPECT_EQ(*registry.find("delete_schedule")->parameters, *get->parameters);

  const core::ToolDefinition* list_tool = registry.find("list_schedules");
  ASSERT_NE(list_tool, nullptr);
  EXPECT_FALSE(list_tool->parameters->contains("required"));
  EXPECT_EQ(list_tool->parameters->at("properties").at("limit"),
            json({{"type", "integer"},
                  {"description", "Optional maximum number of results to return."}}));

  const core::ToolDefinition* create = registry.find("create_schedule");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->description,
            "Create a schedule directly in Kovra without using kovra-ops MCP.");
  EXPECT_EQ(*create->parameters, put_schedule_schema());
  EXPECT_EQ(*registry.find("update_schedule")->parameters, put_schedule_schema());
  // Three plain strings in braces make a JSON array, and array comparison heeds order, so
  // reordering the required names fails here.
  EXPECT_EQ(put_schedule_schema().at("required"), json({"name", "kind", "input_message"}));
  EXPECT_EQ(put_schedule_schema().at("properties").at("labels"),
            json({{"type", "object"},
                  {"description", "Optional schedule labels."},
                  {"additionalProperties", {{"type", "string"}}}}));
  // Iteration follows the sorted keys, which is why the expected list is alphabetical. It is also
  // exact: adding a property to the schema means adding it here, with both a type and a
  // description.
  std::vector<std::string> properties;
  const json schema = put_schedule_schema();
  for (const auto& [name, property] : schema.at("properties").items()) {
    properties.push_back(name);
    EXPECT_TRUE(property.contains("type") && property.contains("description")) << name;
  }
  EXPECT_EQ(properties,
            (std::vector<std::string>{"agent", "cron", "enabled", "input_message",
                                      "interval_seconds", "kind", "labels", "name", "namespace",
                                      "run_at", "session_id", "session_mode", "timezone"}));
}

}  // namespace
}  // namespace kovra::native_tools
