#pragma once

// Agent definition resolution: an AgentDefinition (a whole AgentSpec, or a template name with a
// delta of changes) becomes the effective AgentSpec that the worker runs, together with the
// templates it was built from.
//
// Templates may be defined from templates. Resolution follows the chain of templates down to an
// inline spec (at most kMaxTemplateChain templates, each at most once), then lays the deltas met
// on the way onto that spec from the innermost template outwards, the agent's own delta last,
// and validates the AgentSpec after every delta and once more at the end.
//
// Every failure throws kovra::Error with one fixed message and no context; the first failed
// check ends the operation. A loader's own error passes unchanged. Nothing is logged and nothing
// is stored: the caller stores the result. Functions keep no state between calls.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/template_loader.h"
#include "control/kv/store.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::agents {

// The most templates one definition may be built from, its own template included.
inline constexpr std::size_t kMaxTemplateChain = 16;

// The capabilities map of AgentSpec and CapabilitiesPolicyDelta: capability name -> the actions
// granted under it, each expected to be a string Value.
using CapabilityMap = google::protobuf::Map<std::string, google::protobuf::ListValue>;

// What a definition resolves to.
struct ResolvedAgentDefinition {
  manifests::AgentSpec spec;
  // The templates in the order they were met: the agent's own template first, then the one
  // that template is defined from, and so on. Empty for an inline spec.
  std::vector<std::string> template_deps;
};

// resolve_agent_definition_with_loader over a KvTemplateLoader of `store`.
boost::asio::awaitable<ResolvedAgentDefinition> resolve_agent_definition(
    control::kv::KeyValueStorePtr store, manifests::AgentDefinition definition);

// Resolves `definition`, loading the templates it names through `loader` (names trimmed of
// Unicode white space). Throws, besides the loader's errors:
//   "AgentDefinition must provide a source"               a definition without a source
//   "TemplatedAgentSpec.template_name is required"        a blank template name
//   "Template inheritance depth exceeded maximum of 16"   a 17th template in the chain
//   "Template inheritance cycle detected at '{name}'"     a template met twice
//   "AgentTemplate '{name}' not found"
//   "AgentTemplate '{name}' is missing definition"
// and the errors of apply_agent_spec_delta and validate_agent_spec. The inline spec at the
// bottom of a chain is not validated on its own: only the result of each delta is, so a
// template may hold an incomplete spec that the deltas above it complete.
boost::asio::awaitable<ResolvedAgentDefinition> resolve_agent_definition_with_loader(
    std::shared_ptr<AgentTemplateLoader> loader, manifests::AgentDefinition definition);

// Applies `delta` to `spec` in place, in this order: model policy, system prompt, features, MCP
// server references, capabilities; then validate_agent_spec. On an error `spec` is left partly
// changed and is to be discarded.
void apply_agent_spec_delta(manifests::AgentSpec& spec, const manifests::AgentSpecDelta& delta);

// Upserts the delta's profiles into `policy`: each replaces the first profile of exactly the same
// name (no trimming), else is appended. Throws for an upsert with a blank name, without a model,
// or with a blank provider or model name.
void apply_model_policy_delta(manifests::ModelPolicy& policy,
                              const manifests::ModelPolicyDelta& delta);

// Checks a whole spec: a model policy with a "default" profile and unique, complete profiles;
// unique, non-blank feature names and MCP server references; and the capabilities policy. Feature
// types, required flags, the system prompt, temperatures and thinking settings are not checked.
void validate_agent_spec(const manifests::AgentSpec& spec);

// The model-policy check of validate_agent_spec; `path` names the policy in messages
// ("AgentSpec.model_policy").
void validate_model_policy(const manifests::ModelPolicy& policy, std::string_view path);

// Checks capability names (non-blank, trimmed) and actions (trimmed, non-blank strings that the
// closed capability table allows for the capability). An empty action list passes under any
// name. `path` names the map in messages ("AgentSpec.capabilities",
// "CapabilitiesPolicyDelta.replace"). Entries are visited in the map's iteration order, which is
// not fixed.
void validate_capabilities_policy(const CapabilityMap& capabilities, std::string_view path);

}  // namespace kovra::agents
