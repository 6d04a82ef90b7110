#pragma once

// The method table's entries of the gateway's operations, one family at a time. Each entry
// holds a share of the gateway state, so the table keeps it alive. A new operation is one row
// here beside its handler.

#include <memory>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/grpc/method_table.h"

namespace kovra::gateway::handlers {

// CreateNamespace, GetNamespace, DeleteNamespace and ListNamespaces, all unary, with their
// request and response types.
std::vector<grpc::Method> namespace_methods(std::shared_ptr<const Gateway> gateway);

// Adds namespace_methods(gateway) to `table`; throws kovra::Error (from MethodTable::add) when
// one of their paths is taken already.
void add_namespace_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// The nine session methods: CreateSession, GetSession, ListSessionMessages, ListSessions,
// DeleteSession, SendMessage and StopSessionGeneration (unary), StreamSessionParts and
// StreamSessionPartsBatch (server-streaming).
std::vector<grpc::Method> session_methods(std::shared_ptr<const Gateway> gateway);

// Adds session_methods(gateway) to `table`; throws as add_namespace_methods.
void add_session_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// CreateChannel, GetChannel, ModifyChannel, ListChannels and DeleteChannel, then
// CreateChannelSubscription, GetChannelSubscription, ModifyChannelSubscription,
// ListChannelSubscriptions and DeleteChannelSubscription, all unary.
std::vector<grpc::Method> channel_methods(std::shared_ptr<const Gateway> gateway);

// Adds channel_methods(gateway) to `table`; throws kovra::Error when one of their paths is taken
// already.
void add_channel_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// CreateAgent, GetAgent, ModifyAgent and ListAgents, all unary.
std::vector<grpc::Method> agent_methods(std::shared_ptr<const Gateway> gateway);

// Adds agent_methods(gateway) to `table`; throws as add_namespace_methods.
void add_agent_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// CreateAgentTemplate, GetAgentTemplate, ListAgentTemplates and DeleteAgentTemplate, all unary.
std::vector<grpc::Method> agent_template_methods(std::shared_ptr<const Gateway> gateway);

// Adds agent_template_methods(gateway) to `table`; throws as add_namespace_methods.
void add_agent_template_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// GetKnowledge and SearchKnowledge, then CreateNamespaceKnowledge, GetNamespaceKnowledge,
// ListNamespaceKnowledge and DeleteNamespaceKnowledge, all unary.
std::vector<grpc::Method> knowledge_methods(std::shared_ptr<const Gateway> gateway);

// Adds knowledge_methods(gateway) to `table`; throws as add_namespace_methods.
void add_knowledge_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// PostChannelMessage, GetChannelMessage and ListChannelMessages (unary), then
// StreamChannelEvents (server-streaming).
std::vector<grpc::Method> channel_message_methods(std::shared_ptr<const Gateway> gateway);

// Adds channel_message_methods(gateway) to `table`; throws kovra::Error when one of their paths
// is taken already.
void add_channel_message_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// CreateMcpServer, GetMcpServer, ListMcpServers and DeleteMcpServer, all unary.
std::vector<grpc::Method> mcp_server_methods(std::shared_ptr<const Gateway> gateway);

// Adds mcp_server_methods(gateway) to `table`; throws kovra::Error when one of their paths is
// taken already.
void add_mcp_server_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// CreateMcpServerBinding, GetMcpServerBinding, ListMcpServerBindings and
// DeleteMcpServerBinding, all unary.
std::vector<grpc::Method> mcp_binding_methods(std::shared_ptr<const Gateway> gateway);

// Adds mcp_binding_methods(gateway) to `table`; throws kovra::Error when one of their paths is
// taken already.
void add_mcp_binding_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

// CreateSchedule, GetSchedule, ModifySchedule, ListSchedules and DeleteSchedule, all unary.
std::vector<grpc::Method> schedule_methods(std::shared_ptr<const Gateway> gateway);

// Adds schedule_methods(gateway) to `table`; throws kovra::Error when one of their paths is
// taken already.
void add_schedule_methods(grpc::MethodTable& table, std::shared_ptr<const Gateway> gateway);

}  // namespace kovra::gateway::handlers
