/*
 * Checks which definition survives when names collide, and that a tool list already taken is not
 * changed by later registrations. The collision cases replay registration steps on an empty
 * registry and compare a snapshot of it with the expected map. The snapshot is built through the
 * public methods, so to_provider_tools(), find() and size() are checked against each other in
 * every case.
 */
#include "core/tool_registry/tool_registry.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::core {
namespace {

using nlohmann::json;

struct ListedTool {
  std::string name;
  std::string description;
  json input_schema;
};

// Gives each tool a schema object of its own, in the shared const form that llm::Tool carries.
std::vector<llm::Tool> provider_tools(const std::vector<ListedTool>& tools) {
  std::vector<llm::Tool> out;
  for (const ListedTool& tool : tools) {
    out.push_back({tool.name, tool.description, std::make_shared<const json>(tool.input_schema)});
  }
  return out;
}

// One registration step: a built-in tool, or one register_mcp_tools call.
struct Step {
  std::string server;  // empty: register_builtin of tools[0]
  std::vector<ListedTool> tools;
};

// What a case compares for one name. The schema is held by value, so equality looks at the JSON
// content and not at which shared object holds it.
struct Seen {
  std::string description;
  json parameters;
  ToolSource source;

  friend bool operator==(const Seen&, const Seen&) = default;
};

// Collects the registry into an ordered map, because the order of to_provider_tools() is
// unspecified. The source is taken from find(), as the offered tools do not carry it.
std::map<std::string, Seen> contents(const ToolRegistry& registry) {
  std::map<std::string, Seen> seen;
  for (const llm::Tool& tool : registry.to_provider_tools()) {
    const ToolDefinition* definition = registry.find(tool.name);
    EXPECT_NE(definition, nullptr) << tool.name;
    // EXPECT_NE records a failure but does not stop the function, so the null pointer has to be
    // skipped before it is dereferenced.
    if (definition == nullptr) continue;
    EXPECT_EQ(definition->name, tool.name);
    EXPECT_EQ(definition->description, tool.description);
    const bool inserted =
        seen.emplace(tool.name, Seen{tool.description, *tool.parameters, definition->source})
            .second;
    EXPECT_TRUE(inserted) << "offered twice: " << tool.name;
  }
  // Together with the check for duplicates, this shows that the list has exactly one tool per
  // definition.
  EXPECT_EQ(seen.size(), registry.size());
  return seen;
}

TEST(ToolRegistryTest, LaterRegistrationUnderATakenNameWins) {
  const json a = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  const json b = {{"type", "object"}};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, Seen> expected;
  };
  // Every replacement expects description, schema and source to change together. In the "srv" over
  // built-in case, "x" must end as "remote" with schema b and the MCP source, with nothing left of
  // the built-in.
  const Case cases[] = {
      {"nothing registered", {}, {}},
      {"a built-in registered twice keeps the second",
       {{"", {{"knowledge_get", "first", a}}}, {"", {{"knowledge_get", "second", b}}}},
       {{"knowledge_get", {"second", b, ToolSource::builtin()}}}},
      {"an MCP tool replaces a built-in of its name",
       {{"", {{"x", "builtin", a}}}, {"srv", {{"x", "remote", b}}}},
       {{"x", {"remote", b, ToolSource::mcp("srv")}}}},
      {"a built-in replaces an MCP tool of its name",
       {{"srv", {{"x", "remote", b}}}, {"", {{"x", "builtin", a}}}},
       {{"x", {"builtin", a, ToolSource::builtin()}}}},
      {"an empty MCP list changes nothing",
       {{"", {{"knowledge_get", "d", a}}}, {"srv", {}}},
       {{"knowledge_get", {"d", a, ToolSource::builtin()}}}},
      {"names are case-sensitive; the schema is kept unchanged",
       {{"", {{"Tool", "upper", a}}},
        {"srv", {{"tool", "lower", b}, {"mcp_srv_list", "", json::array({1, "x"})}}}},
       {{"Tool", {"upper", a, ToolSource::builtin()}},
        {"tool", {"lower", b, ToolSource::mcp("srv")}},
        {"mcp_srv_list", {"", json::array({1, "x"}), ToolSource::mcp("srv")}}}},
      {"within one MCP list the later tool of a name wins",
       {{"srv", {{"dup", "one", a}, {"dup", "two", b}}}},
       {{"dup", {"two", b, ToolSource::mcp("srv")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRegistry registry;
    for (const Step& step : c.steps) {
      if (step.server.empty()) {
        // A built-in step needs a tool, as at(0) throws on an empty list. A server step may have
        // none, which is how the empty MCP list is tried.
        const ListedTool& tool = step.tools.at(0);
        registry.register_builtin(tool.name, tool.description, tool.input_schema);
      } else {
        registry.register_mcp_tools(step.server, provider_tools(step.tools));
      }
    }
    EXPECT_EQ(contents(registry), c.expected);
  }
}

TEST(ToolRegistryTest, ProviderToolsAreIndependentOfTheRegistry) {
  ToolRegistry registry;
  registry.register_builtin("a", "first", json{{"type", "object"}});
  const std::vector<llm::Tool> before = registry.to_provider_tools();
  // Replaces the definition while `before` still holds a handle to the old schema. That handle
  // keeps the first JSON alive, so the list goes on showing "first" and type "object".
  registry.register_builtin("a", "second", json{{"type", "string"}});
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].description, "first");
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(*before[0].parameters, (json{{"type", "object"}}));
  EXPECT_EQ(registry.find("missing"), nullptr);
}

}  // namespace
}  // namespace kovra::core
