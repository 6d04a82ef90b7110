/*
 * Runs the session worker's event handler against an in-memory store, publisher and scheduler and
 * compares what it leaves behind: stored replies, the session's status, published parts, log lines
 * and spans. The tests feed encoded events through `dispatch`, or call the lock release, the
 * in-flight map and the panic boundary directly. Failures come from wrapper stores that throw, go
 * away for a number of calls or let another writer in; the fixture's `store_` stays the plain
 * store below them, so a test can seed and read records while the handler's view of the store
 * fails. A handler copies the control plane when it is made, so a test that swaps a store or
 * publisher makes a new handler afterwards.
 */
#include "worker/event_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "connectors/mcp/auth_broker.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "core/executor/agent_executor.h"
#include "net/client.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_mcp_tool_client.h"
#include "testing/fake_publisher.h"
#include "testing/fake_scheduler.h"
#include "testing/fake_store.h"
#include "testing/forwarding_store.h"
#include "testing/http_server.h"
#include "testing/recording_sink.h"
#include "util/error.h"
#include "util/runtime.h"
#include "worker/mcp_registry.h"

namespace kovra::worker {
namespace {

namespace asio = boost::asio;
using ::testing::AllOf;
using ::testing::HasSubstr;
using std::chrono_literals::operator""s;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "helper";
constexpr const char* kSession = "s1";
// The stamp of the test message and of the lock it took. The handler's clock gives `kStamp + 5`,
// so a time that a turn wrote can be told from the stamp it was sent with.
constexpr util::Micros kStamp = 1'700'000'000'000'000;

// The log lines that contain `text`.
std::vector<std::string> lines_with(const testing::CapturedLog& log, std::string_view text) {
  // Keeps the log's order and one entry per matching line, so the size of the result counts how
  // often something was logged.
  std::vector<std::string> found;
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Each test gets a fresh fixture. The declaration order of the members counts: `plane_` takes
// `store_` and `publisher_`, and `handler_` comes last because `make_handler` reads `plane_` and
// the address of `tokens_`.
class WorkerEventHandlerTest : public ::testing::Test {
 protected:
  // Copies `plane_` as it is at the call: a later change of `plane_`, `store_` or `publisher_`
  // does not reach a handler made before. The token cache is shared by address, so it must outlive
  // the handler.
  WorkerEventHandler make_handler() {
    return WorkerEventHandler(std::make_shared<const control::ControlPlane>(plane_),
                              std::make_shared<const config::proto::KovraConfig>(),
                              std::make_shared<const SchedulerRequestAuthenticator>(),
                              WorkerServices{.broker_tokens = &tokens_,
                                             .clock = [] { return kStamp + 5; },
                                             .store_retry = kQuickRetry});
  }

  // Six tries, as the node's default, without the minute of pauses.
  static constexpr util::RetryPolicy kQuickRetry{.attempts = 6,
                                                 .total = std::chrono::milliseconds(6)};

  // The bound of 30 seconds makes a turn that never ends a failed test instead of a run that
  // hangs.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body), 30s);
  }

  // The error text of dispatching `payload` as `type`, or "<ok>".
  std::string dispatch_error(std::optional<std::string_view> type, std::string payload) {
    // Catches only kovra::Error; another exception type escapes and fails the test. `payload` is
    // owned by this call, so the view that `dispatch` gets stays valid until `run` returns.
    try {
      run(handler_.dispatch(type, payload));
    } catch (const Error& error) {
      return error.what();
    }
    return "<ok>";
  }

  // Writes straight to `store_`, past a wrapper that `plane_` may hold. With status "PROCESSING",
  // `last_active` plays the stamp of the send that took the lock. The label is there to show that
  // a release keeps fields it has no business with.
  void store_session(const std::string& status, util::Micros last_active) {
    records::Session session;
    session.set_id(kSession);
    session.set_agent(kAgent);
    session.set_ns(kNs);
    session.set_status(status);
    session.set_last_active(last_active);
    (*session.mutable_labels())["team"] = "blue";
    run(control::kv::set_msg(*store_, session_key(), session));
  }

  // The assistant replies stored in the store, in key order.
  std::vector<records::SessionMessage> stored_replies() const {
    // Returns the session messages of the whole store. The tests never store the user's message,
    // so after one turn the list holds just its reply.
    std::vector<records::SessionMessage> replies;
    for (const control::kv::Entry& row : store_->rows()) {
      if (row.key.kind == "SessionMessage") {
        replies.push_back(codec::decode<records::SessionMessage>(row.value));
      }
    }
    return replies;
  }

  // What a failed turn leaves: the session free again and one reply, ending in an error part.
  void expect_freed_with_an_error_reply() {
    // The session must exist, since the optional is read unchecked. An ASSERT that fails leaves
    // only this helper, and the calling test goes on. One reply is expected because the error
    // version overwrites the empty slot under the same key; a second record would mean that the
    // slot was left behind.
    EXPECT_EQ(session()->status(), "IDLE");
    const std::vector<records::SessionMessage> replies = stored_replies();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_GE(replies[0].parts_size(), 1);
    const records::SessionMessagePart& last = replies[0].parts(replies[0].parts_size() - 1);
    EXPECT_EQ(last.part_type(), 6);
    EXPECT_THAT(last.content(), ::testing::StartsWith("Error: "));
  }

  // Reads through `store_`, not `plane_.kv`, so it works while the handler's store is failing;
  // empty when no session is stored.
  std::optional<records::Session> session() {
    return run(control::kv::get_msg<records::Session>(*store_, session_key()));
  }

  static control::keys::ResourceKey session_key() {
    return control::keys::session(kNs, kAgent, kSession);
  }

  // The timestamp is the lock stamp of the turn: a session stored with `last_active` equal to
  // `kStamp` is freed at the end, one with another stamp is not. The default text has two
  // characters, which the span test counts on.
  static events::SessionMessageEvent message_event(std::string text = "hi") {
    events::SessionMessageEvent event;
    event.set_session_id(kSession);
    event.set_agent(kAgent);
    event.set_ns(kNs);
    event.set_message_id("m-user");
    event.set_timestamp(kStamp);
    event.set_message(std::move(text));
    return event;
  }

  static events::SessionControlEvent control_event(std::string action) {
    events::SessionControlEvent event;
    event.set_session_id(kSession);
    event.set_agent(kAgent);
    event.set_ns(kNs);
    event.set_action(std::move(action));
    return event;
  }

  util::Runtime runtime_{{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  control::ControlPlane plane_{store_, publisher_, std::make_shared<testing::FakeScheduler>()};
  connectors::mcp::AuthBrokerTokens tokens_{
      net::Client::create({.connect_timeout = 5s, .request_timeout = 15s, .total_timeout = 15s}),
      util::now_micros};
  // Holds the first `store_` and `publisher_` for the whole test, whatever the test puts in their
  // place later.
  WorkerEventHandler handler_ = make_handler();
};

TEST_F(WorkerEventHandlerTest, EventTypesAreComparedExactly) {
  // "noop" decodes but is no known action, so the handler logs and ignores it; the expected "<ok>"
  // therefore tests only the choice by type.
  const std::string control = codec::encode_to_vec(control_event("noop"));
  const struct {
    std::optional<std::string_view> type;
    std::string payload;
    std::string error;
  } cases[] = {
      {"session_control", control, "<ok>"},
      {"resource_lifecycle", codec::encode_to_vec(events::LifecycleEvent()), "<ok>"},
      {"Session_control", control, "Unknown worker event type 'Session_control'"},
      {" session_dispatch", control, "Unknown worker event type ' session_dispatch'"},
      {"session_dispatch ", control, "Unknown worker event type 'session_dispatch '"},
      {"", control, "Unknown worker event type ''"},
      {std::nullopt, "\xff\xff\xff", "Received unknown event payload of size 3 bytes"},
  };
  // The wrong types carry a payload that would decode as a control event, which shows that a type
  // that does not match is refused and the decoders are not tried in its place.
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch_error(c.type, c.payload), c.error) << c.type.value_or("<none>");
  }
  // With a known type the decoder's own error comes out, unlike the case without a type, where a
  // decoder that fails only passes the payload on to the next one.
  EXPECT_THAT(dispatch_error("session_dispatch", "\xff\xff\xff"),
              HasSubstr("failed to decode Protobuf message"));
  EXPECT_THAT(dispatch_error("session_control", "\x0a\x05"),
              HasSubstr("failed to decode Protobuf message"));
}

TEST_F(WorkerEventHandlerTest, StopRequestsWithoutARunningTurnChangeNothing) {
  testing::CapturedLog log("info");
  const std::string stop = codec::encode_to_vec(control_event("stop_generation"));
  EXPECT_EQ(dispatch_error("session_control", stop), "<ok>");  // before any turn

  // A turn that fails to build ends at once; a stop afterwards finds nothing either.
  store_session("PROCESSING", kStamp);
  // No agent is stored, so the runtime cannot be built. `dispatch` returns only once the turn has
  // ended, and by then its stop token must be gone from the map.
  run(handler_.dispatch("session_dispatch", codec::encode_to_vec(message_event())));
  EXPECT_EQ(handler_.in_flight->size(), 0u);
  EXPECT_EQ(dispatch_error("session_control", stop), "<ok>");
  EXPECT_EQ(
      dispatch_error("session_control", codec::encode_to_vec(control_event("STOP_GENERATION"))),
      "<ok>");

  // Two of the three requests count as missed, the one before the turn and the one after it. The
  // one in capitals is refused as an action before a turn is looked up, so it appears only among
  // the ignored ones.
  const auto missed =
      lines_with(log, "Session stop requested, but no in-flight generation was registered");
  ASSERT_EQ(missed.size(), 2u);
  EXPECT_THAT(missed[0], AllOf(HasSubstr("namespace=default"), HasSubstr("agent=helper"),
                               HasSubstr("session=s1")));
  const auto ignored = lines_with(log, "Ignoring unknown session control action");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_THAT(ignored[0], AllOf(HasSubstr("WARN"), HasSubstr("session=s1"),
                                HasSubstr("action=STOP_GENERATION")));
}

TEST_F(WorkerEventHandlerTest, InFlightTurnsAreKeyedBySessionAlone) {
  InFlightTurns turns;
  // Copies of a token share one state: the map holds a copy, yet a cancel through the map shows on
  // `second` here.
  const util::CancellationToken first;
  const util::CancellationToken second;
  turns.insert("s1", first);
  turns.insert("s1", second);  // replaces the first without cancelling it
  EXPECT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns.cancel("s1"));
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_EQ(turns.size(), 1u);  // a stop leaves the entry
  turns.remove("s1");
  EXPECT_FALSE(turns.cancel("s1"));
  EXPECT_FALSE(turns.cancel("s2"));
}

// Follows one failed turn through its traces: the stored reply, the published part, the freed
// session, the log and the spans. The failure is the simplest one, an agent that is not in the
// store.
TEST_F(WorkerEventHandlerTest, ARuntimeThatCannotBeBuiltIsReportedAndTheLockReleased) {
  testing::CapturedLog log("info");
  store_session("PROCESSING", kStamp);
  run(handler_.dispatch("session_dispatch", codec::encode_to_vec(message_event())));

  // The reply slot, then the error version of the reply in its place.
  const std::vector<records::SessionMessage> replies = stored_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].role(), 2);
  // The creation time comes from the handler's clock, not from the event's timestamp, which is 5
  // lower.
  EXPECT_EQ(replies[0].created_at(), kStamp + 5);
  ASSERT_GE(replies[0].parts_size(), 1);
  EXPECT_EQ(replies[0].parts(replies[0].parts_size() - 1).content(),
            "Error: Agent 'helper' not found in ns 'default'");

  // The topic is derived from the session id and the default shard count; a handler that published
  // by another shard count could put the events where this lookup finds none.
  const auto events = publisher_->payloads(control::topics::session_part_topic_for_session(
      kSession, control::topics::kDefaultSessionPartShards));
  ASSERT_FALSE(events.empty());
  const auto last = codec::decode<events::SessionMessagePartEvent>(events.back());
  EXPECT_EQ(last.kind(), 3);
  // The event and the stored record must carry the same id, or a reader of the topic could not
  // match the part to its reply.
  EXPECT_EQ(last.message_id(), replies[0].id());
  EXPECT_EQ(last.part().content(), "Error: Agent 'helper' not found in ns 'default'");

  EXPECT_EQ(session()->status(), "IDLE");
  EXPECT_EQ(handler_.in_flight->size(), 0u);
  EXPECT_EQ(lines_with(log,
                       "Failed to build agent runtime: Agent 'helper' not found in ns "
                       "'default'")
                .size(),
            1u);
  const auto completed = lines_with(log, "Session message completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_THAT(completed[0], AllOf(HasSubstr("status=Errored"), HasSubstr("session=s1"),
                                  HasSubstr("tool_calls=0")));
  EXPECT_EQ(lines_with(log, "Handling session message").size(), 1u);

  // The turn's span holds its steps' spans; a failed build has no execute_session span.
  const auto spans = log.spans();
  // Spans are found by name and then tied together by parent id, since the log captures the spans
  // of the whole turn in one list.
  const auto turn_span =
      std::find_if(spans.begin(), spans.end(), [](const testing::CapturedSpan& span) {
        return span.name == "WorkerEventHandler.handle_session_message";
      });
  ASSERT_NE(turn_span, spans.end());
  EXPECT_EQ(turn_span->field_names(),
            (std::vector<std::string>{"namespace", "agent", "session", "message_chars"}));
  EXPECT_EQ(turn_span->value("message_chars"), "2");
  std::vector<std::string> steps;
  // Takes direct children of the turn's span only; a span opened inside a step has that step as
  // its parent and is left out.
  for (const testing::CapturedSpan& span : spans) {
    // The sink's own spans sit beside the steps.
    if (span.parent_id == turn_span->id && !span.name.starts_with("PubSubSessionSink.")) {
      steps.push_back(span.name);
    }
  }
  // The comparison includes the order: the slot is written before the runtime is built, so that a
  // failed build has a reply to put its error in, and the lock is released last.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"WorkerEventHandler.create_reply_slot", "AgentRuntime.build",
                                      "WorkerEventHandler.release_session_lock"}));
}

// A store whose listings fail the way an operation ends when a connect could not even start:
// with operation_aborted, although nothing cancelled the caller.
class AbortShapedListingStore final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  Awaitable<std::vector<control::kv::Entry>> list_entries(control::keys::ResourceList) override {
    // The `co_return` below is never reached, but it makes the function a coroutine, so the
    // exception comes out when the caller awaits the listing and not when it calls it.
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::vector<control::kv::Entry>{};
  }
};

// An operation_aborted that no cancellation of the turn caused is a failure like any other:
// the turn still stores its error reply and frees the session, instead of ending as if it had
// been aborted and leaving the session "PROCESSING" with an empty reply.
TEST_F(WorkerEventHandlerTest, AnAbortShapedFailureIsNoAbortOfTheTurn) {
  // Stored only for the case where the listing fails: the build must find its agent to get as far
  // as reading the history. In the other case the missing agent fails the turn, and the publisher
  // fails on top of it.
  records::Agent agent;
  agent.set_name(kAgent);
  agent.set_ns(kNs);
  agent.mutable_effective_spec();
  const struct {
    const char* name;
    bool store_fails;  // else every publish fails
  } cases[] = {{"the history cannot be read", true}, {"no part can be published", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case; the reply of the case before would otherwise be counted as a second
    // one.
    store_ = std::make_shared<testing::FakeStore>();
    publisher_ = std::make_shared<testing::FakePublisher>();
    store_session("PROCESSING", kStamp);
    if (c.store_fails) {
      run(control::kv::set_msg(*store_, control::keys::agent(kNs, kAgent), agent));
      // Only listings fail. Other calls are forwarded to `store_`, so the reply and the release
      // still reach the records the fixture reads.
      plane_ = {std::make_shared<AbortShapedListingStore>(store_), publisher_, plane_.scheduler};
    } else {
      publisher_->on_publish([](std::string_view, std::string_view) {
        throw boost::system::system_error(asio::error::operation_aborted);
      });
      plane_ = {store_, publisher_, plane_.scheduler};
    }
    const WorkerEventHandler handler = make_handler();
    run(handler.dispatch("session_dispatch", codec::encode_to_vec(message_event())));

    expect_freed_with_an_error_reply();
  }
}

// A store where another writer changes the session between the release's read and its swap,
// `rounds` times.
class InterferingStore final : public testing::ForwardingStore {
 public:
  InterferingStore(control::kv::KeyValueStorePtr inner, int rounds)
      : ForwardingStore(std::move(inner)), rounds_(rounds) {}

  Awaitable<bool> compare_and_swap(control::keys::ResourceKey key,
                                   std::optional<std::string> expected,
                                   std::string new_value) override {
    // Changes the stored session just before the swap, so the caller's `expected` is out of date
    // and the swap fails. Only a label is added: status and stamp stay, so the lock still belongs
    // to the caller and a new try is right. With `rounds` 2 the labels are "writer-1" and
    // "writer-0", and the third swap goes through. The write goes to `inner_` directly, and the
    // session must exist.
    if (key.kind == "Session" && rounds_ > 0) {
      --rounds_;
      auto session = codec::decode<records::Session>(*co_await inner_->get(key));
      (*session.mutable_labels())[fmt::format("writer-{}", rounds_)] = "x";
      co_await inner_->set(key, codec::encode_to_vec(session));
    }
    co_return co_await inner_->compare_and_swap(std::move(key), std::move(expected),
                                                std::move(new_value));
  }

 private:
  int rounds_;
};

// The release must read, check the stamp and swap, and start again when the swap loses. Eight lost
// swaps end it: a ninth would meet no more interference and free the session, which the last case
// rules out.
TEST_F(WorkerEventHandlerTest, TheReleaseFreesOnlyItsOwnLockAndKeepsConcurrentChanges) {
  const struct {
    const char* name;
    std::string status;
    util::Micros last_active;
    int interfering_rounds;
    std::string expected_status;
  } cases[] = {
      {"its own lock is released", "PROCESSING", kStamp, 0, "IDLE"},
      {"a lock a later send took over stays", "PROCESSING", kStamp + 1, 0, "PROCESSING"},
      {"a free session stays free", "IDLE", kStamp, 0, "IDLE"},
      {"a concurrent write is kept and the release retried", "PROCESSING", kStamp, 2, "IDLE"},
      {"eight lost rounds leave the lock", "PROCESSING", kStamp, 8, "PROCESSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_session(c.status, c.last_active);
    // Set before the handler is made, because the handler keeps the plane it was given.
    plane_.kv = std::make_shared<InterferingStore>(store_, c.interfering_rounds);
    const WorkerEventHandler handler = make_handler();
    run(handler.release_session_lock(kNs, kAgent, kSession, kStamp));
    const auto after = session();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status(), c.expected_status);
    EXPECT_EQ(after->last_active(), c.last_active);  // the stamp is never changed
    EXPECT_EQ(after->labels().at("team"), "blue");
    // Each lost swap leaves one label beside "team": 1 + 0 without interference, 1 + 2 = 3 after
    // two rounds, 1 + 8 = 9 after eight. A release that wrote back its old copy of the session
    // would lose some of them.
    EXPECT_EQ(after->labels_size(), 1 + std::min(c.interfering_rounds, 8));
    plane_.kv = store_;
  }
  // A session that is gone stays gone; a failing store is no error.
  run(store_->remove(session_key()));
  // The release must not bring a deleted session back by writing it anew.
  run(handler_.release_session_lock(kNs, kAgent, kSession, kStamp));
  EXPECT_FALSE(session());
  store_->fail_with("unavailable");
  // The store's error must stay inside the release, which tries again by `kQuickRetry` and then
  // gives up; a throw here would fail the test.
  run(handler_.release_session_lock(kNs, kAgent, kSession, kStamp));
  store_->fail_with(std::nullopt);
}

// A store that is away for its next `calls` operations, whatever they are, then answers again:
// a database server that restarts under a running turn.
class RestartingStore final : public testing::ForwardingStore {
 public:
  RestartingStore(control::kv::KeyValueStorePtr inner, int calls)
      : ForwardingStore(std::move(inner)), down_for_(calls) {}

  Awaitable<std::optional<std::string>> get(control::keys::ResourceKey key) override {
    // These overrides are plain functions, not coroutines, so `away` throws at the call itself,
    // before there is anything to await. Listings are not overridden and neither fail nor use up
    // the count.
    away();
    return ForwardingStore::get(std::move(key));
  }
  Awaitable<void> set(control::keys::ResourceKey key, std::string value) override {
    away();
    return ForwardingStore::set(std::move(key), std::move(value));
  }
  Awaitable<bool> compare_and_swap(control::keys::ResourceKey key,
                                   std::optional<std::string> expected,
                                   std::string new_value) override {
    away();
    return ForwardingStore::compare_and_swap(std::move(key), std::move(expected),
                                             std::move(new_value));
  }
  Awaitable<void> remove(control::keys::ResourceKey key) override {
    away();
    return ForwardingStore::remove(std::move(key));
  }

  // Answers every later call.
  void back() { down_for_.store(0); }

 private:
  void away() {
    // `fetch_sub` gives the value before the subtraction: from 4, the calls see 4, 3, 2 and 1 and
    // throw, and the fifth sees 0 and passes. Later values are negative, so the store stays up.
    if (down_for_.fetch_sub(1) > 0) throw Error("connection to server was lost");
  }
  // Atomic because the handler runs on a runtime with two threads while the test's own thread may
  // call `back`.
  std::atomic<int> down_for_;
};

// The end of a turn outlasts a store that is away for a while: its reply is stored and its
// session freed once the store answers again (within the turn's tries, or at the next round of
// end_postponed_turns after them), instead of "PROCESSING" with an empty reply.
TEST_F(WorkerEventHandlerTest, ATurnsEndIsTriedAgainUntilTheStoreIsBack) {
  // Four lost calls are fewer than the six tries of `kQuickRetry`, so even one write that met all
  // four would succeed at its fifth try. A thousand is more than the turn's tries and one further
  // round use up, so the store is still away until `back`.
  const struct {
    const char* name;
    int calls_down;
    bool within_tries;
  } cases[] = {
      {"away for the turn's first steps", 4, true},
      {"away for longer than every try", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log("info");
    store_ = std::make_shared<testing::FakeStore>();
    store_session("PROCESSING", kStamp);
    const auto restarting = std::make_shared<RestartingStore>(store_, c.calls_down);
    plane_.kv = restarting;
    const WorkerEventHandler handler = make_handler();
    run(handler.dispatch("session_dispatch", codec::encode_to_vec(message_event())));
    // Resets the fixture's plane only; `handler` keeps its copy with the restarting store.
    plane_.kv = store_;

    if (c.within_tries) {
      EXPECT_TRUE(lines_with(log, "Failed to persist error message:").empty());
    } else {
      EXPECT_EQ(session()->status(), "PROCESSING");
      // Not even the empty slot is there, as its write failed too. The turn goes on without it,
      // and the final version creates the record.
      EXPECT_TRUE(stored_replies().empty());
      EXPECT_EQ(lines_with(log, "Failed to persist error message:").size(), 1u);
      // The one turn is tried once more, fails and stays kept; a round that forgot it would leave
      // the session "PROCESSING" for good here.
      EXPECT_EQ(run(handler.end_postponed_turns()), 1u);  // still away
      restarting->back();
    }
    // In the first case nothing was postponed, so 0 is returned at once; in the second this round
    // stores the reply and frees the session.
    EXPECT_EQ(run(handler.end_postponed_turns()), 0u);
    expect_freed_with_an_error_reply();
    EXPECT_FALSE(lines_with(log, "trying again").empty());
  }
}

TEST_F(WorkerEventHandlerTest, ThePanicBoundaryNamesHowTheLoopEnded) {
  auto returns = []() -> asio::awaitable<std::string> { co_return "done"; };
  auto errs = []() -> asio::awaitable<std::string> {
    // The unreachable `co_return` in this and the next lambdas matters: without it the throw would
    // happen while `c.loop()` is evaluated as an argument, before the boundary runs. The added
    // context becomes the top-level message, and the cause "socket closed" must not show in the
    // report.
    throw Error("socket closed").with_context("model call failed");
    co_return "";
  };
  auto panics = []() -> asio::awaitable<std::string> {
    throw std::out_of_range("index 7");
    co_return "";
  };
  auto panics_without_text = []() -> asio::awaitable<std::string> {
    // An int has no what(), which leads to the text "unknown panic".
    throw 42;
    co_return "";
  };
  auto cut_by_the_node = []() -> asio::awaitable<std::string> {
    throw core::StoppedByNode();
    co_return "";
  };
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>()> loop;
    ExecutionStatus status;
    std::vector<std::string> sink;
    std::string log;
    // The defaults fit a kovra::Error, whose log line names the agent but no session; the cases
    // that differ set both.
    const char* level = "ERROR";
    bool names_session = false;
  };
  const Case cases[] = {
      {"a normal end", returns, ExecutionStatus::kCompleted, {}, ""},
      {"an error, by its top-level message",
       errs,
       ExecutionStatus::kErrored,
       {"error Error: model call failed"},
       "Execution failed: model call failed"},
      {"another exception is a panic with its text",
       panics,
       ExecutionStatus::kPanicked,
       {"error Error: execution panicked: index 7"},
       "Execution panicked: index 7",
       "ERROR",
       true},
      {"a panic without text",
       panics_without_text,
       ExecutionStatus::kPanicked,
       {"error Error: execution panicked: unknown panic"},
       "Execution panicked: unknown panic",
       "ERROR",
       true},
      {"the node's stop cut the turn short: a failure that says so",
       cut_by_the_node,
       ExecutionStatus::kErrored,
       {"error Error: The node stopped during this reply."},
       "The node stopped during the reply",
       "WARN",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log("info");
    testing::RecordingSink sink;
    // `sink` lives in the loop's body and `run` waits for the end, so it outlives the call as the
    // boundary demands.
    EXPECT_EQ(run(execute_with_panic_boundary(sink, kAgent, kSession, c.loop())), c.status);
    EXPECT_EQ(sink.lines(), c.sink);
    if (c.log.empty()) {
      EXPECT_TRUE(lines_with(log, "Execution").empty());
      continue;
    }
    const auto logged = lines_with(log, c.log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], AllOf(HasSubstr(c.level), HasSubstr("agent=helper")));
    // Checks both ways: the session field must be there where it is expected and absent where it
    // is not.
    EXPECT_EQ(logged[0].find("session=") != std::string::npos, c.names_session);
  }
  EXPECT_EQ(execution_status_name(ExecutionStatus::kCompleted), "Completed");
  EXPECT_EQ(execution_status_name(ExecutionStatus::kErrored), "Errored");
  EXPECT_EQ(execution_status_name(ExecutionStatus::kPanicked), "Panicked");
}

TEST_F(WorkerEventHandlerTest, LifecycleEventsDropTheBrokerTokensOfTheirMcpResources) {
  std::atomic<int> fetches{0};
  testing::HttpTestServer broker([&](const testing::HttpTestRequest&) {
    // Each fetch gets a token of its own, "t1", "t2" and so on. The expiry is in seconds, the
    // clock's microseconds divided by a million, plus an hour, so no entry runs out during the
    // test and a missing one was dropped by an event.
    const nlohmann::json reply = {{"authorization_bearer_token", fmt::format("t{}", ++fetches)},
                                  {"expires_at_unix", util::now_micros() / 1'000'000 + 3600}};
    return testing::HttpTestReply::json(200, reply.dump());
  });
  auto fill = [&](const std::string& ns, const std::string& binding) {
    connectors::mcp::McpConnectionConfig config;
    config.name = "tools";
    config.transport = "http";
    config.target = "http://127.0.0.1:1/mcp";
    config.config_namespace = ns;
    config.binding_name = binding;
    config.auth_broker =
        connectors::mcp::McpAuthBrokerConfig{.kind = "http_bearer", .url = broker.url()};
    const auto broker_config = *config.auth_broker;
    run(tokens_.resolve_broker_bearer_token(config, broker_config, "broker-secret"));
  };
  auto cached = [&](const std::string& ns, const std::string& binding) {
    return tokens_.get_cached_auth_entry({ns, binding, std::nullopt}).has_value();
  };
  auto lifecycle = [&](std::string type, std::string ns, std::string name) {
    events::LifecycleEvent event;
    event.set_resource_type(std::move(type));
    event.set_ns(std::move(ns));
    event.set_name(std::move(name));
    event.set_action(2);
    return codec::encode_to_vec(event);
  };
  // The three entries share either the namespace or the binding name in pairs, so a drop that
  // compared only one of the two would take a neighbour along.
  fill("default", "github");
  fill("default", "slack");
  fill("team", "github");

  // Resource types are compared exactly as well; spellings that differ in case and types without
  // MCP meaning leave the entry alone, even though namespace and name match it.
  for (const char* other : {"Agent", "Session", "mcpserverbinding", "MCPServerBinding"}) {
    EXPECT_EQ(dispatch_error("resource_lifecycle", lifecycle(other, "default", "github")), "<ok>");
  }
  EXPECT_TRUE(cached("default", "github"));

  EXPECT_EQ(
      dispatch_error("resource_lifecycle", lifecycle("McpServerBinding", "default", "github")),
      "<ok>");
  EXPECT_FALSE(cached("default", "github"));
  EXPECT_TRUE(cached("default", "slack"));
  EXPECT_TRUE(cached("team", "github"));

  // The event names none of the cached bindings, yet the remaining entries go: a server change may
  // concern bindings in several namespaces, so nothing is matched.
  EXPECT_EQ(dispatch_error("resource_lifecycle", lifecycle("McpServer", "", "any")), "<ok>");
  EXPECT_FALSE(cached("default", "slack"));
  EXPECT_FALSE(cached("team", "github"));
  EXPECT_EQ(tokens_.fetch_lock_count(), 0u);
}

TEST_F(WorkerEventHandlerTest, LifecycleEventsDropTheCachedMcpServersOfTheirResources) {
  auto client = std::make_shared<testing::FakeMcpToolClient>();
  TurnToolKinds kinds = TurnToolKinds::standard();
  kinds.mcp_client = client;
  // Built by hand because `make_handler` sets no tool kinds; the registry lists servers through
  // the client of these kinds, and the fake counts its listings.
  const WorkerEventHandler handler(
      std::make_shared<const control::ControlPlane>(plane_),
      std::make_shared<const config::proto::KovraConfig>(),
      std::make_shared<const SchedulerRequestAuthenticator>(),
      WorkerServices{.tool_kinds = std::move(kinds), .broker_tokens = &tokens_});
  for (const char* name : {"github", "slack"}) {
    manifests::McpServer server;
    server.mutable_metadata()->set_name(name);
    server.mutable_spec()->set_transport("stdio");
    server.mutable_spec()->set_target(name);
    run(control::kv::set_msg(*store_, control::keys::mcp_server(name), server));
    client->set_tools(name, {{.name = "echo", .input_schema = {}}});
  }
  // Resolves every reference; gives how many listings that took.
  auto resolve_all = [&] {
    // The client's record of listings only grows, so the difference counts the references that
    // were not answered from the cache.
    const std::size_t before = client->listed().size();
    // Three references to two servers: the cache goes by namespace and reference, so "github" is
    // listed once for "default" and once for "team".
    for (const auto& [ns, reference] :
         {std::pair{"default", "github"}, {"default", "slack"}, {"team", "github"}}) {
      run(handler.mcp_registry()->resolve_server(store_, ns, reference));
    }
    return client->listed().size() - before;
  };
  auto lifecycle = [&](std::string type, std::string ns, std::string name) {
    events::LifecycleEvent event;
    event.set_resource_type(std::move(type));
    event.set_ns(std::move(ns));
    event.set_name(std::move(name));
    run(handler.dispatch(kResourceLifecycle, codec::encode_to_vec(event)));
  };

  EXPECT_EQ(resolve_all(), 3u);
  for (const char* other : {"Agent", "Session", "mcpserverbinding", "MCPServer"}) {
    lifecycle(other, "default", "github");
  }
  // No listing at all shows both that the first round filled the cache and that the four events
  // before it dropped nothing.
  EXPECT_EQ(resolve_all(), 0u);
  lifecycle("McpServerBinding", "default", "github");
  // Only "github" in "default" is listed anew; the same name in "team" and the other server in
  // "default" are still cached.
  EXPECT_EQ(resolve_all(), 1u);
  lifecycle("McpServer", "", "unrelated");
  // A server event empties the whole cache whatever name it carries, so the three references are
  // listed again.
  EXPECT_EQ(resolve_all(), 3u);
}

}  // namespace
}  // namespace kovra::worker
