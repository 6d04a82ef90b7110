#pragma once

// The MCP server binding operations: CreateMcpServerBinding, GetMcpServerBinding,
// ListMcpServerBindings, DeleteMcpServerBinding.
//
// A binding (manifests::McpServerBinding) makes one cluster-wide MCP server usable in one
// namespace, with what is particular to the namespace: extra arguments, static headers or the
// settings of an auth broker that issues bearer tokens, a disabled flag and an allow-list of tool
// names. It is kept at (ns, "MCPServerBinding", metadata.name). The operations never connect to
// the server or the broker; only create reads the referenced server, to check that it exists and
// what transport it has.
//
// Every operation's row (policy.h) checks the caller's scope over the namespace "Sys" (not the
// request's `ns`), so a token confined to a namespace cannot manage that namespace's bindings.
// Store failures answer INTERNAL with the store error's outermost message alone. Create and delete
// announce the change as a LifecycleEvent of resource type "McpServerBinding" in the request's
// namespace (the worker drops its cached MCP state on it); a failed publish answers INTERNAL
// "Failed to publish event:
// {}" while the change stays made. No lock, no compare-and-swap: the last write wins.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/grpc/status.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::gateway::handlers {

// The checks of a binding's auth broker against the server it refers to, in order: the kind
// (trimmed: empty or "http_bearer"), the URL (trimmed: present, then an absolute http or https
// URL with a host by the WHATWG URL Standard), a non-negative cache TTL, a server whose
// transport is exactly "http", and no static headers beside it. The first failure, with its
// code. Trimmed values are only compared; nothing is changed.
std::optional<grpc::CallStatus> check_broker_spec(const manifests::McpServerBindingSpec& spec,
                                                  const manifests::McpServerSpec& server);

// The checks of the allow-list, in two passes: no entry empty after trimming, then no entry with
// surrounding white space. Duplicates are allowed.
std::optional<grpc::CallStatus> check_allowed_tool_names(
    const manifests::McpServerBindingSpec& spec);

// Checks the request (namespace, binding, metadata, name, namespace match, spec, serverRef), then
// that a binding with arguments comes from a caller allowed to register a stdio server
// (check_child_process_caller, whatever the referenced server's transport), the referenced
// server (FAILED_PRECONDITION when it is missing or has no spec), the auth broker and the
// allow-list; then stores the binding (insert or replace) with the defaults applied
// (api_version "v1", kind "McpServerBinding", metadata.namespace `ns` when empty) and announces
// it with action 1, or 2 when it replaced one. Answers the binding as written.
boost::asio::awaitable<Answer<McpServerBindingResponse>> handle_create_mcp_server_binding(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<CreateMcpServerBindingRequest> request);

// The stored binding (`ns` and `name` required); NOT_FOUND "McpServerBinding not found".
boost::asio::awaitable<Answer<McpServerBindingResponse>> handle_get_mcp_server_binding(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetMcpServerBindingRequest> request);

// Every binding of `ns` in key order, read one at a time; a key whose record is gone is skipped,
// and any failed read fails the whole call. Not paged.
boost::asio::awaitable<Answer<ListMcpServerBindingsResponse>> handle_list_mcp_server_bindings(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<ListMcpServerBindingsRequest> request);

// Deletes the binding and announces it with action 3; NOT_FOUND "McpServerBinding not found"
// (nothing published) when there is none.
boost::asio::awaitable<Answer<DeleteMcpServerBindingResponse>> handle_delete_mcp_server_binding(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<DeleteMcpServerBindingRequest> request);

}  // namespace kovra::gateway::handlers
