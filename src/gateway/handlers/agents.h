#pragma once

// The agent operations: CreateAgent, GetAgent, ModifyAgent, ListAgents.
//
// An agent is the record (ns, "Agent", name): the definition exactly as the caller gave it, the
// effective AgentSpec resolved from it when it was last given, and the templates that resolution
// followed. There is no delete. Creation and modification are announced on
// "kovra.resource.lifecycle" (resource type "Agent"; 1 created, also for a replacement, and 2
// modified) after the record is written; a failed announcement is the answer, but the record
// stays written. Writes are plain replaces without a lock, so of two concurrent changes of one
// agent the later write wins. Nothing is logged.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/resources.pb.h"

namespace kovra::gateway::handlers {

// Whether `name` is a valid agent name: 1 to 63 bytes of 'a'-'z', '0'-'9' and '-', starting and
// ending with a letter or a digit.
bool is_valid_agent_name(std::string_view name) noexcept;

// Chooses the name (the request's; absent or empty: a new version 4 UUID); its row checks the
// caller's scope over `ns` and the requested name (an empty one matches no agent claim), so a
// token confined to one agent can neither replace another nor create a new one. Then, in order: the
// name against the name rule; `ns` not empty; the namespace's own record present and not deleted
// (its ancestors are not looked at); a definition given; the definition resolved; the capabilities
// it grants allowed to the caller (check_capability_grant, as for an agent that held none). Writes
// the whole record, replacing any agent of the name, announces action 1 and answers the name, `ns`
// and the labels.
boost::asio::awaitable<Answer<AgentResponse>> handle_create_agent(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateAgentRequest> request);

// The stored record; NOT_FOUND "Agent '{name}' not found in namespace '{ns}'" without one.
// Neither name is validated. An agent resolved from templates comes without its effective spec
// and its template list to a caller that may not read templates (check_sys_scope).
boost::asio::awaitable<Answer<GetAgentResponse>> handle_get_agent(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetAgentRequest> request);

// Reads the agent (NOT_FOUND as GetAgent), re-resolves a given definition (replacing the
// definition, the effective spec and the template list; the capabilities it grants beyond those
// the stored spec holds must be allowed to the caller, check_capability_grant), replaces the labels
// when the request has any (an empty map keeps them), writes the record back and announces action
// 2, also when nothing changed. The namespace record is not consulted.
boost::asio::awaitable<Answer<AgentResponse>> handle_modify_agent(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ModifyAgentRequest> request);

// The names of the agents of `ns` in the store's order; no record is read and the namespace is
// not looked up.
boost::asio::awaitable<Answer<ListAgentsResponse>> handle_list_agents(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListAgentsRequest> request);

}  // namespace kovra::gateway::handlers
