#pragma once

// The MCP tools of one turn: every server the agent's spec references, resolved through the
// worker's McpRegistry, filtered for the agent and offered to the model under qualified names.

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"
#include "core/executor/tool_kinds.h"
#include "core/tool_registry/tool_registry.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::worker {

class McpRegistry;

// The longest tool name the model services accept.
inline constexpr std::size_t kMaxToolNameChars = 64;

// Model-visible name to the server's tool, as the turn's executor routes MCP calls.
using McpToolTable = std::map<std::string, core::RegisteredMcpTool, std::less<>>;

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
