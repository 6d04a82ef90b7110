/*
 * Creates, reads, changes and lists agent records in the gateway's key-value store. Create and
 * modify follow one path: resolve the given definition, check the capabilities it grants against
 * the caller, fill the record, write it, announce it, and warn about model providers the
 * configuration lacks. The first step that fails ends the operation with its status, so a refused
 * request leaves the store as it was. Get may hide parts of a record depending on the caller, and
 * list works from the keys alone.
 */
#include "gateway/handlers/agents.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/resolver.h"
#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "gateway/grpc/status.h"
#include "gateway/handlers/policy.h"
#include "kovra/records/records.pb.h"
#include "schema/vocabulary.h"
#include "telemetry/log.h"
#include "util/uuid.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using records::Agent;

// Initialized at compile time, so it is usable whatever the order in which other static objects
// are set up.
constinit telemetry::LogTarget kLog{"kovra::gateway::rpc::agents"};

constexpr std::size_t kMaxAgentName = 63;
constexpr std::string_view kAgentType = "Agent";

// Also the answer to a name longer than kMaxAgentName.
constexpr std::string_view kBadName =
    "Agent name must consist of lower case alphanumeric characters or '-', and must start and "
    "end with an alphanumeric character.";
constexpr std::string_view kEmptyNamespace = "Namespace cannot be empty.";
constexpr std::string_view kNoDefinition = "Agent definition must be provided";

// These texts go to internal_status next to the underlying error, which is not formatted into them
// here. Create and modify have their own wording for a failed write and a failed announcement.
constexpr std::string_view kSaveFailed = "Failed to save agent state";
constexpr std::string_view kUpdateFailed = "Failed to update agent state";
constexpr std::string_view kReadFailed = "Database error";
constexpr std::string_view kListFailed = "Failed to list agents";
constexpr std::string_view kCreatePublishFailed = "Failed to publish event";
constexpr std::string_view kModifyPublishFailed = "PubSub publish failed";

// Compares plain ranges instead of using std::isalnum, so the locale has no influence and bytes
// outside ASCII, which may be negative as char, simply fail.
bool is_lower_alphanumeric(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

grpc::CallStatus agent_not_found(std::string_view name, std::string_view ns) {
  return fixed_status(Code::not_found,
                      fmt::format("Agent '{}' not found in namespace '{}'", name, ns));
}

// The resolved definition, or the INVALID_ARGUMENT status of a refused one. Only kovra::Error
// counts as a refusal (a template that cannot be read included); a cancellation passes.
boost::asio::awaitable<grpc::Result<agents::ResolvedAgentDefinition>> resolve(
    control::kv::KeyValueStorePtr store, manifests::AgentDefinition definition) {
  auto resolved =
      co_await attempt(agents::resolve_agent_definition(std::move(store), std::move(definition)));
  if (!resolved.ok()) {
    co_return fixed_status(Code::invalid_argument,
                           fmt::format("Invalid agent definition: {}", resolved.error().message()));
  }
  co_return std::move(resolved.value());
}

// Sets the three parts together, so the effective spec and the template list stay those of the
// definition stored beside them.
void take_resolution(Agent& record, manifests::AgentDefinition definition,
                     agents::ResolvedAgentDefinition resolved) {
  *record.mutable_definition() = std::move(definition);
  *record.mutable_effective_spec() = std::move(resolved.spec);
  // Adding appends, so the names of an earlier resolution must go first: a modified agent that
  // held [a] and now resolves through [b] ends with [b], not [a, b].
  record.clear_template_deps();
  for (std::string& name : resolved.template_deps) record.add_template_deps(std::move(name));
}

// The agent is kept whatever providers it names; one the node's configuration lacks fails its
// turns with "LLM provider '...' not found in config", which this says at once.
void warn_about_unknown_providers(const Gateway& gateway, const Agent& record) {
  // Without a configured list there is nothing to compare with, which is not the same as an empty
  // list: that one makes every named provider unknown.
  if (!gateway.configured_providers) return;
  const std::vector<std::string>& known = *gateway.configured_providers;
  // Walks the effective spec, so providers that came in through a template are checked as well.
  // Each profile warns on its own: two that name the same missing provider give two warnings.
  for (const manifests::ModelProfile& profile : record.effective_spec().model_policy().profiles()) {
    const std::string& provider = profile.model().provider();
    if (provider.empty() || std::ranges::find(known, provider) != known.end()) continue;
    KOVRA_WARN(kLog,
               "Agent names a model provider that the configuration lacks; its turns fail "
               "until the node's configuration has it",
               telemetry::quoted("ns", record.ns()), telemetry::field("agent", record.name()),
               telemetry::quoted("provider", provider),
               telemetry::field("providers", fmt::format("[{}]", fmt::join(known, ", "))));
  }
}

AgentResponse agent_response(const Agent& record) {
  AgentResponse response;
  response.set_name(record.name());
  response.set_ns(record.ns());
  *response.mutable_labels() = record.labels();
  return response;
}

}  // namespace

bool is_valid_agent_name(std::string_view name) noexcept {
  // The empty case must come first, as front() and back() on an empty view are undefined. 63 bytes
  // pass, 64 do not.
  if (name.empty() || name.size() > kMaxAgentName) return false;
  // The ends are checked apart because the loop below accepts '-' anywhere: "a-b" passes, "-ab"
  // and "ab-" fail here.
  if (!is_lower_alphanumeric(name.front()) || !is_lower_alphanumeric(name.back())) return false;
  for (const char c : name) {
    if (!is_lower_alphanumeric(c) && c != '-') return false;
  }
  return true;
}

boost::asio::awaitable<Answer<AgentResponse>> handle_create_agent(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateAgentRequest> request) {
  // The row checked the caller's scope over the requested name; an empty one, which becomes a
  // generated name here, never matches an agent claim: a token confined to an agent may create
  // or replace that agent only.
  const std::string name = request.message.has_name() && !request.message.name().empty()
                               ? request.message.name()
                               : util::new_uuid_v4();
  // Caller and name are taken out before the next line moves the request away.
  const CallerPtr caller = caller_of(request);
  CreateAgentRequest message = take_message(std::move(request));
  if (!is_valid_agent_name(name)) co_return fixed_status(Code::invalid_argument, kBadName);
  // A reference into `message`, which lives as long as the coroutine; only the definition is moved
  // out of it later, so `ns` stays valid to the end.
  const std::string& ns = message.ns();
  if (ns.empty()) co_return fixed_status(Code::invalid_argument, kEmptyNamespace);

  auto space = co_await read_record<records::Namespace>(*gateway->kv, keys::namespace_metadata(ns));
  if (!space.ok()) {
    co_return internal_status(fmt::format("Database error checking namespace '{}'", ns),
                              space.error());
  }
  // Three outcomes are kept apart: a failed read is an internal error, a successful read without a
  // record means the namespace does not exist, and a record may still be marked deleted.
  if (!space.value()) {
    co_return fixed_status(Code::failed_precondition,
                           fmt::format("Namespace '{}' does not exist.", ns));
  }
  if (space.value()->is_deleted()) {
    co_return fixed_status(Code::failed_precondition,
                           fmt::format("Namespace '{}' is deleted.", ns));
  }
  // Comes after the namespace checks, so a request that is wrong in both respects hears about the
  // namespace.
  if (!message.has_definition()) co_return fixed_status(Code::invalid_argument, kNoDefinition);

  // Resolves a copy. The original stays in `message` and is stored below just as the caller gave
  // it.
  auto resolved = co_await resolve(gateway->kv, message.definition());
  if (!resolved.ok()) co_return std::move(resolved.status());
  // What a replaced agent held is not looked at: the record is written whole, as for a new one.
  if (auto refused = check_capability_grant(caller.get(), nullptr, resolved.value().spec)) {
    co_return std::move(*refused);
  }

  Agent record;
  record.set_name(name);
  record.set_ns(ns);
  take_resolution(record, std::move(*message.mutable_definition()), std::move(resolved.value()));
  *record.mutable_labels() = message.labels();
  // The write comes before the announcement, so a listener that reacts to the event by reading the
  // agent can find it.
  auto written = co_await write_record(*gateway->kv, keys::agent(ns, name), record);
  if (!written.ok()) co_return internal_status(kSaveFailed, written.error());

  auto announced = co_await announce_change(gateway->publisher, std::string(kAgentType), ns, name,
                                            schema::kLifecycleCreated);
  // The agent exists by now. Repeating a request that gave a name replaces it, while repeating one
  // without a name generates another UUID and so creates a second agent.
  if (!announced.ok()) co_return internal_status(kCreatePublishFailed, announced.error());
  warn_about_unknown_providers(*gateway, record);
  co_return respond(agent_response(record));
}

boost::asio::awaitable<Answer<GetAgentResponse>> handle_get_agent(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetAgentRequest> request) {
  const CallerPtr caller = caller_of(request);
  GetAgentRequest message = take_message(std::move(request));
  auto stored =
      co_await read_record<Agent>(*gateway->kv, keys::agent(message.ns(), message.name()));
  if (!stored.ok()) co_return internal_status(kReadFailed, stored.error());
  if (!stored.value()) co_return agent_not_found(message.name(), message.ns());
  Agent& record = *stored.value();
  // The effective definition resolved from templates holds their contents, and the template list
  // the names that one template gives of another: a caller that may not read templates gets
  // neither, only the definition as it was given.
  if (!record.template_deps().empty() && check_sys_scope(caller.get())) {
    // check_sys_scope returns a refusal, so a set result is the case that hides. Only the record
    // read for this answer is cleared; nothing is written back, and the stored agent keeps both
    // parts.
    record.clear_effective_spec();
    record.clear_template_deps();
  }
  GetAgentResponse response;
  *response.mutable_agent() = std::move(record);
  co_return respond(std::move(response));
}

boost::asio::awaitable<Answer<AgentResponse>> handle_modify_agent(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ModifyAgentRequest> request) {
  const CallerPtr caller = caller_of(request);
  ModifyAgentRequest message = take_message(std::move(request));
  // One key serves the read and the write, so the record goes back to where it came from.
  const keys::ResourceKey key = keys::agent(message.ns(), message.agent());
  auto stored = co_await read_record<Agent>(*gateway->kv, key);
  if (!stored.ok()) co_return internal_status(kReadFailed, stored.error());
  if (!stored.value()) co_return agent_not_found(message.agent(), message.ns());
  Agent record = std::move(*stored.value());

  // Without a definition neither resolution nor the capability check runs: a change of labels
  // alone keeps the stored spec, even if a template it came from has changed since.
  if (message.has_definition()) {
    auto resolved = co_await resolve(gateway->kv, message.definition());
    if (!resolved.ok()) co_return std::move(resolved.status());
    // Has to run before take_resolution, which overwrites the very spec the new one is compared
    // with. Create passes null in its place.
    if (auto refused =
            check_capability_grant(caller.get(), &record.effective_spec(), resolved.value().spec)) {
      co_return std::move(*refused);
    }
    take_resolution(record, std::move(*message.mutable_definition()), std::move(resolved.value()));
  }
  // An empty map keeps the stored labels: this operation cannot clear them.
  if (!message.labels().empty()) *record.mutable_labels() = message.labels();

  auto written = co_await write_record(*gateway->kv, key, record);
  if (!written.ok()) co_return internal_status(kUpdateFailed, written.error());
  auto announced =
      co_await announce_change(gateway->publisher, std::string(kAgentType), message.ns(),
                               record.name(), schema::kLifecycleModified);
  if (!announced.ok()) co_return internal_status(kModifyPublishFailed, announced.error());
  // Runs after a change of labels alone too, then against the spec that was already stored.
  warn_about_unknown_providers(*gateway, record);
  co_return respond(agent_response(record));
}

boost::asio::awaitable<Answer<ListAgentsResponse>> handle_list_agents(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListAgentsRequest> request) {
  ListAgentsRequest message = take_message(std::move(request));
  // Limits the listing to agents directly under `ns`; the same value is used below to take the
  // name out of each key.
  const keys::ResourceList list = keys::direct_child_prefix(message.ns(), {}, keys::kAgent);
  auto listed = co_await attempt(gateway->kv->list_keys(list));
  if (!listed.ok()) co_return internal_status(kListFailed, listed.error());
  ListAgentsResponse response;
  for (const keys::ResourceKey& key : listed.value()) {
    // A key that yields no direct child name is skipped. If none is left, the answer is an empty
    // list and not an error, so an unknown namespace looks like one without agents.
    if (auto name = keys::direct_child_name(list, key)) response.add_agent_names(std::move(*name));
  }
  co_return respond(std::move(response));
}

}  // namespace kovra::gateway::handlers
