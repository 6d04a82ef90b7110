#pragma once

// The MCP servers of a turn. An agent's spec names them in mcp_server_refs: each reference is
// the name of an McpServerBinding of the agent's namespace or, when there is no such binding,
// of a cluster-wide McpServer that carries no headers (a server with headers of its own is
// reached only through a binding). Resolving one reads those records and lists the server's tools
// over a connection of its own, so the worker keeps the results in one process-wide cache, the
// McpRegistry; the lifecycle handler drops entries when servers or bindings change.
//
//   McpRegistry registry(mcp_client);
//   auto server = co_await registry.resolve_server(store, "team", "github");
//   for (const McpTool& tool : visible_tools_for_agent(server->config, server->tools, spec)) {
//     std::string model_name = qualify_mcp_tool_name(server->config, tool.name);
//   }

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/mcp/connection_config.h"
#include "control/kv/store.h"
#include "kovra/manifests/manifests.pb.h"
#include "native_tools/tool_support.h"
#include "util/async.h"

namespace kovra::connectors::mcp {
class McpToolClient;
}

namespace kovra::worker {

// The MCP server whose schedule and session tools are gated by the agent's capabilities.
inline constexpr std::string_view kOpsServerName = "kovra-ops";

// One resolved reference. Immutable once cached and shared by every turn of the namespace that
// uses the reference; a turn that needs another config (its agent name) changes a copy.
struct ResolvedMcpServer {
  // The server's connection completed by the binding; never carries an agent name.
  connectors::mcp::McpConnectionConfig config;
  // The server's tools in its order, after the binding's allowed-name filter and before any
  // filter of an agent.
  std::vector<connectors::mcp::McpTool> tools;
};

// The cache of resolved references, by namespace and then by reference, both exactly as given.
// Entries have no expiry and no size bound; failed resolutions are never stored. Safe to use
// from any number of coroutines at once: the lock is held only for map lookups, the insert and
// the removals, never while a record is read or a server is connected.
class McpRegistry {
 public:
  // An empty registry that lists servers' tools through `client`.
  explicit McpRegistry(std::shared_ptr<connectors::mcp::McpToolClient> client);
  McpRegistry(const McpRegistry&) = delete;
  McpRegistry& operator=(const McpRegistry&) = delete;

  // The cached entry of (namespace_name, reference), else the reference resolved and cached: its
  // binding read from `store` (absent: the reference names the server itself), the server's
  // record read from the system namespace, the connection completed (binding args after the
  // server's, binding headers over the server's, disabled when either is, server_ref the server
  // name, namespace, binding name the reference, the binding's auth broker) and the tools listed
  // and passed through the binding's allowed names. Throws the store's error, kovra::Error
  // "McpServerBinding '{}' missing spec" (reference), "MCPServer '{}' not found in namespace '{}'"
  // (server name, "Sys"), "MCPServer '{}' has headers of its own and is reached only through an
  // McpServerBinding; namespace '{}' has none named '{}'" for a direct reference (no binding) to
  // a server whose record carries headers, whose credentials are for the namespaces that bind it,
  // the errors of McpConnectionConfig::try_from and those of the listing
  // (a disabled server, an unsupported transport, connection and protocol failures). Two
  // concurrent misses both resolve; the later insert wins and each caller keeps its own result.
  // A resolution that an invalidation overlapped is returned but not cached: it may have read
  // the records from before the change that the invalidation announced.
  boost::asio::awaitable<std::shared_ptr<const ResolvedMcpServer>> resolve_server(
      control::kv::KeyValueStorePtr store, std::string namespace_name, std::string reference);

  // Drops the entry of `name` in `namespace_name` (nothing when there is none).
  boost::asio::awaitable<void> invalidate(std::string namespace_name, std::string name);

  // Drops every entry of every namespace.
  boost::asio::awaitable<void> invalidate_all();

 private:
  using ByReference = std::map<std::string, std::shared_ptr<const ResolvedMcpServer>, std::less<>>;
  using ByNamespace = std::map<std::string, ByReference, std::less<>>;
  struct Cache {
    ByNamespace entries;
    // Raised by every invalidation, so that a resolution can tell whether one overlapped it.
    std::uint64_t generation = 0;
  };

  std::shared_ptr<connectors::mcp::McpToolClient> client_;
  util::AsyncRwLock<Cache> cache_;
};

// The tools whose names (untrimmed, case-sensitive) are among `allowed_names` trimmed of Unicode
// white space, in their order. No allowed names: every tool. Allowed names that are all blank
// keep no tool.
std::vector<connectors::mcp::McpTool> filter_allowed_tools(
    std::vector<connectors::mcp::McpTool> tools, const std::vector<std::string>& allowed_names);

// The tools of a resolved server that the agent of `spec` may see. On the ops server (display
// name or server_ref "kovra-ops") the schedule tools need the action of the capability
// "schedules" they perform ("inspect" for get_schedule and list_schedules, "create", "update",
// "delete") and get_session and list_sessions need "sessions" with "inspect"; every other tool,
// and every tool of another server, is kept.
std::vector<connectors::mcp::McpTool> visible_tools_for_agent(
    const connectors::mcp::McpConnectionConfig& config,
    const std::vector<connectors::mcp::McpTool>& tools, const manifests::AgentSpec& spec);

// The capability test of the built-in schedule tools, which the ops server's tools share.
using native_tools::has_capability_action;

// The name under which a server's tool is offered to the model: "mcp_{server}_{tool}" with the
// server's display name (the binding name when there is one, else the config's name) and the
// tool name, each sanitized. Not checked for length: the runtime refuses names over 64.
std::string qualify_mcp_tool_name(const connectors::mcp::McpConnectionConfig& config,
                                  std::string_view tool_name);

// `text` with every run of characters other than ASCII letters and digits made one "_", and the
// underscores at both ends removed; empty when `text` holds no ASCII letter or digit.
std::string sanitize_tool_name_component(std::string_view text);

}  // namespace kovra::worker
