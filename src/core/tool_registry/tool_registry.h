#pragma once

// The tools that one turn offers to the model: the built-in tools (knowledge, schedule and
// channel tools), registered by their modules, and the tools of the MCP servers bound to the
// agent, registered by the runtime under their qualified, model-visible names.
//
//   ToolRegistry registry;
//   registry.register_builtin("knowledge_get", "Read an artifact", schema);
//   registry.register_mcp_tools("github", listed_tools);
//   auto tools = std::make_shared<SharedToolRegistry>(std::move(registry));
//   ...
//   std::vector<llm::Tool> offered = (co_await tools->read())->to_provider_tools();

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/provider.h"
#include "util/async.h"

namespace kovra::core {

// Where a registered tool comes from.
struct ToolSource {
  enum class Kind { kBuiltin, kMcp };

  static ToolSource builtin() { return {Kind::kBuiltin, {}}; }
  static ToolSource mcp(std::string server_name) { return {Kind::kMcp, std::move(server_name)}; }

  Kind kind = Kind::kBuiltin;
  std::string server_name{};  // kMcp: the server named at registration; else empty

  friend bool operator==(const ToolSource&, const ToolSource&) = default;
};

// One registered tool.
struct ToolDefinition {
  std::string name{};  // the name the model sees and calls
  std::string description{};
  // The JSON schema of the arguments, stored unchanged; shared with the tool lists given out.
  std::shared_ptr<const nlohmann::json> parameters{};
  ToolSource source{};
};

// A map from tool name (exact, case-sensitive) to its definition; at most one definition per
// name, and a later registration under a taken name replaces the earlier one, whatever either's
// source. The order in which the tools come out is unspecified.
//
// No lock of its own: one task fills it while the runtime is assembled, and afterwards it is
// only read, behind a SharedToolRegistry.
class ToolRegistry {
 public:
  ToolRegistry() = default;

  void register_builtin(std::string name, std::string description, nlohmann::json parameters);

  // Registers each tool, in order, with source kMcp carrying `server_name`. The tools' names are
  // the model-visible names the caller computed; they are neither qualified nor checked here.
  // An empty list changes nothing. A tool without parameters gets JSON null.
  void register_mcp_tools(std::string_view server_name, std::vector<llm::Tool> tools);

  // One llm::Tool per definition (name, description, parameters; the source is not passed on),
  // in the registry's iteration order.
  std::vector<llm::Tool> to_provider_tools() const;

  // The definition registered under `name`, or null.
  const ToolDefinition* find(std::string_view name) const;

  std::size_t size() const noexcept { return tools_.size(); }

 private:
  void insert(ToolDefinition definition);

  std::unordered_map<std::string, ToolDefinition> tools_;
};

// A turn's registry once it is assembled: shared by the runtime and the loop, read under the
// lock's shared side only while a tool list is taken.
using SharedToolRegistry = util::AsyncRwLock<ToolRegistry>;

}  // namespace kovra::core
