#pragma once

// The seams through which tool-call dispatch reaches each kind of tool. The modules of the
// tools implement them (the MCP connector its connectors::mcp::McpToolClient, the built-in
// schedule and channel tools and the knowledge tools a ToolKind each) and the runtime hands the
// implementations to the AgentExecutor of a turn, so a kind of tool plugs in without a change to
// the loop.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "connectors/mcp/connection_config.h"

namespace kovra::core {

struct AgentExecutor;

// One entry of a turn's MCP tool table, which maps the qualified name that the model sees to
// the server that offers the tool and the tool's own name there.
struct RegisteredMcpTool {
  connectors::mcp::McpConnectionConfig config{};  // the server's connection, the entry's own copy
  std::string tool_name{};                        // the name as the MCP server lists it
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
