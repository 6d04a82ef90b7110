/*
 * Builds the rows of the gRPC method table, each tying a method name to its handler, the policy
 * that guards it and a share of the gateway state. A family function returns its rows as a vector,
 * and its `add_` partner moves them into a table. Rows are made through `unary` or `streaming`,
 * which reject an incomplete policy while the row is built and wrap the handler in a lambda. On a
 * call that lambda applies the policy first: a refusal becomes the answer and the handler does not
 * run, otherwise the request is moved on to the handler.
 */
#include "gateway/handlers/methods.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gateway/handlers/agents.h"
#include "gateway/handlers/channel_handlers.h"
#include "gateway/handlers/channel_message_handlers.h"
#include "gateway/handlers/knowledge_lookup.h"
#include "gateway/handlers/knowledge_resources.h"
#include "gateway/handlers/mcp_bindings.h"
#include "gateway/handlers/mcp_servers.h"
#include "gateway/handlers/namespaces.h"
#include "gateway/handlers/policy.h"
#include "gateway/handlers/schedules.h"
#include "gateway/handlers/sessions.h"
#include "gateway/handlers/subscription_handlers.h"
#include "gateway/handlers/templates.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "util/error.h"

namespace kovra::gateway::handlers {

namespace {

// Throws kovra::Error when the policy of the row `name` misses a field its rule reads.
template <typename Request>
void check_policy(std::string_view name, const Policy<Request>& policy) {
  // Judged while the row is built, not when a call arrives, so an incomplete policy surfaces as an
  // exception out of the family function and the row never reaches a table.
  if (!policy.complete()) throw Error("the policy of {} misses a field its rule reads", name);
}

// The answer of a call that the policy refused.
template <typename Outcome>
boost::asio::awaitable<Outcome> refusal(grpc::CallStatus status) {
  // The entries are plain functions that must return an awaitable, so a ready status needs this
  // small coroutine around it. It is taken by value because an asio awaitable starts only when
  // awaited: the frame has to own the status, as a reference to the caller's local would dangle by
  // then.
  co_return std::move(status);
}

// A unary entry for `operation`, which gets the gateway state with every call
// that `policy` lets through. The entry is no coroutine of its own: a call it lets through runs
// in the operation's frame, and the answer is not moved through one more.
template <typename Request, typename Response>
grpc::Method unary(std::string_view name, std::shared_ptr<const Gateway> gateway,
                   boost::asio::awaitable<Answer<Response>> (*operation)(
                       std::shared_ptr<const Gateway>, grpc::CallRequest<Request>),
                   std::type_identity_t<Policy<Request>> policy) {
  // Has to come before the lambda below, whose capture moves `policy` away. The parameter is
  // wrapped in std::type_identity_t to keep it out of deduction: Request comes from the handler's
  // signature alone, which lets a row pass a bare Rule::sys_only and have it converted to
  // Policy<Request>.
  check_policy(name, policy);
  // The lambda owns its policy and its share of the gateway, so the row stays usable after the
  // family function that built it has returned.
  return grpc::unary_method<Request, Response>(
      name,
      [gateway = std::move(gateway), operation, policy = std::move(policy)](
          grpc::CallRequest<Request> request) -> boost::asio::awaitable<Answer<Response>> {
        // Runs as soon as the entry is called, before the returned awaitable is awaited, because
        // the lambda is not a coroutine. An engaged optional carries the status to answer with; an
        // empty one lets the call through.
        if (auto refused = apply_policy(*gateway, policy, request)) {
          return refusal<Answer<Response>>(std::move(*refused));
        }
        // The lambda is not mutable, so `gateway` is const here and is copied: every call gets a
        // share of its own, and the entry keeps its share for the next call. The request may be
        // moved only now, after the policy has looked at it.
        return operation(gateway, std::move(request));
      });
}

// A server-streaming entry for `operation`, as `unary`.
template <typename Request, typename Item>
grpc::Method streaming(std::string_view name, std::shared_ptr<const Gateway> gateway,
                       boost::asio::awaitable<StreamAnswer<Item>> (*operation)(
                           std::shared_ptr<const Gateway>, grpc::CallRequest<Request>),
                       std::type_identity_t<Policy<Request>> policy) {
  // As in `unary`, this must see the policy before the capture moves it.
  check_policy(name, policy);
  return grpc::streaming_method<Request, Item>(
      name,
      [gateway = std::move(gateway), operation, policy = std::move(policy)](
          grpc::CallRequest<Request> request) -> boost::asio::awaitable<StreamAnswer<Item>> {
        // A refused stream ends here with a status alone: the handler is not called, so no item is
        // ever produced for it.
        if (auto refused = apply_policy(*gateway, policy, request)) {
          return refusal<StreamAnswer<Item>>(std::move(*refused));
        }
        // Copies the gateway share for the handler, which may need the state for as long as its
        // stream runs.
        return operation(gateway, std::move(request));
      });
}

// Takes the vector by value so that its rows can be moved out. Rows go in one by one and nothing
// is rolled back: if the third of four paths is already taken, the exception leaves the first two
// in the table.
void add_all(grpc::MethodTable& table, std::vector<grpc::Method> methods) {
  for (grpc::Method& method : methods) table.add(std::move(method));
}

}  // namespace

// These rows are guarded by a bare rule and name no request field, so the policy is the same
// whichever namespace a request is about.
std::vector<grpc::Method> namespace_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  // `gateway` is copied into each row. Moving it into one of them would leave the rows after it
  // with a null pointer.
  methods.push_back(unary("CreateNamespace", gateway, handle_create_namespace, Rule::sys_only));
  methods.push_back(unary("GetNamespace", gateway, handle_get_namespace, Rule::sys_only));
  methods.push_back(unary("DeleteNamespace", gateway, handle_delete_namespace, Rule::sys_only));
  methods.push_back(unary("ListNamespaces", gateway, handle_list_namespaces, Rule::sys_only));
  return methods;
}

void add_namespace_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  // The last use of this share, so it is moved on; the rows hold copies of their own by the time
  // the family function returns.
  add_all(table, namespace_methods(std::move(gateway)));
}

// Rows that address one existing session hand the policy its `session_id` besides namespace and
// agent. CreateSession and ListSessions have no such session and pass just the first two.
std::vector<grpc::Method> session_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  // The access helpers take the getters of the request message as member pointers. The row thus
  // fixes which fields count, while their values come from each request.
  methods.push_back(unary("CreateSession", gateway, handle_create_session,
                          agent_access(&CreateSessionRequest::ns, &CreateSessionRequest::agent)));
  methods.push_back(unary("GetSession", gateway, handle_get_session,
                          agent_access(&GetSessionRequest::ns, &GetSessionRequest::agent,
                                       &GetSessionRequest::session_id)));
  // back() is the row pushed just before, here GetSession, so this assignment has to stay directly
  // behind that push_back. A row inserted between the two would take the advice instead.
  methods.back().oversize_advice =
      "ask for fewer messages with message_limit or page with ListSessionMessages";
  methods.push_back(
      unary("ListSessionMessages", gateway, handle_list_session_messages,
            agent_access(&ListSessionMessagesRequest::ns, &ListSessionMessagesRequest::agent,
                         &ListSessionMessagesRequest::session_id)));
  // Belongs to ListSessionMessages by the same rule of position. The text names `page_size`, a
  // field of the request, so it has to follow a renaming there.
  methods.back().oversize_advice = "ask for a smaller page with page_size";
  methods.push_back(unary("ListSessions", gateway, handle_list_sessions,
                          agent_access(&ListSessionsRequest::ns, &ListSessionsRequest::agent)));
  methods.push_back(unary("DeleteSession", gateway, handle_delete_session,
                          agent_access(&DeleteSessionRequest::ns, &DeleteSessionRequest::agent,
                                       &DeleteSessionRequest::session_id)));
  methods.push_back(unary("SendMessage", gateway, handle_send_message,
                          agent_access(&SendMessageRequest::ns, &SendMessageRequest::agent,
                                       &SendMessageRequest::session_id)));
  methods.push_back(
      unary("StopSessionGeneration", gateway, handle_stop_session_generation,
            agent_access(&StopSessionGenerationRequest::ns, &StopSessionGenerationRequest::agent,
                         &StopSessionGenerationRequest::session_id)));
  // From here on the rows use `streaming`, which marks them as server-streaming in the table; the
  // policy is stated just as for the unary rows.
  methods.push_back(
      streaming("StreamSessionParts", gateway, handle_stream_session_parts,
                agent_access(&StreamSessionPartsRequest::ns, &StreamSessionPartsRequest::agent,
                             &StreamSessionPartsRequest::session_id)));
  // The one row of this family without agent_access: instead of single getters it gives
  // batch_access `session_batch_scopes` to work with.
  methods.push_back(streaming("StreamSessionPartsBatch", gateway, handle_stream_session_parts_batch,
                              batch_access(session_batch_scopes)));
  return methods;
}

void add_session_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, session_methods(std::move(gateway)));
}

// The policy of these rows is told the namespace alone. Which channel or subscription a request
// names plays no part in it, unlike in channel_message_methods, where the channel is passed too.
std::vector<grpc::Method> channel_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateChannel", gateway, handle_create_channel,
                          namespace_access(&CreateChannelRequest::ns)));
  methods.push_back(
      unary("GetChannel", gateway, handle_get_channel, namespace_access(&GetChannelRequest::ns)));
  methods.push_back(unary("ModifyChannel", gateway, handle_modify_channel,
                          namespace_access(&ModifyChannelRequest::ns)));
  methods.push_back(unary("ListChannels", gateway, handle_list_channels,
                          namespace_access(&ListChannelsRequest::ns)));
  methods.push_back(unary("DeleteChannel", gateway, handle_delete_channel,
                          namespace_access(&DeleteChannelRequest::ns)));
  // Subscriptions are guarded exactly like the channels above, by the namespace of the request.
  methods.push_back(unary("CreateChannelSubscription", gateway, handle_create_channel_subscription,
                          namespace_access(&CreateChannelSubscriptionRequest::ns)));
  methods.push_back(unary("GetChannelSubscription", gateway, handle_get_channel_subscription,
                          namespace_access(&GetChannelSubscriptionRequest::ns)));
  methods.push_back(unary("ModifyChannelSubscription", gateway, handle_modify_channel_subscription,
                          namespace_access(&ModifyChannelSubscriptionRequest::ns)));
  methods.push_back(unary("ListChannelSubscriptions", gateway, handle_list_channel_subscriptions,
                          namespace_access(&ListChannelSubscriptionsRequest::ns)));
  methods.push_back(unary("DeleteChannelSubscription", gateway, handle_delete_channel_subscription,
                          namespace_access(&DeleteChannelSubscriptionRequest::ns)));
  return methods;
}

void add_channel_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, channel_methods(std::move(gateway)));
}

// The field that holds the agent's name differs between these requests, so a row copied from its
// neighbour needs its second getter checked.
std::vector<grpc::Method> agent_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateAgent", gateway, handle_create_agent,
                          agent_access(&CreateAgentRequest::ns, &CreateAgentRequest::name)));
  methods.push_back(unary("GetAgent", gateway, handle_get_agent,
                          agent_access(&GetAgentRequest::ns, &GetAgentRequest::name)));
  // ModifyAgentRequest keeps the agent's name in `agent`, where the create and get requests have
  // it in `name`.
  methods.push_back(unary("ModifyAgent", gateway, handle_modify_agent,
                          agent_access(&ModifyAgentRequest::ns, &ModifyAgentRequest::agent)));
  // A listing is not about one agent, so there is no name to give to agent_access and the
  // namespace alone decides.
  methods.push_back(
      unary("ListAgents", gateway, handle_list_agents, namespace_access(&ListAgentsRequest::ns)));
  return methods;
}

void add_agent_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, agent_methods(std::move(gateway)));
}

// Templates are guarded like namespaces, by the bare rule and without a request field.
std::vector<grpc::Method> agent_template_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(
      unary("CreateAgentTemplate", gateway, handle_create_agent_template, Rule::sys_only));
  methods.push_back(unary("GetAgentTemplate", gateway, handle_get_agent_template, Rule::sys_only));
  methods.push_back(
      unary("ListAgentTemplates", gateway, handle_list_agent_templates, Rule::sys_only));
  methods.push_back(
      unary("DeleteAgentTemplate", gateway, handle_delete_agent_template, Rule::sys_only));
  return methods;
}

void add_agent_template_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, agent_template_methods(std::move(gateway)));
}

// Two kinds of scope share this family: the first two rows are guarded by namespace and agent, the
// ones from CreateNamespaceKnowledge on by namespace only.
std::vector<grpc::Method> knowledge_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("GetKnowledge", gateway, handle_get_knowledge,
                          agent_access(&GetKnowledgeRequest::ns, &GetKnowledgeRequest::agent)));
  methods.push_back(
      unary("SearchKnowledge", gateway, handle_search_knowledge,
            agent_access(&SearchKnowledgeRequest::ns, &SearchKnowledgeRequest::agent)));
  methods.push_back(unary("CreateNamespaceKnowledge", gateway, handle_create_namespace_knowledge,
                          namespace_access(&CreateNamespaceKnowledgeRequest::ns)));
  methods.push_back(unary("GetNamespaceKnowledge", gateway, handle_get_namespace_knowledge,
                          namespace_access(&GetNamespaceKnowledgeRequest::ns)));
  methods.push_back(unary("ListNamespaceKnowledge", gateway, handle_list_namespace_knowledge,
                          namespace_access(&ListNamespaceKnowledgeRequest::ns)));
  methods.push_back(unary("DeleteNamespaceKnowledge", gateway, handle_delete_namespace_knowledge,
                          namespace_access(&DeleteNamespaceKnowledgeRequest::ns)));
  return methods;
}

void add_knowledge_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, knowledge_methods(std::move(gateway)));
}

// Guarded by namespace and channel together. Posting and reading differ in how much of the request
// the policy is shown.
std::vector<grpc::Method> channel_message_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  // Posting also hands over `author_kind` and `author`, so the policy can take into account whom
  // the message claims as its author. The other rows have no author to pass.
  methods.push_back(unary(
      "PostChannelMessage", gateway, handle_post_channel_message,
      channel_access(&PostChannelMessageRequest::ns, &PostChannelMessageRequest::channel,
                     &PostChannelMessageRequest::author_kind, &PostChannelMessageRequest::author)));
  methods.push_back(
      unary("GetChannelMessage", gateway, handle_get_channel_message,
            channel_access(&GetChannelMessageRequest::ns, &GetChannelMessageRequest::channel)));
  methods.push_back(
      unary("ListChannelMessages", gateway, handle_list_channel_messages,
            channel_access(&ListChannelMessagesRequest::ns, &ListChannelMessagesRequest::channel)));
  methods.push_back(streaming(
      "StreamChannelEvents", gateway, handle_stream_channel_events,
      channel_access(&StreamChannelEventsRequest::ns, &StreamChannelEventsRequest::channel)));
  return methods;
}

void add_channel_message_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, channel_message_methods(std::move(gateway)));
}

std::vector<grpc::Method> mcp_server_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateMcpServer", gateway, handle_create_mcp_server, Rule::sys_only));
  methods.push_back(unary("GetMcpServer", gateway, handle_get_mcp_server, Rule::sys_only));
  methods.push_back(unary("ListMcpServers", gateway, handle_list_mcp_servers, Rule::sys_only));
  methods.push_back(unary("DeleteMcpServer", gateway, handle_delete_mcp_server, Rule::sys_only));
  return methods;
}

void add_mcp_server_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, mcp_server_methods(std::move(gateway)));
}

// Bindings carry the same bare rule as the servers in mcp_server_methods, so no row here passes a
// getter.
std::vector<grpc::Method> mcp_binding_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(
      unary("CreateMcpServerBinding", gateway, handle_create_mcp_server_binding, Rule::sys_only));
  methods.push_back(
      unary("GetMcpServerBinding", gateway, handle_get_mcp_server_binding, Rule::sys_only));
  methods.push_back(
      unary("ListMcpServerBindings", gateway, handle_list_mcp_server_bindings, Rule::sys_only));
  methods.push_back(
      unary("DeleteMcpServerBinding", gateway, handle_delete_mcp_server_binding, Rule::sys_only));
  return methods;
}

void add_mcp_binding_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, mcp_binding_methods(std::move(gateway)));
}

// Guarded by namespace throughout: the policy is not told which schedule a request names, even
// where the call is about a single one.
std::vector<grpc::Method> schedule_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateSchedule", gateway, handle_create_schedule,
                          namespace_access(&CreateScheduleRequest::ns)));
  methods.push_back(unary("GetSchedule", gateway, handle_get_schedule,
                          namespace_access(&GetScheduleRequest::ns)));
  methods.push_back(unary("ModifySchedule", gateway, handle_modify_schedule,
                          namespace_access(&ModifyScheduleRequest::ns)));
  methods.push_back(unary("ListSchedules", gateway, handle_list_schedules,
                          namespace_access(&ListSchedulesRequest::ns)));
  methods.push_back(unary("DeleteSchedule", gateway, handle_delete_schedule,
                          namespace_access(&DeleteScheduleRequest::ns)));
  return methods;
}

void add_schedule_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, schedule_methods(std::move(gateway)));
}

}  // namespace kovra::gateway::handlers
