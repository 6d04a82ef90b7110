#pragma once

// The scope policy of the gateway's operations. Each row of the method table (methods.cc)
// declares the rule that guards its operation and the request fields the rule reads; the row's
// entry applies it once per call, from the Caller the interceptor attached, before the operation
// runs. An operation thus never checks credentials itself, and a new operation is its handler and
// one row.
//
//   unary("GetSession", gateway, handle_get_session,
//         agent_access(&GetSessionRequest::ns, &GetSessionRequest::agent,
//                      &GetSessionRequest::session_id));
//
// The rules (the texts and codes are those of filters/auth.h):
//   none              the credentials alone (checked by the interceptor)
//   namespace_access  the token's scope over the request's namespace
//   agent_access      the same, with the agent and, when the row names one, the session
//   sys_only          the token's scope over the namespace "Sys", whatever the request names;
//                     a token confined to an agent is no administrator (check_sys_scope)
//   channel_access    the namespace and the channel claims (a channel-message operation); with
//                     the author fields named, a caller confined to an agent posts only as it
//   batch             every (namespace, agent, session) the request names, in order, after the
//                     row's reader accepted the request's names
//
// Some checks need what the operation loads (the agent of a stored subscription, say): the
// operation makes them with check_scope on the caller the policy attached (caller_of). A caller
// confined to an agent reads, changes and removes only that agent's records: a listing shows it
// those (reaches_agent), a read of another agent's record is refused as its change is, and it
// may not grant its agent capabilities (check_capability_grant), through which the agent would
// act where the token may not. What agent templates hold is for the callers of the sys_only rule.
//
// Without an AuthConfig in the gateway nothing is checked. A call that comes without a Caller
// (the chat API, a test that invokes an entry) has its credentials checked here, once, and the
// Caller attached.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "control/keys/resource_key.h"
#include "gateway/filters/auth.h"
#include "gateway/filters/claims.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/grpc/status.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::gateway::handlers {

enum class Rule { none, namespace_access, agent_access, sys_only, channel_access, batch };

// One (namespace, agent, session) that a batch request names.
struct Scope {
  std::string ns;
  std::string agent;
  std::string session;
};

// The scopes that the batch rule read from a request, attached to the call for its operation
// (batch_scopes_of), so that the request's names are parsed once.
struct BatchScopes {
  std::vector<Scope> scopes;
};

// A request field, read through its accessor.
template <typename Request>
using Field = const std::string& (Request::*)() const;

template <typename Request>
struct Policy {
  // A rule that reads no field (none, sys_only).
  Policy(Rule rule) : rule(rule) {}  // NOLINT(google-explicit-constructor): rows name a rule alone

  Rule rule = Rule::none;
  Field<Request> ns = nullptr;
  Field<Request> agent = nullptr;        // agent_access
  Field<Request> session = nullptr;      // agent_access; null: the request names no session
  Field<Request> channel = nullptr;      // channel_access
  Field<Request> author_kind = nullptr;  // channel_access; null: no author check
  Field<Request> author = nullptr;
  // batch: the scopes the request names, or the status that refuses it.
  grpc::Result<std::vector<Scope>> (*targets)(const Gateway&, const Request&) = nullptr;

  // Whether every field the rule reads is named.
  bool complete() const noexcept {
    switch (rule) {
      case Rule::none:
      case Rule::sys_only:
        return true;
      case Rule::namespace_access:
        return ns != nullptr;
      case Rule::agent_access:
        return ns != nullptr && agent != nullptr;
      case Rule::channel_access:
        return ns != nullptr && channel != nullptr &&
               (author_kind == nullptr) == (author == nullptr);
      case Rule::batch:
        return targets != nullptr;
    }
    return false;
  }
};

template <typename Request>
Policy<Request> namespace_access(Field<Request> ns) {
  Policy<Request> policy(Rule::namespace_access);
  policy.ns = ns;
  return policy;
}

template <typename Request>
Policy<Request> agent_access(Field<Request> ns, Field<Request> agent,
                             Field<Request> session = nullptr) {
  Policy<Request> policy(Rule::agent_access);
  policy.ns = ns;
  policy.agent = agent;
  policy.session = session;
  return policy;
}

template <typename Request>
Policy<Request> channel_access(Field<Request> ns, Field<Request> channel,
                               Field<Request> author_kind = nullptr,
                               Field<Request> author = nullptr) {
  Policy<Request> policy(Rule::channel_access);
  policy.ns = ns;
  policy.channel = channel;
  policy.author_kind = author_kind;
  policy.author = author;
  return policy;
}

template <typename Request>
Policy<Request> batch_access(grpc::Result<std::vector<Scope>> (*targets)(const Gateway&,
                                                                         const Request&)) {
  Policy<Request> policy(Rule::batch);
  policy.targets = targets;
  return policy;
}

using CallerPtr = std::shared_ptr<const filters::Caller>;

// The call's Caller: the one attached to `extensions`, else (with an AuthConfig) the credentials
// of `metadata` checked now, whose Caller is then attached. Null without an AuthConfig; the
// status of refused credentials.
grpc::Result<CallerPtr> resolve_caller(const Gateway& gateway, const grpc::Metadata& metadata,
                                       grpc::Extensions& extensions);

// The scope of `caller` over `ns` and, when given, an agent and a session (a null caller passes).
// For the checks an operation makes on what it loaded.
std::optional<grpc::CallStatus> check_scope(const filters::Caller* caller, std::string_view ns,
                                            std::optional<std::string_view> agent = std::nullopt,
                                            std::optional<std::string_view> session = std::nullopt);

// The rule sys_only for `caller` (a null caller passes): its scope over "Sys" for an operation
// that acts for no agent of its own. Also whether it may read what agent templates hold.
std::optional<grpc::CallStatus> check_sys_scope(const filters::Caller* caller);

// Whether check_scope lets `caller` reach the records of `agent` in `ns`: what a listing shows.
bool reaches_agent(const filters::Caller* caller, std::string_view ns, std::string_view agent);

// Whether `caller` may give its agent the capabilities of `wanted`, the agent holding those of
// `held` until now (null: none, as for a new agent). A caller confined to an agent may keep or
// drop the actions its agent holds but add none: PERMISSION_DENIED "Token restricted to a specific
// agent, but this request grants it the capability '{capability}:{action}'". Other callers pass.
// An action counts as held as the built-in tools test it: a string value, compared exactly.
std::optional<grpc::CallStatus> check_capability_grant(const filters::Caller* caller,
                                                       const manifests::AgentSpec* held,
                                                       const manifests::AgentSpec& wanted);

// The agent `caller` is confined to, or nullopt (a null caller included).
std::optional<std::string_view> confined_agent(const filters::Caller* caller) noexcept;

// Whether `caller` holds the whole node or the namespace "Sys" (a null caller does).
bool holds_sys(const filters::Caller* caller) noexcept;

// The Caller the policy attached to `request`, null when the gateway checks nothing.
template <typename Message>
CallerPtr caller_of(const grpc::CallRequest<Message>& request) {
  return request.extensions.template get<filters::Caller>();
}

// The scopes the batch rule read from `request`, whatever the credentials; null for a call that
// no batch rule saw.
template <typename Message>
std::shared_ptr<const BatchScopes> batch_scopes_of(const grpc::CallRequest<Message>& request) {
  return request.extensions.template get<BatchScopes>();
}

namespace detail {

inline std::optional<std::string_view> field(const auto& request, auto accessor) {
  if (accessor == nullptr) return std::nullopt;
  return std::string_view((request.*accessor)());
}

// For the batch rule: reads the request's scopes with the row's reader and attaches them, or
// gives the status that refuses the request. Nothing for the other rules.
template <typename Request>
std::optional<grpc::CallStatus> read_batch(const Gateway& gateway, const Policy<Request>& policy,
                                           grpc::CallRequest<Request>& request) {
  if (policy.rule != Rule::batch) return std::nullopt;
  grpc::Result<std::vector<Scope>> scopes = policy.targets(gateway, request.message);
  if (!scopes.ok()) return std::move(scopes).status();
  request.extensions.insert(
      std::make_shared<const BatchScopes>(BatchScopes{std::move(scopes).value()}));
  return std::nullopt;
}

}  // namespace detail

// Applies `policy` to `request` (see above): nullopt lets the operation run, a status answers
// the call. The Caller is attached to `request` for the operation's own checks, and so are the
// scopes of a batch, whose names are read after the credentials in any case.
template <typename Request>
std::optional<grpc::CallStatus> apply_policy(const Gateway& gateway, const Policy<Request>& policy,
                                             grpc::CallRequest<Request>& request) {
  if (!gateway.auth) return detail::read_batch(gateway, policy, request);
  grpc::Result<CallerPtr> resolved = resolve_caller(gateway, request.metadata, request.extensions);
  if (!resolved.ok()) return std::move(resolved).status();
  const filters::Caller& caller = *resolved.value();
  // A caller without claims holds the whole node.
  if (!caller.claims) return detail::read_batch(gateway, policy, request);
  const Request& message = request.message;
  switch (policy.rule) {
    case Rule::none:
      return std::nullopt;
    case Rule::namespace_access:
      return check_scope(&caller, (message.*policy.ns)());
    case Rule::agent_access:
      return check_scope(&caller, (message.*policy.ns)(), (message.*policy.agent)(),
                         detail::field(message, policy.session));
    case Rule::sys_only:
      return check_sys_scope(&caller);
    case Rule::channel_access:
      if (auto refused = filters::check_caller_channel(caller, (message.*policy.ns)(),
                                                       (message.*policy.channel)())) {
        return refused;
      }
      if (policy.author_kind == nullptr) return std::nullopt;
      return filters::check_caller_author(caller, (message.*policy.author_kind)(),
                                          (message.*policy.author)());
    case Rule::batch: {
      if (auto refused = detail::read_batch(gateway, policy, request)) return refused;
      for (const Scope& target : batch_scopes_of(request)->scopes) {
        if (auto refused = check_scope(&caller, target.ns, target.agent, target.session)) {
          return refused;
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kovra::gateway::handlers
