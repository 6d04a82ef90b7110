#pragma once

// The MCP server operations: CreateMcpServer, GetMcpServer, ListMcpServers, DeleteMcpServer.
//
// An MCP server is a cluster-wide manifest (manifests::McpServer) that says how to reach one
// outside tool server: its transport, its target, and the arguments and headers of the
// connection. It is kept at ("Sys", "MCPServer", metadata.name); namespaces bring it into use
// through bindings, which these operations neither read nor touch. The transport is stored as
// given: a transport the MCP client does not speak fails when an agent connects, not here.
//
// Every operation's row (policy.h) checks the caller's scope over the namespace "Sys" whatever the
// request names. Store failures answer INTERNAL with the store error's outermost message alone.
// Create and delete announce the change as a LifecycleEvent of resource type "McpServer" in "Sys"
// (the worker drops its cached MCP state on it); a failed publish answers INTERNAL "Failed to
// publish event: {}" while the change stays made. No lock, no compare-and-swap: the last write
// wins.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/grpc/status.h"
#include "gateway/handlers/policy.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::gateway::handlers {

// The checks of a server to create, in order, with the defaults of an empty api_version ("v1")
// and kind ("MCPServer") applied to `server`: metadata, its name, an empty metadata.namespace,
// the server definition, its transport, its target. The first failure as INVALID_ARGUMENT.
std::optional<grpc::CallStatus> prepare_mcp_server(manifests::McpServer& server);

// The rule for whoever decides what the node starts as a child process: when authentication is
// on, the caller must hold the whole node or the namespace "Sys" (a Basic credential, a static
// token, the JWT secret, or a token whose namespace claim is "Sys"); a token without a namespace
// claim is not enough. PERMISSION_DENIED "MCP servers with the stdio transport require a caller
// with access to namespace Sys" otherwise. `caller` is the one the row's policy attached (null
// when the gateway has no authentication settings: nothing is required).
std::optional<grpc::CallStatus> check_child_process_caller(const filters::Caller* caller);

// check_child_process_caller for a server that the node would start as a child process
// (transport exactly "stdio"); any other server passes. When the gateway refuses stdio servers
// outright (Gateway::stdio_server_refusal), FAILED_PRECONDITION with that text, for every
// caller.
std::optional<grpc::CallStatus> check_stdio_server_caller(const Gateway& gateway,
                                                          const filters::Caller* caller,
                                                          const manifests::McpServer& server);

// Stores the server (insert or replace, after prepare_mcp_server and check_stdio_server_caller)
// and announces it with action 1, or 2 when it replaced a stored one; answers it as stored.
boost::asio::awaitable<Answer<McpServerResponse>> handle_create_mcp_server(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateMcpServerRequest> request);

// The stored server of `name` (used as given, the empty name included); NOT_FOUND "MCPServer
// not found" when there is none.
boost::asio::awaitable<Answer<McpServerResponse>> handle_get_mcp_server(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetMcpServerRequest> request);

// Every stored server in key order, read one at a time; a key whose record is gone is skipped,
// and any failed read fails the whole call. Not paged.
boost::asio::awaitable<Answer<ListMcpServersResponse>> handle_list_mcp_servers(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListMcpServersRequest> request);

// Deletes the server of `name` and announces it with action 3; NOT_FOUND "MCPServer not found"
// (nothing published) when there is none. Bindings that name it are left as they are.
boost::asio::awaitable<Answer<DeleteMcpServerResponse>> handle_delete_mcp_server(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteMcpServerRequest> request);

}  // namespace kovra::gateway::handlers
