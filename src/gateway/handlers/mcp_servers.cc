/*
 * Answers the create, get, list and delete calls for MCP server records, which live in the
 * gateway's key-value store under Sys. Create passes its server through prepare_mcp_server and
 * then check_stdio_server_caller before it touches the store, so a refused server leaves nothing
 * behind. Create and delete look the record up, change it and then publish the change, in that
 * order; get and list just read. A step that fails ends the coroutine with a status. The handlers
 * share no state but the Gateway, which the by-value shared_ptr keeps alive while a call is
 * suspended.
 */
#include "gateway/handlers/mcp_servers.h"

#include <string>
#include <string_view>
#include <utility>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "schema/vocabulary.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using control::kv::KeyValueStore;
using grpc::CallStatus;
using grpc::Code;
using manifests::McpServer;

constexpr std::string_view kMissingServer = "missing MCP server";
constexpr std::string_view kMissingMetadata = "MCPServer missing metadata";
constexpr std::string_view kMissingName = "MCPServer missing metadata.name";
constexpr std::string_view kNamespaceGiven =
    "MCPServer metadata.namespace is not supported; MCP servers are stored in Sys";
constexpr std::string_view kMissingSpec = "MCPServer missing spec";
constexpr std::string_view kMissingTransport = "MCPServer spec.transport is required";
constexpr std::string_view kMissingTarget = "MCPServer spec.target is required";
constexpr std::string_view kNotFound = "MCPServer not found";
constexpr std::string_view kPublishFailed = "Failed to publish event";
constexpr std::string_view kStdioNeedsSys =
    "MCP servers with the stdio transport require a caller with access to namespace Sys";

constexpr std::string_view kDefaultApiVersion = "v1";
constexpr std::string_view kStdioTransport = "stdio";

}  // namespace

std::optional<CallStatus> prepare_mcp_server(McpServer& server) {
  if (!server.has_metadata()) return fixed_status(Code::invalid_argument, kMissingMetadata);
  if (server.metadata().name().empty()) return fixed_status(Code::invalid_argument, kMissingName);
  // The defaults are written into the caller's object before the remaining checks, so a server
  // refused further down may already have been changed.
  if (server.api_version().empty()) server.set_api_version(std::string(kDefaultApiVersion));
  if (server.kind().empty()) server.set_kind(std::string(keys::kMcpServer));
  // Even the value "Sys" is refused. This comes before the spec checks, so a server with a
  // namespace and no spec is told about the namespace.
  if (!server.metadata().namespace_().empty()) {
    return fixed_status(Code::invalid_argument, kNamespaceGiven);
  }
  // Presence and content are separate checks: a spec that is set but empty passes here and fails
  // on its transport.
  if (!server.has_spec()) return fixed_status(Code::invalid_argument, kMissingSpec);
  if (server.spec().transport().empty()) {
    return fixed_status(Code::invalid_argument, kMissingTransport);
  }
  if (server.spec().target().empty()) return fixed_status(Code::invalid_argument, kMissingTarget);
  return std::nullopt;
}

std::optional<CallStatus> check_child_process_caller(const filters::Caller* caller) {
  // The pointer is handed on without a null test, so the case of no caller is decided inside
  // holds_sys.
  if (!holds_sys(caller)) return fixed_status(Code::permission_denied, kStdioNeedsSys);
  return std::nullopt;
}

std::optional<CallStatus> check_stdio_server_caller(const Gateway& gateway,
                                                    const filters::Caller* caller,
                                                    const McpServer& server) {
  // The comparison is exact and case-sensitive: "STDIO" counts as another transport and passes.
  if (server.spec().transport() != kStdioTransport) return std::nullopt;
  // Tested before the caller, so that a holder of Sys also gets this refusal, and a caller without
  // Sys gets it instead of PERMISSION_DENIED.
  if (gateway.stdio_server_refusal) {
    return fixed_status(Code::failed_precondition, *gateway.stdio_server_refusal);
  }
  return check_child_process_caller(caller);
}

boost::asio::awaitable<Answer<McpServerResponse>> handle_create_mcp_server(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateMcpServerRequest> request) {
  // The caller must be fetched first, because take_message moves the request away.
  const CallerPtr caller = caller_of(request);
  CreateMcpServerRequest message = take_message(std::move(request));
  if (!message.has_server()) co_return fixed_status(Code::invalid_argument, kMissingServer);
  McpServer server = std::move(*message.mutable_server());
  if (auto invalid = prepare_mcp_server(server)) co_return std::move(*invalid);
  if (auto refused = check_stdio_server_caller(*gateway, caller.get(), server)) {
    co_return std::move(*refused);
  }
  KeyValueStore& store = *gateway->kv;
  const std::string name = server.metadata().name();

  // The old record's content is not used. Its presence picks the action, 1 for a new name and 2
  // for a replacement, and a failed read ends the call before anything is written.
  auto stored = co_await read_record<McpServer>(store, keys::mcp_server(name));
  if (!stored.ok()) co_return internal_status(stored.error());
  const std::int32_t action =
      stored.value() ? schema::kLifecycleModified : schema::kLifecycleCreated;
  auto written = co_await write_record(store, keys::mcp_server(name), server);
  if (!written.ok()) co_return internal_status(written.error());
  // Published after the write, so a listener that reacts by reading finds the new record. If this
  // fails and the client repeats the create, the read above finds the record and the repeat
  // announces 2.
  auto announced =
      co_await announce_change(gateway->publisher, std::string(schema::kMcpServerResourceType),
                               std::string(keys::kSys), name, action);
  if (!announced.ok()) co_return internal_status(kPublishFailed, announced.error());
  // The server is moved out only here, after its last other use.
  McpServerResponse response;
  *response.mutable_server() = std::move(server);
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<McpServerResponse>> handle_get_mcp_server(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetMcpServerRequest> request) {
  GetMcpServerRequest message = take_message(std::move(request));
  auto stored = co_await read_record<McpServer>(*gateway->kv, keys::mcp_server(message.name()));
  if (!stored.ok()) co_return internal_status(stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  McpServerResponse response;
  *response.mutable_server() = std::move(*stored.value());
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<ListMcpServersResponse>> handle_list_mcp_servers(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListMcpServersRequest> request) {
  // The listing depends on nothing in the message, so the result is dropped.
  take_message(std::move(request));
  auto records = co_await list_records<McpServer>(*gateway->kv, std::string(keys::kSys),
                                                  std::string(keys::kMcpServer));
  if (!records.ok()) co_return internal_status(records.error());
  ListMcpServersResponse response;
  for (McpServer& record : records.value()) *response.add_servers() = std::move(record);
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<DeleteMcpServerResponse>> handle_delete_mcp_server(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteMcpServerRequest> request) {
  DeleteMcpServerRequest message = take_message(std::move(request));
  KeyValueStore& store = *gateway->kv;
  // A reference into `message`, which must therefore stay unmoved until the event has been
  // announced.
  const std::string& name = message.name();
  // This read is what tells a missing server from a deleted one. After a delete whose publish
  // failed, a repeated call stops here with NOT_FOUND and announces nothing.
  auto stored = co_await read_record<McpServer>(store, keys::mcp_server(name));
  if (!stored.ok()) co_return internal_status(stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  auto removed = co_await attempt(store.remove(keys::mcp_server(name)));
  if (!removed.ok()) co_return internal_status(removed.error());
  auto announced =
      co_await announce_change(gateway->publisher, std::string(schema::kMcpServerResourceType),
                               std::string(keys::kSys), name, schema::kLifecycleDeleted);
  if (!announced.ok()) co_return internal_status(kPublishFailed, announced.error());
  DeleteMcpServerResponse response;
  response.set_success(true);
  co_return respond(std::move(response));
}

}  // namespace kovra::gateway::handlers
