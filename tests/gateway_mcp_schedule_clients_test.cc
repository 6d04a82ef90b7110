// A gRPC C++ client against the node's gRPC port for the MCP server, MCP binding and schedule
// methods: the whole call path in-process over a SQLite store, the local socket broker (whose
// lifecycle topic the test watches as the worker does) and the local SQLite scheduler.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "control/pubsub/local_socket/publisher.h"
#include "control/scheduler/local_sqlite.h"
#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "gateway/servers/rpc_server.h"
#include "kovra/events/events.pb.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/rpc_server_fixture.h"
#include "testing/async.h"

namespace kovra {
namespace {

using ::testing::ElementsAre;
using Event = std::tuple<std::string, std::string, std::string, int>;

// Context adds this to the current time for every call, so a handler that never answers ends the
// call with a deadline error instead of hanging the test run.
constexpr auto kClientTimeout = std::chrono::seconds(20);
// Goes both to jwt_auth, which configures the server, and to the helpers that mint tokens. The two
// uses have to agree, or a test would exercise a bad token instead of the scope rules.
constexpr std::string_view kSecret = "port-secret";
// Compared in full with the status message, both for creating a stdio server and for adding
// arguments to a binding that refers to one. Rewording it on the server side means changing it
// here too.
constexpr std::string_view kStdioNeedsSys =
    "MCP servers with the stdio transport require a caller with access to namespace Sys";

// Runs a gateway behind a real gRPC port, with a fresh store, broker and scheduler for each test.
// A test calls start() first, because client_ and the backends are null until then, and makes each
// call through client_ with a new Context.
class McpAndScheduleClients : public ::testing::Test {
 protected:
  // Builds the backends first, then the gateway that shares them, then the server, then the
  // client, as each step uses the one before. Asynchronous factories are driven to completion on
  // runtime_ by run_bounded. In mode kNone the gateway receives no auth config, while the server
  // fixture is handed the config in either case.
  void start(gateway::filters::AuthConfig config = {}) {
    store_ = testing::run_bounded(
        runtime_, control::kv::sqlite::SqliteKvStore::create(
                      runtime_, control::kv::sqlite_url_for_path(dir_.path() / "kv.sqlite"),
                      "kovra_kv_store"));
    broker_ = testing::run_bounded(
        runtime_, control::pubsub::local_socket::LocalSocketMessagePublisher::create(
                      runtime_, dir_.path() / "broker.sock"));
    // Subscribing before the server exists means no call can publish an event ahead of the
    // subscription, so next_events sees them from the first one on.
    lifecycle_ = testing::run_bounded(runtime_, broker_->subscribe("kovra.resource.lifecycle"));
    // The jobs live in their own database file, beside the key-value file in the same temporary
    // directory.
    scheduler_ = testing::run_bounded(
        runtime_, control::scheduler::LocalSqliteSchedulerBackend::create(
                      runtime_, control::kv::sqlite_url_for_path(dir_.path() / "jobs.sqlite"),
                      control::scheduler::LocalSchedulerSettings{}));
    auto state = std::make_shared<const gateway::Gateway>(
        config.mode == gateway::filters::AuthMode::kNone ? std::nullopt : std::optional(config),
        store_, broker_, nullptr, scheduler_);
    server_.emplace(runtime_, gateway::gateway_method_table(state), config);
    // The address comes from the running fixture, so the server has to be in place first. The
    // channel is plaintext, and gRPC call credentials need a secure one, so the token travels as
    // ordinary metadata set by Context.
    client_ = gateway::GatewayService::NewStub(
        grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials()));
  }

  // Stops the server before closing what its handlers use, and drops the event stream before its
  // broker. GoogleTest also runs this after a failed assertion, and start() may have ended early,
  // hence the null checks; resetting an empty optional does nothing.
  void TearDown() override {
    server_.reset();
    lifecycle_.reset();
    if (scheduler_) testing::run_bounded(runtime_, scheduler_->close());
    if (broker_) testing::run_bounded(runtime_, broker_->close());
  }

  // Holds the state of exactly one call. A grpc::ClientContext can't be reused for a second RPC,
  // so the tests build a new one each time.
  struct Context {
    explicit Context(std::optional<std::string> token = std::nullopt) {
      // The deadline is a fixed point in time that starts running here, at construction, so a
      // Context should be created just before its call.
      context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
      // gRPC requires metadata keys in lower case. Without a token no authorization entry is sent
      // at all, rather than an empty one.
      if (token) context.AddMetadata("authorization", "Bearer " + *token);
    }
    grpc::ClientContext context;
  };

  // The next `count` lifecycle events as (resource type, name, namespace, action).
  std::vector<Event> next_events(std::size_t count) {
    std::vector<Event> out;
    while (out.size() < count) {
      std::optional<std::string> payload = testing::run_bounded(runtime_, lifecycle_->next());
      // An ended stream returns fewer events than asked for, so the caller's matcher fails on the
      // length instead of this loop spinning forever.
      if (!payload) break;
      const auto event = codec::decode<events::LifecycleEvent>(*payload);
      // The action enum is stored as a plain int, which lets the expectations be written as bare
      // numbers.
      out.emplace_back(event.resource_type(), event.name(), event.ns(), event.action());
    }
    return out;
  }

  // Declared first: everything else goes before the runtime.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 4}};
  // Declared ahead of the store, broker and scheduler, so it is destroyed after them and their
  // files and socket keep their directory while they shut down.
  control::kv::sqlite::testing::TempDir dir_;
  control::kv::KeyValueStorePtr store_;
  control::pubsub::MessagePublisherPtr broker_;
  control::pubsub::MessageStreamPtr lifecycle_;
  control::scheduler::SchedulerBackendPtr scheduler_;
  // Optional because it can only be built once start() knows the auth config, and because TearDown
  // has to destroy it ahead of the other members.
  std::optional<testing::RpcServerFixture> server_;
  std::unique_ptr<gateway::GatewayService::Stub> client_;
};

// `status` is PERMISSION_DENIED with `message`.
void expect_denied(const grpc::Status& status, std::string_view message) {
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // An exact match, not a substring, so a refusal for a different reason doesn't pass as the
  // expected one.
  EXPECT_EQ(status.error_message(), message);
}

manifests::McpServer http_server(std::string name) {
  manifests::McpServer server;
  server.mutable_metadata()->set_name(std::move(name));
  server.mutable_spec()->set_transport("http");
  server.mutable_spec()->set_target("https://tools.example/mcp");
  return server;
}

// A server the node would start as a child process.
manifests::McpServer stdio_server(std::string name) {
  // Starts from the http definition and overwrites transport and target. Any field later added to
  // http_server therefore shows up here as well.
  manifests::McpServer server = http_server(std::move(name));
  server.mutable_spec()->set_transport("stdio");
  server.mutable_spec()->set_target("/usr/bin/env");
  return server;
}

// One continuous story: each block relies on what the earlier ones stored, so they can't be
// reordered. Calls carry no token because start() runs with the default config.
TEST_F(McpAndScheduleClients, GrpcCppManagesMcpServersAndBindings) {
  start();
  {
    Context call;
    gateway::CreateMcpServerRequest request;
    *request.mutable_server() = http_server("search");
    gateway::McpServerResponse response;
    const grpc::Status status = client_->CreateMcpServer(&call.context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The request set neither kind nor API version, so both were filled in by the server. The
    // spelling here is "MCPServer", whereas the lifecycle events below say "McpServer".
    EXPECT_EQ(response.server().kind(), "MCPServer");
    EXPECT_EQ(response.server().api_version(), "v1");
  }
  {
    Context call;
    gateway::ListMcpServersResponse response;
    ASSERT_TRUE(client_->ListMcpServers(&call.context, {}, &response).ok());
    // Fatal on purpose: reading servers(0) from an empty list would be out of range.
    ASSERT_EQ(response.servers_size(), 1);
    EXPECT_EQ(response.servers(0).metadata().name(), "search");
  }
  {
    Context call;
    gateway::CreateMcpServerBindingRequest request;
    request.set_ns("ops");
    request.mutable_binding()->mutable_metadata()->set_name("search-ops");
    // No server of this name was created, so the binding is refused. The same binding name is used
    // again in the next block, this time with a server that exists.
    request.mutable_binding()->mutable_spec()->set_server_ref("ghost");
    gateway::McpServerBindingResponse response;
    const grpc::Status status = client_->CreateMcpServerBinding(&call.context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Referenced MCPServer not found");
  }
  {
    Context call;
    gateway::CreateMcpServerBindingRequest request;
    request.set_ns("ops");
    manifests::McpServerBinding& binding = *request.mutable_binding();
    binding.mutable_metadata()->set_name("search-ops");
    binding.mutable_spec()->set_server_ref("search");
    // The surrounding spaces are part of the test: the response has to return the URL exactly as
    // it was sent, untrimmed.
    binding.mutable_spec()->mutable_auth_broker()->set_url(" https://broker.example/token ");
    binding.mutable_spec()->add_allowed_tool_names("lookup");
    gateway::McpServerBindingResponse response;
    const grpc::Status status = client_->CreateMcpServerBinding(&call.context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The namespace was given only on the request, not in the binding's metadata, so the server
    // copied it across.
    EXPECT_EQ(response.binding().metadata().namespace_(), "ops");
    EXPECT_EQ(response.binding().kind(), "McpServerBinding");
    EXPECT_EQ(response.binding().spec().auth_broker().url(), " https://broker.example/token ");
  }
  {
    Context call;
    gateway::ListMcpServerBindingsRequest request;
    request.set_ns("ops");
    gateway::ListMcpServerBindingsResponse response;
    ASSERT_TRUE(client_->ListMcpServerBindings(&call.context, request, &response).ok());
    ASSERT_EQ(response.bindings_size(), 1);
    EXPECT_EQ(response.bindings(0).spec().allowed_tool_names(0), "lookup");
  }
  {
    Context call;
    // The binding goes before its server, so the server delete that follows runs with nothing
    // referring to it.
    gateway::DeleteMcpServerBindingRequest request;
    request.set_ns("ops");
    request.set_name("search-ops");
    gateway::DeleteMcpServerBindingResponse response;
    ASSERT_TRUE(client_->DeleteMcpServerBinding(&call.context, request, &response).ok());
    EXPECT_TRUE(response.success());
  }
  {
    Context call;
    gateway::DeleteMcpServerRequest request;
    request.set_name("search");
    gateway::DeleteMcpServerResponse response;
    ASSERT_TRUE(client_->DeleteMcpServer(&call.context, request, &response).ok());
  }
  {
    Context call;
    gateway::GetMcpServerRequest request;
    request.set_name("search");
    gateway::McpServerResponse response;
    const grpc::Status status = client_->GetMcpServer(&call.context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "MCPServer not found");
  }
  // Four successful writes give four events in call order, with action 1 after a create and 3
  // after a delete. The refused "ghost" binding left no event among them. Server events carry the
  // namespace "Sys" although the server requests name none.
  EXPECT_THAT(next_events(4), ElementsAre(Event{"McpServer", "search", "Sys", 1},
                                          Event{"McpServerBinding", "search-ops", "ops", 1},
                                          Event{"McpServerBinding", "search-ops", "ops", 3},
                                          Event{"McpServer", "search", "Sys", 3}));
}

// Sends one unchanged request under three tokens, so the outcome depends on the caller's scope
// alone.
TEST_F(McpAndScheduleClients, AStdioServerNeedsASysScopedTokenOverThePort) {
  start(gateway::handlers::jwt_auth(std::string(kSecret)));
  gateway::CreateMcpServerRequest request;
  *request.mutable_server() = stdio_server("local");
  gateway::McpServerResponse response;
  {
    // Having no namespace restriction is not enough: a stdio server needs a token that is
    // explicitly scoped to Sys.
    Context call(gateway::handlers::unscoped_token(kSecret));
    expect_denied(client_->CreateMcpServer(&call.context, request, &response), kStdioNeedsSys);
  }
  {
    Context call(gateway::handlers::scoped_token(kSecret, "ops"));
    // A token bound to another namespace is turned away with the general scope message, not the
    // stdio one.
    expect_denied(client_->CreateMcpServer(&call.context, request, &response),
                  "Token scope restricted to namespace: ops");
  }
  {
    Context call(gateway::handlers::scoped_token(kSecret, "Sys"));
    const grpc::Status status = client_->CreateMcpServer(&call.context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.server().spec().transport(), "stdio");
  }
}

TEST_F(McpAndScheduleClients, ABindingThatAddsArgumentsNeedsASysScopedTokenOverThePort) {
  start(gateway::handlers::jwt_auth(std::string(kSecret)));
  const std::string sys = gateway::handlers::scoped_token(kSecret, "Sys");
  const std::string unscoped = gateway::handlers::unscoped_token(kSecret);
  {
    Context call(sys);
    gateway::CreateMcpServerRequest request;
    *request.mutable_server() = stdio_server("local");
    gateway::McpServerResponse response;
    ASSERT_TRUE(client_->CreateMcpServer(&call.context, request, &response).ok());
  }
  // This request is shared and changed between calls. create_as captures it by reference, so each
  // call sends whatever it holds at that moment.
  gateway::CreateMcpServerBindingRequest request;
  request.set_ns("ops");
  request.mutable_binding()->mutable_metadata()->set_name("local-ops");
  request.mutable_binding()->mutable_spec()->set_server_ref("local");
  gateway::McpServerBindingResponse response;
  const auto create_as = [&](const std::string& token) {
    Context call(token);
    return client_->CreateMcpServerBinding(&call.context, request, &response);
  };
  // Without arguments, an unscoped token may bind to a stdio server; this is the baseline for the
  // refusal below.
  ASSERT_TRUE(create_as(unscoped).ok());
  request.mutable_binding()->mutable_spec()->add_args("--root");
  request.mutable_binding()->mutable_spec()->add_args("/");
  expect_denied(create_as(unscoped), kStdioNeedsSys);
  {
    Context call(unscoped);
    gateway::GetMcpServerBindingRequest get;
    get.set_ns("ops");
    get.set_name("local-ops");
    ASSERT_TRUE(client_->GetMcpServerBinding(&call.context, get, &response).ok());
    // The refused create used the same binding name, so this shows that it did not overwrite the
    // stored binding, which still has no arguments.
    EXPECT_TRUE(response.binding().spec().args().empty());
  }
  // The same request as the refused one, with only the token changed. The name already exists, yet
  // this create succeeds and its arguments take effect, unlike CreateSchedule, which rejects a
  // duplicate.
  ASSERT_TRUE(create_as(sys).ok());
  EXPECT_EQ(response.binding().spec().args_size(), 2);
}

TEST_F(McpAndScheduleClients, AnAgentTokenSchedulesOnlyItsOwnAgentOverThePort) {
  start(gateway::handlers::jwt_auth(std::string(kSecret)));
  const std::string helper = gateway::handlers::scoped_token(kSecret, "ops", "helper");
  const std::string other = gateway::handlers::scoped_token(kSecret, "ops", "other");
  // Only the agent varies. The other fields form a schedule the server accepts, so a refusal can
  // be put down to the agent.
  const auto schedule_for = [](std::string agent) {
    records::Schedule schedule;
    schedule.set_name("nightly");
    schedule.mutable_spec()->set_kind("every");
    schedule.mutable_spec()->set_interval_seconds(3600);
    schedule.mutable_spec()->mutable_target()->set_agent(std::move(agent));
    schedule.mutable_spec()->mutable_target()->set_session_mode("new");
    schedule.mutable_spec()->set_input_message("report");
    schedule.mutable_spec()->set_enabled(true);
    return schedule;
  };
  gateway::ScheduleResponse response;
  const auto create_as = [&](const std::string& token, std::string agent) {
    Context call(token);
    gateway::CreateScheduleRequest request;
    request.set_ns("ops");
    *request.mutable_schedule() = schedule_for(std::move(agent));
    return client_->CreateSchedule(&call.context, request, &response);
  };
  const auto modify_as = [&](const std::string& token, std::string agent) {
    Context call(token);
    gateway::ModifyScheduleRequest request;
    request.set_ns("ops");
    request.set_name("nightly");
    *request.mutable_schedule() = schedule_for(std::move(agent));
    return client_->ModifySchedule(&call.context, request, &response);
  };
  // Nothing may be stored by this refusal: the next create uses the same name and would otherwise
  // fail as a duplicate.
  expect_denied(create_as(helper, "other"), "Token scope restricted to agent: helper");
  ASSERT_TRUE(create_as(helper, "helper").ok());
  // The token matches the stored schedule's agent but not the new target, so an agent can't hand
  // its schedule to another one.
  expect_denied(modify_as(helper, "other"), "Token scope restricted to agent: helper");
  // The reverse case: the new target matches the token, so the refusal has to come from the agent
  // of the schedule already stored.
  expect_denied(modify_as(other, "other"), "Token scope restricted to agent: other");
  {
    Context call(other);
    // A delete request names no agent, so here too the decision rests on the stored schedule.
    gateway::DeleteScheduleRequest request;
    request.set_ns("ops");
    request.set_name("nightly");
    gateway::DeleteScheduleResponse deleted;
    expect_denied(client_->DeleteSchedule(&call.context, request, &deleted),
                  "Token scope restricted to agent: other");
  }
  {
    Context call(helper);
    gateway::GetScheduleRequest request;
    request.set_ns("ops");
    request.set_name("nightly");
    ASSERT_TRUE(client_->GetSchedule(&call.context, request, &response).ok());
    // After two refused modifications and a refused delete, the schedule still exists with its
    // first target.
    EXPECT_EQ(response.schedule().spec().target().agent(), "helper");
  }
}

// Follows one schedule from create to delete without auth. The local `schedule` stays at 3600
// seconds throughout; the modify blocks change the interval only in their request's copy.
TEST_F(McpAndScheduleClients, GrpcCppManagesSchedulesOnTheLocalScheduler) {
  start();
  records::Schedule schedule;
  schedule.set_name("hourly");
  schedule.mutable_spec()->set_kind("every");
  schedule.mutable_spec()->set_interval_seconds(3600);
  schedule.mutable_spec()->mutable_target()->set_agent("bot");
  schedule.mutable_spec()->mutable_target()->set_session_mode("new");
  schedule.mutable_spec()->set_input_message("report");
  schedule.mutable_spec()->set_enabled(true);
  std::string first_handle;
  {
    Context call;
    gateway::CreateScheduleRequest request;
    request.set_ns("ops");
    *request.mutable_schedule() = schedule;
    gateway::ScheduleResponse response;
    const grpc::Status status = client_->CreateSchedule(&call.context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.schedule().ns(), "ops");
    EXPECT_EQ(response.schedule().status().revision(), 1u);
    EXPECT_TRUE(response.schedule().status().backend_armed());
    // Kept outside the block so that the later modification can be compared with it.
    first_handle = response.schedule().status().backend_handle();
    EXPECT_FALSE(first_handle.empty());
  }
  {
    Context call;
    gateway::CreateScheduleRequest request;
    request.set_ns("ops");
    *request.mutable_schedule() = schedule;
    gateway::ScheduleResponse response;
    const grpc::Status status = client_->CreateSchedule(&call.context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(status.error_message(), "schedule already exists");
  }
  {
    Context call;
    gateway::ModifyScheduleRequest request;
    request.set_ns("ops");
    request.set_name("hourly");
    *request.mutable_schedule() = schedule;
    // 60 is below the minimum of 300 seconds, so the change is rejected before it counts as a
    // revision.
    request.mutable_schedule()->mutable_spec()->set_interval_seconds(60);
    gateway::ScheduleResponse response;
    const grpc::Status status = client_->ModifySchedule(&call.context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "schedule interval_seconds must be at least 300");
  }
  {
    Context call;
    gateway::ModifyScheduleRequest request;
    request.set_ns("ops");
    request.set_name("hourly");
    *request.mutable_schedule() = schedule;
    request.mutable_schedule()->mutable_spec()->set_interval_seconds(7200);
    gateway::ScheduleResponse response;
    const grpc::Status status = client_->ModifySchedule(&call.context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Revision 2 directly after 1 shows that the rejected change to 60 seconds did not advance the
    // counter.
    EXPECT_EQ(response.schedule().status().revision(), 2u);
    // A modification gives the schedule a new backend handle, so a handle saved earlier no longer
    // identifies it.
    EXPECT_NE(response.schedule().status().backend_handle(), first_handle);
  }
  {
    Context call;
    gateway::ListSchedulesRequest request;
    request.set_ns("ops");
    gateway::ListSchedulesResponse response;
    ASSERT_TRUE(client_->ListSchedules(&call.context, request, &response).ok());
    // Still a single entry, so the modification replaced the schedule instead of adding a second
    // one.
    ASSERT_EQ(response.schedules_size(), 1);
    EXPECT_EQ(response.schedules(0).spec().interval_seconds(), 7200u);
  }
  {
    Context call;
    gateway::DeleteScheduleRequest request;
    request.set_ns("ops");
    request.set_name("hourly");
    gateway::DeleteScheduleResponse response;
    ASSERT_TRUE(client_->DeleteSchedule(&call.context, request, &response).ok());
    EXPECT_TRUE(response.success());
  }
  {
    Context call;
    gateway::GetScheduleRequest request;
    request.set_ns("ops");
    request.set_name("hourly");
    gateway::ScheduleResponse response;
    const grpc::Status status = client_->GetSchedule(&call.context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "schedule not found");
  }
}

}  // namespace
}  // namespace kovra
