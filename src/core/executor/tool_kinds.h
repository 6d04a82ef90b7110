#pragma once

// The seams through which tool-call dispatch reaches each kind of tool. The modules of the
// tools implement them (the MCP connector, the built-in schedule and channel tools, the
// knowledge tools) and the runtime hands the implementations to the AgentExecutor of a turn, so
// a new kind of tool plugs in without a change to the loop.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace kovra::connectors::mcp {
struct McpConnectionConfig;
}

namespace kovra::core {

struct AgentExecutor;

// One entry of a turn's MCP tool table, which maps the qualified name that the model sees to
// the server that offers the tool and the tool's own name there.
struct RegisteredMcpTool {
  std::shared_ptr<const connectors::mcp::McpConnectionConfig> config{};  // never null
  std::string tool_name{};  // the name as the MCP server lists it
};

// Calls a tool of an MCP server. Shared by the turns that run at once.
class McpToolCaller {
 public:
  virtual ~McpToolCaller() = default;

  // The text result of `tool_name` on the server of `config`. Throws kovra::Error when the
  // server cannot be reached or the call fails.
  virtual boost::asio::awaitable<std::string> call_tool_for_config(
      const connectors::mcp::McpConnectionConfig& config, std::string tool_name,
      nlohmann::json arguments) const = 0;
};

// A kind of tool that dispatch asks by name (the built-in session tools, the knowledge tools).
// Shared by the turns that run at once.
class ToolKind {
 public:
  virtual ~ToolKind() = default;

  // Runs the tool `name` of this kind for the session of `executor` (its namespace, agent,
  // session, spec, control plane and knowledge book), or gives nullopt when this kind has no
  // tool of that name. Throws kovra::Error when the tool fails. `arguments` is JSON null when the
  // model's arguments were not valid JSON. `executor` outlives the call.
  virtual boost::asio::awaitable<std::optional<std::string>> execute_tool(
      const AgentExecutor& executor, std::string name, nlohmann::json arguments) const = 0;
};

}  // namespace kovra::core
