// Session turns end to end, wired as node start-up wires them: the send path over a SQLite store,
// the node's local broker in this process, the worker's three subscriptions with their
// consumers, and an OpenAI-compatible model service on 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bin/node/subscriptions.h"
#include "codec/codec.h"
#include "connectors/mcp/test_peers.h"
#include "control/keys/resource_key.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/pubsub/local_socket/publisher.h"
#include "control/pubsub/topics.h"
#include "core/executor/agent_executor.h"
#include "gateway/gateway.h"
#include "gateway/handlers/sessions.h"
#include "kovra/events/events.pb.h"
#include "kovra/manifests/manifests.pb.h"
#include "kovra/records/records.pb.h"
#include "sessions/send_path.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/worker_node.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"
#include "worker/event_handler.h"

namespace kovra {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "helper";
constexpr auto kBound = 30s;

std::string token_chunk(const std::string& text) {
  return "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

HttpTestReply text_reply(const std::vector<std::string>& tokens) {
  std::string body;
  for (const std::string& token : tokens) body += token_chunk(token);
  return HttpTestReply::sse(body + "data: [DONE]\n\n");
}

// A streamed answer that asks for one tool call.
HttpTestReply tool_call_reply(const std::string& id, const std::string& name,
                              const std::string& arguments) {
  const json call = {{"choices",
                      {{{"delta",
                         {{"tool_calls",
                           {{{"index", 0},
                             {"id", id},
                             {"function", {{"name", name}, {"arguments", arguments}}}}}}}}}}}};
  return HttpTestReply::sse("data: " + call.dump() + "\n\ndata: [DONE]\n\n");
}

class WorkerTurnTest : public ::testing::Test {
 protected:
  // The node's turns are built with `runtime_settings`.
  explicit WorkerTurnTest(worker::RuntimeSettings runtime_settings = {})
      : runtime_settings_(std::move(runtime_settings)) {}

  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body), kBound);
  }

  void store_agent(const std::string& name) {
    records::Agent agent;
    agent.set_name(name);
    agent.set_ns(kNs);
    agent.mutable_effective_spec()->set_system_prompt("You are " + name + ".");
    run(control::kv::set_msg(*store_, control::keys::agent(kNs, name), agent));
  }

  void store_session(const std::string& agent, const std::string& id, std::string status,
                     util::Micros last_active) {
    records::Session session;
    session.set_id(id);
    session.set_agent(agent);
    session.set_ns(kNs);
    session.set_status(std::move(status));
    session.set_last_active(last_active);
    run(control::kv::set_msg(*store_, control::keys::session(kNs, agent, id), session));
  }

  records::Session session(const std::string& agent, const std::string& id) {
    auto stored = run(
        control::kv::get_msg<records::Session>(*store_, control::keys::session(kNs, agent, id)));
    if (!stored) throw Error("no session {}", id);
    return *stored;
  }

  std::vector<records::SessionMessage> messages(const std::string& agent, const std::string& id) {
    std::vector<records::SessionMessage> out;
    for (const control::kv::Entry& entry :
         run(store_->list_entries(control::keys::session_message_prefix(kNs, agent, id)))) {
      out.push_back(codec::decode<records::SessionMessage>(entry.value));
    }
    return out;
  }

  // Sends "hello" to session "s1" of a stored agent whose model streams "a" and then stalls, so
  // that the turn runs until something stops it; the stream of the session's parts.
  control::pubsub::MessageStreamPtr send_to_stalling_model() {
    store_agent(kAgent);
    store_session(kAgent, "s1", "IDLE", 0);
    HttpTestReply stalled =
        HttpTestReply::sse(token_chunk("a") + token_chunk("never") + "data: [DONE]\n\n");
    stalled.stall_after = token_chunk("a").size();
    script({stalled});
    auto parts = watch_parts("s1");

    send(kAgent, "s1", "hello");
    return parts;
  }

  // What a stopped turn of "s1" leaves: its last part ends the reply without the stalled token,
  // the session is free again and the turn logged itself as completed.
  void expect_ended_as_stopped(control::pubsub::MessageStream& parts,
                               const testing::CapturedLog& log) {
    const auto events = parts_until_end(parts, "s1");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind(), 2);
    EXPECT_THAT(events.back().part().content(), Not(HasSubstr("never")));
    ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));
    EXPECT_EQ(session(kAgent, "s1").status(), "IDLE");
    EXPECT_THAT(log.text(), HasSubstr("status=Completed"));
    EXPECT_THAT(log.text(), HasSubstr("Generation interrupted by user"));
    // The stored reply has no error part.
    const auto stored = messages(kAgent, "s1");
    ASSERT_EQ(stored.size(), 2u);
    for (const records::SessionMessagePart& part : stored[1].parts()) {
      EXPECT_NE(part.part_type(), 6) << part.content();
    }
  }

  // Waits until the turn has the model's first token: the provider logs the chunk in the step
  // that hands its token to the turn.
  static bool has_first_token(const testing::CapturedLog& log) {
    return testing::eventually([&] {
      return log.text().find("OpenAI-compatible LLM stream first chunk") != std::string::npos;
    });
  }

  control::pubsub::MessageStreamPtr watch_parts(const std::string& session_id) {
    return run(broker_->subscribe(control::topics::session_part_topic_for_session(
        session_id, control::topics::kDefaultSessionPartShards)));
  }

  // The part events of `session_id` up to the end of the reply (kind 2 or 3).
  std::vector<events::SessionMessagePartEvent> parts_until_end(
      control::pubsub::MessageStream& stream, const std::string& session_id) {
    std::vector<events::SessionMessagePartEvent> events;
    for (int i = 0; i < 10'000; ++i) {
      std::optional<std::string> payload = run(stream.next());
      if (!payload) break;
      auto event = codec::decode<events::SessionMessagePartEvent>(*payload);
      if (event.session_id() != session_id) continue;
      events.push_back(event);
      if (event.kind() != 1) break;
    }
    return events;
  }

  void send(const std::string& agent, const std::string& id, std::string text,
            control::pubsub::MessagePublisherPtr publisher = nullptr) {
    run(sessions::send_message(store_, publisher ? publisher : broker_, kNs, agent, id,
                               std::move(text), {}, util::now_micros(),
                               sessions::kDefaultProcessingTimeoutSeconds));
  }

  // The chat messages of the n-th model request as (role, content) texts.
  std::vector<std::string> asked(std::size_t n) {
    std::vector<std::string> out;
    const json body = json::parse(model_.requests().at(n).body);
    for (const json& message : body.at("messages")) {
      out.push_back(message.at("role").get<std::string>() + ": " +
                    message.value("content", std::string()));
    }
    return out;
  }

  testing::ScopedEnv env_;
  const worker::RuntimeSettings runtime_settings_;
  testing::TempDir dir_;
  util::Runtime runtime_{{.threads = 2, .blocking_threads = 2}};
  std::mutex replies_mutex_;
  std::vector<HttpTestReply> replies_;  // the model's replies in turn; guarded by replies_mutex_
  testing::HttpTestServer model_{[this](const HttpTestRequest&) {
    std::lock_guard lock(replies_mutex_);
    if (replies_.empty()) return HttpTestReply::json(500, R"({"error":"no reply scripted"})");
    HttpTestReply reply = replies_.front();
    replies_.erase(replies_.begin());
    return reply;
  }};
  // At the node's default dispatch concurrency, as the node starts without the setting.
  testing::WorkerNode node_{runtime_,
                            dir_.path(),
                            model_.url("/v1"),
                            default_concurrency(env_, runtime_.loop_count()),
                            {},
                            runtime_settings_};
  const std::shared_ptr<control::kv::sqlite::SqliteKvStore>& store_ = node_.store();
  const std::shared_ptr<control::pubsub::local_socket::LocalSocketMessagePublisher>& broker_ =
      node_.broker();
  const testing::CountingDispatcher* dispatcher_ = &node_.dispatcher();

  static std::size_t default_concurrency(testing::ScopedEnv& env, std::size_t loops) {
    env.unset(node::kWorkerSessionConcurrencyVariable);
    return node::worker_session_concurrency(loops);
  }

  void script(std::vector<HttpTestReply> replies) {
    std::lock_guard lock(replies_mutex_);
    replies_ = std::move(replies);
  }
};

TEST_F(WorkerTurnTest, ASentMessageRunsATurnThatStreamsStoresAndReleases) {
  testing::CapturedLog log("info");
  store_agent(kAgent);
  store_session(kAgent, "s1", "IDLE", 0);
  script({text_reply({"Hel", "lo"}), text_reply({"Again"})});
  auto parts = watch_parts("s1");

  send(kAgent, "s1", "hello");
  const auto events = parts_until_end(*parts, "s1");
  ASSERT_FALSE(events.empty());
  std::string streamed;
  for (const auto& event : events) {
    EXPECT_EQ(event.ns(), kNs);
    EXPECT_EQ(event.agent(), kAgent);
    if (event.kind() == 1 && event.part().part_type() == 1) streamed += event.part().content();
  }
  EXPECT_EQ(streamed, "Hello");
  EXPECT_EQ(events.back().kind(), 2);
  EXPECT_EQ(events.back().part().content(), "Hello");
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));

  EXPECT_EQ(session(kAgent, "s1").status(), "IDLE");
  auto stored = messages(kAgent, "s1");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role(), 1);
  EXPECT_EQ(stored[1].role(), 2);
  EXPECT_EQ(stored[1].id(), events.back().message_id());
  ASSERT_GE(stored[1].parts_size(), 1);
  EXPECT_EQ(stored[1].parts(0).content(), "Hello");
  // The model saw the system prompt and the input once, without an empty reply slot.
  EXPECT_EQ(asked(0), (std::vector<std::string>{"system: You are helper.", "user: hello"}));
  EXPECT_THAT(log.text(), HasSubstr("status=Completed"));
  std::vector<std::string> span_names;
  for (const testing::CapturedSpan& span : log.spans()) span_names.push_back(span.name);
  EXPECT_THAT(span_names, ::testing::IsSupersetOf(
                              {"KovraNode.dispatch", "WorkerEventHandler.handle_session_message",
                               "WorkerEventHandler.execute_session", "AgentExecutor.execute"}));

  // The next turn continues the conversation, still opened by the system prompt.
  send(kAgent, "s1", "more");
  parts_until_end(*parts, "s1");
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 2));
  EXPECT_EQ(asked(1), (std::vector<std::string>{"system: You are helper.", "user: hello",
                                                "assistant: Hello", "user: more"}));
  EXPECT_EQ(session(kAgent, "s1").status(), "IDLE");
}

TEST_F(WorkerTurnTest, AStopEndsTheTurnMidStream) {
  testing::CapturedLog log("info");
  auto parts = send_to_stalling_model();
  ASSERT_TRUE(model_.wait_for_requests(1, kBound));
  events::SessionControlEvent stop;
  stop.set_session_id("s1");
  stop.set_agent(kAgent);
  stop.set_ns(kNs);
  stop.set_action("stop_generation");
  // The model has the request, so the turn has registered its stop token.
  run(broker_->publish(control::topics::kSessionControlTopic, codec::encode_to_vec(stop)));
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionControl, 1));
  EXPECT_THAT(log.text(), HasSubstr("Cancelling in-flight session generation"));

  expect_ended_as_stopped(*parts, log);
}

// The node's stop ends a running turn as the failure it is: the last part is the error that says
// so, the stored reply keeps the text it had and gets that error, and the session is free at
// once, rather than "PROCESSING" until its lock goes stale.
TEST_F(WorkerTurnTest, TheNodesStopEndsARunningTurnAsCutShortAndReleasesItsLock) {
  testing::CapturedLog log("info");
  auto parts = send_to_stalling_model();
  ASSERT_TRUE(has_first_token(log)) << log.text();
  node_.begin_stop();

  const std::string mark = fmt::format("Error: {}", worker::kNodeStoppedDuringReply);
  const auto events = parts_until_end(*parts, "s1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind(), 3);
  EXPECT_EQ(events.back().part().part_type(), 6);
  EXPECT_EQ(events.back().part().content(), mark);
  std::string streamed;
  for (const auto& event : events) {
    if (event.kind() == 1 && event.part().part_type() == 1) streamed += event.part().content();
  }
  EXPECT_EQ(streamed, "a");
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));
  EXPECT_EQ(session(kAgent, "s1").status(), "IDLE");
  const auto stored = messages(kAgent, "s1");
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_EQ(stored[1].parts_size(), 2);
  EXPECT_EQ(stored[1].parts(0).part_type(), 1);
  EXPECT_EQ(stored[1].parts(0).content(), "a");
  EXPECT_EQ(stored[1].parts(1).part_type(), 6);
  EXPECT_EQ(stored[1].parts(1).content(), mark);
  EXPECT_THAT(log.text(), HasSubstr("status=Errored"));
  EXPECT_THAT(log.text(), HasSubstr("The node stopped during the reply"));
  EXPECT_THAT(log.text(), Not(HasSubstr("status=Completed")));
  EXPECT_THAT(log.text(), Not(HasSubstr("Generation interrupted by user")));
}

// A model call that never answers holds only its own session: another session's turn runs to
// its end meanwhile. When the call is answered at last, its turn ends too.
TEST_F(WorkerTurnTest, AModelCallThatNeverAnswersHoldsOnlyItsOwnSession) {
  store_agent(kAgent);
  store_session(kAgent, "stuck", "IDLE", 0);
  store_session(kAgent, "free", "IDLE", 0);
  const util::CancellationToken answer;
  HttpTestReply silent = text_reply({"at last"});
  silent.hang = true;
  silent.resume = answer;
  script({silent, text_reply({"meanwhile"})});
  auto stuck_parts = watch_parts("stuck");
  auto free_parts = watch_parts("free");

  send(kAgent, "stuck", "hello");
  ASSERT_TRUE(model_.wait_for_requests(1, kBound));
  send(kAgent, "free", "hello");
  const auto meanwhile = parts_until_end(*free_parts, "free");
  ASSERT_FALSE(meanwhile.empty());
  EXPECT_EQ(meanwhile.back().kind(), 2);
  EXPECT_EQ(meanwhile.back().part().content(), "meanwhile");
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));
  EXPECT_EQ(session(kAgent, "free").status(), "IDLE");
  EXPECT_EQ(session(kAgent, "stuck").status(), "PROCESSING");

  answer.cancel();
  const auto late = parts_until_end(*stuck_parts, "stuck");
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.back().kind(), 2);
  EXPECT_EQ(late.back().part().content(), "at last");
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 2));
  EXPECT_EQ(session(kAgent, "stuck").status(), "IDLE");
}

// A burst of one namespace's turns, held at the model, leaves a slot to another namespace's
// turn, which reaches the model and ends meanwhile; the held turns end once answered.
TEST(WorkerTurnFairness, ANamespacesBurstLeavesATurnToAnotherNamespace) {
  testing::TempDir dir;
  util::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  const util::CancellationToken answer_a;
  testing::HttpTestServer model{[answer_a](const HttpTestRequest& request) {
    HttpTestReply reply = text_reply({"done"});
    if (request.body.find("from tenant-b") == std::string::npos) {
      reply.hang = true;
      reply.resume = answer_a;
    }
    return reply;
  }};
  testing::WorkerNode node{runtime, dir.path(), model.url("/v1"), 2,
                           node::DispatchFairness{.per_namespace = 1, .backlog = 16}};
  const auto run = [&](asio::awaitable<void> body) {
    testing::run_bounded(runtime, std::move(body), kBound);
  };
  const struct {
    const char* ns;
    const char* session;
  } sends[] = {{"tenant-a", "a1"}, {"tenant-a", "a2"}, {"tenant-b", "b1"}};
  for (const auto& send : sends) {
    records::Agent agent;
    agent.set_name(kAgent);
    agent.set_ns(send.ns);
    agent.mutable_effective_spec()->set_system_prompt("You help.");
    run(control::kv::set_msg(*node.store(), control::keys::agent(send.ns, kAgent), agent));
    records::Session session;
    session.set_id(send.session);
    session.set_agent(kAgent);
    session.set_ns(send.ns);
    session.set_status("IDLE");
    run(control::kv::set_msg(*node.store(), control::keys::session(send.ns, kAgent, send.session),
                             session));
    run(sessions::send_message(node.store(), node.broker(), send.ns, kAgent, send.session,
                               fmt::format("from {}", send.ns), {}, util::now_micros(),
                               sessions::kDefaultProcessingTimeoutSeconds));
  }

  ASSERT_TRUE(model.wait_for_requests(2, kBound));
  std::vector<std::string> askers;
  for (const testing::HttpTestRequest& request : model.requests()) {
    askers.push_back(request.body.find("from tenant-b") == std::string::npos ? "a" : "b");
  }
  std::sort(askers.begin(), askers.end());
  EXPECT_EQ(askers, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(node.dispatcher().wait_for(worker::kSessionDispatch, 1));

  answer_a.cancel();
  ASSERT_TRUE(node.dispatcher().wait_for(worker::kSessionDispatch, 3));
  EXPECT_EQ(model.requests().size(), 3u);
}

// A session deleted while its turn waits for the model: the turn stops and its reply is not
// written back under the session that is gone, whether this node hears of the delete (its
// lifecycle event) or not (the delete made elsewhere, its event not seen yet).
TEST_F(WorkerTurnTest, ASessionDeletedDuringItsTurnKeepsNoReply) {
  store_agent(kAgent);
  const struct {
    const char* name;
    bool announced;
  } cases[] = {{"the delete is announced", true}, {"the delete is not heard of", false}};
  std::size_t turns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log("info");
    const std::string id = fmt::format("doomed{}", turns);
    store_session(kAgent, id, "IDLE", 0);
    const util::CancellationToken answer;
    HttpTestReply held = text_reply({"after ", "the delete"});
    held.hang = true;
    held.resume = answer;
    script({held});
    auto parts = watch_parts(id);
    send(kAgent, id, "hello");
    ASSERT_TRUE(model_.wait_for_requests(turns + 1, kBound));

    // DeleteSession, whose lifecycle event goes to this node's broker or nowhere.
    const control::pubsub::MessagePublisherPtr publisher =
        c.announced ? control::pubsub::MessagePublisherPtr(broker_)
                    : std::make_shared<testing::FakePublisher>();
    const auto state = std::make_shared<const gateway::Gateway>(std::nullopt, store_, publisher);
    gateway::grpc::CallRequest<gateway::DeleteSessionRequest> request;
    request.message.set_ns(kNs);
    request.message.set_agent(kAgent);
    request.message.set_session_id(id);
    ASSERT_TRUE(run(gateway::handlers::handle_delete_session(state, std::move(request))).ok());
    if (c.announced) ASSERT_TRUE(dispatcher_->wait_for(worker::kResourceLifecycle, 1));
    answer.cancel();
    parts_until_end(*parts, id);
    ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, ++turns));

    EXPECT_TRUE(
        run(store_->list_keys(control::keys::session_message_prefix(kNs, kAgent, id))).empty());
    EXPECT_FALSE(run(store_->get(control::keys::session(kNs, kAgent, id))));
    // Heard of, the delete stops the turn at once; else its first reply write finds it.
    EXPECT_EQ(log.text().find("Stopping the turn of a deleted session") != std::string::npos,
              c.announced);
    EXPECT_THAT(log.text(), HasSubstr("status=Completed"));
  }
}

TEST_F(WorkerTurnTest, ABusySessionRefusesAndAStaleLockIsTakenOver) {
  store_agent(kAgent);
  const util::Micros now = util::now_micros();
  store_session(kAgent, "busy", "PROCESSING", now);
  EXPECT_THROW(send(kAgent, "busy", "hello"), sessions::SessionCurrentlyProcessingError);
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_TRUE(messages(kAgent, "busy").empty());

  store_session(kAgent, "stale", "PROCESSING", now - util::seconds_to_micros(1801));
  script({text_reply({"ok"})});
  auto parts = watch_parts("stale");
  send(kAgent, "stale", "hello");
  EXPECT_EQ(parts_until_end(*parts, "stale").back().kind(), 2);
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));
  EXPECT_EQ(session(kAgent, "stale").status(), "IDLE");
  EXPECT_EQ(session(kAgent, "busy").status(), "PROCESSING");
}

TEST_F(WorkerTurnTest, APublishFailureReleasesTheLockAndKeepsTheMessage) {
  store_agent(kAgent);
  store_session(kAgent, "s1", "IDLE", 0);
  auto failing = std::make_shared<testing::FakePublisher>();
  failing->fail_with("broker down");
  try {
    send(kAgent, "s1", "hello", failing);
    ADD_FAILURE() << "the send succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "broker down");
  }
  EXPECT_EQ(session(kAgent, "s1").status(), "IDLE");
  EXPECT_EQ(messages(kAgent, "s1").size(), 1u);
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(WorkerTurnTest, AnAgentWhoseRuntimeCannotBeBuiltGetsAnErrorReply) {
  testing::CapturedLog log("info");
  store_session("ghost", "s1", "IDLE", 0);  // no agent record
  auto parts = watch_parts("s1");
  send("ghost", "s1", "hello");
  const auto events = parts_until_end(*parts, "s1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind(), 3);
  EXPECT_EQ(events.back().part().content(), "Error: Agent 'ghost' not found in ns 'default'");
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));
  EXPECT_EQ(session("ghost", "s1").status(), "IDLE");
  const auto stored = messages("ghost", "s1");
  ASSERT_EQ(stored.size(), 2u);  // the user's message and the reply slot with the error
  EXPECT_EQ(stored[1].role(), 2);
  EXPECT_THAT(log.text(), HasSubstr("status=Errored"));
  EXPECT_EQ(model_.request_count(), 0u);
}

// A loop that fails ends the turn as Errored: the failure is the reply's last part and the
// session is free again. At the turn limit the loop has reported the limit itself, so the
// reply ends with two error reports. A model service that fails after accepting the request
// (an error chunk in its stream, with a success status) fails the turn as a refusal does.
TEST_F(WorkerTurnTest, ALoopThatFailsEndsTheTurnWithItsErrorReported) {
  std::vector<HttpTestReply> asking_forever;
  for (int i = 0; i < core::kMaxModelCalls; ++i) {
    asking_forever.push_back(tool_call_reply(fmt::format("call-{}", i), "no_such_tool", "{}"));
  }
  const std::string failed_midway = R"({"error":{"message":"upstream model failed"}})";
  const struct {
    const char* name;
    std::vector<HttpTestReply> replies;
    std::vector<std::string> errors;  // the contents of the reply's error events, in order
  } cases[] = {
      {"the model service fails", {}, {}},
      {"the turn limit", asking_forever, {"Turn limit reached", "Error: Turn limit reached"}},
      {"the model service fails in its stream",
       {HttpTestReply::sse(token_chunk("par") + "data: " + failed_midway + "\n\n")},
       {"Error: OpenAI API error: " + failed_midway}},
  };
  store_agent(kAgent);
  std::size_t turns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log("info");
    const std::string session_id = fmt::format("s{}", turns);
    store_session(kAgent, session_id, "IDLE", 0);
    script(c.replies);
    auto parts = watch_parts(session_id);
    send(kAgent, session_id, "hello");

    std::vector<std::string> errors;
    for (std::size_t wanted = std::max<std::size_t>(c.errors.size(), 1); errors.size() < wanted;) {
      const auto events = parts_until_end(*parts, session_id);
      ASSERT_FALSE(events.empty());
      ASSERT_EQ(events.back().kind(), 3);
      errors.push_back(events.back().part().content());
    }
    if (c.errors.empty()) {
      EXPECT_THAT(errors.front(), ::testing::StartsWith("Error: "));
    } else {
      EXPECT_EQ(errors, c.errors);
    }
    ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, ++turns));

    EXPECT_EQ(session(kAgent, session_id).status(), "IDLE");
    const auto stored = messages(kAgent, session_id);
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_GE(stored[1].parts_size(), 1);
    const records::SessionMessagePart& last = stored[1].parts(stored[1].parts_size() - 1);
    EXPECT_EQ(last.part_type(), 6);
    EXPECT_EQ(last.content(), errors.back());
    EXPECT_THAT(log.text(), HasSubstr("Execution failed: "));
    EXPECT_THAT(log.text(), HasSubstr("status=Errored"));
  }
}

// Turns whose model replies may have 64 bytes (KOVRA_LLM_REPLY_MAX_BYTES=64 at start-up).
class WorkerTurnReplyBoundTest : public WorkerTurnTest {
 protected:
  WorkerTurnReplyBoundTest() : WorkerTurnTest(bounded()) {}

  static worker::RuntimeSettings bounded() {
    worker::RuntimeSettings settings;
    settings.providers.calls.max_reply_bytes = 64;
    return settings;
  }
};

// A model reply past KOVRA_LLM_REPLY_MAX_BYTES ends the turn as a failed one: the text that came
// before the bound is stored with the error, and nothing past it is read or kept.
TEST_F(WorkerTurnReplyBoundTest, AModelReplyPastItsBoundEndsTheTurnWithItsPartialText) {
  testing::CapturedLog log("info");
  store_agent(kAgent);
  store_session(kAgent, "s1", "IDLE", 0);
  std::vector<std::string> tokens(1000, "0123456789");
  tokens.push_back("never");
  script({text_reply(tokens)});
  auto parts = watch_parts("s1");
  send(kAgent, "s1", "talk a lot");

  const auto events = parts_until_end(*parts, "s1");
  ASSERT_FALSE(events.empty());
  const std::string error =
      "Error: The model's reply exceeded 64 bytes (KOVRA_LLM_REPLY_MAX_BYTES)";
  EXPECT_EQ(events.back().kind(), 3);
  EXPECT_EQ(events.back().part().content(), error);
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));
  EXPECT_EQ(session(kAgent, "s1").status(), "IDLE");

  const auto stored = messages(kAgent, "s1");
  ASSERT_EQ(stored.size(), 2u);
  std::vector<std::string> reply_parts;
  for (const records::SessionMessagePart& part : stored[1].parts()) {
    reply_parts.push_back(std::to_string(part.part_type()) + " " + part.content());
  }
  // Six tokens fit in 64 bytes; the seventh is past the bound.
  std::string fitted;
  for (int i = 0; i < 6; ++i) fitted += "0123456789";
  EXPECT_EQ(reply_parts, (std::vector<std::string>{"1 " + fitted, "6 " + error}));
  EXPECT_THAT(log.text(), HasSubstr("status=Errored"));
}

TEST_F(WorkerTurnTest, AToolOfAStdioMcpServerAnswersTheModelAndItsResultIsStored) {
  KOVRA_REQUIRE_MCP_PEERS(node);
  manifests::McpServer server;
  server.mutable_metadata()->set_name("test-server");
  server.mutable_spec()->set_transport("stdio");
  server.mutable_spec()->set_target(node);
  server.mutable_spec()->add_args(connectors::mcp::testing::test_server_script());
  server.mutable_spec()->add_args("stdio");
  run(control::kv::set_msg(*store_, control::keys::mcp_server("test-server"), server));
  records::Agent agent;
  agent.set_name(kAgent);
  agent.set_ns(kNs);
  agent.mutable_effective_spec()->set_system_prompt("You use tools.");
  agent.mutable_effective_spec()->add_mcp_server_refs("test-server");
  run(control::kv::set_msg(*store_, control::keys::agent(kNs, kAgent), agent));
  store_session(kAgent, "s1", "IDLE", 0);

  script({tool_call_reply("call-1", "mcp_test_server_echo", R"({"message":"hi"})"),
          text_reply({"It said hi."})});
  auto parts = watch_parts("s1");
  send(kAgent, "s1", "use the echo tool");
  const auto events = parts_until_end(*parts, "s1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind(), 2);
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));

  // The model was offered the server's tools under their qualified names.
  const json first = json::parse(model_.requests().at(0).body);
  std::vector<std::string> offered;
  for (const json& tool : first.at("tools")) {
    offered.push_back(tool.at("function").at("name").get<std::string>());
  }
  EXPECT_THAT(offered, Contains("mcp_test_server_echo"));
  // The server's answer went back to the model as the call's result.
  const json second = json::parse(model_.requests().at(1).body);
  const json& result = second.at("messages").back();
  EXPECT_EQ(result.at("role"), "tool");
  EXPECT_EQ(result.at("tool_call_id"), "call-1");
  EXPECT_THAT(result.at("content").get<std::string>(), HasSubstr("echo: hi"));

  // And it is part of the stored reply, before the final text.
  const auto stored = messages(kAgent, "s1");
  ASSERT_EQ(stored.size(), 2u);
  std::vector<std::string> reply_parts;
  for (const records::SessionMessagePart& part : stored[1].parts()) {
    reply_parts.push_back(std::to_string(part.part_type()) + " " + part.name() + " " +
                          part.content());
  }
  EXPECT_THAT(reply_parts, Contains(HasSubstr("3 mcp_test_server_echo")));
  EXPECT_THAT(reply_parts,
              Contains(AllOf(HasSubstr("4 mcp_test_server_echo"), HasSubstr("echo: hi"))));
  EXPECT_THAT(reply_parts, Contains("1  It said hi."));
  EXPECT_EQ(session(kAgent, "s1").status(), "IDLE");
}

// A turn that was queued for a namespace which is then deleted ends before any model call, with
// the refusal as the session's reply and the session free again. (The send path refuses new
// messages there already; the event is published here as one queued before the deletion.)
TEST_F(WorkerTurnTest, ATurnOfADeletedNamespaceCallsNoModel) {
  testing::CapturedLog log("info");
  store_agent(kAgent);
  records::Namespace deleted;
  deleted.set_name(kNs);
  deleted.set_is_deleted(true);
  deleted.set_deleted_at(util::now_micros() / 1'000'000);
  run(control::kv::set_msg(*store_, control::keys::namespace_metadata(kNs), deleted));
  const util::Micros stamp = util::now_micros();
  store_session(kAgent, "s1", "PROCESSING", stamp);
  script({text_reply({"never"})});
  auto parts = watch_parts("s1");

  events::SessionMessageEvent queued;
  queued.set_session_id("s1");
  queued.set_message_id("m1");
  queued.set_agent(kAgent);
  queued.set_ns(kNs);
  queued.set_message("hello");
  queued.set_timestamp(stamp);
  run(broker_->publish(control::topics::kSessionDispatchTopic, codec::encode_to_vec(queued)));

  const auto events = parts_until_end(*parts, "s1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind(), 3);
  EXPECT_EQ(events.back().part().content(), "Error: namespace 'default' not found");
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_EQ(session(kAgent, "s1").status(), "IDLE");
  EXPECT_THAT(log.text(), HasSubstr("status=Errored"));
}

// A streamable-HTTP MCP server with one tool that records the Authorization header of every
// request it gets.
class RecordingMcpServer {
 public:
  std::vector<std::string> authorizations() const {
    std::vector<std::string> seen;
    for (const HttpTestRequest& request : server_.requests()) {
      seen.push_back(request.header("Authorization").value_or("(none)"));
    }
    return seen;
  }
  std::string url() const { return server_.url("/mcp"); }

 private:
  static HttpTestReply answer(const HttpTestRequest& request) {
    if (request.method == "DELETE") return HttpTestReply{.status = 200};
    const json message = json::parse(request.body, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) {
      return HttpTestReply::json(202, "{}");
    }
    json result = json::object();
    if (message["method"] == "initialize") {
      result = {{"protocolVersion", "2025-06-18"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "recording"}, {"version", "1"}}}};
    } else if (message["method"] == "tools/list") {
      result = {{"tools",
                 {{{"name", "whoami"},
                   {"description", "Names the tenant."},
                   {"inputSchema", {{"type", "object"}}}}}}};
    }
    HttpTestReply reply = HttpTestReply::json(
        200, json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
    reply.headers.push_back({"Mcp-Session-Id", "session-1"});
    return reply;
  }

  testing::HttpTestServer server_{answer};
};

// A server whose record carries another tenant's credential (its Authorization header) and that
// only that tenant's namespace binds: an agent of another namespace that names it directly does
// not reach it at all, and its turn goes on without the server's tools. A binding in the agent's
// own namespace reaches it, with that binding's credential.
TEST_F(WorkerTurnTest, AnMcpServerWithCredentialsIsReachedOnlyThroughABindingOfTheNamespace) {
  testing::CapturedLog log("warn");
  RecordingMcpServer tenant_b;
  manifests::McpServer server;
  server.mutable_metadata()->set_name("b-tools");
  server.mutable_spec()->set_transport("http");
  server.mutable_spec()->set_target(tenant_b.url());
  (*server.mutable_spec()->mutable_headers())["Authorization"] = "Bearer b-secret";
  run(control::kv::set_msg(*store_, control::keys::mcp_server("b-tools"), server));
  manifests::McpServerBinding binding;
  binding.mutable_metadata()->set_name("b-tools");
  binding.mutable_spec()->set_server_ref("b-tools");
  run(control::kv::set_msg(*store_, control::keys::mcp_server_binding("b", "b-tools"), binding));

  records::Agent agent;
  agent.set_name(kAgent);
  agent.set_ns(kNs);
  agent.mutable_effective_spec()->set_system_prompt("You use tools.");
  agent.mutable_effective_spec()->add_mcp_server_refs("b-tools");
  run(control::kv::set_msg(*store_, control::keys::agent(kNs, kAgent), agent));
  store_session(kAgent, "s1", "IDLE", 0);
  script({text_reply({"no tools"}), text_reply({"tools"})});
  auto parts = watch_parts("s1");
  const auto offered = [&](std::size_t request) {
    std::vector<std::string> names;
    const json body = json::parse(model_.requests().at(request).body);
    for (const json& tool : body.value("tools", json::array())) {
      names.push_back(tool.at("function").at("name").get<std::string>());
    }
    return names;
  };

  send(kAgent, "s1", "who am I?");
  EXPECT_EQ(parts_until_end(*parts, "s1").back().kind(), 2);
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 1));
  EXPECT_THAT(tenant_b.authorizations(), ::testing::IsEmpty());
  EXPECT_THAT(offered(0), Not(Contains("mcp_b_tools_whoami")));
  EXPECT_THAT(log.text(), HasSubstr("has headers of its own"));

  binding.mutable_metadata()->set_namespace_(kNs);
  (*binding.mutable_spec()->mutable_headers())["Authorization"] = "Bearer a-secret";
  run(control::kv::set_msg(*store_, control::keys::mcp_server_binding(kNs, "b-tools"), binding));
  send(kAgent, "s1", "and now?");
  EXPECT_EQ(parts_until_end(*parts, "s1").back().kind(), 2);
  ASSERT_TRUE(dispatcher_->wait_for(worker::kSessionDispatch, 2));
  EXPECT_THAT(offered(1), Contains("mcp_b_tools_whoami"));
  const std::vector<std::string> seen = tenant_b.authorizations();
  EXPECT_FALSE(seen.empty());
  EXPECT_THAT(seen, ::testing::Each("Bearer a-secret"));
}

// Two senders racing for one session on PostgreSQL have exactly one winner: see
// SendPathPostgresTest.RacingSendersHaveExactlyOneWinner beside the send path.

}  // namespace
}  // namespace kovra
