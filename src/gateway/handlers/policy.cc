/*
 * Works out who is calling and whether that caller's token reaches a namespace, agent and session.
 * resolve_caller yields the Caller that the other functions take as a raw pointer; null stands for
 * a gateway that checks nothing, so each of them lets it through. The scope questions all end in
 * check_scope, while the capability check first asks confined_agent whether it applies at all.
 * From a check, nullopt is a pass and a status is the refusal to send back.
 */
#include "gateway/handlers/policy.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kovra::gateway::handlers {

grpc::Result<CallerPtr> resolve_caller(const Gateway& gateway, const grpc::Metadata& metadata,
                                       grpc::Extensions& extensions) {
  // An attached Caller wins before the metadata is looked at, so a second resolve on the same
  // extensions does not check the credentials again.
  if (CallerPtr attached = extensions.get<filters::Caller>()) return attached;
  if (!gateway.auth) return CallerPtr();
  grpc::Result<std::optional<filters::Claims>> accepted =
      filters::caller_claims(metadata, *gateway.auth);
  if (!accepted.ok()) return std::move(accepted).status();
  auto caller =
      std::make_shared<const filters::Caller>(filters::Caller{std::move(accepted.value())});
  // Passes a copy of the pointer, since the return still needs it; caller_of later finds this same
  // object. Refused credentials return earlier and attach nothing.
  extensions.insert(caller);
  return CallerPtr(std::move(caller));
}

std::optional<grpc::CallStatus> check_scope(const filters::Caller* caller, std::string_view ns,
                                            std::optional<std::string_view> agent,
                                            std::optional<std::string_view> session) {
  if (caller == nullptr) return std::nullopt;
  return filters::check_caller_scope(*caller, ns, agent, session);
}

std::optional<grpc::CallStatus> check_sys_scope(const filters::Caller* caller) {
  // The operations on "Sys" name no agent, where the agent claim would confine nothing: they
  // name the empty agent instead, which no token confined to an agent is.
  return check_scope(caller, control::keys::kSys, std::string_view());
}

bool reaches_agent(const filters::Caller* caller, std::string_view ns, std::string_view agent) {
  // A status means refusal, hence the negation; its code and text are dropped.
  return !check_scope(caller, ns, agent);
}

std::optional<grpc::CallStatus> check_capability_grant(const filters::Caller* caller,
                                                       const manifests::AgentSpec* held,
                                                       const manifests::AgentSpec& wanted) {
  if (!confined_agent(caller)) return std::nullopt;
  const auto holds = [held](const std::string& capability, const std::string& action) {
    if (held == nullptr) return false;
    const auto entry = held->capabilities().find(capability);
    if (entry == held->capabilities().end()) return false;
    return std::any_of(entry->second.values().begin(), entry->second.values().end(),
                       [&](const google::protobuf::Value& value) {
                         return value.has_string_value() && value.string_value() == action;
                       });
  };
  // Stops at the first action not held. Protobuf map order is unspecified, so with several such
  // capabilities the one named in the message may vary.
  for (const auto& [capability, actions] : wanted.capabilities()) {
    for (const google::protobuf::Value& value : actions.values()) {
      // With "kv" held as ["read"] and wanted as ["read", "write"], "read" continues and "write"
      // is refused as 'kv:write'. Values that are not strings are skipped, and an empty list
      // passes.
      if (!value.has_string_value() || holds(capability, value.string_value())) continue;
      return grpc::CallStatus(
          grpc::Code::permission_denied,
          fmt::format(
              "Token restricted to a specific agent, but this request grants it the capability "
              "'{}:{}'",
              capability, value.string_value()));
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> confined_agent(const filters::Caller* caller) noexcept {
  if (caller == nullptr) return std::nullopt;
  return filters::confined_agent(*caller);
}

bool holds_sys(const filters::Caller* caller) noexcept {
  // The order matters: claims are dereferenced only once the caller and its claims are known to
  // exist.
  return caller == nullptr || !caller->claims || caller->claims->ns == control::keys::kSys;
}

}  // namespace kovra::gateway::handlers
