/*
 * Flattens an agent definition into one concrete spec. The resolver follows template names through
 * the loader until it meets an inline spec, collecting a delta at each step, then applies those
 * deltas from the inline spec outwards. Each delta edits the spec in place and ends with a full
 * validation, so an intermediate result that breaks a rule fails even if a later delta would have
 * repaired it. Broken rules are thrown as Error.
 */
#include "agents/resolver.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "agents/kv_template_loader.h"
#include "util/error.h"
#include "util/text.h"

namespace kovra::agents {
namespace {

using manifests::AgentSpec;

struct CapabilityActions {
  std::string_view capability;
  std::vector<std::string_view> actions;
};

// The closed table of capabilities and the actions each may grant.
const std::array<CapabilityActions, 2>& capability_table() {
  static const std::array<CapabilityActions, 2> table = {{
      {"sessions", {"inspect", "read:messages", "send_message"}},
      {"schedules",
       {"inspect", "create", "update", "delete", "create:new", "create:reuse", "create:fresh",
        "create:named"}},
  }};
  return table;
}

// Matches both names exactly. An unknown capability gives false just as an unknown action does:
// "create" is accepted for "schedules" but not for "sessions".
bool is_allowed_action(std::string_view capability, std::string_view action) {
  for (const CapabilityActions& row : capability_table()) {
    if (row.capability != capability) continue;
    return std::find(row.actions.begin(), row.actions.end(), action) != row.actions.end();
  }
  return false;
}

// The provider and model name of a profile's model must not be blank; `path` names the model.
void validate_model(const manifests::Model& model, std::string_view path) {
  if (util::is_blank(model.provider())) throw Error("{}.provider is required", path);
  if (util::is_blank(model.name())) throw Error("{}.name is required", path);
}

void apply_prompt_delta(AgentSpec& spec, const manifests::PromptDelta& delta) {
  switch (delta.operation_case()) {
    case manifests::PromptDelta::kReplace:
      spec.set_system_prompt(delta.replace());
      break;
    case manifests::PromptDelta::kPrepend:
      // The texts are joined without a separator: prepending "Be brief." to "You help." gives "Be
      // brief.You help.", so a delta has to carry its own spaces or line breaks. Appending works
      // the same way.
      spec.set_system_prompt(delta.prepend() + spec.system_prompt());
      break;
    case manifests::PromptDelta::kAppend:
      spec.mutable_system_prompt()->append(delta.append());
      break;
    // A delta with no operation leaves the prompt alone, whereas a replace holding an empty string
    // is a set operation and clears it.
    case manifests::PromptDelta::OPERATION_NOT_SET:
      break;
  }
}

void apply_feature_delta(AgentSpec& spec, const manifests::FeatureSetDelta& delta) {
  auto* features = spec.mutable_features();
  const auto& removed = delta.remove();
  // Removal runs before the upserts, so a feature named in both lists is dropped and then added
  // again at the end with the upsert's values.
  features->erase(std::remove_if(features->begin(), features->end(),
                                 [&](const manifests::Feature& feature) {
                                   return std::find(removed.begin(), removed.end(),
                                                    feature.name()) != removed.end();
                                 }),
                  features->end());
  for (const manifests::Feature& upsert : delta.upsert()) {
    if (util::is_blank(upsert.name())) throw Error("Feature upserts must include a non-empty name");
    auto existing =
        std::find_if(features->begin(), features->end(),
                     [&](const manifests::Feature& f) { return f.name() == upsert.name(); });
    // A known feature is updated where it stands and keeps its place in the list. If two upserts
    // share a name, the second finds the first's entry and wins.
    if (existing != features->end()) {
      existing->set_name(upsert.name());
      existing->set_type(upsert.type());
      existing->set_required(upsert.required());
    } else {
      *features->Add() = upsert;
    }
  }
}

void apply_string_list_delta(google::protobuf::RepeatedPtrField<std::string>& list,
                             const manifests::StringListDelta& delta) {
  // An empty replace reads as not given, so it cannot clear the list; that takes a remove of every
  // entry. A replacement is copied as it is, and duplicates in it are left for validate_agent_spec
  // to refuse.
  if (!delta.replace().empty()) {
    if (!delta.add().empty() || !delta.remove().empty()) {
      throw Error("StringListDelta.replace cannot be combined with add/remove");
    }
    list = delta.replace();
    return;
  }
  const auto& removed = delta.remove();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string& entry) {
                              return std::find(removed.begin(), removed.end(), entry) !=
                                     removed.end();
                            }),
             list.end());
  // Additions are checked against the list after removal: [a, b] with remove [a] and add [b, a]
  // becomes [b], skips b, and ends as [b, a].
  for (const std::string& added : delta.add()) {
    if (std::find(list.begin(), list.end(), added) == list.end()) *list.Add() = added;
  }
}

}  // namespace

boost::asio::awaitable<ResolvedAgentDefinition> resolve_agent_definition(
    control::kv::KeyValueStorePtr store, manifests::AgentDefinition definition) {
  co_return co_await resolve_agent_definition_with_loader(
      std::make_shared<KvTemplateLoader>(std::move(store)), std::move(definition));
}

boost::asio::awaitable<ResolvedAgentDefinition> resolve_agent_definition_with_loader(
    std::shared_ptr<AgentTemplateLoader> loader, manifests::AgentDefinition definition) {
  std::set<std::string> visited;
  ResolvedAgentDefinition resolved;
  std::vector<manifests::AgentSpecDelta> pending;
  manifests::AgentDefinition current = std::move(definition);

  while (true) {
    if (current.source_case() == manifests::AgentDefinition::SOURCE_NOT_SET) {
      throw Error("AgentDefinition must provide a source");
    }
    if (current.has_agent_spec()) break;

    const manifests::TemplatedAgentSpec& templated = current.templated_agent_spec();
    std::string name(util::trim(templated.template_name()));
    if (name.empty()) throw Error("TemplatedAgentSpec.template_name is required");
    // Checked before the name is recorded, so a chain of exactly kMaxTemplateChain templates still
    // resolves if the last one holds an inline spec; one more is refused without being loaded.
    if (resolved.template_deps.size() >= kMaxTemplateChain) {
      throw Error("Template inheritance depth exceeded maximum of {}", kMaxTemplateChain);
    }
    // Names are compared after trimming, so " base " and "base" count as the same template. A
    // repeat is caught before it is loaded again.
    if (!visited.insert(name).second) {
      throw Error("Template inheritance cycle detected at '{}'", name);
    }
    resolved.template_deps.push_back(name);
    // An absent delta counts as an empty one: it changes nothing, but its application validates.
    pending.push_back(templated.delta());

    std::optional<manifests::AgentTemplate> found = co_await loader->load_template(name);
    if (!found) throw Error("AgentTemplate '{}' not found", name);
    if (!found->has_definition()) throw Error("AgentTemplate '{}' is missing definition", name);
    // This overwrites the definition that `templated` refers into, so the name and delta must have
    // been copied out before this point.
    current = std::move(*found->mutable_definition());
  }

  resolved.spec = std::move(*current.mutable_agent_spec());
  // The delta met last lies on the inline spec, so it goes first; the agent's own delta goes last.
  for (auto delta = pending.rbegin(); delta != pending.rend(); ++delta) {
    // If the inline prompt is "X", its template's user appends "Y" and the agent appends "Z",
    // pending holds Z then Y, and the reverse walk gives "XYZ".
    apply_agent_spec_delta(resolved.spec, *delta);
  }
  // Needed when the definition was inline from the start: no delta is pending then, so the loop
  // has validated nothing.
  validate_agent_spec(resolved.spec);
  co_return resolved;
}

// Parts are applied one after another without rollback. If a later part or the closing validation
// throws, spec keeps the changes already made and should be discarded.
void apply_agent_spec_delta(AgentSpec& spec, const manifests::AgentSpecDelta& delta) {
  if (delta.has_model_policy()) {
    // The mutable accessor creates a missing policy, so a delta can supply the whole policy,
    // provided its profiles include a default.
    apply_model_policy_delta(*spec.mutable_model_policy(), delta.model_policy());
  }
  if (delta.has_system_prompt()) apply_prompt_delta(spec, delta.system_prompt());
  if (delta.has_features()) apply_feature_delta(spec, delta.features());
  if (delta.has_mcp_server_refs()) {
    apply_string_list_delta(*spec.mutable_mcp_server_refs(), delta.mcp_server_refs());
  }
  // The replacement takes the place of the whole map and nothing is merged. An empty one is
  // ignored, so a delta cannot withdraw all capabilities.
  if (delta.has_capabilities() && !delta.capabilities().replace().empty()) {
    // Checking before the copy makes the error name the delta rather than the finished spec.
    validate_capabilities_policy(delta.capabilities().replace(), "CapabilitiesPolicyDelta.replace");
    *spec.mutable_capabilities() = delta.capabilities().replace();
  }
  validate_agent_spec(spec);
}

void apply_model_policy_delta(manifests::ModelPolicy& policy,
                              const manifests::ModelPolicyDelta& delta) {
  auto* profiles = policy.mutable_profiles();
  for (const manifests::ModelProfile& upsert : delta.upsert()) {
    if (util::is_blank(upsert.name())) {
      throw Error("ModelPolicyDelta.upsert entries must include a non-empty name");
    }
    if (!upsert.has_model()) {
      throw Error("ModelPolicyDelta.upsert entry '{}' is missing model", upsert.name());
    }
    validate_model(upsert.model(), fmt::format("ModelPolicyDelta.upsert['{}']", upsert.name()));
    // Names are matched untrimmed here but trimmed in validation: upserting "fast " beside "fast"
    // adds a second profile, which validate_model_policy then refuses as a duplicate.
    auto existing =
        std::find_if(profiles->begin(), profiles->end(),
                     [&](const manifests::ModelProfile& p) { return p.name() == upsert.name(); });
    // The profile is replaced whole, so fields the upsert leaves unset do not survive from the old
    // one.
    if (existing != profiles->end()) {
      *existing = upsert;
    } else {
      *profiles->Add() = upsert;
    }
  }
}

void validate_agent_spec(const AgentSpec& spec) {
  if (!spec.has_model_policy()) throw Error("AgentSpec.model_policy is required");
  validate_model_policy(spec.model_policy(), "AgentSpec.model_policy");

  // The sets hold views into spec's own strings, which stay valid because spec is not changed
  // during validation.
  std::set<std::string_view> features;
  for (const manifests::Feature& feature : spec.features()) {
    const std::string_view name = util::trim(feature.name());
    if (name.empty()) throw Error("AgentSpec.features entries must include a non-empty name");
    if (!features.insert(name).second) throw Error("Duplicate feature '{}' in AgentSpec", name);
  }

  std::set<std::string_view> refs;
  for (const std::string& ref : spec.mcp_server_refs()) {
    const std::string_view trimmed = util::trim(ref);
    if (trimmed.empty()) throw Error("AgentSpec.mcp_server_refs entries must be non-empty");
    if (!refs.insert(trimmed).second) {
      throw Error("Duplicate MCP server ref '{}' in AgentSpec", trimmed);
    }
  }

  if (!spec.capabilities().empty()) {
    validate_capabilities_policy(spec.capabilities(), "AgentSpec.capabilities");
  }
}

void validate_model_policy(const manifests::ModelPolicy& policy, std::string_view path) {
  std::set<std::string_view> seen;
  bool has_default = false;
  for (const manifests::ModelProfile& profile : policy.profiles()) {
    const std::string_view name = util::trim(profile.name());
    if (name.empty()) throw Error("{} entries must include a non-empty name", path);
    if (!seen.insert(name).second) throw Error("Duplicate model profile '{}' in {}", name, path);
    if (name == "default") has_default = true;
    if (!profile.has_model()) throw Error("{}['{}'].model is required", path, profile.name());
    validate_model(profile.model(), fmt::format("{}['{}'].model", path, profile.name()));
  }
  // This also refuses a policy without any profiles.
  if (!has_default) throw Error("{} must include a 'default' profile", path);
}

void validate_capabilities_policy(const CapabilityMap& capabilities, std::string_view path) {
  for (const auto& [capability, actions] : capabilities) {
    const std::string_view trimmed = util::trim(capability);
    if (trimmed.empty()) throw Error("{} capability names must be non-empty", path);
    // Padded names are refused rather than trimmed, because the stored text is what the table
    // lookup compares.
    if (trimmed != capability) throw Error("{} capability names must be trimmed", path);
    for (const google::protobuf::Value& value : actions.values()) {
      // The kind is tested first because string_value() yields an empty string for a number or
      // null, which would be reported as an empty action.
      if (value.kind_case() != google::protobuf::Value::kStringValue) {
        throw Error("{}['{}'] actions must be strings", path, capability);
      }
      const std::string& action = value.string_value();
      const std::string_view trimmed_action = util::trim(action);
      if (trimmed_action.empty())
        throw Error("{}['{}'] actions must be non-empty", path, capability);
      if (trimmed_action != action)
        throw Error("{}['{}'] actions must be trimmed", path, capability);
      if (!is_allowed_action(capability, action)) {
        throw Error("{}['{}'] contains unsupported action '{}'", path, capability, action);
      }
    }
  }
}

}  // namespace kovra::agents
