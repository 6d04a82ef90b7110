/*
 * Turns an agent spec's server references into two matching views of the same tools, then routes
 * calls through one of them. register_mcp_servers puts each visible tool under its qualified name
 * both in the returned table and in the list handed to the tool registry. McpToolKind, built with
 * such a table, later looks a called name up there to recover the connection and the server's own
 * tool name.
 */
#include "worker/mcp_tools.h"
#include "util/outcome.h"

#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/log.h"
#include "util/error.h"
#include "util/task.h"
#include "worker/mcp_registry.h"

namespace kovra::worker {
namespace {

constinit telemetry::LogTarget kLog{"kovra::worker::runtime"};

using connectors::mcp::McpConnectionConfig;
using connectors::mcp::McpTool;
using telemetry::field;

}  // namespace

boost::asio::awaitable<McpToolTable> register_mcp_servers(
    McpRegistry& registry, control::kv::KeyValueStorePtr store, std::string namespace_name,
    std::string agent_name, manifests::AgentSpec spec, core::ToolRegistry& tools) {
  McpToolTable table;
  for (const std::string& reference : spec.mcp_server_refs()) {
    // outcome_of turns a thrown resolution error into a value, so one unreachable server costs the
    // turn only that server's tools. The errors thrown further down are not caught here and end
    // the whole registration.
    util::Outcome<std::shared_ptr<const ResolvedMcpServer>> resolved =
        co_await util::outcome_of(registry.resolve_server(store, namespace_name, reference));
    if (resolved.failure()) {
      KOVRA_WARN(kLog, "Failed to resolve MCP server; continuing without it.",
                 field("namespace", namespace_name), field("mcp_server", reference),
                 field("error", resolved.failure()));
      continue;
    }
    const std::shared_ptr<const ResolvedMcpServer> server = std::move(resolved).value();
    McpConnectionConfig config = server->config;
    // The resolved server is shared and const, so the agent name goes into a copy.
    config.agent_name = agent_name;
    std::vector<llm::Tool> registered;
    for (const McpTool& tool : visible_tools_for_agent(config, server->tools, spec)) {
      std::string qualified = qualify_mcp_tool_name(config, tool.name);
      // The prefix counts too: a qualified name of 64 chars passes, one of 65 throws.
      if (qualified.size() > kMaxToolNameChars) {
        throw Error("Qualified MCP tool name '{}' exceeds the 64-character limit for LLM tools",
                    qualified);
      }
      // The table spans all references, so this catches a clash between two servers as well as one
      // within a server.
      if (table.contains(qualified)) {
        throw Error("Duplicate MCP tool '{}' registered in namespace '{}'", qualified,
                    namespace_name);
      }
      // Must come before the push_back below, which moves `qualified` away.
      table.emplace(qualified, RegisteredMcpTool{.config = config, .tool_name = tool.name});
      registered.push_back(
          llm::Tool{.name = std::move(qualified),
                    .description = tool.description,
                    .parameters = std::make_shared<const nlohmann::json>(tool.input_schema)});
    }
    // A server that lists no tools at all is not worth a warning; only one whose tools were all
    // filtered out is.
    if (registered.empty() && !server->tools.empty()) {
      KOVRA_WARN(kLog, "Resolved MCP server but skipped all of its tools",
                 field("namespace", namespace_name), field("mcp_server", config.name));
    }
    tools.register_mcp_tools(config.name, std::move(registered));
  }
  co_return table;
}

boost::asio::awaitable<std::optional<std::string>> McpToolKind::execute_tool(
    const core::ToolContext& /*context*/, std::string name, nlohmann::json arguments) const {
  const auto entry = table_.find(name);
  if (entry == table_.end()) co_return std::nullopt;
  // Tested after the lookup: the other way round, a kind without a client would also claim names
  // that are not in its table.
  if (!client_) co_return core::tool_not_found(name);
  co_return co_await client_->call_tool(entry->second.config, entry->second.tool_name,
                                        std::move(arguments));
}

}  // namespace kovra::worker
