#pragma once

// The agent template operations: CreateAgentTemplate, GetAgentTemplate, ListAgentTemplates,
// DeleteAgentTemplate.
//
// A template is the cluster-wide manifest at ("Sys", "AgentTemplate", metadata.name), the
// record that the agent definition resolver loads. Its definition is stored as given and never
// resolved here; agents built from a template are not looked at when it changes or goes.
//
// Every operation's row (policy.h) checks the caller's scope over "Sys", so a token confined to
// another namespace cannot use them. Store failures answer INTERNAL with the store error's own
// message; reads that fail on Get and Delete count as an absent template. Nothing is published,
// logged or locked.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/manifests/manifests.pb.h"

namespace kovra::gateway::handlers {

// `stored` as Get and List answer it: a metadata namespace that is empty or "kovra-system"
// reads "Sys". A template without metadata stays as it is.
manifests::AgentTemplate normalized_template(manifests::AgentTemplate stored);

// Refuses, in order, a missing template, an empty metadata.name (also without metadata), a
// missing definition, and a metadata.namespace other than "", "Sys" or "kovra-system"; fills an
// empty api_version ("v1") and kind ("AgentTemplate"), stores the namespace as "Sys", and
// writes the template over any of the same name. Answers the template as stored.
boost::asio::awaitable<Answer<AgentTemplateResponse>> handle_create_agent_template(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<CreateAgentTemplateRequest> request);

// The template, normalised; NOT_FOUND "Agent Template not found" when it is absent or cannot be
// read.
boost::asio::awaitable<Answer<AgentTemplateResponse>> handle_get_agent_template(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<GetAgentTemplateRequest> request);

// Every template in key order, normalised, from one listing of the records; those that do not
// decode are left out.
boost::asio::awaitable<Answer<ListAgentTemplatesResponse>> handle_list_agent_templates(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<ListAgentTemplatesRequest> request);

// Deletes a template that can be read (NOT_FOUND as GetAgentTemplate otherwise).
boost::asio::awaitable<Answer<DeleteAgentTemplateResponse>> handle_delete_agent_template(
    std::shared_ptr<const Gateway> gateway, grpc::CallRequest<DeleteAgentTemplateRequest> request);

}  // namespace kovra::gateway::handlers
