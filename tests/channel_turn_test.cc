// A channel conversation end to end: a message posted over the gRPC port is routed into a new
// session of the subscribed agent, the session's queued prompt reaches the worker through the
// node's local broker, the turn runs against a fake model service on 127.0.0.1, and the agent
// answers in the channel with channel_publish, which a watcher of the channel's events sees.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "config/model.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "control/pubsub/local_socket/publisher.h"
#include "gateway/gateway.h"
#include "gateway/servers/rpc_server.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "kovra/records/records.pb.h"
#include "sessions/session_labels.h"
#include "support/rpc_server_fixture.h"
#include "testing/async.h"
#include "testing/fake_scheduler.h"
#include "testing/http_server.h"
#include "worker/event_handler.h"

namespace kovra {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Added to the clock when a context is prepared, so it bounds one call from that moment. The event
// stream's context is prepared before the post, so its 20 seconds also cover the routing, the
// whole turn and the reads.
constexpr auto kClientTimeout = std::chrono::seconds(20);

// An event ends at a blank line, hence the two newlines. dump() without an indent writes the JSON
// on one line, so a chunk never needs a second data: prefix.
std::string sse_data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The model's first answer: one call of channel_publish; its second: a private text.
std::vector<testing::HttpTestReply> model_replies() {
  // The library turns a braced list of pairs that start with a string into an object and other
  // lists into arrays, so the extra brace level around delta, and around the index entry, makes a
  // one-element array. The arguments value is a string holding JSON, not a nested object. Its
  // content has two spaces in front and one behind, which the event check below expects to be
  // gone.
  const json call = {{"choices",
                      {{{"delta",
                         {{"tool_calls",
                           {{{"index", 0},
                             {"id", "call-1"},
                             {"function",
                              {{"name", "channel_publish"},
                               {"arguments", R"({"content":"  Freed 4 GiB on db-1. "})"}}}}}}}}}}}};
  // Plain content with no tool call. The message count checked near the end shows that this text
  // does not reach the channel.
  const json text = {{"choices", {{{"delta", {{"content", "Posted the answer."}}}}}}};
  return {testing::HttpTestReply::sse(sse_data(call) + "data: [DONE]\n\n"),
          testing::HttpTestReply::sse(sse_data(text) + "data: [DONE]\n\n")};
}

// The deadline is an absolute time, so call this right before the RPC starts. A gRPC client
// context serves a single call, which is why each request below has its own.
void deadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + kClientTimeout);
}

TEST(ChannelTurn, APostIsAnsweredInTheChannelByTheRoutedAgent) {
  testing::HttpTestServer model(testing::HttpTestServer::in_turn(model_replies()));
  util::Runtime runtime{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  // Declared before the store and the broker, which keep their files in it. Locals are destroyed
  // in reverse order, so the directory outlives these handles.
  control::kv::sqlite::testing::TempDir dir;
  control::kv::KeyValueStorePtr store = testing::run_bounded(
      runtime,
      control::kv::sqlite::SqliteKvStore::create(
          runtime, control::kv::sqlite_url_for_path(dir.path() / "kv.sqlite"), "kovra_kv_store"));
  auto broker = testing::run_bounded(
      runtime, control::pubsub::local_socket::LocalSocketMessagePublisher::create(
                   runtime, dir.path() / "b.sock"));
  // The worker's plane and the gateway below hold the same store and broker pointers. That sharing
  // is what lets a prompt queued by the gateway reach the worker, and the worker's reply reach the
  // watcher.
  auto plane = std::make_shared<const control::ControlPlane>(
      control::ControlPlane{store, broker, std::make_shared<testing::FakeScheduler>()});

  config::proto::KovraConfig config;
  config.providers.emplace("local",
                           config::proto::LlmProviderConfig{config::proto::GenericConfig{
                               model.url("/v1"), "model-a", config::Secret::literal("sk-test")}});
  // The entry repeats the key used in the providers map above. Both must be in place before the
  // config is moved into the worker.
  config.provider_order.push_back("local");
  const worker::WorkerEventHandler worker(
      plane, std::make_shared<const config::proto::KovraConfig>(std::move(config)),
      std::make_shared<const worker::SchedulerRequestAuthenticator>());

  // The agent is written straight to the store instead of through an RPC. Its namespace and name,
  // ops and scout, must match the subscription below and the session key read at the end.
  records::Agent agent;
  agent.set_name("scout");
  agent.mutable_effective_spec()->set_system_prompt("You keep the databases healthy.");
  testing::run_bounded(runtime,
                       control::kv::set_msg(*store, control::keys::agent("ops", "scout"), agent));
  auto state = std::make_shared<const gateway::Gateway>(std::nullopt, store, broker);
  // Declared outside the block because the session is looked up by this id after the server and
  // client are gone.
  std::string session_id;
  std::string posted_id;
  {
    testing::RpcServerFixture server(runtime, gateway::gateway_method_table(state));
    auto client = gateway::GatewayService::NewStub(
        grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
    {
      grpc::ClientContext context;
      deadline(context);
      gateway::CreateChannelRequest request;
      request.set_ns("ops");
      request.mutable_channel()->set_name("alerts");
      gateway::ChannelResponse response;
      ASSERT_TRUE(client->CreateChannel(&context, request, &response).ok());
    }
    {
      grpc::ClientContext context;
      deadline(context);
      gateway::CreateChannelSubscriptionRequest request;
      request.set_ns("ops");
      request.set_channel("alerts");
      request.mutable_subscription()->set_name("watch");
      request.mutable_subscription()->set_agent("scout");
      request.mutable_subscription()->set_enabled(true);
      gateway::ChannelSubscriptionResponse response;
      ASSERT_TRUE(client->CreateChannelSubscription(&context, request, &response).ok());
      // The request leaves the trigger unset, so this checks the value filled in for it. It is
      // also why the post below addresses the agent as @scout.
      EXPECT_EQ(response.subscription().trigger(), "mention");
    }

    // The worker's side of the broker and a watcher of the channel, both before the post.
    control::pubsub::MessageStreamPtr dispatch =
        testing::run_bounded(runtime, broker->subscribe("kovra.session.dispatch"));
    grpc::ClientContext watch;
    deadline(watch);
    gateway::StreamChannelEventsRequest watch_request;
    watch_request.set_ns("ops");
    watch_request.set_channel("alerts");
    auto events = client->StreamChannelEvents(&watch, watch_request);
    // Blocks until the server has answered the stream request, so the post is not sent while that
    // request is still on its way.
    events->WaitForInitialMetadata();

    {
      grpc::ClientContext context;
      deadline(context);
      gateway::PostChannelMessageRequest request;
      request.set_ns("ops");
      request.set_channel("alerts");
      request.set_author("ada");
      request.set_content("@scout db-1 is at 91% disk");
      gateway::PostChannelMessageResponse response;
      const grpc::Status status = client->PostChannelMessage(&context, request, &response);
      ASSERT_TRUE(status.ok()) << status.error_message();
      ASSERT_EQ(response.routed_sessions_size(), 1);
      // A route reports its failure inside the response, so an OK status alone does not prove that
      // the session was reached.
      EXPECT_EQ(response.routed_sessions(0).error(), "");
      session_id = response.routed_sessions(0).session_id();
      posted_id = response.message().id();
    }

    // The turn: the queued prompt, handed to the worker as its subscription would.
    const std::optional<std::string> queued = testing::run_bounded(runtime, dispatch->next());
    ASSERT_TRUE(queued);
    // The worker has no subscription of its own here, so the test passes the topic and payload by
    // hand. Waiting for the dispatch runs the turn before the events are read.
    testing::run_bounded(runtime, worker.dispatch(worker::kSessionDispatch, *queued));

    // The channel's events: the post, its route, the agent's reply.
    std::vector<events::ChannelEvent> seen;
    // The size is tested before Read, so the loop stops after the third event instead of blocking
    // for a fourth. If fewer arrive, Read returns false once the stream ends, at the latest on its
    // deadline, and the size check fails.
    events::ChannelEvent event;
    while (seen.size() < 3 && events->Read(&event)) seen.push_back(event);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind(), 1);
    EXPECT_EQ(seen[0].message().id(), posted_id);
    EXPECT_EQ(seen[1].kind(), 2);
    EXPECT_EQ(seen[1].session_id(), session_id);
    EXPECT_EQ(seen[1].subscription(), "watch");
    EXPECT_EQ(seen[2].kind(), 1);
    EXPECT_EQ(seen[2].session_id(), session_id);
    EXPECT_EQ(seen[2].agent(), "scout");
    EXPECT_EQ(seen[2].message().content(), "Freed 4 GiB on db-1.");
    // The watch is still open, and Finish waits for the stream to end, so it is cancelled first.
    // The returned status is ignored because a cancelled call is not expected to be OK.
    watch.TryCancel();
    events->Finish();

    // The channel now holds the post and the agent's public reply, oldest first.
    grpc::ClientContext context;
    deadline(context);
    gateway::ListChannelMessagesRequest list;
    list.set_ns("ops");
    list.set_channel("alerts");
    gateway::ListChannelMessagesResponse page;
    ASSERT_TRUE(client->ListChannelMessages(&context, list, &page).ok());
    ASSERT_EQ(page.messages_size(), 2);
    EXPECT_EQ(page.messages(0).id(), posted_id);
    const records::ChannelMessage& reply = page.messages(1);
    EXPECT_EQ(reply.author_kind(), "agent");
    EXPECT_EQ(reply.author(), "scout");
    EXPECT_EQ(reply.source_session_id(), session_id);
    // The reply carries the id of the post it answers, which links the two messages in the
    // channel.
    EXPECT_EQ(reply.labels().at(std::string(sessions::session_labels::kChannelMessage)), posted_id);
    EXPECT_EQ(reply.labels().at(std::string(sessions::session_labels::kMessageSource)),
              "channel.publish");
  }

  // What the model was asked: the channel prompt with the channel tools offered, then the same
  // conversation with the tool's answer.
  const auto requests = model.requests();
  // One request yields the tool call and the next, carrying the tool's result, yields the closing
  // text. A different count means the turn stopped early or went on after the text.
  ASSERT_EQ(requests.size(), 2u);
  const json first = json::parse(requests[0].body);
  // The body is parsed and dumped again, so the match does not depend on how the client spaced or
  // escaped its JSON. Single quotes need no escaping there.
  EXPECT_THAT(first.dump(), HasSubstr("You are subscribed to Kovra channel 'alerts' as agent "
                                      "'scout'."));
  EXPECT_THAT(first.dump(), HasSubstr("@scout db-1 is at 91% disk"));
  std::vector<std::string> tools;
  for (const json& tool : first.at("tools")) tools.push_back(tool.at("function").at("name"));
  EXPECT_THAT(tools, ::testing::IsSupersetOf({"channel_publish", "channel_skip_reply"}));
  // A bare word is matched because a tool result sent as a JSON string would have its inner quotes
  // escaped.
  EXPECT_THAT(requests[1].body, HasSubstr("messageId"));

  // The routed session's turn ended and released its lock.
  const auto session = testing::run_bounded(
      runtime, control::kv::get_msg<records::Session>(
                   *store, control::keys::session("ops", "scout", session_id)));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status(), "IDLE");
  // Closed while the runtime that drives the call still exists.
  testing::run_bounded(runtime, broker->close());
}

}  // namespace
}  // namespace kovra
