#include "gateway/handlers/methods.h"

#include <string_view>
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
#include "gateway/handlers/schedules.h"
#include "gateway/handlers/sessions.h"
#include "gateway/handlers/subscription_handlers.h"
#include "gateway/handlers/templates.h"
#include "kovra/gateway/resources.pb.h"

namespace kovra::gateway::handlers {

namespace {

// A unary entry for `operation`, which gets the gateway state with every call.
template <typename Request, typename Response>
grpc::Method unary(std::string_view name, std::shared_ptr<const Gateway> gateway,
                   boost::asio::awaitable<Answer<Response>> (*operation)(
                       std::shared_ptr<const Gateway>, grpc::CallRequest<Request>)) {
  return grpc::unary_method<Request, Response>(
      name, [gateway = std::move(gateway), operation](grpc::CallRequest<Request> request) {
        return operation(gateway, std::move(request));
      });
}

// A server-streaming entry for `operation`, which gets the gateway state with every call.
template <typename Request, typename Item>
grpc::Method streaming(std::string_view name, std::shared_ptr<const Gateway> gateway,
                       boost::asio::awaitable<StreamAnswer<Item>> (*operation)(
                           std::shared_ptr<const Gateway>, grpc::CallRequest<Request>)) {
  return grpc::streaming_method<Request, Item>(
      name, [gateway = std::move(gateway), operation](grpc::CallRequest<Request> request) {
        return operation(gateway, std::move(request));
      });
}

void add_all(grpc::MethodTable& table, std::vector<grpc::Method> methods) {
  for (grpc::Method& method : methods) table.add(std::move(method));
}

}  // namespace

std::vector<grpc::Method> namespace_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateNamespace", gateway, handle_create_namespace));
  methods.push_back(unary("GetNamespace", gateway, handle_get_namespace));
  methods.push_back(unary("DeleteNamespace", gateway, handle_delete_namespace));
  methods.push_back(unary("ListNamespaces", gateway, handle_list_namespaces));
  return methods;
}

void add_namespace_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, namespace_methods(std::move(gateway)));
}

std::vector<grpc::Method> session_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateSession", gateway, handle_create_session));
  methods.push_back(unary("GetSession", gateway, handle_get_session));
  methods.push_back(unary("ListSessionMessages", gateway, handle_list_session_messages));
  methods.push_back(unary("ListSessions", gateway, handle_list_sessions));
  methods.push_back(unary("DeleteSession", gateway, handle_delete_session));
  methods.push_back(unary("SendMessage", gateway, handle_send_message));
  methods.push_back(unary("StopSessionGeneration", gateway, handle_stop_session_generation));
  methods.push_back(streaming("StreamSessionParts", gateway, handle_stream_session_parts));
  methods.push_back(
      streaming("StreamSessionPartsBatch", gateway, handle_stream_session_parts_batch));
  return methods;
}

void add_session_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, session_methods(std::move(gateway)));
}

std::vector<grpc::Method> channel_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateChannel", gateway, handle_create_channel));
  methods.push_back(unary("GetChannel", gateway, handle_get_channel));
  methods.push_back(unary("ModifyChannel", gateway, handle_modify_channel));
  methods.push_back(unary("ListChannels", gateway, handle_list_channels));
  methods.push_back(unary("DeleteChannel", gateway, handle_delete_channel));
  methods.push_back(
      unary("CreateChannelSubscription", gateway, handle_create_channel_subscription));
  methods.push_back(unary("GetChannelSubscription", gateway, handle_get_channel_subscription));
  methods.push_back(
      unary("ModifyChannelSubscription", gateway, handle_modify_channel_subscription));
  methods.push_back(unary("ListChannelSubscriptions", gateway, handle_list_channel_subscriptions));
  methods.push_back(
      unary("DeleteChannelSubscription", gateway, handle_delete_channel_subscription));
  return methods;
}

void add_channel_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, channel_methods(std::move(gateway)));
}

std::vector<grpc::Method> agent_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateAgent", gateway, handle_create_agent));
  methods.push_back(unary("GetAgent", gateway, handle_get_agent));
  methods.push_back(unary("ModifyAgent", gateway, handle_modify_agent));
  methods.push_back(unary("ListAgents", gateway, handle_list_agents));
  return methods;
}

void add_agent_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, agent_methods(std::move(gateway)));
}

std::vector<grpc::Method> agent_template_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateAgentTemplate", gateway, handle_create_agent_template));
  methods.push_back(unary("GetAgentTemplate", gateway, handle_get_agent_template));
  methods.push_back(unary("ListAgentTemplates", gateway, handle_list_agent_templates));
  methods.push_back(unary("DeleteAgentTemplate", gateway, handle_delete_agent_template));
  return methods;
}

void add_agent_template_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, agent_template_methods(std::move(gateway)));
}

std::vector<grpc::Method> knowledge_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("GetKnowledge", gateway, handle_get_knowledge));
  methods.push_back(unary("SearchKnowledge", gateway, handle_search_knowledge));
  methods.push_back(unary("CreateNamespaceKnowledge", gateway, handle_create_namespace_knowledge));
  methods.push_back(unary("GetNamespaceKnowledge", gateway, handle_get_namespace_knowledge));
  methods.push_back(unary("ListNamespaceKnowledge", gateway, handle_list_namespace_knowledge));
  methods.push_back(unary("DeleteNamespaceKnowledge", gateway, handle_delete_namespace_knowledge));
  return methods;
}

void add_knowledge_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, knowledge_methods(std::move(gateway)));
}

std::vector<grpc::Method> channel_message_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("PostChannelMessage", gateway, handle_post_channel_message));
  methods.push_back(unary("GetChannelMessage", gateway, handle_get_channel_message));
  methods.push_back(unary("ListChannelMessages", gateway, handle_list_channel_messages));
  methods.push_back(streaming("StreamChannelEvents", gateway, handle_stream_channel_events));
  return methods;
}

void add_channel_message_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, channel_message_methods(std::move(gateway)));
}

std::vector<grpc::Method> mcp_server_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateMcpServer", gateway, handle_create_mcp_server));
  methods.push_back(unary("GetMcpServer", gateway, handle_get_mcp_server));
  methods.push_back(unary("ListMcpServers", gateway, handle_list_mcp_servers));
  methods.push_back(unary("DeleteMcpServer", gateway, handle_delete_mcp_server));
  return methods;
}

void add_mcp_server_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, mcp_server_methods(std::move(gateway)));
}

std::vector<grpc::Method> mcp_binding_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateMcpServerBinding", gateway, handle_create_mcp_server_binding));
  methods.push_back(unary("GetMcpServerBinding", gateway, handle_get_mcp_server_binding));
  methods.push_back(unary("ListMcpServerBindings", gateway, handle_list_mcp_server_bindings));
  methods.push_back(unary("DeleteMcpServerBinding", gateway, handle_delete_mcp_server_binding));
  return methods;
}

void add_mcp_binding_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, mcp_binding_methods(std::move(gateway)));
}

std::vector<grpc::Method> schedule_methods(std::shared_ptr<const Gateway> gateway) {
  std::vector<grpc::Method> methods;
  methods.push_back(unary("CreateSchedule", gateway, handle_create_schedule));
  methods.push_back(unary("GetSchedule", gateway, handle_get_schedule));
  methods.push_back(unary("ModifySchedule", gateway, handle_modify_schedule));
  methods.push_back(unary("ListSchedules", gateway, handle_list_schedules));
  methods.push_back(unary("DeleteSchedule", gateway, handle_delete_schedule));
  return methods;
}

void add_schedule_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway) {
  add_all(table, schedule_methods(std::move(gateway)));
}

}  // namespace kovra::gateway::handlers
