#include "bin/node/subscriptions.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "bin/node/test_support.h"
#include "codec/codec.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::node {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The message of a task outcome: "" for success.
std::string describe(const std::exception_ptr& outcome) {
  if (!outcome) return "";
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::size_t count_lines_with(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos;
  return count;
}

TEST(WorkerSessionConcurrency, DefaultsToSixtyFourPerLoopWithinItsBounds) {
  const struct {
    std::size_t loops;
    std::size_t expected;
  } cases[] = {{0, 64},
               {1, 64},
               {2, 128},
               {8, 512},
               {16, 1024},
               {64, 1024},
               {std::numeric_limits<std::size_t>::max(), 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loops);
    EXPECT_EQ(default_worker_session_concurrency(c.loops), c.expected);
  }
}

TEST(WorkerSessionConcurrency, ParsesTheVariableAsAnUnsignedDecimal) {
  constexpr std::size_t kLoops = 3;
  const std::size_t kDefault = default_worker_session_concurrency(kLoops);
  const struct {
    std::optional<std::string> value;
    std::size_t expected;
  } cases[] = {
      {std::nullopt, kDefault},
      {"", kDefault},
      {"0", kDefault},
      {"000", kDefault},
      {"-3", kDefault},
      {"abc", kDefault},
      {" 4", kDefault},
      {"4 ", kDefault},
      {"4x", kDefault},
      {"+", kDefault},
      {"++4", kDefault},
      {"\xff", kDefault},
      {"1", 1},
      {"4", 4},
      {"+4", 4},
      {"004", 4},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    kovra::testing::ScopedEnv env;
    env.set(kWorkerSessionConcurrencyVariable, c.value);
    EXPECT_EQ(worker_session_concurrency(kLoops), c.expected);
  }
}

// A consumer on a two-thread runtime, fed by a fake broker, handing payloads to a scripted
// dispatcher.
class SubscriptionTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  util::Task spawn(SubscriptionSpec spec) {
    return run(spawn_subscription(publisher_, spec, dispatcher_, token_));
  }

  std::shared_ptr<fakes::FakeSubscription> subscription() {
    const auto subscriptions = publisher_->subscriptions();
    EXPECT_EQ(subscriptions.size(), 1u);
    return subscriptions.back();
  }

  void push(const std::string& payload) { ASSERT_TRUE(subscription()->queue.try_push(payload)); }

  // The payload whose dispatch begins next.
  std::string next_started() { return run(dispatcher_->started().pop()).value_or("<closed>"); }

  std::string join(const util::Task& task) { return describe(run(task.join())); }

  std::shared_ptr<fakes::FakePublisher> publisher_ = std::make_shared<fakes::FakePublisher>();
  std::shared_ptr<fakes::ScriptedDispatcher> dispatcher_ =
      std::make_shared<fakes::ScriptedDispatcher>();
  util::CancellationToken token_;
  util::Runtime runtime_{{.threads = 2, .blocking_threads = 2}};
};

TEST_F(SubscriptionTest, OpensTheSubscriptionItsSpecNames) {
  const struct {
    const char* name;
    SubscriptionSpec spec;
    std::optional<std::string> shared_name;
  } cases[] = {
      {"own",
       {control::topics::kSessionControlTopic, worker::kSessionControl, 1, std::nullopt},
       std::nullopt},
      {"shared",
       {control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 3, kDispatchSubscription},
       std::string(kDispatchSubscription)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publisher_ = std::make_shared<fakes::FakePublisher>();
    const util::Task task = spawn(c.spec);
    EXPECT_EQ(task.label(), c.spec.topic);
    EXPECT_EQ(subscription()->topic, c.spec.topic);
    EXPECT_EQ(subscription()->shared_name, c.shared_name);
    token_.cancel();
    EXPECT_EQ(join(task), "");
    token_ = util::CancellationToken();
  }
}

TEST_F(SubscriptionTest, SubscribeErrorComesBackUnchangedAndNothingRuns) {
  struct BrokerClosed : Error {
    using Error::Error;
  };
  BrokerClosed closed("socket closed");
  closed.with_context("local socket broker closed before subscribe ack");
  publisher_->fail_subscribe(std::make_exception_ptr(closed));

  try {
    spawn({control::topics::kResourceLifecycleTopic, worker::kResourceLifecycle, 1, std::nullopt});
    FAIL() << "subscribe did not fail";
  } catch (const BrokerClosed& e) {
    EXPECT_EQ(e.chain_text(), "local socket broker closed before subscribe ack: socket closed");
  }
  // No consumer keeps the handler.
  EXPECT_EQ(dispatcher_.use_count(), 1);
  EXPECT_TRUE(publisher_->subscriptions().empty());
}

// The consumers opened before a subscribe that fails have ended, not merely been told to, when
// the failure comes back: nothing of them outlives the start-up that failed.
TEST_F(SubscriptionTest, AFailedSubscribeEndsTheConsumersOpenedBeforeIt) {
  publisher_->fail_subscribe(std::make_exception_ptr(Error("broker refused")), 2);
  const std::size_t faults = util::ownership_faults();
  try {
    run(spawn_worker_subscriptions(publisher_, dispatcher_, token_, 2, DispatchFairness{}));
    FAIL() << "the third subscribe did not fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "broker refused");
  }
  const auto opened = publisher_->subscriptions();
  ASSERT_EQ(opened.size(), 2u);
  for (const auto& subscription : opened) {
    EXPECT_TRUE(subscription->released.is_cancelled()) << subscription->topic;
  }
  EXPECT_EQ(dispatcher_.use_count(), 1);
  EXPECT_EQ(util::ownership_faults(), faults);
  EXPECT_FALSE(token_.is_cancelled());
}

TEST_F(SubscriptionTest, TakesAPayloadOnlyWhileBelowTheLimit) {
  const util::CancellationToken release_a = dispatcher_->hold("a");
  const util::CancellationToken release_b = dispatcher_->hold("b");
  dispatcher_->hold("c").cancel();  // c ends at once, once started
  const util::Task task =
      spawn({control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 2, std::nullopt});
  push("a");
  push("b");
  push("c");

  EXPECT_EQ(next_started(), "a");
  EXPECT_EQ(next_started(), "b");
  release_a.cancel();
  EXPECT_EQ(next_started(), "c");
  release_b.cancel();
  token_.cancel();
  EXPECT_EQ(join(task), "");

  const std::vector<std::string> events = dispatcher_->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_THAT(std::vector(events.begin(), events.begin() + 4),
              ElementsAre("start a", "start b", "end a", "start c"));
  EXPECT_EQ(dispatcher_->max_in_flight(), 2u);
  EXPECT_THAT(dispatcher_->event_types(),
              ElementsAre("session_dispatch", "session_dispatch", "session_dispatch"));
}

// Payloads that have arrived together are taken one after the other, not with a wait on the
// stream each: in a burst the consumer's loop runs turns too, and every wait would put the next
// payload behind their work.
TEST_F(SubscriptionTest, PayloadsThatArrivedTogetherAreTakenWithoutAWaitEach) {
  std::vector<util::CancellationToken> release;
  for (int i = 0; i < 8; ++i) release.push_back(dispatcher_->hold(std::to_string(i)));
  const util::Task task =
      spawn({control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 8, std::nullopt});
  // Pushed on the consumer's own loop, so that all eight are queued before it takes one.
  run([this]() -> asio::awaitable<void> {
    for (int i = 0; i < 8; ++i) push(std::to_string(i));
    co_return;
  }());
  std::set<std::string> started;
  for (int i = 0; i < 8; ++i) started.insert(next_started());
  EXPECT_EQ(started.size(), 8u);
  // The wait that took the first, and at most the one that waits for what comes next.
  EXPECT_LE(subscription()->waits.load(), 2);
  for (const util::CancellationToken& token : release) token.cancel();
  token_.cancel();
  EXPECT_EQ(join(task), "");
  EXPECT_EQ(dispatcher_->max_in_flight(), 8u);
}

// A handling that starts while no other runs stays on the consumer's loop, which has just taken
// its payload, instead of waking another loop.
TEST_F(SubscriptionTest, AHandlingThatRunsAloneStaysOnTheConsumersLoop) {
  const util::Task task =
      spawn({control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 2, std::nullopt});
  for (const std::string payload : {"a", "b", "c"}) {
    push(payload);
    EXPECT_EQ(next_started(), payload);
    ASSERT_TRUE(kovra::testing::eventually(
        [&] { return count_lines_with(dispatcher_->events(), "end " + payload) == 1; }));
  }
  auto thread_id = []() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  };
  // The consumer runs on the loop that spawn's caller ran on.
  EXPECT_THAT(dispatcher_->start_threads(), ElementsAre(run(thread_id())));
  token_.cancel();
  EXPECT_EQ(join(task), "");
  EXPECT_EQ(dispatcher_->max_in_flight(), 1u);
}

// The turns of one subscription use every core: its handlings go to the runtime's loops in turn.
TEST_F(SubscriptionTest, HandlingsRunOnTheRuntimesLoopsInTurn) {
  const util::CancellationToken release_a = dispatcher_->hold("a");
  const util::CancellationToken release_b = dispatcher_->hold("b");
  const util::Task task =
      spawn({control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 2, std::nullopt});
  push("a");
  push("b");
  EXPECT_EQ(next_started(), "a");
  EXPECT_EQ(next_started(), "b");
  EXPECT_EQ(dispatcher_->start_threads().size(), runtime_.loop_count());
  release_a.cancel();
  release_b.cancel();
  token_.cancel();
  EXPECT_EQ(join(task), "");
  EXPECT_EQ(dispatcher_->max_in_flight(), 2u);
}

TEST_F(SubscriptionTest, AFailedHandlingIsLoggedOnceAndTheNextIsHandled) {
  kovra::testing::CapturedLog log("info");
  Error refused("root cause");
  refused.with_context("Received unknown event payload of size 3 bytes");
  dispatcher_->fail("bad", std::make_exception_ptr(refused));
  const util::Task task =
      spawn({control::topics::kSessionControlTopic, worker::kSessionControl, 1, std::nullopt});
  push("bad");
  push("good");

  EXPECT_EQ(next_started(), "bad");
  EXPECT_EQ(next_started(), "good");
  token_.cancel();
  EXPECT_EQ(join(task), "");

  EXPECT_THAT(dispatcher_->events(), ElementsAre("start bad", "end bad", "start good", "end good"));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(count_lines_with(lines, "Colocated worker dispatch failed"), 1u) << log.text();
  EXPECT_THAT(log.text(), HasSubstr("ERROR"));
  EXPECT_THAT(log.text(), HasSubstr("kovra_node: Colocated worker dispatch failed "
                                    "event_type=session_control "
                                    "error=Received unknown event payload of size 3 bytes"));
  EXPECT_THAT(log.text(), Not(HasSubstr("root cause")));
}

// After the cancel the stream is released at once and nothing more is taken, while the running
// handling goes on to its end: with room for another payload (the consumer was waiting on the
// stream) and without (it was waiting for a slot).
TEST_F(SubscriptionTest, CancelReleasesTheStreamAndDrains) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    publisher_ = std::make_shared<fakes::FakePublisher>();
    dispatcher_ = std::make_shared<fakes::ScriptedDispatcher>();
    token_ = util::CancellationToken();
    const util::CancellationToken release = dispatcher_->hold("running");
    const util::Task task = spawn(
        {control::topics::kSessionDispatchTopic, worker::kSessionDispatch, limit, std::nullopt});
    const auto stream = subscription();
    push("running");
    EXPECT_EQ(next_started(), "running");

    token_.cancel();
    ASSERT_TRUE(stream->queue.try_push("late"));
    run(stream->released.cancelled());
    EXPECT_FALSE(task.done());
    release.cancel();
    EXPECT_EQ(join(task), "");

    // "late" may have reached the stream's pending read, but it is not handled.
    EXPECT_THAT(dispatcher_->events(), ElementsAre("start running", "end running"));
  }
}

// The key of a test payload: its text before the first "/"; none without one.
std::optional<std::string> key_before_slash(std::string_view payload) {
  const std::size_t slash = payload.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(payload.substr(0, slash));
}

// The dispatch subscription with payloads keyed by key_before_slash.
SubscriptionSpec keyed_spec(std::size_t concurrency, std::size_t per_key, std::size_t backlog) {
  SubscriptionSpec spec{control::topics::kSessionDispatchTopic, worker::kSessionDispatch,
                        concurrency, std::nullopt};
  spec.concurrency_key = key_before_slash;
  spec.per_key_concurrency = per_key;
  spec.backlog = backlog;
  return spec;
}

TEST_F(SubscriptionTest, OneKeysBurstLeavesSlotsToTheOtherKeys) {
  std::map<std::string, util::CancellationToken> release;
  for (const char* payload : {"A/1", "A/2", "A/3", "A/4", "A/5", "B/1"}) {
    release[payload] = dispatcher_->hold(payload);
  }
  const util::Task task = spawn(keyed_spec(3, 2, 16));
  for (const auto& [payload, token] : release) push(payload);

  // A's burst takes two of the three slots; B's message, behind three more of A's, the third.
  std::set<std::string> first;
  for (int i = 0; i < 3; ++i) first.insert(next_started());
  EXPECT_THAT(first, ElementsAre("A/1", "A/2", "B/1"));
  // A's held messages follow one by one, in order, as A's handlings end.
  for (const auto& [ends, starts] : std::vector<std::pair<std::string, std::string>>{
           {"A/1", "A/3"}, {"A/2", "A/4"}, {"B/1", ""}, {"A/3", "A/5"}}) {
    release[ends].cancel();
    if (!starts.empty()) EXPECT_EQ(next_started(), starts) << "after " << ends;
  }
  for (const auto& [payload, token] : release) token.cancel();
  token_.cancel();
  EXPECT_EQ(join(task), "");
  EXPECT_EQ(dispatcher_->max_in_flight(), 3u);
}

TEST_F(SubscriptionTest, HeldPayloadsAreBoundedAndNotHandledAfterTheStop) {
  const util::CancellationToken release_a1 = dispatcher_->hold("A/1");
  const util::CancellationToken release_a2 = dispatcher_->hold("A/2");
  const util::CancellationToken release_b1 = dispatcher_->hold("B/1");
  const util::Task task = spawn(keyed_spec(3, 1, 1));
  for (const char* payload : {"A/1", "A/2", "B/1", "A/3"}) push(payload);

  EXPECT_EQ(next_started(), "A/1");
  // A/2 fills the backlog: the stream is read on only once A/2 has started, though a slot is
  // free for B/1.
  release_a1.cancel();
  std::set<std::string> next;
  for (int i = 0; i < 2; ++i) next.insert(next_started());
  EXPECT_THAT(next, ElementsAre("A/2", "B/1"));
  const std::vector<std::string> events = dispatcher_->events();
  const auto position = [&](std::string_view event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_LT(position("end A/1"), position("start B/1"));

  // A/3 waits behind A/2 when the node stops: it is not handled.
  token_.cancel();
  release_a2.cancel();
  release_b1.cancel();
  EXPECT_EQ(join(task), "");
  EXPECT_THAT(dispatcher_->events(), Not(::testing::Contains("start A/3")));
}

TEST(WorkerDispatchFairness, DefaultsToHalfTheSlotsPerNamespace) {
  const struct {
    std::size_t concurrency;
    std::optional<std::string> per_namespace;
    std::optional<std::string> backlog;
    std::size_t expected_per_namespace;
    std::size_t expected_backlog;
  } cases[] = {
      {64, std::nullopt, std::nullopt, 32, kDefaultWorkerDispatchBacklog},
      {3, std::nullopt, std::nullopt, 2, kDefaultWorkerDispatchBacklog},
      {1, std::nullopt, std::nullopt, 1, kDefaultWorkerDispatchBacklog},
      {64, "8", "100", 8, 100},
      {64, "0", "x", 32, kDefaultWorkerDispatchBacklog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    kovra::testing::ScopedEnv env;
    env.set(kWorkerNamespaceConcurrencyVariable, c.per_namespace);
    env.set(kWorkerDispatchBacklogVariable, c.backlog);
    const DispatchFairness fairness = worker_dispatch_fairness(c.concurrency);
    EXPECT_EQ(fairness.per_namespace, c.expected_per_namespace);
    EXPECT_EQ(fairness.backlog, c.expected_backlog);
  }
  // The dispatch subscription keys its payloads by the session message's namespace.
  events::SessionMessageEvent event;
  event.set_ns("tenant-a:team");
  event.set_session_id("s1");
  EXPECT_EQ(session_message_namespace(codec::encode_to_vec(event)), "tenant-a:team");
  EXPECT_EQ(session_message_namespace("\xff\xff"), std::nullopt);
  const SubscriptionSpec dispatch = worker_subscriptions(4, {.per_namespace = 2, .backlog = 9})[0];
  EXPECT_EQ(dispatch.concurrency_key, &session_message_namespace);
  EXPECT_EQ(dispatch.per_key_concurrency, 2u);
  EXPECT_EQ(dispatch.backlog, 9u);
}

TEST_F(SubscriptionTest, AnEmptyPayloadIsHandledAndMeasuredAsZeroBytes) {
  kovra::testing::CapturedLog log("info");
  const util::Task task =
      spawn({control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 4, std::nullopt});
  push("");
  push("four");
  EXPECT_EQ(next_started(), "");
  EXPECT_EQ(next_started(), "four");
  token_.cancel();
  EXPECT_EQ(join(task), "");

  EXPECT_THAT(log.text(), HasSubstr(" INFO kovra_node: Starting node worker subscription "
                                    "topic=kovra.session.dispatch event_type=session_dispatch "
                                    "concurrency=4\n"));
  std::vector<std::string> sizes;
  for (const kovra::testing::CapturedSpan& span : log.spans()) {
    if (span.name != "KovraNode.dispatch") continue;
    EXPECT_THAT(span.field_names(),
                ElementsAre("topic", "event_type", "worker.session_concurrency", "payload_bytes"));
    EXPECT_EQ(span.value("topic"), "kovra.session.dispatch");
    EXPECT_EQ(span.value("event_type"), "session_dispatch");
    EXPECT_EQ(span.value("worker.session_concurrency"), "4");
    sizes.push_back(span.value("payload_bytes").value_or("<none>"));
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_THAT(sizes, ElementsAre("0", "4"));
}

// Handlings that interleave within the task each keep a span of their own: what a handling logs
// while another one runs is inside its own span only.
TEST_F(SubscriptionTest, InterleavedHandlingsKeepTheirOwnSpans) {
  kovra::testing::CapturedLog log("info");
  const util::CancellationToken release_a = dispatcher_->hold("a");
  const util::CancellationToken release_bb = dispatcher_->hold("bb");
  dispatcher_->fail("a", std::make_exception_ptr(Error("refused")));
  dispatcher_->fail("bb", std::make_exception_ptr(Error("refused")));
  const util::Task task =
      spawn({control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 2, std::nullopt});
  push("a");
  push("bb");
  push("c");
  EXPECT_EQ(next_started(), "a");
  EXPECT_EQ(next_started(), "bb");
  release_a.cancel();
  // c is taken once a's handling, its log line included, is over; bb still runs.
  EXPECT_EQ(next_started(), "c");
  release_bb.cancel();
  token_.cancel();
  EXPECT_EQ(join(task), "");

  std::vector<std::string> sizes;
  for (const std::string& line : log.lines()) {
    if (line.find("Colocated worker dispatch failed") == std::string::npos) continue;
    std::size_t spans = 0;
    for (std::size_t at = line.find("KovraNode.dispatch{"); at != std::string::npos;
         at = line.find("KovraNode.dispatch{", at + 1)) {
      ++spans;
    }
    EXPECT_EQ(spans, 1u) << line;
    const std::size_t at = line.find("payload_bytes=");
    ASSERT_NE(at, std::string::npos) << line;
    sizes.push_back(line.substr(at, line.find('}', at) - at));
  }
  EXPECT_THAT(sizes, ElementsAre("payload_bytes=1", "payload_bytes=2")) << log.text();
}

// A stream that ends by itself is drained like a cancel, then reported: the node must not run on
// without the subscription.
TEST_F(SubscriptionTest, AStreamThatEndsByItselfEndsTheTaskWithAnError) {
  kovra::testing::CapturedLog log("info");
  const util::CancellationToken release = dispatcher_->hold("running");
  const util::Task task =
      spawn({control::topics::kSessionDispatchTopic, worker::kSessionDispatch, 2, std::nullopt});
  const auto stream = subscription();
  push("running");
  EXPECT_EQ(next_started(), "running");

  stream->queue.close();
  run(stream->released.cancelled());
  EXPECT_FALSE(task.done());
  EXPECT_THAT(log.text(), Not(HasSubstr("ended unexpectedly")));
  release.cancel();

  EXPECT_EQ(join(task), "Worker subscription to kovra.session.dispatch ended unexpectedly");
  EXPECT_THAT(dispatcher_->events(), ElementsAre("start running", "end running"));
  EXPECT_THAT(log.text(), HasSubstr("ERROR kovra_node: Worker subscription ended unexpectedly "
                                    "topic=kovra.session.dispatch\n"));
}

}  // namespace
}  // namespace kovra::node
