/*
 * Turns a server reference made in a namespace into a connection config with its tool list, and
 * caches the result by namespace and reference. On a miss it reads the binding, then the server
 * that the binding or the bare reference names, merges the two, lists the tools through the client
 * and filters them. A generation counter shared by the whole cache keeps a resolution that
 * overlaps an invalidation from being stored. Free functions then narrow the tools to what an
 * agent's spec permits and build the qualified tool names.
 */
#include "worker/mcp_registry.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "connectors/mcp/client.h"
#include "control/keys/resource_key.h"
#include "util/error.h"
#include "util/text.h"

namespace kovra::worker {

namespace keys = control::keys;
using connectors::mcp::McpConnectionConfig;
using connectors::mcp::McpTool;

namespace {

// Spelled out as ranges so that the result does not depend on the locale and bytes above 127,
// negative where char is signed, are simply rejected.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The name a server is shown under: the binding's when there is one.
const std::string& display_name(const McpConnectionConfig& config) {
  return config.binding_name ? *config.binding_name : config.name;
}

// Ties one tool name to the capability and action an agent's spec must grant for it.
struct GatedTool {
  std::string_view tool;
  std::string_view capability;
  std::string_view action;
};

constexpr GatedTool kOpsGates[] = {
    {"get_schedule", "schedules", "inspect"},   {"list_schedules", "schedules", "inspect"},
    {"create_schedule", "schedules", "create"}, {"update_schedule", "schedules", "update"},
    {"delete_schedule", "schedules", "delete"}, {"get_session", "sessions", "inspect"},
    {"list_sessions", "sessions", "inspect"},
};

// The first row with the tool's name decides: `delete_schedule` needs `delete` on `schedules`. A
// tool without a row is allowed, so gating another one takes a new row in the table.
bool ops_tool_allowed(std::string_view tool, const manifests::AgentSpec& spec) {
  for (const GatedTool& gate : kOpsGates) {
    if (gate.tool == tool) return has_capability_action(spec, gate.capability, gate.action);
  }
  return true;
}

// A binding's part of a resolution; all empty when the reference names a server directly.
struct BindingPart {
  std::string server_name;
  std::vector<std::string> args;
  connectors::mcp::HeaderMap headers;
  bool disabled = false;
  std::optional<connectors::mcp::McpAuthBrokerConfig> auth_broker;
  std::vector<std::string> allowed_tool_names;
};

// Without a binding the reference itself becomes the server name and nothing else is set. A
// binding that lacks a spec throws, rather than falling back to a server of the same name.
BindingPart binding_part(const std::optional<manifests::McpServerBinding>& binding,
                         const std::string& reference) {
  BindingPart part;
  if (!binding) {
    part.server_name = reference;
    return part;
  }
  if (!binding->has_spec()) throw Error("McpServerBinding '{}' missing spec", reference);
  const manifests::McpServerBindingSpec& spec = binding->spec();
  part.server_name = spec.server_ref();
  part.args.assign(spec.args().begin(), spec.args().end());
  part.headers.insert(spec.headers().begin(), spec.headers().end());
  part.disabled = spec.disabled();
  if (spec.has_auth_broker()) {
    const manifests::McpAuthBrokerSpec& broker = spec.auth_broker();
    part.auth_broker = connectors::mcp::McpAuthBrokerConfig{
        .kind = broker.kind(),
        .url = broker.url(),
        .audience = broker.audience(),
        .cache_ttl_seconds = broker.cache_ttl_seconds(),
    };
  }
  part.allowed_tool_names.assign(spec.allowed_tool_names().begin(),
                                 spec.allowed_tool_names().end());
  return part;
}

}  // namespace

McpRegistry::McpRegistry(std::shared_ptr<connectors::mcp::McpToolClient> client)
    : client_(std::move(client)) {}

boost::asio::awaitable<std::shared_ptr<const ResolvedMcpServer>> McpRegistry::resolve_server(
    control::kv::KeyValueStorePtr store, std::string namespace_name, std::string reference) {
  // Taken under the same read lock as the cache miss, before any store read, so that a later
  // invalidation shows as a changed number. The scope ends the lock before the slow work below.
  std::uint64_t generation = 0;
  {
    const auto cache = co_await cache_.read();
    const ByNamespace& entries = cache->entries;
    if (const auto by_namespace = entries.find(namespace_name); by_namespace != entries.end()) {
      if (const auto entry = by_namespace->second.find(reference);
          entry != by_namespace->second.end()) {
        co_return entry->second;
      }
    }
    generation = cache->generation;
  }

  const auto binding = co_await control::kv::get_msg<manifests::McpServerBinding>(
      *store, keys::mcp_server_binding(namespace_name, reference));
  BindingPart part = binding_part(binding, reference);

  const auto server = co_await control::kv::get_msg<manifests::McpServer>(
      *store, keys::mcp_server(part.server_name));
  if (!server) {
    throw Error("MCPServer '{}' not found in namespace '{}'", part.server_name, keys::kSys);
  }
  // A server's own headers carry whatever credentials it was set up with, for the namespaces
  // that bind it; a namespace without such a binding may not borrow them. Only a server without
  // headers serves a direct reference from every namespace.
  if (!binding && server->has_spec() && !server->spec().headers().empty()) {
    throw Error(
        "MCPServer '{}' has headers of its own and is reached only through an McpServerBinding; "
        "namespace '{}' has none named '{}'",
        part.server_name, namespace_name, reference);
  }
  McpConnectionConfig config = McpConnectionConfig::try_from(*server);
  // The binding's arguments follow the server's own.
  config.args.insert(config.args.end(), std::make_move_iterator(part.args.begin()),
                     std::make_move_iterator(part.args.end()));
  // On a name both define, the binding's header replaces the server's.
  for (auto& [name, value] : part.headers) config.headers.insert_or_assign(name, std::move(value));
  // Either side can disable the connection; a binding cannot enable a server that is disabled
  // itself.
  config.disabled = config.disabled || part.disabled;
  config.server_ref = part.server_name;
  config.config_namespace = namespace_name;
  // Set even when no binding exists, so display_name() yields the reference for every config
  // resolved here.
  config.binding_name = reference;
  // The broker comes from the binding alone: without one this assigns an empty optional over
  // whatever the config had.
  config.auth_broker = std::move(part.auth_broker);

  // Runs with no cache lock held. If it throws, nothing is cached and the next call resolves
  // afresh.
  std::vector<McpTool> listed = co_await client_->list_tools(config);
  auto resolved = std::make_shared<const ResolvedMcpServer>(ResolvedMcpServer{
      .config = std::move(config),
      .tools = filter_allowed_tools(std::move(listed), part.allowed_tool_names),
  });

  auto cache = co_await cache_.write();
  // If the generation was 5 at the miss and is 6 now, the data read may predate the change: this
  // caller still gets the result, but it is not cached. Two misses in the same generation both do
  // the work, and the later one replaces the earlier entry.
  if (cache->generation == generation) {
    cache->entries[namespace_name].insert_or_assign(std::move(reference), resolved);
  }
  co_return resolved;
}

boost::asio::awaitable<void> McpRegistry::invalidate(std::string namespace_name, std::string name) {
  auto cache = co_await cache_.write();
  // Raised before the lookup, even when nothing is cached for the name, because a resolution in
  // flight may already have read the old data. The counter is not per namespace, so resolutions in
  // flight elsewhere go uncached too.
  ++cache->generation;
  const auto by_namespace = cache->entries.find(namespace_name);
  if (by_namespace == cache->entries.end()) co_return;
  // Entries are keyed by the reference used to resolve them, so `name` has to be that reference.
  // The same server cached under another binding's name stays until that name or everything is
  // invalidated.
  by_namespace->second.erase(name);
  if (by_namespace->second.empty()) cache->entries.erase(by_namespace);
}

boost::asio::awaitable<void> McpRegistry::invalidate_all() {
  auto cache = co_await cache_.write();
  ++cache->generation;
  cache->entries.clear();
}

// An empty `allowed_names` means no restriction. A list that has names but leaves none after
// trimming keeps no tools at all. Names are trimmed on the allowed side only and then compared
// exactly; the order of `tools` is kept.
std::vector<McpTool> filter_allowed_tools(std::vector<McpTool> tools,
                                          const std::vector<std::string>& allowed_names) {
  if (allowed_names.empty()) return tools;
  std::set<std::string, std::less<>> allowed;
  for (const std::string& name : allowed_names) {
    if (auto trimmed = util::trimmed_non_empty(name)) allowed.insert(std::move(*trimmed));
  }
  std::vector<McpTool> kept;
  for (McpTool& tool : tools) {
    if (allowed.contains(tool.name)) kept.push_back(std::move(tool));
  }
  return kept;
}

// Applies per agent, after the binding's own filter, and copies the tools because `tools` may
// belong to a resolution shared with other callers. Servers other than the ops server pass
// unchanged.
std::vector<McpTool> visible_tools_for_agent(const McpConnectionConfig& config,
                                             const std::vector<McpTool>& tools,
                                             const manifests::AgentSpec& spec) {
  // The ops server is gated under whatever binding name reaches it.
  const bool ops = display_name(config) == kOpsServerName || config.server_ref == kOpsServerName;
  if (!ops) return tools;
  std::vector<McpTool> visible;
  for (const McpTool& tool : tools) {
    if (ops_tool_allowed(tool.name, spec)) visible.push_back(tool);
  }
  return visible;
}

// For example, server `my-server` and tool `get.file` give `mcp_my_server_get_file`. The mapping
// cannot be reversed: `a-b` and `a.b` both become `a_b`.
std::string qualify_mcp_tool_name(const McpConnectionConfig& config, std::string_view tool_name) {
  return fmt::format("mcp_{}_{}", sanitize_tool_name_component(display_name(config)),
                     sanitize_tool_name_component(tool_name));
}

// Collapses each inner run of other bytes into one underscore and drops runs at either end: `--Foo
// bar!` becomes `Foo_bar`. Underscores count as such bytes, so `a__b` becomes `a_b`. Text without
// ASCII letters or digits gives an empty string.
std::string sanitize_tool_name_component(std::string_view text) {
  // Byte-wise: every byte of a multi-byte character is outside ASCII, so a non-ASCII character
  // joins the run around it just as a whole character would.
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (const char c : text) {
    if (is_ascii_alnum(c)) {
      // The underscore is written only once a letter or digit follows, so a trailing run leaves
      // none; the check on `out` does the same for a leading run.
      if (in_run && !out.empty()) out.push_back('_');
      in_run = false;
      out.push_back(c);
    } else {
      in_run = true;
    }
  }
  return out;
}

}  // namespace kovra::worker
