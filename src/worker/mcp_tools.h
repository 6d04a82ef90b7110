#pragma once

// The MCP tools of one turn: every server the agent's spec references, resolved through the
// worker's McpRegistry, filtered for the agent and offered to the model under qualified names,
// and the kind of tool that routes the model's calls of those names to their servers.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "connectors/mcp/client.h"
#include "connectors/mcp/connection_config.h"
#include "control/kv/store.h"
#include "core/executor/tool_kinds.h"
#include "core/tool_registry/tool_registry.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::worker {

class McpRegistry;

// The longest tool name the model services accept.
inline constexpr std::size_t kMaxToolNameChars = 64;

// One entry of a turn's MCP tool table, which maps the qualified name that the model sees to
// the server that offers the tool and the tool's own name there.
struct RegisteredMcpTool {
  connectors::mcp::McpConnectionConfig config{};  // the server's connection, the entry's own copy
  std::string tool_name{};                        // the name as the MCP server lists it
};

// Model-visible name to the server's tool, as McpToolKind routes MCP calls.
using McpToolTable = std::map<std::string, RegisteredMcpTool, std::less<>>;

// The MCP tools of one turn as a kind of tool: a name of `table` is called on its server through
// `client` under the server's own name, and no other kind is asked for it, whatever the outcome
// (without a client such a name is not found). Any other name is not its own. Made per turn.
class McpToolKind final : public core::ToolKind {
 public:
  McpToolKind(McpToolTable table, std::shared_ptr<connectors::mcp::McpToolClient> client)
      : table_(std::move(table)), client_(std::move(client)) {}

  boost::asio::awaitable<std::optional<std::string>> execute_tool(
      const core::ToolContext& context, std::string name, nlohmann::json arguments) const override;

  const McpToolTable& table() const noexcept { return table_; }

 private:
  McpToolTable table_;
  std::shared_ptr<connectors::mcp::McpToolClient> client_;
};

// Resolves the references of `spec.mcp_server_refs()` in order, one at a time, and registers
// each resolved server's tools that the agent may see on `tools` (register_mcp_tools under the
// server's name, also with no tools); gives the table of the registered names. The entries'
// configs are copies of the cached one with `agent_name` set. A reference that does not
// resolve is logged (WARN "Failed to resolve MCP server; continuing without it.") and skipped;
// a server whose every tool is hidden from the agent is logged (WARN "Resolved MCP server but
// skipped all of its tools"). Throws kovra::Error, after which the turn cannot run: "Qualified
// MCP tool name '{}' exceeds the 64-character limit for LLM tools", "Duplicate MCP tool '{}'
// registered in namespace '{}'" (a name taken by an earlier tool of the turn). `registry` and
// `tools` must outlive the call.
boost::asio::awaitable<McpToolTable> register_mcp_servers(
    McpRegistry& registry, control::kv::KeyValueStorePtr store, std::string namespace_name,
    std::string agent_name, manifests::AgentSpec spec, core::ToolRegistry& tools);

}  // namespace kovra::worker
