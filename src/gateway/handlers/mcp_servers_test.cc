// The MCP server operations, called directly with CallRequest values over the in-memory store
// and a recording publisher, and once through their method-table entries.

#include "gateway/handlers/mcp_servers.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/grpc/method_table.h"
#include "gateway/handlers/handler_test_support.h"
#include "gateway/handlers/methods.h"
#include "kovra/events/events.pb.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using manifests::McpServer;
using testing::ScriptedStore;
using testing::StoreOp;

// Used both to configure JWT authentication and to make the credentials sent in the tests, so the
// two match.
constexpr std::string_view kSecret = "jwt-secret";

// An Error whose outermost message is `outer`, with a cause below it that no status shows.
Error layered(std::string outer) { return Error("hidden cause").with_context(std::move(outer)); }

// With its defaults the server passes the checks of prepare_mcp_server, and "http" keeps it clear
// of the stdio rule. api_version and kind stay empty, so create has to fill them in.
McpServer server_named(std::string name, std::string transport = "http",
                       std::string target = "http://127.0.0.1:9/mcp") {
  McpServer server;
  server.mutable_metadata()->set_name(std::move(name));
  server.mutable_spec()->set_transport(std::move(transport));
  server.mutable_spec()->set_target(std::move(target));
  return server;
}

// Calls the operations by method name through call_row and passes credentials as request metadata,
// so the caller that the stdio rule sees is derived from the metadata and the configured
// authentication. Tests script failures and count calls on store_, and look at or plant records
// through inner_ beneath it.
class McpServerHandlers : public HandlerTest {
 protected:
  void use_jwt() { use_auth(jwt_auth(std::string(kSecret))); }

  // Passing nullopt leaves the request's server field unset, which differs from sending an empty
  // server: the first is answered "missing MCP server", the second fails on its metadata.
  Answer<McpServerResponse> create(std::optional<McpServer> server, grpc::Metadata metadata = {}) {
    CreateMcpServerRequest message;
    if (server) *message.mutable_server() = std::move(*server);
    return run(call_row<McpServerResponse>("CreateMcpServer", gateway_,
                                           request_of(std::move(message), std::move(metadata))));
  }
  Answer<McpServerResponse> get(std::string name, grpc::Metadata metadata = {}) {
    GetMcpServerRequest message;
    message.set_name(std::move(name));
    return run(call_row<McpServerResponse>("GetMcpServer", gateway_,
                                           request_of(std::move(message), std::move(metadata))));
  }
  Answer<ListMcpServersResponse> list(grpc::Metadata metadata = {}) {
    return run(call_row<ListMcpServersResponse>("ListMcpServers", gateway_,
                                                request_of(ListMcpServersRequest(), metadata)));
  }
  Answer<DeleteMcpServerResponse> remove(std::string name, grpc::Metadata metadata = {}) {
    DeleteMcpServerRequest message;
    message.set_name(std::move(name));
    return run(call_row<DeleteMcpServerResponse>(
        "DeleteMcpServer", gateway_, request_of(std::move(message), std::move(metadata))));
  }

  std::vector<events::LifecycleEvent> events() const { return lifecycle_events(*publisher_); }
  // Reads inner_ directly, so the look-up neither appears in store_->calls() nor meets a failure
  // scripted on store_.
  std::optional<McpServer> stored(std::string_view name) {
    std::optional<std::string> bytes = run((*inner_).get(keys::mcp_server(name)));
    if (!bytes) return std::nullopt;
    return codec::decode<McpServer>(*bytes);
  }
};

TEST_F(McpServerHandlers, CreateChecksInOrder) {
  struct Row {
    const char* name;
    std::optional<McpServer> server;
    std::string message;
  };
  // Starts from a valid server and applies one change, so the message that comes back can be
  // traced to that change.
  const auto with = [](auto change) {
    McpServer server = server_named("search");
    change(server);
    return std::optional<McpServer>(std::move(server));
  };
  // Clear() on a mutable submessage empties it but leaves it present, while clear_metadata() and
  // clear_spec() remove it. That is why the "empty" rows get past the presence check and fail on
  // the first required field.
  const Row rows[] = {
      {"no server", std::nullopt, "missing MCP server"},
      {"no metadata", with([](McpServer& s) { s.clear_metadata(); }), "MCPServer missing metadata"},
      {"empty metadata", with([](McpServer& s) { s.mutable_metadata()->Clear(); }),
       "MCPServer missing metadata.name"},
      {"namespace Sys", with([](McpServer& s) {
         s.mutable_metadata()->set_namespace_("Sys");
         // A second fault on purpose: the namespace message still has to win, which pins the order
         // of the two checks.
         s.clear_spec();
       }),
       "MCPServer metadata.namespace is not supported; MCP servers are stored in Sys"},
      {"no spec", with([](McpServer& s) { s.clear_spec(); }), "MCPServer missing spec"},
      {"empty spec", with([](McpServer& s) { s.mutable_spec()->Clear(); }),
       "MCPServer spec.transport is required"},
      {"no target", with([](McpServer& s) { s.mutable_spec()->clear_target(); }),
       "MCPServer spec.target is required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_status(create(row.server), Code::invalid_argument, row.message);
  }
  // Holds after the whole table: not one of the rows got as far as reading the store or
  // publishing.
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_TRUE(publisher_->published().empty());
}

TEST_F(McpServerHandlers, CreateStoresWithDefaultsAndAnnouncesCreatedThenReplaced) {
  // Neither the transport nor the target is something the gateway interprets here, so "grpc" and
  // "whatever" must be accepted.
  McpServer server = server_named("search", "grpc", "whatever");
  (*server.mutable_metadata()->mutable_labels())["team"] = "ops";
  server.mutable_spec()->add_args("--fast");
  // Taken before the first create, as the lower bound for both event timestamps.
  const std::int64_t before = util::now_micros();
  const McpServer answered = expect_ok(create(server)).server();
  EXPECT_EQ(answered.api_version(), "v1");
  EXPECT_EQ(answered.kind(), "MCPServer");
  EXPECT_EQ(answered.spec().transport(), "grpc");  // stored as given
  EXPECT_EQ(answered.metadata().labels().at("team"), "ops");
  ASSERT_TRUE(stored("search"));
  // Protobuf messages have no operator==, so their encodings are compared. With a single label,
  // map order cannot make equal messages encode differently. Equality also shows that the defaults
  // were stored and not just added to the answer.
  EXPECT_EQ(codec::encode_to_vec(*stored("search")), codec::encode_to_vec(answered));

  // Sets api_version and kind itself, to show that the defaults fill empty fields and leave given
  // values alone.
  McpServer replacement = server_named("search", "stdio", "/bin/true");
  replacement.set_api_version("v9");
  replacement.set_kind("Custom");
  const McpServer second = expect_ok(create(replacement)).server();
  EXPECT_EQ(second.api_version(), "v9");
  EXPECT_EQ(second.kind(), "Custom");
  // The first server carried the label "team" and this one has none; a merge of the two would have
  // kept it.
  EXPECT_TRUE(stored("search")->metadata().labels().empty());  // replaced whole

  const std::vector<events::LifecycleEvent> published = events();
  ASSERT_EQ(published.size(), 2u);
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i].resource_type(), "McpServer");
    EXPECT_EQ(published[i].name(), "search");
    EXPECT_EQ(published[i].ns(), "Sys");
    // Index 0 is the first create with action 1, and index 1 the replacement with action 2.
    EXPECT_EQ(published[i].action(), static_cast<std::int32_t>(i + 1));
    EXPECT_GE(published[i].timestamp(), before);  // microseconds
    EXPECT_LE(published[i].timestamp(), util::now_micros());
  }
}

TEST_F(McpServerHandlers, StoreFailuresAnswerTheOuterMessageAlone) {
  const std::string key = keys::mcp_server("search").canonical();
  // Create, get and remove each begin by reading this key, so one scripted failure serves the
  // three calls. It stays in force until clear_failures().
  store_->fail(StoreOp::get, key, layered("read broke"));
  expect_status(create(server_named("search")), Code::internal, "read broke");
  expect_status(get("search"), Code::internal, "read broke");
  expect_status(remove("search"), Code::internal, "read broke");
  store_->clear_failures();

  // With the read failure cleared, create gets past its look-up and reaches the write.
  store_->fail(StoreOp::set, key, layered("write broke"));
  expect_status(create(server_named("search")), Code::internal, "write broke");
  store_->clear_failures();
  EXPECT_TRUE(publisher_->published().empty());

  // A stored record is needed first; without one, remove would answer NOT_FOUND before it reached
  // the failing store call.
  ASSERT_TRUE(create(server_named("search")).ok());
  store_->fail(StoreOp::remove, key, layered("delete broke"));
  expect_status(remove("search"), Code::internal, "delete broke");
  EXPECT_EQ(events().size(), 1u);  // the create only
  store_->clear_failures();

  // A listing is not tied to a single record key, so this failure is scripted without one.
  store_->fail(StoreOp::list_entries, std::nullopt, layered("listing broke"));
  expect_status(list(), Code::internal, "listing broke");
}

TEST_F(McpServerHandlers, GetAnswersTheStoredServerOrNotFound) {
  ASSERT_TRUE(create(server_named("search")).ok());
  EXPECT_EQ(expect_ok(get("search")).server().metadata().name(), "search");
  expect_status(get("other"), Code::not_found, "MCPServer not found");
  // The empty name gets no check of its own: it is looked up like another name and not found.
  expect_status(get(""), Code::not_found, "MCPServer not found");
}

TEST_F(McpServerHandlers, ListReadsEveryServerInKeyOrder) {
  // An empty store is a successful answer with no servers, not NOT_FOUND.
  EXPECT_EQ(expect_ok(list()).servers_size(), 0);
  // Created out of order, so that the sorted result cannot come from the order of insertion.
  for (const char* name : {"b", "a", "c"}) ASSERT_TRUE(create(server_named(name)).ok());
  const ListMcpServersResponse listed = expect_ok(list());
  ASSERT_EQ(listed.servers_size(), 3);
  EXPECT_EQ(listed.servers(0).metadata().name(), "a");
  EXPECT_EQ(listed.servers(1).metadata().name(), "b");
  EXPECT_EQ(listed.servers(2).metadata().name(), "c");

  // One record that does not decode fails the whole listing.
  inner_->put(keys::mcp_server("bad"), std::string("\xff\xff", 2));
  // The three good servers are still stored, yet the answer is an error and not a partial list.
  const auto failed = list();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code, Code::internal);
}

TEST_F(McpServerHandlers, ListReadsTheServersWithTheirListingAlone) {
  for (const char* name : {"a", "b"}) ASSERT_TRUE(create(server_named(name)).ok());
  // Drops the reads and writes of the two creates, so that the comparison below sees the listing's
  // calls alone.
  store_->clear_calls();
  EXPECT_EQ(expect_ok(list()).servers_size(), 2);
  // Compares the whole call log: two servers come back from a single list_entries call. A separate
  // get for each record would add entries and fail the test.
  EXPECT_EQ(store_->calls(),
            (std::vector<ScriptedStore::Call>{
                {StoreOp::list_entries,
                 keys::direct_child_prefix("Sys", {}, "MCPServer").canonical_prefix()}}));
}

TEST_F(McpServerHandlers, DeleteAnnouncesOnceAndThenFindsNothing) {
  ASSERT_TRUE(create(server_named("search")).ok());
  EXPECT_TRUE(expect_ok(remove("search")).success());
  EXPECT_FALSE(stored("search"));
  expect_status(remove("search"), Code::not_found, "MCPServer not found");
  const std::vector<events::LifecycleEvent> published = events();
  // One event for the create and one for the first remove; the remove that found nothing added
  // none.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].resource_type(), "McpServer");
  EXPECT_EQ(published[1].ns(), "Sys");
  EXPECT_EQ(published[1].name(), "search");
  EXPECT_EQ(published[1].action(), 3);
}

TEST_F(McpServerHandlers, ARefusedPublishFailsTheCallButKeepsTheChange) {
  // Stays in force for the rest of the test, so the create and the remove below both meet it.
  publisher_->fail_with("broker down");
  expect_status(create(server_named("search")), Code::internal,
                "Failed to publish event: broker down");
  // Proves that the write survived the failed publish. The remove that follows depends on this
  // too, since it needs a record to find.
  EXPECT_TRUE(expect_ok(get("search")).has_server());
  expect_status(remove("search"), Code::internal, "Failed to publish event: broker down");
  EXPECT_FALSE(stored("search"));
  EXPECT_TRUE(publisher_->published().empty());
}

// A stdio server is a program the node starts: only a caller holding the whole node or "Sys"
// may register one while authentication is on.
TEST_F(McpServerHandlers, AStdioServerNeedsACallerWithAccessToSys) {
  const std::string denied =
      "MCP servers with the stdio transport require a caller with access to namespace Sys";
  const filters::AuthConfig jwt = jwt_auth(std::string(kSecret));
  struct Row {
    const char* name;
    // nullopt stands for a gateway with no authentication settings; a default AuthConfig is
    // settings whose mode is none. Both must let a stdio server through.
    std::optional<filters::AuthConfig> config;
    grpc::Metadata metadata;
    std::string transport;
    bool accepted;
  };
  // The last three rows send the same kind of token and differ in transport. Only exact "stdio" is
  // denied, so the denial comes from the stdio rule and not from the token being rejected.
  const Row rows[] = {
      {"no settings", std::nullopt, {}, "stdio", true},
      {"mode none", filters::AuthConfig{}, {}, "stdio", true},
      {"static token", static_token_auth("tok"), bearer("tok"), "stdio", true},
      {"jwt scoped to Sys", jwt, bearer(scoped_token(kSecret, "Sys")), "stdio", true},
      {"jwt secret as password", jwt, basic_password(kSecret), "stdio", true},
      {"jwt without a namespace", jwt, bearer(unscoped_token(kSecret)), "stdio", false},
      {"jwt without a namespace, http", jwt, bearer(unscoped_token(kSecret)), "http", true},
      {"jwt without a namespace, STDIO spelled otherwise", jwt, bearer(unscoped_token(kSecret)),
       "STDIO", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use_auth(row.config);
    // Accepted rows leave reads and writes in the log, which would break the empty-log check of a
    // later denied row.
    store_->clear_calls();
    const auto answer = create(server_named("local", row.transport, "/bin/true"), row.metadata);
    if (row.accepted) {
      EXPECT_TRUE(answer.ok()) << answer.status().message;
    } else {
      expect_status(answer, Code::permission_denied, denied);
      // The denial comes before the look-up, so the store is not even read.
      EXPECT_TRUE(store_->calls().empty());
    }
  }
}

// With calls unauthenticated on a port reachable from the network, no caller may register a
// program for the node to start; other transports stay open.
TEST_F(McpServerHandlers, AGatewayThatRefusesStdioServersRefusesEveryCaller) {
  // A default AuthConfig alone would accept a stdio server, as the "mode none" row above shows, so
  // the refusal here must come from stdio_server_refusal.
  Gateway refusing(filters::AuthConfig{}, store_, publisher_, nullptr, scheduler_);
  // Has to be set before the clone, because gateway_ points to a const Gateway.
  refusing.stdio_server_refusal = "stdio refused: listen on loopback or turn authentication on";
  gateway_ = std::make_shared<const Gateway>(refusing.clone_internal());
  const auto refused = create(server_named("local", "stdio", "/bin/sh"));
  expect_status(refused, Code::failed_precondition,
                "stdio refused: listen on loopback or turn authentication on");
  // Checked before the next create, which does reach the store.
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_TRUE(create(server_named("remote")).ok());
}

TEST_F(McpServerHandlers, MethodEntriesReachTheOperations) {
  grpc::MethodTable table;
  add_mcp_server_methods(table, gateway_);
  const char* const names[] = {"CreateMcpServer", "GetMcpServer", "ListMcpServers",
                               "DeleteMcpServer"};
  for (const char* name : names) {
    // gRPC paths have the form /package.Service/Method, so the table is searched by the full path
    // and not by the bare method name.
    const grpc::Method* method = table.find(std::string("/kovra.gateway.GatewayService/") + name);
    ASSERT_NE(method, nullptr) << name;
    EXPECT_EQ(method->kind, grpc::MethodKind::unary);
  }
  // A generated message type has one default instance, so equal addresses show that the entry is
  // bound to this request type.
  EXPECT_EQ(table.find("/kovra.gateway.GatewayService/ListMcpServers")->request_prototype,
            &ListMcpServersRequest::default_instance());

  // Takes the type-erased route: the concrete request is moved in as a message pointer, and the
  // entry must recover its type before calling the handler.
  grpc::ErasedRequest request;
  auto create_request = std::make_unique<CreateMcpServerRequest>();
  *create_request->mutable_server() = server_named("search");
  request.message = std::move(create_request);
  const auto created =
      run(table.find("/kovra.gateway.GatewayService/CreateMcpServer")->invoke(std::move(request)));
  ASSERT_TRUE(created.ok()) << created.status().message;
  // The cast to a reference throws if the answer has another type. The filled-in kind shows that
  // the call went through prepare_mcp_server.
  EXPECT_EQ(dynamic_cast<const McpServerResponse&>(*created.value().message).server().kind(),
            "MCPServer");
  // The table already holds these names, so adding them again must throw.
  EXPECT_THROW(add_mcp_server_methods(table, gateway_), Error);
}

}  // namespace
}  // namespace kovra::gateway::handlers
