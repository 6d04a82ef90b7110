// The namespace entries of the method table, invoked as the dispatch invokes them.

#include "gateway/handlers/methods.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "gateway/gateway.h"
#include "gateway/grpc/method_table.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "testing/async.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::gateway::handlers {
namespace {

using grpc::Code;

class NamespaceMethods : public ::testing::Test {
 protected:
  grpc::Result<grpc::ErasedResponse> invoke(const grpc::Method& method,
                                            std::unique_ptr<grpc::Message> message) {
    grpc::ErasedRequest request;
    request.message = std::move(message);
    return kovra::testing::run_bounded(runtime_, method.invoke(std::move(request)));
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<kovra::testing::FakeStore> store_ = std::make_shared<kovra::testing::FakeStore>();
  std::shared_ptr<const Gateway> gateway_ = std::make_shared<const Gateway>(std::nullopt, store_);
};

TEST_F(NamespaceMethods, EntriesNameTheirPathsAndRequestTypes) {
  const std::vector<grpc::Method> methods = namespace_methods(gateway_);
  struct Row {
    std::string path;
    const grpc::Message* prototype;
  };
  const std::vector<Row> rows = {
      {"/kovra.gateway.GatewayService/CreateNamespace",
       &CreateNamespaceRequest::default_instance()},
      {"/kovra.gateway.GatewayService/GetNamespace", &GetNamespaceRequest::default_instance()},
      {"/kovra.gateway.GatewayService/DeleteNamespace",
       &DeleteNamespaceRequest::default_instance()},
      {"/kovra.gateway.GatewayService/ListNamespaces", &ListNamespacesRequest::default_instance()},
  };
  ASSERT_EQ(methods.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(methods[i].path, rows[i].path);
    EXPECT_EQ(methods[i].kind, grpc::MethodKind::unary);
    EXPECT_EQ(methods[i].request_prototype, rows[i].prototype);
    EXPECT_TRUE(methods[i].invoke);
  }
}

TEST_F(NamespaceMethods, InvokeRunsTheOperationsThroughTheTable) {
  grpc::MethodTable table;
  add_namespace_methods(table, gateway_);
  ASSERT_EQ(table.size(), 4u);
  const grpc::Method* create = table.find("/kovra.gateway.GatewayService/CreateNamespace");
  const grpc::Method* get = table.find("/kovra.gateway.GatewayService/GetNamespace");
  const grpc::Method* remove = table.find("/kovra.gateway.GatewayService/DeleteNamespace");
  const grpc::Method* list = table.find("/kovra.gateway.GatewayService/ListNamespaces");
  ASSERT_TRUE(create && get && remove && list);

  auto create_request = std::make_unique<CreateNamespaceRequest>();
  create_request->set_name("team:dev");
  create_request->set_recursive(true);
  grpc::Result<grpc::ErasedResponse> created = invoke(*create, std::move(create_request));
  ASSERT_TRUE(created.ok()) << created.status().message;
  EXPECT_TRUE(created.value().metadata.empty());
  const auto& response = dynamic_cast<const NamespaceResponse&>(*created.value().message);
  EXPECT_EQ(response.name(), "team:dev");
  EXPECT_EQ(response.parent(), "team");

  auto list_request = std::make_unique<ListNamespacesRequest>();
  grpc::Result<grpc::ErasedResponse> roots = invoke(*list, std::move(list_request));
  ASSERT_TRUE(roots.ok());
  const auto& listing = dynamic_cast<const ListNamespacesResponse&>(*roots.value().message);
  ASSERT_EQ(listing.namespaces_size(), 1);
  EXPECT_EQ(listing.namespaces(0).name(), "team");

  auto delete_request = std::make_unique<DeleteNamespaceRequest>();
  delete_request->set_name("team");
  grpc::Result<grpc::ErasedResponse> deleted = invoke(*remove, std::move(delete_request));
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(dynamic_cast<const NamespaceResponse&>(*deleted.value().message).is_deleted());

  auto get_request = std::make_unique<GetNamespaceRequest>();
  get_request->set_name("missing");
  grpc::Result<grpc::ErasedResponse> missing = invoke(*get, std::move(get_request));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status(), grpc::CallStatus(Code::not_found, "Namespace not found"));
}

TEST_F(NamespaceMethods, AddingTheFamilyTwiceIsRefused) {
  grpc::MethodTable table;
  add_namespace_methods(table, gateway_);
  EXPECT_THROW(add_namespace_methods(table, gateway_), Error);
}

TEST_F(NamespaceMethods, ChannelEntriesNameTheirPathsAndRequestTypes) {
  const std::vector<grpc::Method> methods = channel_methods(gateway_);
  struct Row {
    std::string name;
    const grpc::Message* prototype;
  };
  const std::vector<Row> rows = {
      {"CreateChannel", &CreateChannelRequest::default_instance()},
      {"GetChannel", &GetChannelRequest::default_instance()},
      {"ModifyChannel", &ModifyChannelRequest::default_instance()},
      {"ListChannels", &ListChannelsRequest::default_instance()},
      {"DeleteChannel", &DeleteChannelRequest::default_instance()},
      {"CreateChannelSubscription", &CreateChannelSubscriptionRequest::default_instance()},
      {"GetChannelSubscription", &GetChannelSubscriptionRequest::default_instance()},
      {"ModifyChannelSubscription", &ModifyChannelSubscriptionRequest::default_instance()},
      {"ListChannelSubscriptions", &ListChannelSubscriptionsRequest::default_instance()},
      {"DeleteChannelSubscription", &DeleteChannelSubscriptionRequest::default_instance()},
  };
  ASSERT_EQ(methods.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(methods[i].path, "/kovra.gateway.GatewayService/" + rows[i].name);
    EXPECT_EQ(methods[i].kind, grpc::MethodKind::unary);
    EXPECT_EQ(methods[i].request_prototype, rows[i].prototype);
    EXPECT_TRUE(methods[i].invoke);
  }

  grpc::MethodTable table;
  add_namespace_methods(table, gateway_);
  add_channel_methods(table, gateway_);
  EXPECT_EQ(table.size(), 14u);
  EXPECT_THROW(add_channel_methods(table, gateway_), Error);
}

TEST_F(NamespaceMethods, ThePathAloneSelectsTheChannelOperation) {
  grpc::MethodTable table;
  add_channel_methods(table, gateway_);
  auto create = std::make_unique<CreateChannelRequest>();
  create->set_ns("default");
  create->mutable_channel()->set_name("alerts");
  ASSERT_TRUE(
      invoke(*table.find("/kovra.gateway.GatewayService/CreateChannel"), std::move(create)).ok());

  // A GetChannelRequest's fields on the DeleteChannel path delete the channel.
  auto get = std::make_unique<GetChannelRequest>();
  get->set_ns("default");
  get->set_name("alerts");
  auto as_delete = std::make_unique<DeleteChannelRequest>(
      codec::decode<DeleteChannelRequest>(codec::encode_to_vec(*get)));
  grpc::Result<grpc::ErasedResponse> deleted =
      invoke(*table.find("/kovra.gateway.GatewayService/DeleteChannel"), std::move(as_delete));
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(dynamic_cast<const DeleteChannelResponse&>(*deleted.value().message).success());

  grpc::Result<grpc::ErasedResponse> missing =
      invoke(*table.find("/kovra.gateway.GatewayService/GetChannel"), std::move(get));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status(), grpc::CallStatus(Code::not_found, "channel not found"));
}

TEST_F(NamespaceMethods, AgentTemplateAndKnowledgeEntriesNameTheirPathsAndRequestTypes) {
  struct Row {
    std::string name;
    const grpc::Message* prototype;
  };
  struct Family {
    std::vector<grpc::Method> methods;
    std::vector<Row> rows;
  };
  const std::vector<Family> families = {
      {agent_methods(gateway_),
       {{"CreateAgent", &CreateAgentRequest::default_instance()},
        {"GetAgent", &GetAgentRequest::default_instance()},
        {"ModifyAgent", &ModifyAgentRequest::default_instance()},
        {"ListAgents", &ListAgentsRequest::default_instance()}}},
      {agent_template_methods(gateway_),
       {{"CreateAgentTemplate", &CreateAgentTemplateRequest::default_instance()},
        {"GetAgentTemplate", &GetAgentTemplateRequest::default_instance()},
        {"ListAgentTemplates", &ListAgentTemplatesRequest::default_instance()},
        {"DeleteAgentTemplate", &DeleteAgentTemplateRequest::default_instance()}}},
      {knowledge_methods(gateway_),
       {{"GetKnowledge", &GetKnowledgeRequest::default_instance()},
        {"SearchKnowledge", &SearchKnowledgeRequest::default_instance()},
        {"CreateNamespaceKnowledge", &CreateNamespaceKnowledgeRequest::default_instance()},
        {"GetNamespaceKnowledge", &GetNamespaceKnowledgeRequest::default_instance()},
        {"ListNamespaceKnowledge", &ListNamespaceKnowledgeRequest::default_instance()},
        {"DeleteNamespaceKnowledge", &DeleteNamespaceKnowledgeRequest::default_instance()}}},
  };
  for (const Family& family : families) {
    ASSERT_EQ(family.methods.size(), family.rows.size());
    for (std::size_t i = 0; i < family.rows.size(); ++i) {
      SCOPED_TRACE(family.rows[i].name);
      EXPECT_EQ(family.methods[i].path, "/kovra.gateway.GatewayService/" + family.rows[i].name);
      EXPECT_EQ(family.methods[i].kind, grpc::MethodKind::unary);
      EXPECT_EQ(family.methods[i].request_prototype, family.rows[i].prototype);
      EXPECT_TRUE(family.methods[i].invoke);
    }
  }

  grpc::MethodTable table;
  add_agent_methods(table, gateway_);
  add_agent_template_methods(table, gateway_);
  add_knowledge_methods(table, gateway_);
  EXPECT_EQ(table.size(), 14u);
  EXPECT_THROW(add_agent_methods(table, gateway_), Error);
  EXPECT_THROW(add_agent_template_methods(table, gateway_), Error);
  EXPECT_THROW(add_knowledge_methods(table, gateway_), Error);

  // The path selects the operation: an agent the namespace does not hold is not found.
  auto get = std::make_unique<GetAgentRequest>();
  get->set_ns("default");
  get->set_name("ghost");
  grpc::Result<grpc::ErasedResponse> missing =
      invoke(*table.find("/kovra.gateway.GatewayService/GetAgent"), std::move(get));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status(),
            grpc::CallStatus(Code::not_found, "Agent 'ghost' not found in namespace 'default'"));
}

}  // namespace
}  // namespace kovra::gateway::handlers

namespace kovra::gateway::handlers {
namespace {

TEST_F(NamespaceMethods, ChannelMessageEntriesNameTheirPathsKindsAndRequestTypes) {
  const std::vector<grpc::Method> methods = channel_message_methods(gateway_);
  struct Row {
    std::string name;
    grpc::MethodKind kind;
    const grpc::Message* prototype;
  };
  const std::vector<Row> rows = {
      {"PostChannelMessage", grpc::MethodKind::unary,
       &PostChannelMessageRequest::default_instance()},
      {"GetChannelMessage", grpc::MethodKind::unary, &GetChannelMessageRequest::default_instance()},
      {"ListChannelMessages", grpc::MethodKind::unary,
       &ListChannelMessagesRequest::default_instance()},
      {"StreamChannelEvents", grpc::MethodKind::server_streaming,
       &StreamChannelEventsRequest::default_instance()},
  };
  ASSERT_EQ(methods.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(methods[i].path, "/kovra.gateway.GatewayService/" + rows[i].name);
    EXPECT_EQ(methods[i].kind, rows[i].kind);
    EXPECT_EQ(methods[i].request_prototype, rows[i].prototype);
  }
  grpc::MethodTable table;
  add_channel_methods(table, gateway_);
  add_channel_message_methods(table, gateway_);
  EXPECT_THROW(add_channel_message_methods(table, gateway_), Error);
}

}  // namespace
}  // namespace kovra::gateway::handlers
