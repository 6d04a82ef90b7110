// The entries of the method table against the service's descriptor, invoked as the dispatch
// invokes them.

#include "gateway/handlers/methods.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "gateway/gateway.h"
#include "gateway/grpc/method_table.h"
#include "kovra/gateway/resources.pb.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "schema/gateway_service.h"
#include "testing/async.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::gateway::handlers {
namespace {

using grpc::Code;

// Shared by every test here, not just those about namespaces. GoogleTest builds a new fixture
// object for each test, so each starts with its own store and sees nothing that another test
// created.
class NamespaceMethods : public ::testing::Test {
 protected:
  // Calls an entry with a request that has only its message set, then runs the awaitable on
  // `runtime_` and hands back the result. The entry's policy check is therefore part of what is
  // tested.
  grpc::Result<grpc::ErasedResponse> invoke(const grpc::Method& method,
                                            std::unique_ptr<grpc::Message> message) {
    grpc::ErasedRequest request;
    request.message = std::move(message);
    return kovra::testing::run_bounded(runtime_, method.invoke(std::move(request)));
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the gateway
  // and the store. `store_` must also precede `gateway_`, whose initializer reads it.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<kovra::testing::FakeStore> store_ = std::make_shared<kovra::testing::FakeStore>();
  std::shared_ptr<const Gateway> gateway_ = std::make_shared<const Gateway>(std::nullopt, store_);
};

TEST_F(NamespaceMethods, InvokeRunsTheOperationsThroughTheTable) {
  grpc::MethodTable table;
  add_namespace_methods(table, gateway_);
  ASSERT_EQ(table.size(), 4u);
  const grpc::Method* create = table.find("/kovra.gateway.GatewayService/CreateNamespace");
  const grpc::Method* get = table.find("/kovra.gateway.GatewayService/GetNamespace");
  const grpc::Method* remove = table.find("/kovra.gateway.GatewayService/DeleteNamespace");
  const grpc::Method* list = table.find("/kovra.gateway.GatewayService/ListNamespaces");
  // Stops the test before the pointers are dereferenced, since find() gives null for a path
  // without a row.
  ASSERT_TRUE(create && get && remove && list);

  auto create_request = std::make_unique<CreateNamespaceRequest>();
  // The parent is what precedes the last colon, here "team". As no such record exists yet,
  // `recursive` makes the handler create "team" first and "team:dev" after it.
  create_request->set_name("team:dev");
  create_request->set_recursive(true);
  grpc::Result<grpc::ErasedResponse> created = invoke(*create, std::move(create_request));
  ASSERT_TRUE(created.ok()) << created.status().message;
  EXPECT_TRUE(created.value().metadata.empty());
  // A cast to a reference throws std::bad_cast on a mismatch, so an entry that answers with
  // another message type fails the test.
  const auto& response = dynamic_cast<const NamespaceResponse&>(*created.value().message);
  EXPECT_EQ(response.name(), "team:dev");
  EXPECT_EQ(response.parent(), "team");

  // Without a parent the request lists the roots. "team" is there although it was only created as
  // an ancestor, while "team:dev" is a child of "team" and stays out, which leaves one entry.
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
  // Deletion marks the record and writes it back rather than erasing it, so the answer still
  // describes the namespace.
  EXPECT_TRUE(dynamic_cast<const NamespaceResponse&>(*deleted.value().message).is_deleted());

  auto get_request = std::make_unique<GetNamespaceRequest>();
  // The name has to be one that was never created: a get for the deleted "team" would succeed and
  // return its record with the deletion mark.
  get_request->set_name("missing");
  grpc::Result<grpc::ErasedResponse> missing = invoke(*get, std::move(get_request));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status(), grpc::CallStatus(Code::not_found, "Namespace not found"));
}

TEST_F(NamespaceMethods, EachFamilyIsAddedOnce) {
  grpc::MethodTable table;
  for (auto add :
       {add_namespace_methods, add_session_methods, add_channel_methods, add_agent_methods,
        add_agent_template_methods, add_knowledge_methods, add_channel_message_methods,
        add_mcp_server_methods, add_mcp_binding_methods, add_schedule_methods}) {
    // Also shows that the families do not overlap: a path already taken by an earlier family would
    // throw here and fail the test.
    add(table, gateway_);
    // The family's first row already collides, so the repeated call adds nothing before it throws.
    EXPECT_THROW(add(table, gateway_), Error);
  }
}

// The table against the service's descriptor: one row per method, on its path, of its kind,
// decoding its request type, and nothing else.
TEST_F(NamespaceMethods, TheTableServesEveryMethodOfTheServiceAsDeclared) {
  grpc::MethodTable table;
  // A new family has to be listed here as well, or the size check below fails for want of its
  // rows.
  for (auto add :
       {add_namespace_methods, add_session_methods, add_channel_methods, add_agent_methods,
        add_agent_template_methods, add_knowledge_methods, add_channel_message_methods,
        add_mcp_server_methods, add_mcp_binding_methods, add_schedule_methods}) {
    add(table, gateway_);
  }
  const google::protobuf::ServiceDescriptor& service = schema::gateway_service();
  // Together with the loop this rules out stray rows: if every declared method is found and the
  // counts agree, no row is left over.
  EXPECT_EQ(table.size(), static_cast<std::size_t>(service.method_count()));
  for (int i = 0; i < service.method_count(); ++i) {
    const google::protobuf::MethodDescriptor& declared = *service.method(i);
    // Adds the method's name to a failure message, which would otherwise not tell which pass of
    // the loop failed.
    SCOPED_TRACE(declared.name());
    const grpc::Method* row = table.find("/kovra.gateway.GatewayService/" + declared.name());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, declared.server_streaming() ? grpc::MethodKind::server_streaming
                                                     : grpc::MethodKind::unary);
    ASSERT_NE(row->request_prototype, nullptr);
    // Compares descriptor addresses, not contents, so the row must use the very message type that
    // the service declares.
    EXPECT_EQ(row->request_prototype->GetDescriptor(), declared.input_type());
    EXPECT_TRUE(row->invoke);
  }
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
  // The wire format carries field numbers and no message name, so these bytes decode as a
  // DeleteChannelRequest as long as both messages keep `ns` and `name` under the same numbers.
  auto as_delete = std::make_unique<DeleteChannelRequest>(
      codec::decode<DeleteChannelRequest>(codec::encode_to_vec(*get)));
  grpc::Result<grpc::ErasedResponse> deleted =
      invoke(*table.find("/kovra.gateway.GatewayService/DeleteChannel"), std::move(as_delete));
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(dynamic_cast<const DeleteChannelResponse&>(*deleted.value().message).success());

  // `get` was only encoded above and still owns its message, so the same request can now go to its
  // own path, where the deleted channel is no longer found.
  grpc::Result<grpc::ErasedResponse> missing =
      invoke(*table.find("/kovra.gateway.GatewayService/GetChannel"), std::move(get));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status(), grpc::CallStatus(Code::not_found, "channel not found"));
}

TEST_F(NamespaceMethods, ThePathAloneSelectsTheAgentOperation) {
  grpc::MethodTable table;
  add_agent_methods(table, gateway_);
  // The path selects the operation: an agent the namespace does not hold is not found.
  auto get = std::make_unique<GetAgentRequest>();
  // The store is empty, so neither the namespace record nor the agent exists; the expected status
  // names the agent.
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
