#include "worker/sink.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "control/pubsub/topics.h"
#include "core/context_budget/context_budget.h"
#include "kovra/events/events.pb.h"
#include "schema/vocabulary.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scoped_env.h"
#include "util/async.h"
#include "util/runtime.h"

namespace kovra::worker {
namespace {

using control::keys::ResourceKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr util::Micros kNow = 1'700'000'000'000'000;
constexpr const char* kNs = "default";
constexpr const char* kAgent = "helper";
constexpr const char* kSessionId = "0190a1b2-0000-7000-8000-000000000001";
constexpr const char* kMessageId = "0190a1b2-0000-7000-8000-0000000000ff";

const ResourceKey& reply_key() {
  static const ResourceKey key =
      control::keys::session_message(kNs, kAgent, kSessionId, kMessageId);
  return key;
}

// A FakeStore that keeps every value written under the reply key, in order, and can hold a
// write at its start until the test lets it go.
class RecordingStore final : public testing::FakeStore {
 public:
  Awaitable<void> set(ResourceKey key, std::string value) override {
    co_await pass_gate();
    const bool reply = key == reply_key();
    co_await FakeStore::set(std::move(key), value);
    if (reply) record(value);
  }
  // The sink's reply writes are swaps on the version it stored last.
  Awaitable<bool> compare_and_swap(ResourceKey key, std::optional<std::string> expected,
                                   std::string value) override {
    co_await pass_gate();
    const bool reply = key == reply_key();
    const bool swapped =
        co_await FakeStore::compare_and_swap(std::move(key), std::move(expected), value);
    if (reply && swapped) record(value);
    co_return swapped;
  }

  // Holds the next writes at their start until the returned guard goes; `held()` opens when
  // one waits.
  util::AsyncMutex::Guard hold_writes() {
    auto gate = std::make_shared<util::AsyncMutex>();
    auto guard = gate->try_lock();
    std::lock_guard lock(mutex_);
    gate_ = gate;
    return std::move(*guard);
  }
  testing::Latch& held() { return held_; }

  std::vector<records::SessionMessage> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  Awaitable<void> pass_gate() {
    std::shared_ptr<util::AsyncMutex> gate;
    {
      std::lock_guard lock(mutex_);
      gate = gate_;
    }
    if (gate) {
      held_.open();
      auto pass = co_await gate->lock();
    }
  }
  void record(const std::string& value) {
    std::lock_guard lock(mutex_);
    writes_.push_back(codec::decode<records::SessionMessage>(value));
  }

  mutable std::mutex mutex_;
  std::shared_ptr<util::AsyncMutex> gate_;
  std::vector<records::SessionMessage> writes_;
  testing::Latch held_;
};

// "id type name content", the parts of a reply as the tests compare them.
std::string describe(const records::SessionMessagePart& part) {
  return part.id() + " " + std::to_string(part.part_type()) + " " + part.name() + " " +
         part.content();
}

std::vector<std::string> describe(const records::SessionMessage& message) {
  std::vector<std::string> out;
  for (const auto& part : message.parts()) out.push_back(describe(part));
  return out;
}

boost::asio::awaitable<void> nothing() { co_return; }

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override { sink_ = make_sink(); }

  std::shared_ptr<PubSubSessionSink> make_sink(SinkSettings settings = {}) {
    auto clock = clock_ms_;
    SinkClocks clocks{
        .steady = [clock] { return kStart + std::chrono::milliseconds(clock->load()); },
        .utc = [clock] { return kNow + clock->load() * 1000; }};
    return std::make_shared<PubSubSessionSink>(store_, publisher_, kNs, kSessionId, kAgent,
                                               kMessageId, reply_key(), std::move(clocks),
                                               SinkWrites{}, std::move(settings));
  }

  // Moves both clocks to `ms` milliseconds after the sink was made.
  void at(std::int64_t ms) { clock_ms_->store(ms); }

  void run(boost::asio::awaitable<void> step) { testing::run_bounded(runtime_, std::move(step)); }

  std::vector<events::SessionMessagePartEvent> events() const {
    std::vector<events::SessionMessagePartEvent> out;
    for (const auto& payload : publisher_->payloads(sink_->part_topic())) {
      out.push_back(codec::decode<events::SessionMessagePartEvent>(payload));
    }
    return out;
  }

  // "kind type name content" of every published event.
  std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
      out.push_back(std::to_string(event.kind()) + " " + std::to_string(event.part().part_type()) +
                    " " + event.part().name() + " " + event.part().content());
    }
    return out;
  }

  std::optional<records::SessionMessage> stored_reply() const {
    const auto bytes = store_->peek(reply_key());
    if (!bytes) return std::nullopt;
    return codec::decode<records::SessionMessage>(*bytes);
  }

  static constexpr std::chrono::steady_clock::time_point kStart{std::chrono::hours(1000)};

  util::Runtime runtime_{util::RuntimeOptions{.threads = 1}};
  std::shared_ptr<std::atomic<std::int64_t>> clock_ms_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  std::shared_ptr<PubSubSessionSink> sink_;
};

TEST(TokenPublishIntervalTest, ReadsMillisecondsStrictly) {
  // The longest interval that a steady clock duration holds.
  const std::int64_t kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::duration::max())
                                    .count();
  struct Case {
    std::optional<std::string> value;
    std::int64_t want_ms;
  };
  const Case cases[] = {
      {std::nullopt, 250},
      {"0", 250},
      {"abc", 250},
      {" 100", 250},
      {"100 ", 250},
      {"-100", 250},
      {"", 250},
      {"+100", 100},
      {"100", 100},
      {"1", 1},
      {"18446744073709551616", 250},  // past 64 bits
      {"18446744073709551615", kLongest},
      {"9223372036854775807", kLongest},
  };
  testing::ScopedEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(parse_token_publish_interval(c.value).count(), c.want_ms);
    env.set(kTokenBatchVariable, c.value);
    EXPECT_EQ(token_publish_interval().count(), c.want_ms);
    // It is compared with steady clock spans; the conversion must not overflow.
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        parse_token_publish_interval(c.value));
    EXPECT_GT(span.count(), 0);
  }
}

// The batching interval is the sink's settings'.
TEST_F(SinkTest, TokensArePublishedAtTheIntervalOfTheSettings) {
  sink_ = make_sink({.token_interval = std::chrono::milliseconds(50)});
  EXPECT_EQ(sink_->token_interval(), std::chrono::milliseconds(50));
  at(10), run(sink_->on_token("a"));
  at(40), run(sink_->on_token("b"));
  EXPECT_TRUE(event_texts().empty());
  at(70), run(sink_->on_token("c"));
  EXPECT_THAT(event_texts(), ElementsAre("1 1  abc"));
}

// Once the loop settles, the batches go out when it settles rather than at the first fragment
// past the interval, so that a batch holds all that came in one read; settle says how long what
// comes next would be held: zero until text has streamed for a whole interval (a reply that
// comes at once is read at once), then until the next batch is due, and zero again after a tool
// call until the next answer's text has streamed for an interval.
TEST_F(SinkTest, SettlingPublishesTheDueBatchesAndSaysHowLongTextIsHeld) {
  using std::chrono::milliseconds;
  const auto settle = [&] {
    milliseconds held{-1};
    run([](PubSubSessionSink& sink, milliseconds& out) -> boost::asio::awaitable<void> {
      out = co_await sink.settle();
    }(*sink_, held));
    return held;
  };
  sink_ = make_sink({.token_interval = milliseconds(100)});
  EXPECT_EQ(settle(), milliseconds(0));  // nothing streams yet
  at(30), run(sink_->on_token("a"));
  EXPECT_EQ(settle(), milliseconds(0));  // text has not streamed for an interval yet
  at(99);
  EXPECT_EQ(settle(), milliseconds(0));
  at(150), run(sink_->on_token("b"));  // past the interval: held for the settle
  at(160), run(sink_->on_token("c"));
  EXPECT_TRUE(event_texts().empty());
  EXPECT_EQ(settle(), milliseconds(100));  // published; more text would wait a whole interval
  EXPECT_THAT(event_texts(), ElementsAre("1 1  abc"));
  at(200);
  EXPECT_EQ(settle(), milliseconds(0));  // nothing came since: what comes may go out at once
  at(230), run(sink_->on_reasoning("r"));
  at(240);
  EXPECT_EQ(settle(), milliseconds(100));  // due since 100 ms after creation: published
  EXPECT_THAT(event_texts(), ElementsAre("1 1  abc", "1 2  r"));
  at(250), run(sink_->on_tool_call("c1", "t", nlohmann::json::object()));
  EXPECT_EQ(settle(), milliseconds(0));  // what was held went out with the tool call
  at(270), run(sink_->on_token("d"));
  EXPECT_EQ(settle(), milliseconds(0));  // due, so published; but the answer's text is new
  at(280), run(sink_->on_done("d"));
  EXPECT_THAT(event_texts(),
              ElementsAre("1 1  abc", "1 2  r", "1 3 t Tool call", "1 1  d", "2 1  d"));
}

// A turn with one tool call: text A streams, usage, the tool call and its result, text B
// streams, usage, done with B as the final text.
TEST_F(SinkTest, TheWorkedTurn) {
  testing::CapturedLog log("trace");
  const SinkSettings settings{.context_budget = {.tool_result_max_chars = 40}};
  sink_ = make_sink(settings);
  const std::string output(200, 'x');
  const std::string preview =
      core::context_budget::tool_result_preview(output, settings.context_budget);
  ASSERT_NE(preview, output);
  const llm::ChatUsage usage1{.input_tokens = 10, .output_tokens = 4, .total_tokens = 14};
  const llm::ChatUsage usage2{
      .input_tokens = 30, .output_tokens = 5, .reasoning_tokens = 2, .total_tokens = 37};

  at(10), run(sink_->on_token("Hel"));
  at(260), run(sink_->on_token("lo"));  // the interval has passed: one batch
  at(270), run(sink_->on_token(" A"));
  at(280), run(sink_->on_usage(usage1));
  at(290), run(sink_->on_tool_call("call-1", "search", nlohmann::json{{"q", "x"}, {"n", 2}}));
  at(300), run(sink_->on_tool_result("call-1", "search", output));
  at(310), run(sink_->on_token("Bye"));
  at(600), run(sink_->on_token(" now"));
  at(610), run(sink_->on_token("!"));
  at(620), run(sink_->on_usage(usage2));
  at(630), run(sink_->on_done("Bye now!"));

  const std::string usage1_json =
      R"({"input_tokens":10,"output_tokens":4,"reasoning_tokens":0,"total_tokens":14})";
  const std::string usage2_json =
      R"({"input_tokens":30,"output_tokens":5,"reasoning_tokens":2,"total_tokens":37})";
  const std::string call_json = R"({"input":{"n":2,"q":"x"},"tool_call_id":"call-1"})";

  EXPECT_THAT(event_texts(), ElementsAre("1 1  Hello", "1 5  ", "1 1   A", "1 3 search Tool call",
                                         "1 4 search " + output, "1 1  Bye now", "1 5  ", "1 1  !",
                                         "2 1  Bye now!"));
  const auto published = events();
  ASSERT_EQ(published.size(), 9u);
  EXPECT_EQ(published[1].part().payload_json(), usage1_json);
  EXPECT_EQ(published[3].part().payload_json(), call_json);
  EXPECT_EQ(published[4].part().payload_json(),
            nlohmann::json({{"output", output}, {"tool_call_id", "call-1"}}).dump());
  EXPECT_EQ(published[6].part().payload_json(), usage2_json);
  for (const auto& event : published) {
    EXPECT_EQ(event.session_id(), kSessionId);
    EXPECT_EQ(event.agent(), kAgent);
    EXPECT_EQ(event.ns(), kNs);
    EXPECT_EQ(event.message_id(), kMessageId);
    EXPECT_EQ(event.part().id(), "");
    EXPECT_EQ(event.timestamp(), event.part().created_at());
  }
  EXPECT_EQ(published[0].timestamp(), kNow + 260'000);
  for (const auto& item : publisher_->published()) {
    EXPECT_EQ(item.topic, control::topics::session_part_topic_for_session(
                              kSessionId, control::topics::kDefaultSessionPartShards));
  }

  // Only the final write: nothing streamed long enough for a partial one.
  const auto writes = store_->writes();
  ASSERT_EQ(writes.size(), 1u);
  const records::SessionMessage& reply = writes[0];
  EXPECT_EQ(reply.id(), kMessageId);
  EXPECT_EQ(reply.role(), 2);
  EXPECT_EQ(reply.created_at(), kNow + 630'000);
  EXPECT_THAT(reply.labels(), IsEmpty());
  EXPECT_THAT(describe(reply),
              ElementsAre("000001 5  ", "000002 1  Hello A", "000003 3 search Tool call",
                          "000004 4 search " + preview, "000005 5  ", "000006 1  Bye now!"));
  EXPECT_EQ(reply.parts(0).payload_json(), usage1_json);
  EXPECT_EQ(reply.parts(0).created_at(), kNow + 280'000);
  EXPECT_EQ(reply.parts(1).created_at(), kNow + 290'000);
  EXPECT_EQ(reply.parts(2).payload_json(), call_json);
  EXPECT_EQ(
      reply.parts(3).payload_json(),
      nlohmann::json({{"output", output}, {"output_preview", preview}, {"tool_call_id", "call-1"}})
          .dump());
  EXPECT_EQ(reply.parts(4).payload_json(), usage2_json);
  EXPECT_EQ(reply.parts(5).created_at(), kNow + 630'000);

  EXPECT_EQ(sink_->summary(), (SinkSummary{.duration_ms = 630,
                                           .input_token_chunks = 6,
                                           .input_token_chars = 15,
                                           .published_token_batches = 4,
                                           .published_token_chars = 15,
                                           .reasoning_chunks = 0,
                                           .reasoning_chars = 0,
                                           .tool_calls = 1,
                                           .tool_results = 1,
                                           .usage_events = 2}));

  int publish_spans = 0;
  for (const auto& span : log.spans()) {
    if (span.name == "PubSubSessionSink.persist_final_message") {
      EXPECT_EQ(span.value("session"), kSessionId);
    }
    if (span.name != "PubSubSessionSink.publish_event") continue;
    ++publish_spans;
    EXPECT_EQ(span.field_names(), (std::vector<std::string>{"namespace", "agent", "session", "kind",
                                                            "part_type", "payload_bytes"}));
  }
  EXPECT_EQ(publish_spans, 9);
}

TEST(CutToolOutputTest, CutsAtACharacterBoundaryAndSaysHowMuch) {
  struct Case {
    std::string output;
    std::size_t max_bytes;
    std::string stored;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\n[tool output cut: 3 bytes of 4]"},
      // "é" is two bytes: a cut inside it keeps the text before it.
      {"a\xc3\xa9z", 2, "a\n[tool output cut: 1 bytes of 4]"},
      {"a\xc3\xa9z", 3, "a\xc3\xa9\n[tool output cut: 3 bytes of 4]"},
      {"xyz", 0, "\n[tool output cut: 0 bytes of 3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(cut_tool_output(c.output, c.max_bytes), c.stored);
  }
}

// A tool output of several megabytes is stored and published cut to the bound, the parts keeping
// their shape; the preview the model's later turns read is made from the whole output.
TEST_F(SinkTest, LongToolOutputsAreStoredAndPublishedCut) {
  const std::string output = "[ns:big]\n" + std::string(3'500'000, 'k');
  const std::string cut = cut_tool_output(output, kDefaultToolOutputMaxBytes);
  ASSERT_EQ(cut, output.substr(0, kDefaultToolOutputMaxBytes) +
                     "\n[tool output cut: 262144 bytes of 3500009]");
  const std::string preview = core::context_budget::tool_result_preview(output, {});

  for (int call = 0; call < 5; ++call) {
    run(sink_->on_tool_result("c" + std::to_string(call), "knowledge_get", output));
  }
  run(sink_->on_done(""));

  const auto published = events();
  ASSERT_EQ(published.size(), 6u);
  for (int call = 0; call < 5; ++call) {
    EXPECT_EQ(published[call].part().content(), cut);
    EXPECT_EQ(
        published[call].part().payload_json(),
        nlohmann::json({{"output", cut}, {"tool_call_id", "c" + std::to_string(call)}}).dump());
  }
  const std::optional<records::SessionMessage> reply = stored_reply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->parts_size(), 5);
  for (int call = 0; call < 5; ++call) {
    EXPECT_EQ(reply->parts(call).content(), preview);
    EXPECT_EQ(reply->parts(call).payload_json(),
              nlohmann::json({{"output", cut},
                              {"output_preview", preview},
                              {"tool_call_id", "c" + std::to_string(call)}})
                  .dump());
  }
  EXPECT_LT(reply->ByteSizeLong(), 2u << 20);

  // The bound is the sink's setting.
  sink_ = make_sink({.max_tool_output_bytes = 4});
  run(sink_->on_tool_result("c", "t", "abcdef"));
  EXPECT_EQ(events().back().part().content(), "abcd\n[tool output cut: 4 bytes of 6]");
}

// The tool outputs of one reply share a bound: each keeps what the earlier ones left, cut and
// marked as one longer than the bound for one output would be.
TEST_F(SinkTest, TheToolOutputsOfAReplyShareOneBound) {
  sink_ = make_sink({.max_tool_output_bytes = 6, .max_reply_tool_output_bytes = 10});
  const std::pair<std::string, std::string> results[] = {
      {"abcd", "abcd"},
      {"efghijk", "efghij\n[tool output cut: 6 bytes of 7]"},
      {"lmn", "\n[tool output cut: 0 bytes of 3]"},
  };
  for (const auto& [output, stored] : results) {
    run(sink_->on_tool_result("c", "t", output));
    EXPECT_EQ(events().back().part().content(), stored) << output;
  }
  run(sink_->on_done(""));
  const std::optional<records::SessionMessage> reply = stored_reply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->parts_size(), 3);
  EXPECT_EQ(nlohmann::json::parse(reply->parts(2).payload_json())["output"],
            "\n[tool output cut: 0 bytes of 3]");
}

// How the stored reply ends for different final texts.
TEST_F(SinkTest, TheFinalTextPart) {
  struct Case {
    std::vector<std::string> tokens;
    std::string final_text;
    std::vector<std::string> want_parts;
  };
  const Case cases[] = {
      {{}, "", {"000001 5  "}},  // only the recorded parts
      {{"Hi", " there"}, "Hi there", {"000001 5  ", "000002 1  Hi there"}},
      {{"abc"}, "xyz", {"000001 5  ", "000002 1  xyz"}},     // not the streamed text
      {{}, "Stopped", {"000001 5  ", "000002 1  Stopped"}},  // nothing streamed
      {{"abc"}, "abcdef", {"000001 5  ", "000002 1  abcdef"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_text);
    publisher_ = std::make_shared<testing::FakePublisher>();
    store_ = std::make_shared<RecordingStore>();
    sink_ = make_sink();
    run(sink_->on_usage({}));
    for (const auto& token : c.tokens) run(sink_->on_token(token));
    run(sink_->on_done(c.final_text));

    const auto reply = stored_reply();
    ASSERT_TRUE(reply);
    EXPECT_THAT(describe(*reply), ElementsAreArray(c.want_parts));
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(event_texts().back(), "2 1  " + c.final_text);
  }
}

TEST_F(SinkTest, TokensHeldAtAPauseGoOutBeforeTheEnd) {
  run(sink_->on_token("tail"));
  run(sink_->on_error("model unavailable"));
  EXPECT_THAT(event_texts(), ElementsAre("1 1  tail", "3 6  model unavailable"));
}

// The text since the last recorded text part, then one error part per report.
TEST_F(SinkTest, ErrorsEndTheStoredReply) {
  run(sink_->on_token("Hello"));
  run(sink_->on_tool_call("c1", "lookup", nlohmann::json::object()));
  run(sink_->on_tool_result("c1", "lookup", "ok"));
  run(sink_->on_token(" world"));
  run(sink_->on_error("model failed"));
  run(sink_->on_error("turn failed"));

  EXPECT_THAT(describe(*stored_reply()),
              ElementsAre("000001 1  Hello", "000002 3 lookup Tool call", "000003 4 lookup ok",
                          "000004 1   world", "000005 6  model failed", "000006 6  turn failed"));
  EXPECT_THAT(event_texts(), ElementsAre("1 1  Hello", "1 3 lookup Tool call", "1 4 lookup ok",
                                         "1 1   world", "3 6  model failed", "3 6  turn failed"));
  EXPECT_EQ(store_->writes().size(), 2u);
}

// Reasoning goes out at most once per interval, each batch one part and one event; what is
// held goes with the next tool call, tool result, usage, done or error.
TEST_F(SinkTest, ReasoningIsBatchedByTheInterval) {
  at(100), run(sink_->on_reasoning("a"));
  at(200), run(sink_->on_reasoning("b"));
  at(250), run(sink_->on_reasoning("c"));  // 250 ms after creation
  at(300), run(sink_->on_reasoning("d"));
  at(310), run(sink_->on_tool_result("c1", "t", "out"));
  at(320), run(sink_->on_token("x"));
  at(330), run(sink_->on_reasoning("r"));
  at(340), run(sink_->on_tool_call("c2", "t", nlohmann::json::object()));
  at(350), run(sink_->on_reasoning("s"));
  at(360), run(sink_->on_usage({}));
  at(370), run(sink_->on_reasoning("u"));
  at(380), run(sink_->on_done("x"));

  EXPECT_THAT(
      describe(*stored_reply()),
      ElementsAre("000001 2  abc", "000002 2  d", "000003 4 t out", "000004 1  x", "000005 2  r",
                  "000006 3 t Tool call", "000007 2  s", "000008 5  ", "000009 2  u"));
  EXPECT_THAT(event_texts(), ElementsAre("1 2  abc", "1 2  d", "1 4 t out", "1 1  x", "1 2  r",
                                         "1 3 t Tool call", "1 2  s", "1 5  ", "1 2  u", "2 1  x"));
  const SinkSummary summary = sink_->summary();
  EXPECT_EQ(summary.reasoning_chunks, 7u);
  EXPECT_EQ(summary.reasoning_chars, 7u);
}

// Partial writes come from tokens only, at most one per 1001 ms and not before 1001 ms after
// creation: the recorded parts so far and the unrecorded text as the provisional part.
TEST_F(SinkTest, PartialWritesWhileTextStreams) {
  at(1000), run(sink_->on_token("a"));
  at(1001), run(sink_->on_token("b"));
  at(1500), run(sink_->on_tool_call("c1", "t", nlohmann::json::object()));
  at(1600), run(sink_->on_tool_result("c1", "t", "out"));
  at(5000), run(sink_->on_reasoning("think"));
  at(5001), run(sink_->on_usage({}));
  at(5002), run(sink_->on_token("c"));
  at(5003), run(sink_->on_token("d"));
  at(6000), run(sink_->on_done("abcd"));

  const auto writes = store_->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_THAT(describe(writes[0]), ElementsAre("000000 1  ab"));
  EXPECT_EQ(writes[0].id(), kMessageId);
  EXPECT_EQ(writes[0].role(), 2);
  EXPECT_EQ(writes[0].created_at(), kNow + 1'001'000);
  EXPECT_THAT(describe(writes[1]),
              ElementsAre("000001 1  ab", "000002 3 t Tool call", "000003 4 t out",
                          "000004 2  think", "000005 5  ", "000000 1  c"));
  EXPECT_THAT(describe(writes[2]),
              ElementsAre("000001 1  ab", "000002 3 t Tool call", "000003 4 t out",
                          "000004 2  think", "000005 5  ", "000006 1  cd"));
}

// A partial write that finds another write of the sink running is dropped; the final write waits
// for the running one and comes last.
TEST_F(SinkTest, APartialWriteGivesWayToARunningWrite) {
  auto hold = store_->hold_writes();
  at(1001), run(sink_->on_token("a"));
  ASSERT_TRUE(store_->held().wait_for(std::chrono::seconds(20)));
  at(2002), run(sink_->on_token("b"));
  run(nothing());  // the second partial write has had its turn
  hold.release();
  at(2100), run(sink_->on_done("ab"));

  const auto writes = store_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(describe(writes[0]), ElementsAre("000000 1  a"));
  EXPECT_THAT(describe(writes[1]), ElementsAre("000001 1  ab"));
}

TEST_F(SinkTest, PublishFailuresLoseEventsButNotTheReply) {
  testing::CapturedLog log("warn");
  publisher_->fail_with("broker unavailable");
  run(sink_->on_token("Hello"));
  run(sink_->on_tool_call("c1", "t", nlohmann::json::object()));
  publisher_->fail_with(std::nullopt);
  // Tool results fail on their own; later events go out again.
  publisher_->on_publish([](std::string_view, std::string_view payload) {
    if (codec::decode<events::SessionMessagePartEvent>(payload).part().part_type() ==
        schema::kToolResultPart) {
      throw Error("payload too large");
    }
  });
  run(sink_->on_tool_result("c1", "t", "out"));
  run(sink_->on_token(" again"));
  run(sink_->on_done(" again"));

  EXPECT_EQ(publisher_->refused(), 3u);
  EXPECT_THAT(event_texts(), ElementsAre("1 1   again", "2 1   again"));
  EXPECT_THAT(describe(*stored_reply()), ElementsAre("000001 1  Hello", "000002 3 t Tool call",
                                                     "000003 4 t out", "000004 1   again"));
  EXPECT_EQ(log.text(), "");
}

TEST_F(SinkTest, StoreFailuresAreLoggedAndTheEventsStillGoOut) {
  testing::CapturedLog log("error");
  store_->fail_with("disk full");
  at(1001), run(sink_->on_token("a"));
  run(sink_->on_error("stopped"));

  EXPECT_THAT(event_texts(), ElementsAre("1 1  a", "3 6  stopped"));
  EXPECT_THAT(log.text(), HasSubstr("Failed to persist partial message: disk full"));
  EXPECT_THAT(log.text(), HasSubstr("Failed to persist error message: disk full"));
  EXPECT_FALSE(stored_reply());

  // The next write replaces the message anyway.
  store_->fail_with(std::nullopt);
  run(sink_->on_error("again"));
  EXPECT_THAT(describe(*stored_reply()),
              ElementsAre("000001 1  a", "000002 6  stopped", "000003 6  again"));

  // A final write that fails leaves the last stored version; the end is still published.
  sink_ = make_sink();
  store_->fail_with("disk full");
  run(sink_->on_done("b"));
  EXPECT_THAT(log.text(), HasSubstr("Failed to persist final message: disk full"));
  EXPECT_EQ(event_texts().back(), "2 1  b");
  store_->fail_with(std::nullopt);
  EXPECT_EQ(stored_reply()->parts_size(), 3);
}

TEST_F(SinkTest, PayloadsThatAreNotJsonBecomeAnEmptyObject) {
  run(sink_->on_tool_call("c1", "t", nlohmann::json{{"text", "\xff"}}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].part().payload_json(), "{}");
  run(sink_->on_done(""));
  EXPECT_EQ(stored_reply()->parts(0).payload_json(), "{}");
}

}  // namespace
}  // namespace kovra::worker
