/*
 * Creates, reads, lists and deletes agent templates, protobuf manifests kept in the key-value
 * store under the system namespace. Create checks the manifest, completes it, rewrites its
 * namespace to keys::kSys and writes it. Get and List pass what they read through
 * normalized_template, so a stored record with an empty or alias namespace comes out in the same
 * form as a new one. The handlers are coroutines that work on the gateway's store and hold the
 * gateway by shared_ptr while suspended.
 */
#include "gateway/handlers/templates.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "gateway/grpc/status.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using manifests::AgentTemplate;

// The older name of the system namespace, still accepted in manifests.
constexpr std::string_view kSystemAlias = "kovra-system";

constexpr std::string_view kMissingTemplate = "missing template";
constexpr std::string_view kMissingName = "template missing metadata.name";
constexpr std::string_view kMissingDefinition = "template missing definition";
constexpr std::string_view kNotFound = "Agent Template not found";

// The namespace is fixed and there are no parent segments, so a template is identified by its name
// alone.
keys::ResourceKey template_key(std::string_view name) {
  return keys::ResourceKey::make(keys::kSys, {}, keys::kAgentTemplate, name);
}

// True for the spellings that have to be rewritten. keys::kSys itself is not among them, so Create
// compares with it separately.
bool names_system_namespace(std::string_view ns) { return ns.empty() || ns == kSystemAlias; }

}  // namespace

AgentTemplate normalized_template(AgentTemplate stored) {
  // The test for metadata comes first because mutable_metadata() would add it to a record stored
  // without any. A namespace outside the two spellings is returned as stored.
  if (stored.has_metadata() && names_system_namespace(stored.metadata().namespace_())) {
    stored.mutable_metadata()->set_namespace_(std::string(keys::kSys));
  }
  return stored;
}

boost::asio::awaitable<Answer<AgentTemplateResponse>> handle_create_agent_template(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateAgentTemplateRequest> request) {
  CreateAgentTemplateRequest message = take_message(std::move(request));
  if (!message.has_template_()) co_return fixed_status(Code::invalid_argument, kMissingTemplate);
  AgentTemplate manifest = std::move(*message.mutable_template_());
  // Absent metadata reads as an empty name.
  const std::string name = manifest.metadata().name();
  // Copied out of the manifest, as the key still needs the name while the manifest is being
  // changed. The checks run in the order name, definition, namespace, and the first failure is the
  // answer.
  if (name.empty()) co_return fixed_status(Code::invalid_argument, kMissingName);
  if (!manifest.has_definition()) {
    co_return fixed_status(Code::invalid_argument, kMissingDefinition);
  }
  if (manifest.api_version().empty()) manifest.set_api_version("v1");
  if (manifest.kind().empty()) manifest.set_kind(std::string(keys::kAgentTemplate));
  // A reference into the manifest, valid for the check below; the set_namespace_ call after it
  // overwrites the value it refers to.
  const std::string& ns = manifest.metadata().namespace_();
  if (!names_system_namespace(ns) && ns != keys::kSys) {
    co_return fixed_status(
        Code::invalid_argument,
        fmt::format("AgentTemplate metadata.namespace must be empty, '{}', or '{}'", kSystemAlias,
                    keys::kSys));
  }
  manifest.mutable_metadata()->set_namespace_(std::string(keys::kSys));

  // The name is not looked up first, so creating a template under an existing name replaces it.
  auto written = co_await write_record(*gateway->kv, template_key(name), manifest);
  if (!written.ok()) co_return internal_status(written.error());
  AgentTemplateResponse response;
  *response.mutable_template_() = std::move(manifest);
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<AgentTemplateResponse>> handle_get_agent_template(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetAgentTemplateRequest> request) {
  GetAgentTemplateRequest message = take_message(std::move(request));
  auto stored = co_await read_record<AgentTemplate>(*gateway->kv, template_key(message.name()));
  // A failed read is answered as an absent template.
  if (!stored.ok() || !stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  AgentTemplateResponse response;
  *response.mutable_template_() = normalized_template(std::move(*stored.value()));
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<ListAgentTemplatesResponse>> handle_list_agent_templates(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListAgentTemplatesRequest> request) {
  // The request carries nothing the listing uses; the message is taken and dropped.
  take_message(std::move(request));
  auto listed = co_await list_resource_entries(*gateway->kv, keys::kSys, keys::kAgentTemplate);
  if (!listed.ok()) co_return internal_status(listed.error());
  ListAgentTemplatesResponse response;
  for (const control::kv::Entry& entry : listed.value()) {
    // A template that does not decode is left out, as a failed read is answered as absent.
    auto stored = decode_record<AgentTemplate>(entry.value);
    if (!stored.ok()) continue;
    *response.add_templates() = normalized_template(std::move(stored.value()));
  }
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<DeleteAgentTemplateResponse>> handle_delete_agent_template(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteAgentTemplateRequest> request) {
  DeleteAgentTemplateRequest message = take_message(std::move(request));
  const keys::ResourceKey key = template_key(message.name());
  auto stored = co_await read_record<AgentTemplate>(*gateway->kv, key);
  // The read ahead of the removal is what lets an absent template be answered NOT_FOUND, where
  // deleting a missing channel subscription succeeds.
  if (!stored.ok() || !stored.value()) co_return fixed_status(Code::not_found, kNotFound);
  auto removed = co_await attempt(gateway->kv->remove(key));
  if (!removed.ok()) co_return internal_status(removed.error());
  DeleteAgentTemplateResponse response;
  response.set_success(true);
  co_return respond(std::move(response));
}

}  // namespace kovra::gateway::handlers
