// The chat route's three handlers through its router, against a fake worker that answers every
// queued message with scripted part events on the fake broker, and the session operations over
// an in-memory store.

#include "gateway/chat/chat_api.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "gateway/streaming/session_stream_hub.h"
#include "kovra/records/records.pb.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_server_call.h"
#include "testing/fake_store.h"
#include "testing/fake_worker.h"
#include "testing/nested_json.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/time.h"
#include "util/uuid.h"

namespace kovra::gateway::chat {
namespace {

namespace asio = boost::asio;
namespace keys = control::keys;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testing::FakeReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kNs = "team";
constexpr std::string_view kAgent = "helper";
constexpr std::string_view kSession = "s-1";
// Spells out the three names above by hand. `put_session` files its record under those names, so
// changing one of them without this path would turn the expected replies into 404 answers.
constexpr std::string_view kRoute = "/v1/ui/ns/team/agents/helper/sessions/s-1";

// The idle timer's clock, moved by the test. A wait ends once the clock has been advanced past
// its deadline; a cancelled wait leaves only a token nobody waits on.
class ManualClock {
 public:
  // The lambda is not a coroutine itself: it passes the clock's address to the static `wait`,
  // whose frame holds its own copy of that pointer. A wait can therefore outlive the function
  // object, but not the clock.
  IdleWait wait_function() {
    return [this](milliseconds duration) { return wait(this, duration); };
  }

  // Ends the waits whose deadline has been reached, the exact moment included: a wait of 30 s
  // begun at 0 ends on an advance of 30 s. An ended entry is erased, so its token is cancelled
  // once. Waits that start later count from the new time.
  void advance(milliseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
      if (waiter->first <= now_) {
        waiter->second.cancel();
        waiter = waiters_.erase(waiter);
      } else {
        ++waiter;
      }
    }
  }

  // Waits (bounded) until `count` waits have started.
  bool wait_for_waits(std::size_t count) {
    // `started_` counts the waits since the clock was made and never goes down, so a test with two
    // requests continues the count of the first. False means that 20 real seconds passed without
    // reaching the count.
    std::unique_lock lock(mutex_);
    return started_changed_.wait_for(lock, seconds(20), [&] { return started_ >= count; });
  }

 private:
  static asio::awaitable<void> wait(ManualClock* clock, milliseconds duration) {
    util::CancellationToken fired;
    {
      // The lock ends with this block. The coroutine may resume on another thread, while a
      // std::mutex must be unlocked by the thread that locked it, and `advance` needs the same
      // mutex to end the wait.
      std::lock_guard lock(clock->mutex_);
      // The entry is stored before the new count is announced, so a test that has seen the count
      // knows that `advance` will find this wait. The token in the list is a copy and must share
      // its state with `fired`, because the copy is the one cancelled.
      clock->waiters_.emplace_back(clock->now_ + duration, fired);
      ++clock->started_;
    }
    clock->started_changed_.notify_all();
    co_await fired.cancelled();
  }

  std::mutex mutex_;
  std::condition_variable started_changed_;
  milliseconds now_{0};
  // Each deadline is a point on this clock, not a duration: a wait of 30 s begun when `now_` is 50
  // s is kept as 80 s.
  std::vector<std::pair<milliseconds, util::CancellationToken>> waiters_;
  std::size_t started_ = 0;
};

// Joins a real session hub and gateway to a fake store, broker and worker, and gives each test one
// idle session. Requests go in through `start` or `run`; a test then checks the recorded response,
// the payloads kept by the fake publisher and the hub's listener count. Idle timeouts happen only
// when the test moves `clock_`.
class ChatApi : public ::testing::Test {
 protected:
  ChatApi() {
    options_.idle_wait = clock_.wait_function();
    put_session();
  }

  // The worker's task and the hub's shard tasks wait on streams of the fake publisher; they end
  // here, before the runtime, or they would stay parked there for good.
  ~ChatApi() override {
    worker_.reset();
    testing::run_bounded(runtime_, hub_->close());
  }

  void use_auth(filters::AuthConfig auth) {
    // The new gateway shares the store, publisher and hub of the old one, so `listeners()` and the
    // publisher checks still see its traffic. Only requests started after this call use it,
    // because `router_` reads `gateway_` at the start of each request.
    gateway_ = std::make_shared<const Gateway>(std::move(auth), store_, publisher_, hub_);
  }

  void answer_with(testing::FakeWorker::Script script) {
    // `emplace` destroys an earlier worker before the new one takes over, so at most one script
    // answers. The worker also gets the store, where a reply's `stored` message can be read back
    // by the handler.
    worker_.emplace(runtime_, publisher_, std::move(script), store_);
  }

  // Writes the whole record under one fixed key, so a second call replaces the first. Tests use
  // this to make a session idle again after a message has locked it. A `last_active` of 0 means
  // the current time, which matters for a status of PROCESSING: the lock then looks recent.
  void put_session(std::string_view status = "IDLE", std::int64_t last_active = 0) {
    records::Session record;
    record.set_id(std::string(kSession));
    record.set_agent(std::string(kAgent));
    record.set_ns(std::string(kNs));
    record.set_status(std::string(status));
    record.set_last_active(last_active == 0 ? util::now_micros() : last_active);
    store_->put(keys::session(kNs, kAgent, kSession), codec::encode_to_vec(record));
  }

  static http::RequestHead head(std::string method, std::string path = std::string(kRoute),
                                http::Fields headers = {{"content-type", "application/json"}}) {
    http::RequestHead head;
    head.version = http::HttpVersion::http1_1;
    head.method = std::move(method);
    head.path = std::move(path);
    head.authority = "127.0.0.1";
    head.headers = std::move(headers);
    return head;
  }

  // A call with a whole body, handed to the router; runs it as a task of its own.
  util::Task start(testing::FakeServerCall& call) {
    // The task keeps only the address of `call`, so the caller must keep the call alive until the
    // task has been joined.
    return runtime_.spawn(serve(router_(), &call), "chat-call");
  }

  // Built anew for each request from the current `gateway_` and `options_`, so a test can change
  // either one between two requests.
  http::CallHandler router_() { return http_ui_router(gateway_, options_); }

  // The handler is taken by value so that it lives in this coroutine's frame. `router_()` returns
  // a temporary, and a reference to it would dangle by the time the spawned task runs.
  static asio::awaitable<void> serve(http::CallHandler handler, testing::FakeServerCall* call) {
    co_await handler(*call);
  }

  // A call with a whole body, handed to the router on a task of its own.
  struct Started {
    // Held on the heap because the task points at the call: moving a `Started` out of `start`
    // moves the pointer but leaves the call at its address.
    std::unique_ptr<testing::FakeServerCall> call;
    util::Task task;
  };
  // The body is complete and closed before the task is spawned, so the handler never has to wait
  // for input. An empty string still goes through `add_body`, followed by the end of the body.
  Started start(http::RequestHead request, std::string body) {
    auto call = std::make_unique<testing::FakeServerCall>(std::move(request));
    call->add_body(std::move(body));
    call->end_body();
    util::Task task = start(*call);
    return {std::move(call), std::move(task)};
  }

  testing::FakeServerCall::Response run(http::RequestHead request, std::string body = "") {
    Started started = start(std::move(request), std::move(body));
    // Joining yields the exception the handler ended with, or null. It is thrown again here so
    // that a failing handler fails the test that sent the request instead of showing up as a
    // missing response.
    const std::exception_ptr outcome = testing::run_bounded(runtime_, started.task.join());
    if (outcome) std::rethrow_exception(outcome);
    return started.call->response();
  }

  testing::FakeServerCall::Response post(std::string body,
                                         http::Fields headers = {
                                             {"content-type", "application/json"}}) {
    return run(head("POST", std::string(kRoute), std::move(headers)), std::move(body));
  }

  // Adds up the shards, so a test need not know which one its session falls into. Zero after a
  // request means that the request removed its registration.
  std::size_t listeners() const {
    std::size_t total = 0;
    for (std::uint32_t shard = 0; shard < hub_->shard_count(); ++shard) {
      total += hub_->listener_key_count(shard);
    }
    return total;
  }

  // Stands in for the worker when a test wants to time the parts itself. The session, agent and
  // namespace are overwritten here, so callers fill in only the part. The topic is worked out from
  // the session id and the default shard count; with another count the event could land on a topic
  // the hub does not read for this session.
  void publish_part(events::SessionMessagePartEvent event) {
    event.set_session_id(std::string(kSession));
    event.set_agent(std::string(kAgent));
    event.set_ns(std::string(kNs));
    testing::run_bounded(
        runtime_, publisher_->publish(control::topics::session_part_topic_for_session(
                                          kSession, control::topics::kDefaultSessionPartShards),
                                      codec::encode_to_vec(event)));
  }

  // An empty `content_type` skips the header check. The ASSERT leaves only this helper, not the
  // calling test, but it does keep the lines below from reading an absent head.
  static void expect_answer(const testing::FakeServerCall::Response& response, unsigned status,
                            std::string_view body, std::string_view content_type) {
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->status, status);
    EXPECT_EQ(response.body(), body);
    if (!content_type.empty()) {
      EXPECT_EQ(response.head->headers.first("content-type"), content_type);
    }
  }

  // Checks what the POST and GET streams have in common. `finished` shows that the handler closed
  // the response rather than just stopping to write.
  static void expect_stream_head(const testing::FakeServerCall::Response& response) {
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->status, 200u);
    EXPECT_EQ(response.head->headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.head->headers.first("x-vercel-ai-data-stream"), "v1");
    EXPECT_TRUE(response.finished);
  }

  // Declared first so that it is destroyed last: the hub runs on its executor and the worker on
  // its tasks. The order of the next fields matters as well, since the hub is built from
  // `publisher_` and the gateway from the store, publisher and hub.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  std::shared_ptr<streaming::SessionStreamHub> hub_ =
      std::make_shared<streaming::SessionStreamHub>(publisher_, runtime_.loop_executor(0));
  // No auth configuration by default, so requests without an authorization header are accepted
  // until `use_auth` puts another gateway in place.
  std::shared_ptr<const Gateway> gateway_ =
      std::make_shared<const Gateway>(std::nullopt, store_, publisher_, hub_);
  ManualClock clock_;
  ChatOptions options_;
  std::optional<testing::FakeWorker> worker_;
};

constexpr const char* kHello = R"({"messages":[{"role":"user","content":"Hello"}]})";

// One reply with each kind of part, in the numbering the events use: 1 text, 2 reasoning, 3 tool
// call, 4 tool result, 5 usage. The tool input is sent as q, a and comes out as a, q, because
// members are written in name order. The result line carries the payload's `output` object, not
// the part's content string. The 11 input and 7 output tokens return as promptTokens and
// completionTokens in both closing lines.
TEST_F(ChatApi, PostStreamsAWholeReplyAsGoldenLines) {
  answer_with([](const events::SessionMessageEvent&) {
    return FakeReply{
        .events = {
            testing::part_event(2, "Thinking about \"it\""),
            testing::part_event(1, "Hel"),
            testing::part_event(1, "lo\n"),
            testing::part_event(3, "", "lookup",
                                R"({"tool_call_id":"call-1","input":{"q":"x","a":1}})"),
            testing::part_event(4, "{\"hits\":2}", "lookup",
                                R"({"tool_call_id":"call-1","output":{"hits":2}})"),
            testing::part_event(5, "", "", R"({"output_tokens":7,"input_tokens":11})"),
            testing::done_event(),
        }};
  });
  const auto response = post(kHello);
  expect_stream_head(response);
  EXPECT_EQ(
      response.body(),
      "f:{\"messageId\":\"reply-1\"}\n"
      "g:\"Thinking about \\\"it\\\"\"\n"
      "0:\"Hel\"\n"
      "0:\"lo\\n\"\n"
      "9:{\"args\":{\"a\":1,\"q\":\"x\"},\"toolCallId\":\"call-1\",\"toolName\":\"lookup\"}\n"
      "a:{\"result\":{\"hits\":2},\"toolCallId\":\"call-1\"}\n"
      "h:{\"input_tokens\":11,\"output_tokens\":7}\n"
      "e:{\"finishReason\":\"stop\",\"isContinued\":false,"
      "\"usage\":{\"completionTokens\":7,\"promptTokens\":11}}\n"
      "d:{\"finishReason\":\"stop\",\"usage\":{\"completionTokens\":7,\"promptTokens\":11}}\n");
  // One chunk per line.
  EXPECT_EQ(response.data.size(), 9u);
  // The worker runs on a task of its own, so the test waits until it has finished answering before
  // it reads what the worker received.
  ASSERT_TRUE(worker_->wait_answered(1));
  const auto received = worker_->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message(), "Hello");
  EXPECT_EQ(received[0].session_id(), kSession);
  EXPECT_EQ(listeners(), 0u);
}

// The done event names no message and no text came before it, so the handler falls back to the
// stored session. Both the id in the `f` line and the text come from the stored message. No usage
// part was sent, so the closing lines carry no usage.
TEST_F(ChatApi, PostReadsBackAReplyThatStreamedNoText) {
  // Named after the user's message, as the worker names its reply: the newest key.
  auto reply_id = std::make_shared<std::string>();
  // The script runs on the worker's task. It shares the string with the test, which reads it only
  // after the response has ended.
  answer_with([reply_id](const events::SessionMessageEvent&) {
    records::SessionMessage stored;
    *reply_id = util::new_uuid_v7();
    stored.set_id(*reply_id);
    // Role 2 has to be the assistant's role, and part type 1 below has to be text, or the
    // read-back would pass over this message.
    stored.set_role(2);
    auto* part = stored.add_parts();
    part->set_part_type(1);
    part->set_content("Stored only");
    return FakeReply{.events = {testing::done_event("")}, .stored = stored};
  });
  const auto response = post(kHello);
  expect_stream_head(response);
  EXPECT_EQ(response.body(), "f:{\"messageId\":\"" + *reply_id +
                                 "\"}\n"
                                 "0:\"Stored only\"\n"
                                 "e:{\"finishReason\":\"stop\",\"isContinued\":false}\n"
                                 "d:{\"finishReason\":\"stop\"}\n");
}

// An error event closes the reply without `e` and `d` lines. The first turn has streamed no text,
// so the message appears both as text and as an error; its empty message becomes "Stream error".
// The second turn has already shown "partial", so only the error line follows.
TEST_F(ChatApi, PostEndsAtAFailureEventOrAnEndedStream) {
  answer_with([](const events::SessionMessageEvent& queued) {
    if (queued.message() == "fail") return FakeReply{.events = {testing::error_event("")}};
    return FakeReply{
        .events = {testing::part_event(1, "partial"), testing::error_event("model unavailable")}};
  });
  EXPECT_EQ(post(R"({"messages":[{"content":"fail"}]})").body(),
            "f:{\"messageId\":\"reply-1\"}\n0:\"Stream error\"\n3:\"Stream error\"\n");
  put_session();  // the fake worker does not give the lock back
  EXPECT_EQ(post(kHello).body(),
            "f:{\"messageId\":\"reply-1\"}\n0:\"partial\"\n3:\"model unavailable\"\n");
  EXPECT_EQ(listeners(), 0u);
}

// Bounds the idle limit from both sides: silence of 30 s must end the request, while 20 s since
// the last item must not. The first half gets no event at all, so its body has no `f` line, only
// the error.
TEST_F(ChatApi, PostTimesOutWhenNothingArrivesAndRestartsTheTimerOnEveryItem) {
  answer_with([](const events::SessionMessageEvent&) { return FakeReply{}; });
  {
    auto [call, task] = start(head("POST"), kHello);
    ASSERT_TRUE(clock_.wait_for_waits(1));
    clock_.advance(seconds(30));
    EXPECT_EQ(testing::run_bounded(runtime_, task.join()), nullptr);
    expect_stream_head(call->response());
    EXPECT_EQ(call->response().body(), "3:\"Timed out waiting for assistant response\"\n");
    EXPECT_EQ(listeners(), 0u);
  }
  put_session();
  {
    auto [call, task] = start(head("POST"), kHello);
    // The count is 2 because the first request's wait is included. Seeing it also shows that this
    // request has reached its stream, so the part published below has a listener.
    ASSERT_TRUE(clock_.wait_for_waits(2));
    clock_.advance(seconds(20));
    publish_part(testing::part_event(1, "late"));
    ASSERT_TRUE(clock_.wait_for_waits(3));  // restarted by the item
    // With a limit of 30 s, the wait begun at 30 s on the clock would end at 60 s. The item at 50
    // s starts a new one that ends at 80 s. The clock now stands at 70 s, which would have cut off
    // a timer that was not restarted.
    clock_.advance(seconds(20));            // 40 s after the answer, 20 s after the item
    publish_part(testing::done_event());
    EXPECT_EQ(testing::run_bounded(runtime_, task.join()), nullptr);
    EXPECT_EQ(call->response().body(),
              "f:{\"messageId\":\"reply-1\"}\n0:\"late\"\n"
              "e:{\"finishReason\":\"stop\",\"isContinued\":false}\n"
              "d:{\"finishReason\":\"stop\"}\n");
  }
}

TEST_F(ChatApi, AClientThatGoesAwayLeavesNoListener) {
  answer_with([](const events::SessionMessageEvent&) { return FakeReply{}; });
  auto [call, task] = start(head("POST"), kHello);
  ASSERT_TRUE(clock_.wait_for_waits(1));
  // Checked before the abort, since the zero below would prove nothing if the listener had never
  // been registered.
  EXPECT_EQ(listeners(), 1u);
  // Aborting the task plays the part of a vanished client. The clean-up then has to come from
  // unwinding the handler, because neither an event nor the timer ends this stream.
  task.abort();
  (void)testing::run_bounded(runtime_, task.join());
  EXPECT_EQ(listeners(), 0u);
}

// Bodies that are not JSON, or are nested too deeply, give 400; valid JSON of the wrong shape
// gives 422; a wrong content type gives 415. These answers are plain text, while an empty message
// or a bad header gives a JSON error. The depth rows count the outer object: 127 arrays inside it
// make 128 levels and pass the parser, 128 arrays make 129 and do not.
TEST_F(ChatApi, PostRefusalsAnswerBeforeAnythingStreams) {
  constexpr const char* kJson = "application/json";
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  const struct {
    const char* name;
    std::string body;
    http::Fields headers;
    unsigned status;
    // Left empty where the wording after the prefix comes from the JSON parser; the loop then
    // checks the prefix alone.
    std::string answer;
    const char* content_type;
  } rows[] = {
      {"empty transcript",
       R"({"messages":[]})",
       {{"content-type", "application/json"}},
       400,
       R"({"error":"message content is required"})",
       kJson},
      {"blank messages",
       R"({"messages":[{"content":" \n"},{"parts":[{"type":"image","text":"x"}]}]})",
       {{"content-type", "application/json"}},
       400,
       R"({"error":"message content is required"})",
       kJson},
      {"no messages",
       R"({"msgs":[]})",
       {{"content-type", "application/json"}},
       422,
       "Failed to deserialize the JSON body into the target type: missing field `messages`",
       kPlain},
      {"twice",
       R"({"messages":[],"messages":[]})",
       {{"content-type", "application/json"}},
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `messages`",
       kPlain},
      {"content twice",
       R"({"messages":[{"content":"a","content":"b"}]})",
       {{"content-type", "application/json"}},
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `content`",
       kPlain},
      {"message not an object",
       R"({"messages":["hi"]})",
       {{"content-type", "application/json"}},
       422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"hi\", "
       "expected struct UiMessage",
       kPlain},
      {"not json", "{nope", {{"content-type", "application/json"}}, 400, "", kPlain},
      {"nested 100,000 deep",
       testing::nested_json_arrays(100'000),
       {{"content-type", "application/json"}},
       400,
       "Failed to parse the request body as JSON: JSON nested deeper than 128 levels",
       kPlain},
      {"a message nested 100,000 deep",
       R"({"messages":[)" + testing::nested_json_objects(100'000) + "]}",
       {{"content-type", "application/json"}},
       400,
       "Failed to parse the request body as JSON: JSON nested deeper than 128 levels",
       kPlain},
      {"nested one past the bound",
       R"({"messages":[],"x":)" + testing::nested_json_arrays(128) + "}",
       {{"content-type", "application/json"}},
       400,
       "Failed to parse the request body as JSON: JSON nested deeper than 128 levels",
       kPlain},
      {"nested to the bound",
       R"({"messages":[],"x":)" + testing::nested_json_arrays(127) + "}",
       {{"content-type", "application/json"}},
       400,
       R"({"error":"message content is required"})",
       kJson},
      {"no content type",
       kHello,
       {},
       415,
       "Expected request with `Content-Type: application/json`",
       kPlain},
      {"text content type",
       kHello,
       {{"content-type", "text/plain"}},
       415,
       "Expected request with `Content-Type: application/json`",
       kPlain},
      {"non-ASCII authorization",
       kHello,
       {{"content-type", "application/json"}, {"authorization", "Bearer caf\xc3\xa9"}},
       400,
       R"({"error":"Invalid authorization header"})",
       kJson},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto response = post(row.body, row.headers);
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->status, row.status);
    if (!row.answer.empty()) {
      EXPECT_EQ(response.body(), row.answer);
    } else {
      EXPECT_THAT(response.body(), StartsWith("Failed to parse the request body as JSON: "));
    }
    EXPECT_EQ(response.head->headers.first("content-type"), row.content_type);
  }
  // Nothing subscribed and nothing sent.
  EXPECT_EQ(publisher_->subscribe_calls(), 0u);
  EXPECT_TRUE(publisher_->published().empty());
}

// These requests pass the body checks and fail only while the message is being sent. By then the
// handler is already listening, so each case also checks that the listener is gone. The status
// must still be a plain HTTP answer, which requires that no stream head was written first.
TEST_F(ChatApi, PostAnswersTheSendPathsStatusesAndDropsItsListener) {
  answer_with([](const events::SessionMessageEvent&) { return FakeReply{}; });
  // Busy: locked a moment ago.
  put_session("PROCESSING");
  expect_answer(post(kHello), 409, R"({"error":"Session is currently generating a response."})",
                "application/json");
  EXPECT_EQ(listeners(), 0u);

  store_->fail_with(std::nullopt);
  const auto missing = run(head("POST", "/v1/ui/ns/team/agents/helper/sessions/nobody"), kHello);
  expect_answer(missing, 404, R"({"error":"Session not found"})", "application/json");
  EXPECT_EQ(listeners(), 0u);
  EXPECT_GE(publisher_->subscribe_calls(), 1u);  // subscribed first, then dropped

  // A deleted namespace takes no message.
  put_session();
  records::Namespace deleted;
  deleted.set_name(std::string(kNs));
  deleted.set_is_deleted(true);
  store_->put(keys::namespace_metadata(kNs), codec::encode_to_vec(deleted));
  expect_answer(post(kHello), 404, R"({"error":"Namespace not found"})", "application/json");
  EXPECT_EQ(listeners(), 0u);
  // Covers the busy and missing sessions too: none of the three requests so far reached the
  // dispatch topic.
  EXPECT_TRUE(publisher_->payloads("kovra.session.dispatch").empty());
  // Undone so that the next failure can come only from the broker and not from the namespace
  // check.
  deleted.set_is_deleted(false);
  store_->put(keys::namespace_metadata(kNs), codec::encode_to_vec(deleted));

  put_session();
  publisher_->fail_with("broker down");
  const auto failed = post(kHello);
  ASSERT_TRUE(failed.head);
  EXPECT_EQ(failed.head->status, 500u);
  // Only the prefix is fixed by the route; the rest depends on the error the broker reports.
  EXPECT_THAT(failed.body(), HasSubstr("Failed to send message: "));
  EXPECT_EQ(listeners(), 0u);
}

// With a static token configured, a wrong bearer value gets a 401 with a JSON error and no message
// is dispatched. The same request with the listed token streams as usual, which shows that the
// header alone made the difference.
TEST_F(ChatApi, PostChecksTheCallerAsTheGrpcPortDoes) {
  filters::AuthConfig auth;
  auth.tokens = {"s3cret"};
  auth.mode = filters::AuthMode::kStaticToken;
  use_auth(auth);
  answer_with([](const events::SessionMessageEvent&) {
    return FakeReply{.events = {testing::part_event(1, "ok"), testing::done_event()}};
  });
  const auto refused =
      post(kHello, {{"content-type", "application/json"}, {"authorization", "Bearer wrong"}});
  ASSERT_TRUE(refused.head);
  EXPECT_EQ(refused.head->status, 401u);
  EXPECT_THAT(refused.body(), StartsWith("{\"error\":"));
  EXPECT_TRUE(publisher_->payloads("kovra.session.dispatch").empty());

  const auto accepted =
      post(kHello, {{"content-type", "application/json"}, {"authorization", "Bearer s3cret"}});
  expect_stream_head(accepted);
  EXPECT_THAT(accepted.body(), HasSubstr("0:\"ok\"\n"));
}

// The search runs from the last message back. Blank text is skipped, yet the text that is found
// keeps its spaces, as " hi " shows. Parts are joined only if the content is blank, and only parts
// of type "text" that have a text count: of the five parts in the third row, "a" and "b" remain.
TEST(LastMessageText, TakesTheLastMessageWithText) {
  const struct {
    const char* name;
    std::vector<UiMessage> messages;
    std::optional<std::string> expected;
  } rows[] = {
      {"none", {}, std::nullopt},
      {"content untrimmed", {{" hi ", {}}}, " hi "},
      {"text parts joined",
       {{"",
         {{"text", "a"},
          {"image", "skip"},
          {std::nullopt, "x"},
          {"text", std::nullopt},
          {"text", "b"}}}},
       "ab"},
      {"blank last falls back", {{"before", {}}, {" ", {{"text", "\t"}}}}, "before"},
      {"content wins over parts", {{"c", {{"text", "p"}}}}, "c"},
      {"all blank", {{std::nullopt, {}}, {"  ", {}}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(last_message_text(row.messages), row.expected);
  }
}

TEST(ChatRoute, MatchesTheSessionPathOnly) {
  // The path is split before its segments are decoded, and the query is cut off: `a%3Ab` becomes
  // "a:b" and `x%20y` becomes "x y".
  const auto path = match_chat_route("/v1/ui/ns/a%3Ab/agents/x%20y/sessions/id-1?draft=1");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->ns, "a:b");
  EXPECT_EQ(path->agent, "x y");
  EXPECT_EQ(path->session_id, "id-1");
  // An escape that is not hexadecimal is kept as written instead of making the route fail.
  EXPECT_EQ(match_chat_route("/v1/ui/ns/a/agents/x/sessions/%zz")->session_id, "%zz");
  // Near misses: an empty or absent id, an extra segment, an empty namespace, another version and
  // no leading slash. They are no match, which the router turns into 404.
  for (const char* other :
       {"/v1/ui/ns/a/agents/x/sessions/", "/v1/ui/ns/a/agents/x/sessions",
        "/v1/ui/ns/a/agents/x/sessions/i/more", "/v1/ui/ns//agents/x/sessions/i",
        "/v2/ui/ns/a/agents/x/sessions/i", "v1/ui/ns/a/agents/x/sessions/i"}) {
    EXPECT_FALSE(match_chat_route(other)) << other;
  }
  // %ff is a well-formed escape, but the byte is not UTF-8. This throws instead of returning no
  // match, and the router test below expects 400 for such a path.
  EXPECT_THROW(match_chat_route("/v1/ui/ns/%ff/agents/x/sessions/i"), Error);
}

TEST_F(ChatApi, TheRouterRefusesOtherMethodsAndPaths) {
  const auto put = run(head("PUT"), "{}");
  ASSERT_TRUE(put.head);
  EXPECT_EQ(put.head->status, 405u);
  EXPECT_FALSE(put.head->headers.contains("access-control-allow-origin"));
  EXPECT_EQ(run(head("GET", "/v1/ui/ns/team/agents/helper")).head->status, 404u);
  // %C3 opens a two-byte UTF-8 sequence that is never completed, so the path has the right form
  // but its namespace cannot be decoded.
  EXPECT_EQ(run(head("GET", "/v1/ui/ns/%C3/agents/helper/sessions/s")).head->status, 400u);

  ChatOptions small = options_;
  // `kHello` is 48 bytes long, far above this bound of 8, so the answer must be 413 although the
  // JSON is valid.
  small.max_body_bytes = 8;
  options_ = small;
  const auto large = post(kHello);
  EXPECT_EQ(large.head->status, 413u);
}

// No worker takes part: the test publishes the events itself. Empty text and the unknown part type
// 6 write nothing, a usage payload that does not parse becomes {}, and whatever follows the done
// event is dropped. A failed turn gives a single error line here, unlike the POST stream, which
// may repeat the message as text.
TEST_F(ChatApi, GetFollowsTheLivePartsUntilTheTurnEnds) {
  const struct {
    const char* name;
    std::vector<events::SessionMessagePartEvent> events;
    std::string body;
  } rows[] = {
      {"a whole turn",
       {testing::part_event(1, "Hi"), testing::part_event(1, ""), testing::part_event(2, "r"),
        testing::part_event(3, "", "", ""), testing::part_event(5, "", "", "not json"),
        testing::part_event(6, "error part"), testing::done_event(),
        testing::part_event(1, "after the end")},
       "{\"type\":\"text\",\"value\":\"Hi\"}\n"
       "{\"type\":\"reasoning\",\"value\":\"r\"}\n"
       "TOOL\n"
       "{\"type\":\"usage\",\"value\":{}}\n"},
      {"a failed turn",
       {testing::part_event(1, "a"), testing::error_event("")},
       "{\"type\":\"text\",\"value\":\"a\"}\n{\"type\":\"error\",\"value\":\"Stream error\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeServerCall call(head("GET", std::string(kRoute), {}));
    util::Task task = start(call);
    // The hub's tables can only be polled; the listener is in place before the head goes out.
    ASSERT_TRUE(testing::eventually([&] { return call.head_out(); }));
    // Parts published before the listener exists would not reach this call, so the test makes sure
    // of it first.
    ASSERT_EQ(listeners(), 1u);
    for (const auto& event : row.events) publish_part(event);
    EXPECT_EQ(testing::run_bounded(runtime_, task.join()), nullptr);
    expect_stream_head(call.response());
    std::string body = call.response().body();
    // The tool call was sent without a payload, so its id is a fresh UUID that differs on each
    // run. The line is matched by pattern and then replaced with a fixed word, which lets the rest
    // of the body be compared exactly.
    if (const auto tool = body.find("{\"type\":\"tool_call\""); tool != std::string::npos) {
      const auto end = body.find('\n', tool);
      EXPECT_THAT(
          body.substr(tool, end - tool),
          ::testing::MatchesRegex(
              R"(\{"type":"tool_call","value":\{"args":\{\},"toolCallId":"tool-[0-9a-f-]{36}","toolName":"tool"\}\})"));
      body.replace(tool, end - tool, "TOOL");
    }
    EXPECT_EQ(body, row.body);
    EXPECT_EQ(listeners(), 0u);
  }
}

// A stop request only publishes a control event and answers 204 without a body; it needs no worker
// and does not wait for the turn to end.
TEST_F(ChatApi, DeletePublishesAStopRequest) {
  const auto stopped = run(head("DELETE"), "{}");
  ASSERT_TRUE(stopped.head);
  EXPECT_EQ(stopped.head->status, 204u);
  EXPECT_TRUE(stopped.body().empty());
  const auto control = publisher_->payloads("kovra.session.control");
  ASSERT_EQ(control.size(), 1u);
  const auto event = codec::decode<events::SessionControlEvent>(control[0]);
  EXPECT_EQ(event.session_id(), kSession);
  EXPECT_EQ(event.action(), "stop_generation");

  // The body has to be JSON, but its shape is not checked: "null" gets as far as the session
  // lookup and "[]" as far as the header check. An empty body is not JSON and gives 400.
  const struct {
    const char* name;
    http::RequestHead request;
    std::string body;
    unsigned status;
    std::string answer;
  } rows[] = {
      {"no content type", head("DELETE", std::string(kRoute), {}), "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no body", head("DELETE"), "", 400, ""},
      {"missing session", head("DELETE", "/v1/ui/ns/team/agents/helper/sessions/nobody"), "null",
       404, R"({"error":"Session not found"})"},
      {"bad authorization",
       head("DELETE", std::string(kRoute),
            {{"content-type", "application/json"}, {"authorization", "x\x01"}}),
       "[]", 400, R"({"error":"Invalid authorization header"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto response = run(row.request, row.body);
    ASSERT_TRUE(response.head);
    EXPECT_EQ(response.head->status, row.status);
    if (row.answer.empty()) {
      EXPECT_THAT(response.body(), StartsWith("Failed to parse the request body as JSON: "));
    } else {
      EXPECT_EQ(response.body(), row.answer);
    }
  }
  // Still the one event from the accepted request, so none of the refused ones published a stop.
  EXPECT_EQ(publisher_->payloads("kovra.session.control").size(), 1u);
}

}  // namespace
}  // namespace kovra::gateway::chat
