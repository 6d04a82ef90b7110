/*
 * Carries out the four binding operations as coroutines over the store and publisher held by the
 * gateway. Each one takes the message out of its request, refuses bad input with a fixed status,
 * and only then turns to the store. Create has the longest path: local checks and defaults, the
 * rule on arguments, the server read, the checks that need that server, a read of the old record,
 * the write, and last the event. Delete likewise changes the store first and announces afterwards.
 * The operations share no state of their own, so what one call leaves for the next is the stored
 * record.
 */
#include "gateway/handlers/mcp_bindings.h"

#include <string>
#include <utility>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "gateway/handlers/mcp_servers.h"
#include "schema/vocabulary.h"
#include "util/text.h"
#include "util/whatwg_url.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using control::kv::KeyValueStore;
using grpc::CallStatus;
using grpc::Code;
using manifests::McpServer;
using manifests::McpServerBinding;

// The refusal texts reach the client as they stand, and the tests compare them in full, so
// rewording one changes visible behaviour.
constexpr std::string_view kNamespaceRequired = "namespace is required";
constexpr std::string_view kNameRequired = "name is required";
// The manifest kind a binding without one gets (the store kind is "MCPServerBinding").
constexpr std::string_view kBindingManifestKind = "McpServerBinding";
constexpr std::string_view kMissingBinding = "missing MCP server binding";
constexpr std::string_view kMissingMetadata = "McpServerBinding missing metadata";
constexpr std::string_view kMissingName = "McpServerBinding missing metadata.name";
constexpr std::string_view kNamespaceMismatch =
    "McpServerBinding metadata.namespace must match request namespace";
constexpr std::string_view kMissingSpec = "McpServerBinding missing spec";
constexpr std::string_view kMissingServerRef = "McpServerBinding spec.serverRef is required";
constexpr std::string_view kServerNotFound = "Referenced MCPServer not found";
constexpr std::string_view kServerWithoutSpec = "Referenced MCPServer missing spec";
constexpr std::string_view kBrokerKind = "McpServerBinding authBroker.kind must be 'http_bearer'";
constexpr std::string_view kBrokerUrlRequired = "McpServerBinding authBroker.url is required";
constexpr std::string_view kBrokerUrlInvalid =
    "McpServerBinding authBroker.url must be an absolute http:// or https:// URL";
constexpr std::string_view kBrokerTtl =
    "McpServerBinding authBroker.cacheTtlSeconds must be non-negative";
constexpr std::string_view kBrokerNeedsHttp =
    "McpServerBinding authBroker is only supported for HTTP MCP servers";
constexpr std::string_view kBrokerWithHeaders =
    "McpServerBinding cannot define both spec.headers and spec.authBroker";
constexpr std::string_view kEmptyToolName =
    "McpServerBinding spec.allowedToolNames cannot contain empty values";
constexpr std::string_view kPaddedToolName =
    "McpServerBinding spec.allowedToolNames entries must not contain surrounding whitespace";
constexpr std::string_view kNotFound = "McpServerBinding not found";
// Used as a prefix: with a publisher error "broker down" the client reads "Failed to publish
// event: broker down".
constexpr std::string_view kPublishFailed = "Failed to publish event";

constexpr std::string_view kDefaultApiVersion = "v1";
// Compared case-sensitively after trimming, so " http_bearer" passes and "HTTP_BEARER" does not.
constexpr std::string_view kBearerBroker = "http_bearer";
// Compared with the server's transport as stored, without trimming or folding case: a server
// stored with "HTTP" does not count as an HTTP server here.
constexpr std::string_view kHttpTransport = "http";

// The checks of the request's namespace and of the binding before the referenced server is
// read, with the defaults applied to `binding`.
std::optional<CallStatus> prepare_binding(const std::string& ns, McpServerBinding& binding) {
  // Defaults go straight into the caller's binding, even when a later check refuses it. Create
  // works on its own copy and drops that on refusal, so a half-prepared binding is not stored.
  if (binding.api_version().empty()) binding.set_api_version(std::string(kDefaultApiVersion));
  if (binding.kind().empty()) binding.set_kind(std::string(kBindingManifestKind));
  // Presence has to be tested before mutable_metadata() below, which would create the missing
  // message and turn this refusal into the one about the name.
  if (!binding.has_metadata()) return fixed_status(Code::invalid_argument, kMissingMetadata);
  manifests::ObjectMeta& metadata = *binding.mutable_metadata();
  if (metadata.name().empty()) return fixed_status(Code::invalid_argument, kMissingName);
  // An empty namespace takes the request's. Anything else must match it exactly, because the
  // record's key is built from the request's namespace and the two would otherwise disagree.
  if (metadata.namespace_().empty()) {
    metadata.set_namespace_(ns);
  } else if (metadata.namespace_() != ns) {
    return fixed_status(Code::invalid_argument, kNamespaceMismatch);
  }
  if (!binding.has_spec()) return fixed_status(Code::invalid_argument, kMissingSpec);
  // Tests for an empty string, not a blank one: a reference of spaces passes and is then looked up
  // exactly as sent.
  if (binding.spec().server_ref().empty()) {
    return fixed_status(Code::invalid_argument, kMissingServerRef);
  }
  return std::nullopt;
}

}  // namespace

// Works on the two specs alone and reads nothing itself, so the caller must have loaded the server
// and made sure that it has a spec.
std::optional<CallStatus> check_broker_spec(const manifests::McpServerBindingSpec& spec,
                                            const manifests::McpServerSpec& server) {
  // Without a broker the transport and the headers are not looked at, so static headers are
  // accepted for a server of any transport.
  if (!spec.has_auth_broker()) return std::nullopt;
  const manifests::McpAuthBrokerSpec& broker = spec.auth_broker();
  const std::string_view kind = util::trim(broker.kind());
  // An empty kind is let through and also stays empty in the record, so a reader of stored
  // bindings must expect both spellings.
  if (!kind.empty() && kind != kBearerBroker) {
    return fixed_status(Code::invalid_argument, kBrokerKind);
  }
  const std::string_view url = util::trim(broker.url());
  if (url.empty()) return fixed_status(Code::invalid_argument, kBrokerUrlRequired);
  if (!util::is_absolute_http_url(url)) {
    return fixed_status(Code::invalid_argument, kBrokerUrlInvalid);
  }
  // Zero passes; -1 is the first value refused.
  if (broker.cache_ttl_seconds() < 0) return fixed_status(Code::invalid_argument, kBrokerTtl);
  // This depends on the stored server rather than on the request's own form, hence
  // failed_precondition: the same binding could pass once the server has another transport.
  if (server.transport() != kHttpTransport) {
    return fixed_status(Code::failed_precondition, kBrokerNeedsHttp);
  }
  if (!spec.headers().empty()) return fixed_status(Code::invalid_argument, kBrokerWithHeaders);
  return std::nullopt;
}

// Two loops rather than one, so that a blank entry is reported ahead of a padded one wherever it
// stands: {"a ", "  "} gives the message about empty values, though the padded entry comes first.
std::optional<CallStatus> check_allowed_tool_names(const manifests::McpServerBindingSpec& spec) {
  for (const std::string& name : spec.allowed_tool_names()) {
    if (util::trim(name).empty()) return fixed_status(Code::invalid_argument, kEmptyToolName);
  }
  for (const std::string& name : spec.allowed_tool_names()) {
    // Trimming only takes characters off the ends, so an equal length means an unchanged name: "
    // b" shrinks from 2 to 1 and is refused.
    if (util::trim(name).size() != name.size()) {
      return fixed_status(Code::invalid_argument, kPaddedToolName);
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<Answer<McpServerBindingResponse>> handle_create_mcp_server_binding(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<CreateMcpServerBindingRequest> request) {
  // The caller must be taken before the next line, which moves the request away.
  const CallerPtr caller = caller_of(request);
  CreateMcpServerBindingRequest message = take_message(std::move(request));
  const std::string ns = message.ns();
  if (ns.empty()) co_return fixed_status(Code::invalid_argument, kNamespaceRequired);
  if (!message.has_binding()) co_return fixed_status(Code::invalid_argument, kMissingBinding);
  McpServerBinding binding = std::move(*message.mutable_binding());
  if (auto invalid = prepare_binding(ns, binding)) co_return std::move(*invalid);
  // Arguments reach only a stdio child, appended to the program its server names. They are
  // held to the rule of a stdio server whatever the referenced server's transport is now: the
  // server of that name may be replaced by a stdio one after the binding is written.
  if (!binding.spec().args().empty()) {
    // Placed ahead of the first store access, so a refused caller learns nothing about whether the
    // referenced server exists.
    if (auto refused = check_child_process_caller(caller.get())) {
      co_return std::move(*refused);
    }
  }
  KeyValueStore& store = *gateway->kv;

  // The server's key has no namespace part: servers are shared by the whole cluster, while the
  // binding's key below starts with `ns`.
  auto server =
      co_await read_record<McpServer>(store, keys::mcp_server(binding.spec().server_ref()));
  // Three outcomes are kept apart: a failed read is INTERNAL, a missing server and one without a
  // spec are each a failed precondition.
  if (!server.ok()) co_return internal_status(server.error());
  if (!server.value()) co_return fixed_status(Code::failed_precondition, kServerNotFound);
  // Without this test spec() would yield protobuf's default message with an empty transport, and a
  // binding with a broker would be refused for the wrong reason.
  if (!server.value()->has_spec()) {
    co_return fixed_status(Code::failed_precondition, kServerWithoutSpec);
  }
  if (auto invalid = check_broker_spec(binding.spec(), server.value()->spec())) {
    co_return std::move(*invalid);
  }
  if (auto invalid = check_allowed_tool_names(binding.spec())) co_return std::move(*invalid);

  const std::string name = binding.metadata().name();
  // Read just to choose between created and modified. Nothing of the old record is merged, so
  // labels absent from the new binding are gone after the write.
  auto stored = co_await read_record<McpServerBinding>(store, keys::mcp_server_binding(ns, name));
  if (!stored.ok()) co_return internal_status(stored.error());
  const std::int32_t action =
      stored.value() ? schema::kLifecycleModified : schema::kLifecycleCreated;
  auto written = co_await write_record(store, keys::mcp_server_binding(ns, name), binding);
  if (!written.ok()) co_return internal_status(written.error());
  // Follows the write, so that whoever reacts to the event finds the new record. If publishing
  // fails the record is already there, and a retry announces it as modified, not created.
  auto announced = co_await announce_change(
      gateway->publisher, std::string(schema::kMcpServerBindingResourceType), ns, name, action);
  if (!announced.ok()) co_return internal_status(kPublishFailed, announced.error());
  McpServerBindingResponse response;
  *response.mutable_binding() = std::move(binding);
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<McpServerBindingResponse>> handle_get_mcp_server_binding(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetMcpServerBindingRequest> request) {
  GetMcpServerBindingRequest message = take_message(std::move(request));
  if (message.ns().empty()) co_return fixed_status(Code::invalid_argument, kNamespaceRequired);
  if (message.name().empty()) co_return fixed_status(Code::invalid_argument, kNameRequired);
  // The referenced server is not consulted, so a binding can still be read after its server has
  // been removed.
  auto stored = co_await read_record<McpServerBinding>(
      *gateway->kv, keys::mcp_server_binding(message.ns(), message.name()));
  if (!stored.ok()) co_return internal_status(stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  McpServerBindingResponse response;
  *response.mutable_binding() = std::move(*stored.value());
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<ListMcpServerBindingsResponse>> handle_list_mcp_server_bindings(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<ListMcpServerBindingsRequest> request) {
  ListMcpServerBindingsRequest message = take_message(std::move(request));
  if (message.ns().empty()) co_return fixed_status(Code::invalid_argument, kNamespaceRequired);
  auto records = co_await list_records<McpServerBinding>(*gateway->kv, message.ns(),
                                                         std::string(keys::kMcpServerBinding));
  if (!records.ok()) co_return internal_status(records.error());
  ListMcpServerBindingsResponse response;
  // A namespace without bindings gives an empty, successful answer, not NOT_FOUND.
  for (McpServerBinding& record : records.value()) *response.add_bindings() = std::move(record);
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<DeleteMcpServerBindingResponse>> handle_delete_mcp_server_binding(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<DeleteMcpServerBindingRequest> request) {
  DeleteMcpServerBindingRequest message = take_message(std::move(request));
  // These references point into `message`, which lives in the coroutine's frame and therefore
  // stays valid across the awaits below.
  const std::string& ns = message.ns();
  const std::string& name = message.name();
  if (ns.empty()) co_return fixed_status(Code::invalid_argument, kNamespaceRequired);
  if (name.empty()) co_return fixed_status(Code::invalid_argument, kNameRequired);
  KeyValueStore& store = *gateway->kv;
  // Read first so that a missing binding answers NOT_FOUND without a removal or an event.
  auto stored = co_await read_record<McpServerBinding>(store, keys::mcp_server_binding(ns, name));
  if (!stored.ok()) co_return internal_status(stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  auto removed = co_await attempt(store.remove(keys::mcp_server_binding(ns, name)));
  if (!removed.ok()) co_return internal_status(removed.error());
  // Reached after the record is gone. When publishing fails, a second delete finds nothing and
  // answers NOT_FOUND without announcing anything.
  auto announced = co_await announce_change(gateway->publisher,
                                            std::string(schema::kMcpServerBindingResourceType), ns,
                                            name, schema::kLifecycleDeleted);
  if (!announced.ok()) co_return internal_status(kPublishFailed, announced.error());
  DeleteMcpServerBindingResponse response;
  response.set_success(true);
  co_return respond(std::move(response));
}

}  // namespace kovra::gateway::handlers
