// Every method of the gateway service through the real port of the node binary, each answered
// by its own operation: the node runs on SQLite, its own broker and the local job table, and
// its agent talks to a fake model service on 127.0.0.1.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/keys/resource_key.h"
#include "kovra/events/events.pb.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "schema/gateway_service.h"
#include "support/node_process.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::GatewayService;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;

// Bounds each wait on the process itself: for its port, for the first connection and, in TearDown,
// for its exit.
constexpr auto kStartLimit = 30s;
// The deadline of one unary call, counted from the moment ok() starts it.
constexpr auto kCallLimit = 20s;
// A stream's whole life, a turn included.
constexpr auto kStreamLimit = 60s;
constexpr const char* kNs = "team";
constexpr const char* kAgent = "clerk";
const std::string kReply(testing::kFakeModelReply);

// Runs one node process per test and calls it through `stub_`. Both ok() and read_until() enter
// the method's name in `answered_` on success, and the test finally compares that set with the
// service descriptor.
class ServiceMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "data");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the node starts and reads it. The model server is a member and so already has
    // its URL.
    std::ofstream(config_path_) << testing::fake_model_node_config(model_.url("/v1"));
    // On port 0 the node binds ports the kernel picks, and says which the gRPC one is.
    const testing::NodeEnv env = {{"KOVRA_CONFIG_PATH", config_path_.string()},
                                  {"GRPC_ADDR", "127.0.0.1:0"},
                                  {"GATEWAY_UI_ADDR", "127.0.0.1:0"},
                                  {"KOVRA_SCHEDULER_DRIVER", "local_sqlite"},
                                  {"KOVRA_SCHEDULER_TARGET_URL", wakeups_.url("/wake")},
                                  {"OPENAI_BASE_URL", std::nullopt},
                                  {"NOVITA_BASE_URL", std::nullopt}};
    node_.emplace(testing::node_binary_options(KOVRA_NODE_BINARY, env, dir_.path()));
    const std::optional<std::uint16_t> port = testing::listening_grpc_port(*node_, kStartLimit);
    // A fatal failure in SetUp skips the test body, but TearDown still runs and stops the node.
    ASSERT_TRUE(port) << node_->stdout_text() << node_->stderr_text();
    port_ = *port;
    // The announced port is tried before any call, so a node that does not accept connections
    // fails here with its output and not in the first RPC.
    ASSERT_TRUE(testing::connects_within(port_, kStartLimit)) << node_->stdout_text();
    // CreateChannel only sets the channel up and connects lazily; it reports no error itself. The
    // traffic is unencrypted and stays on the loopback interface.
    stub_ =
        GatewayService::NewStub(grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed, and `node_` is empty if SetUp ended before
    // emplace, for example by an exception while writing the config.
    if (!node_) return;
    node_->send_signal(SIGINT);
    // The shutdown is part of the test: after SIGINT the node must exit with code 0 within the
    // limit.
    EXPECT_EQ(node_->wait(kStartLimit), 0) << node_->stdout_text() << node_->stderr_text();
  }

  // Meaningful only once SetUp has stored the port; until then `port_` is 0.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // One unary call, which must succeed; the method counts as answered.
  template <typename Request, typename Response>
  Response ok(const std::string& method,
              grpc::Status (GatewayService::Stub::*call)(grpc::ClientContext*, const Request&,
                                                         Response*),
              const Request& request) {
    // A ClientContext serves one call only, so each call gets its own.
    grpc::ClientContext context;
    // gRPC sets no deadline by default, so a node that never answers would block the test for
    // good.
    context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    Response response;
    // The parentheses are needed because a call binds tighter than `.*`. Request and Response are
    // deduced from the method pointer, so a request of the wrong type does not compile.
    const grpc::Status status = ((*stub_).*call)(&context, request, &response);
    EXPECT_TRUE(status.ok()) << method << ": status " << status.error_code() << " "
                             << status.error_message() << "\n"
                             << node_->stdout_text();
    // Only an OK status counts. After a failure the test goes on, and the method is missing again
    // in the closing loop over the descriptor.
    if (status.ok()) answered_.insert(method);
    return response;
  }

  // Reads `reader` up to an event that `last` accepts (bounded by the stream's deadline); the
  // stream counts as answered when it got there.
  template <typename Item, typename Last>
  std::vector<Item> read_until(const std::string& method, grpc::ClientReader<Item>& reader,
                               Last last) {
    std::vector<Item> items;
    Item item;
    // Read blocks until an item arrives and returns false when the stream ends, which includes its
    // deadline passing.
    while (reader.Read(&item)) {
      // Stored before the check, so the accepted event is the last item; final_text() relies on
      // that.
      items.push_back(item);
      if (last(item)) {
        answered_.insert(method);
        // Leaves the stream open: the caller has to cancel and finish it.
        break;
      }
    }
    // Looks the name up in the shared set, so each stream method should be read only once per
    // test; a name entered by an earlier read would satisfy this check too.
    EXPECT_TRUE(answered_.contains(method)) << method << " ended early\n" << node_->stdout_text();
    return items;
  }

  // Members are built in this order and destroyed in reverse: `config_path_` needs `dir_`, and
  // `node_` goes before the servers it talks to and the directory it works in.
  testing::TempDir dir_;
  fs::path config_path_ = dir_.path() / "kovra.yaml";
  HttpTestServer model_{testing::fake_model_service};
  // Lends the scheduler a target URL; the test does not check what arrives here.
  HttpTestServer wakeups_;
  std::uint16_t port_ = 0;
  // Optional because the process can start only after SetUp has written its config.
  std::optional<testing::ChildProcess> node_;
  std::unique_ptr<GatewayService::Stub> stub_;
  // Names exactly as the service descriptor spells them; a misspelt literal in the test shows up
  // as an unanswered method.
  std::set<std::string> answered_;
};

// A stream's context, bounded.
std::unique_ptr<grpc::ClientContext> stream_context() {
  // Held by pointer because a ClientContext can be neither copied nor moved. It must outlive its
  // reader, so the test declares each context before its stream.
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + kStreamLimit);
  return context;
}

// The stop condition for both session streams; the first event that meets it carries the text
// compared with kReply.
bool is_final(const events::SessionMessagePartEvent& event) { return event.kind() == 2; }

// Takes the last event's text alone and does not join earlier ones. Without events it gives "", so
// a stream that ended at once fails the comparison instead of calling back() on an empty vector.
std::string final_text(const std::vector<events::SessionMessagePartEvent>& events) {
  return events.empty() ? std::string() : events.back().part().content();
}

// One long test, because the steps build on each other: the agent needs the template, the session
// the agent, the channel post the subscription. A method added to the service makes the closing
// loop fail until a call for it is added here.
TEST_F(ServiceMethods, EveryMethodIsAnsweredByItsOperation) {
  using Stub = GatewayService::Stub;

  // --- Namespaces, templates, agents ---
  gateway::CreateNamespaceRequest create_ns;
  create_ns.set_name(kNs);
  ok("CreateNamespace", &Stub::CreateNamespace, create_ns);
  gateway::GetNamespaceRequest get_ns;
  get_ns.set_name(kNs);
  EXPECT_EQ(ok("GetNamespace", &Stub::GetNamespace, get_ns).name(), kNs);
  ok("ListNamespaces", &Stub::ListNamespaces, gateway::ListNamespacesRequest());

  gateway::CreateAgentTemplateRequest create_template;
  // The trailing underscore comes from protobuf, which adds it to field names that are C++
  // keywords, here `template`.
  create_template.mutable_template_()->mutable_metadata()->set_name("base");
  // Points into `create_template`, which keeps ownership; what is set through it is part of the
  // request sent below.
  manifests::AgentSpec* spec =
      create_template.mutable_template_()->mutable_definition()->mutable_agent_spec();
  spec->set_system_prompt("You answer briefly.");
  manifests::ModelProfile* profile = spec->mutable_model_policy()->add_profiles();
  profile->set_name("default");
  // The agent below names no model of its own, so the session's reply depends on this profile
  // reaching it through the template.
  profile->mutable_model()->set_provider("fake");
  profile->mutable_model()->set_name("fake-model");
  ok("CreateAgentTemplate", &Stub::CreateAgentTemplate, create_template);
  gateway::GetAgentTemplateRequest get_template;
  get_template.set_name("base");
  ok("GetAgentTemplate", &Stub::GetAgentTemplate, get_template);
  // Exactly one: the node starts in a fresh directory, and the list must hold nothing but the
  // template made here.
  EXPECT_EQ(
      ok("ListAgentTemplates", &Stub::ListAgentTemplates, gateway::ListAgentTemplatesRequest())
          .templates_size(),
      1);

  gateway::CreateAgentRequest create_agent;
  create_agent.set_ns(kNs);
  create_agent.set_name(kAgent);
  // The agent holds only the template's name; GetAgent must then list that name among its template
  // dependencies.
  create_agent.mutable_definition()->mutable_templated_agent_spec()->set_template_name("base");
  ok("CreateAgent", &Stub::CreateAgent, create_agent);
  gateway::GetAgentRequest get_agent;
  get_agent.set_ns(kNs);
  get_agent.set_name(kAgent);
  EXPECT_EQ(ok("GetAgent", &Stub::GetAgent, get_agent).agent().template_deps(0), "base");
  // Sends labels and no definition. The agent must still be able to answer afterwards, as the
  // session below runs on it.
  gateway::ModifyAgentRequest modify_agent;
  modify_agent.set_ns(kNs);
  modify_agent.set_agent(kAgent);
  (*modify_agent.mutable_labels())["tier"] = "gold";
  ok("ModifyAgent", &Stub::ModifyAgent, modify_agent);
  gateway::ListAgentsRequest list_agents;
  list_agents.set_ns(kNs);
  // Still one agent, so the modification changed the existing one and did not add another.
  EXPECT_EQ(ok("ListAgents", &Stub::ListAgents, list_agents).agent_names_size(), 1);

  // --- MCP servers and their bindings ---
  gateway::CreateMcpServerRequest create_server;
  create_server.mutable_server()->mutable_metadata()->set_name("tools");
  create_server.mutable_server()->mutable_spec()->set_transport("http");
  // The test starts no MCP server at this target, so registering it, binding it and the later
  // session turn must all work without one answering.
  create_server.mutable_server()->mutable_spec()->set_target("http://127.0.0.1:9/mcp");
  ok("CreateMcpServer", &Stub::CreateMcpServer, create_server);
  gateway::GetMcpServerRequest get_server;
  get_server.set_name("tools");
  ok("GetMcpServer", &Stub::GetMcpServer, get_server);
  ok("ListMcpServers", &Stub::ListMcpServers, gateway::ListMcpServersRequest());
  gateway::CreateMcpServerBindingRequest create_binding;
  // Bindings are addressed by namespace and name, servers by name alone; `server_ref` joins the
  // two.
  create_binding.set_ns(kNs);
  create_binding.mutable_binding()->mutable_metadata()->set_name("team-tools");
  create_binding.mutable_binding()->mutable_spec()->set_server_ref("tools");
  ok("CreateMcpServerBinding", &Stub::CreateMcpServerBinding, create_binding);
  gateway::GetMcpServerBindingRequest get_binding;
  get_binding.set_ns(kNs);
  get_binding.set_name("team-tools");
  ok("GetMcpServerBinding", &Stub::GetMcpServerBinding, get_binding);
  gateway::ListMcpServerBindingsRequest list_bindings;
  list_bindings.set_ns(kNs);
  ok("ListMcpServerBindings", &Stub::ListMcpServerBindings, list_bindings);

  // --- Knowledge ---
  gateway::CreateNamespaceKnowledgeRequest create_knowledge;
  create_knowledge.set_ns(kNs);
  create_knowledge.mutable_knowledge()->mutable_metadata()->set_name("pricing");
  // The path differs from the resource name on purpose of use: GetNamespaceKnowledge asks for
  // "pricing", GetKnowledge for "guides/pricing.md".
  create_knowledge.mutable_knowledge()->mutable_spec()->set_path("guides/pricing.md");
  create_knowledge.mutable_knowledge()->mutable_spec()->set_content("Discounts need approval.");
  ok("CreateNamespaceKnowledge", &Stub::CreateNamespaceKnowledge, create_knowledge);
  gateway::GetNamespaceKnowledgeRequest get_knowledge;
  get_knowledge.set_ns(kNs);
  get_knowledge.set_name("pricing");
  ok("GetNamespaceKnowledge", &Stub::GetNamespaceKnowledge, get_knowledge);
  gateway::ListNamespaceKnowledgeRequest list_knowledge;
  list_knowledge.set_ns(kNs);
  ok("ListNamespaceKnowledge", &Stub::ListNamespaceKnowledge, list_knowledge);
  gateway::GetKnowledgeRequest lookup;
  lookup.set_ns(kNs);
  lookup.set_agent(kAgent);
  lookup.set_path("guides/pricing.md");
  // The agent was given no knowledge itself, so the one artifact must come from its namespace.
  EXPECT_EQ(ok("GetKnowledge", &Stub::GetKnowledge, lookup).artifacts_size(), 1);
  gateway::SearchKnowledgeRequest search;
  search.set_ns(kNs);
  search.set_agent(kAgent);
  // The content has "Discounts" with a capital, so the one expected hit also needs a search that
  // ignores case.
  search.set_query("discounts");
  EXPECT_EQ(ok("SearchKnowledge", &Stub::SearchKnowledge, search).hits_size(), 1);

  // --- Schedules, armed on the local job table an hour ahead ---
  gateway::CreateScheduleRequest create_schedule;
  create_schedule.set_ns(kNs);
  // Points into `create_schedule` and is read again for ModifySchedule, so that request must stay
  // alive until then.
  records::Schedule* schedule = create_schedule.mutable_schedule();
  schedule->set_name("hourly");
  schedule->mutable_spec()->set_kind("every");
  // 3600 seconds puts the first run well after the test has ended, so no scheduled session
  // disturbs the steps below.
  schedule->mutable_spec()->set_interval_seconds(3600);
  schedule->mutable_spec()->mutable_target()->set_agent(kAgent);
  schedule->mutable_spec()->mutable_target()->set_session_mode("new");
  schedule->mutable_spec()->set_input_message("Report.");
  schedule->mutable_spec()->set_enabled(true);
  const gateway::ScheduleResponse armed =
      ok("CreateSchedule", &Stub::CreateSchedule, create_schedule);
  // True only if the schedule was also armed on the driver chosen in SetUp, not merely stored; a
  // failure prints the whole record.
  EXPECT_TRUE(armed.schedule().status().backend_armed()) << armed.schedule().DebugString();
  gateway::GetScheduleRequest get_schedule;
  get_schedule.set_ns(kNs);
  get_schedule.set_name("hourly");
  ok("GetSchedule", &Stub::GetSchedule, get_schedule);
  gateway::ModifyScheduleRequest modify_schedule;
  modify_schedule.set_ns(kNs);
  modify_schedule.set_name("hourly");
  *modify_schedule.mutable_schedule() = *schedule;
  // Changes the copy from 3600 to 7200 seconds; the rest of the schedule is sent again as it was
  // created.
  modify_schedule.mutable_schedule()->mutable_spec()->set_interval_seconds(7200);
  ok("ModifySchedule", &Stub::ModifySchedule, modify_schedule);
  gateway::ListSchedulesRequest list_schedules;
  list_schedules.set_ns(kNs);
  EXPECT_EQ(ok("ListSchedules", &Stub::ListSchedules, list_schedules).schedules_size(), 1);

  // --- A session run to its reply, watched by both session streams ---
  gateway::CreateSessionRequest create_session;
  create_session.set_ns(kNs);
  create_session.set_agent(kAgent);
  const std::string session_id =
      ok("CreateSession", &Stub::CreateSession, create_session).session_id();
  // Every session request below carries this id, so nothing after this point makes sense without
  // it.
  ASSERT_FALSE(session_id.empty());
  gateway::StreamSessionPartsRequest watch;
  watch.set_ns(kNs);
  watch.set_agent(kAgent);
  watch.set_session_id(session_id);
  auto parts_context = stream_context();
  auto parts = stub_->StreamSessionParts(parts_context.get(), watch);
  // Opening a stream returns before the server has answered. Waiting for its initial metadata
  // makes sure the node has taken up the stream before SendMessage starts the turn whose events it
  // should show.
  parts->WaitForInitialMetadata();
  gateway::StreamSessionPartsBatchRequest watch_batch;
  // The batch request names a session by one canonical key, where the single stream takes
  // namespace, agent and id as separate fields.
  watch_batch.add_session_names(control::keys::session(kNs, kAgent, session_id).canonical());
  auto batch_context = stream_context();
  auto batch = stub_->StreamSessionPartsBatch(batch_context.get(), watch_batch);
  batch->WaitForInitialMetadata();

  gateway::SendMessageRequest send;
  send.set_ns(kNs);
  send.set_agent(kAgent);
  send.set_session_id(session_id);
  send.set_message("Say hello.");
  ok("SendMessage", &Stub::SendMessage, send);
  // One turn feeds both streams, which are read one after the other; events of the second wait in
  // its gRPC stream meanwhile. Its 60 seconds have been running since it was opened.
  EXPECT_EQ(final_text(read_until("StreamSessionParts", *parts, is_final)), kReply);
  EXPECT_EQ(final_text(read_until("StreamSessionPartsBatch", *batch, is_final)), kReply);
  // Finish blocks until the server ends the stream, so the still open stream is cancelled first.
  // The returned status is ignored, as a cancelled call normally does not end with OK.
  parts_context->TryCancel();
  parts->Finish();
  batch_context->TryCancel();
  batch->Finish();

  gateway::GetSessionRequest get_session;
  get_session.set_ns(kNs);
  get_session.set_agent(kAgent);
  get_session.set_session_id(session_id);
  ok("GetSession", &Stub::GetSession, get_session);
  gateway::ListSessionsRequest list_sessions;
  list_sessions.set_ns(kNs);
  list_sessions.set_agent(kAgent);
  ok("ListSessions", &Stub::ListSessions, list_sessions);
  gateway::ListSessionMessagesRequest list_messages;
  list_messages.set_ns(kNs);
  list_messages.set_agent(kAgent);
  list_messages.set_session_id(session_id);
  ok("ListSessionMessages", &Stub::ListSessionMessages, list_messages);
  gateway::StopSessionGenerationRequest stop;
  stop.set_ns(kNs);
  stop.set_agent(kAgent);
  stop.set_session_id(session_id);
  // The final event has been read by now, so the call must succeed even with no reply left to
  // stop.
  ok("StopSessionGeneration", &Stub::StopSessionGeneration, stop);

  // --- A channel whose post is routed into a session of the subscribed agent ---
  gateway::CreateChannelRequest create_channel;
  create_channel.set_ns(kNs);
  create_channel.mutable_channel()->set_name("alerts");
  ok("CreateChannel", &Stub::CreateChannel, create_channel);
  gateway::GetChannelRequest get_channel;
  get_channel.set_ns(kNs);
  get_channel.set_name("alerts");
  ok("GetChannel", &Stub::GetChannel, get_channel);
  gateway::ModifyChannelRequest modify_channel;
  modify_channel.set_ns(kNs);
  modify_channel.set_name("alerts");
  modify_channel.mutable_channel()->set_title("Alerts");
  ok("ModifyChannel", &Stub::ModifyChannel, modify_channel);
  gateway::ListChannelsRequest list_channels;
  list_channels.set_ns(kNs);
  ok("ListChannels", &Stub::ListChannels, list_channels);

  gateway::CreateChannelSubscriptionRequest subscribe;
  subscribe.set_ns(kNs);
  subscribe.set_channel("alerts");
  subscribe.mutable_subscription()->set_name("watch");
  subscribe.mutable_subscription()->set_agent(kAgent);
  subscribe.mutable_subscription()->set_enabled(true);
  // The post below mentions no agent, so routing it depends on this trigger and on the
  // subscription being enabled.
  subscribe.mutable_subscription()->set_trigger("all");
  ok("CreateChannelSubscription", &Stub::CreateChannelSubscription, subscribe);
  gateway::GetChannelSubscriptionRequest get_subscription;
  get_subscription.set_ns(kNs);
  get_subscription.set_channel("alerts");
  get_subscription.set_name("watch");
  ok("GetChannelSubscription", &Stub::GetChannelSubscription, get_subscription);
  // Sends the subscription back with the same values, so the routing that the post relies on stays
  // as created.
  gateway::ModifyChannelSubscriptionRequest modify_subscription;
  modify_subscription.set_ns(kNs);
  modify_subscription.set_channel("alerts");
  modify_subscription.set_name("watch");
  *modify_subscription.mutable_subscription() = subscribe.subscription();
  ok("ModifyChannelSubscription", &Stub::ModifyChannelSubscription, modify_subscription);
  gateway::ListChannelSubscriptionsRequest list_subscriptions;
  list_subscriptions.set_ns(kNs);
  list_subscriptions.set_channel("alerts");
  ok("ListChannelSubscriptions", &Stub::ListChannelSubscriptions, list_subscriptions);

  gateway::StreamChannelEventsRequest watch_channel;
  watch_channel.set_ns(kNs);
  watch_channel.set_channel("alerts");
  auto channel_context = stream_context();
  auto channel_events = stub_->StreamChannelEvents(channel_context.get(), watch_channel);
  // As with the session streams, the post must wait until the node has answered this stream, or
  // its event could be missed.
  channel_events->WaitForInitialMetadata();
  gateway::PostChannelMessageRequest post;
  post.set_ns(kNs);
  post.set_channel("alerts");
  post.set_author("ops");
  post.set_content("Disk almost full.");
  const gateway::PostChannelMessageResponse posted =
      ok("PostChannelMessage", &Stub::PostChannelMessage, post);
  // One subscription, so one routed session; the assertion also guards the index 0 used below.
  ASSERT_EQ(posted.routed_sessions_size(), 1);
  EXPECT_EQ(posted.routed_sessions(0).agent(), kAgent);
  EXPECT_FALSE(posted.routed_sessions(0).session_id().empty()) << posted.routed_sessions(0).error();
  // The first event of whatever content is enough: the check is that the stream delivers, not what
  // it says.
  read_until("StreamChannelEvents", *channel_events,
             [](const events::ChannelEvent&) { return true; });
  channel_context->TryCancel();
  channel_events->Finish();
  gateway::GetChannelMessageRequest get_message;
  get_message.set_ns(kNs);
  get_message.set_channel("alerts");
  // The id is assigned by the node and known only from the response to the post.
  get_message.set_message_id(posted.message().id());
  ok("GetChannelMessage", &Stub::GetChannelMessage, get_message);
  gateway::ListChannelMessagesRequest list_channel_messages;
  list_channel_messages.set_ns(kNs);
  list_channel_messages.set_channel("alerts");
  ok("ListChannelMessages", &Stub::ListChannelMessages, list_channel_messages);

  // --- Deletes, the namespace last ---
  gateway::DeleteChannelSubscriptionRequest unsubscribe;
  // Dependents go before what they refer to: the subscription before its channel, the binding
  // before its server.
  unsubscribe.set_ns(kNs);
  unsubscribe.set_channel("alerts");
  unsubscribe.set_name("watch");
  ok("DeleteChannelSubscription", &Stub::DeleteChannelSubscription, unsubscribe);
  gateway::DeleteChannelRequest delete_channel;
  delete_channel.set_ns(kNs);
  delete_channel.set_name("alerts");
  ok("DeleteChannel", &Stub::DeleteChannel, delete_channel);
  gateway::DeleteSessionRequest delete_session;
  delete_session.set_ns(kNs);
  delete_session.set_agent(kAgent);
  delete_session.set_session_id(session_id);
  ok("DeleteSession", &Stub::DeleteSession, delete_session);
  gateway::DeleteScheduleRequest delete_schedule;
  delete_schedule.set_ns(kNs);
  delete_schedule.set_name("hourly");
  ok("DeleteSchedule", &Stub::DeleteSchedule, delete_schedule);
  gateway::DeleteNamespaceKnowledgeRequest delete_knowledge;
  delete_knowledge.set_ns(kNs);
  delete_knowledge.set_name("pricing");
  ok("DeleteNamespaceKnowledge", &Stub::DeleteNamespaceKnowledge, delete_knowledge);
  gateway::DeleteMcpServerBindingRequest delete_binding;
  delete_binding.set_ns(kNs);
  delete_binding.set_name("team-tools");
  ok("DeleteMcpServerBinding", &Stub::DeleteMcpServerBinding, delete_binding);
  gateway::DeleteMcpServerRequest delete_server;
  delete_server.set_name("tools");
  ok("DeleteMcpServer", &Stub::DeleteMcpServer, delete_server);
  // The agent still refers to "base" at this point, so the template must be deletable while in
  // use.
  gateway::DeleteAgentTemplateRequest delete_template;
  delete_template.set_name("base");
  ok("DeleteAgentTemplate", &Stub::DeleteAgentTemplate, delete_template);
  gateway::DeleteNamespaceRequest delete_ns;
  delete_ns.set_name(kNs);
  // The agent was never deleted, so the namespace must go while it still holds one; the response
  // has to confirm the deletion as well as the call succeeding.
  EXPECT_TRUE(ok("DeleteNamespace", &Stub::DeleteNamespace, delete_ns).is_deleted());

  // Not one method of the service was left out or answered as unknown.
  const google::protobuf::ServiceDescriptor& service = schema::gateway_service();
  // Walks the descriptor and not a list kept by hand, so the names come from the service
  // definition itself. A method that returned UNIMPLEMENTED never entered the set and is reported
  // here by name.
  for (int i = 0; i < service.method_count(); ++i) {
    EXPECT_TRUE(answered_.contains(service.method(i)->name())) << service.method(i)->name();
  }
}

}  // namespace
}  // namespace kovra
