#include "gateway/streaming/session_stream_hub.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/local_socket/publisher.h"
#include "control/pubsub/topics.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::gateway::streaming {
namespace {

using TaskState = SessionStreamHub::TaskState;
using std::chrono::seconds;

std::uint32_t shard_of(const std::string& session_id) {
  return control::topics::session_part_shard(session_id,
                                             control::topics::kDefaultSessionPartShards);
}

// `count` session ids on `shard`, in a bounded search.
std::vector<std::string> ids_on_shard(std::uint32_t shard, std::size_t count) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1'000'000 && ids.size() < count; ++i) {
    std::string id = fmt::format("session-{}", i);
    if (shard_of(id) == shard) ids.push_back(std::move(id));
  }
  return ids;
}

// A session id on a shard other than `shard`'s.
std::string id_off_shard(std::uint32_t shard) {
  for (int i = 0;; ++i) {
    std::string id = fmt::format("other-{}", i);
    if (shard_of(id) != shard) return id;
  }
}

events::SessionMessagePartEvent part_event(const SessionStreamTarget& target,
                                           const std::string& content) {
  events::SessionMessagePartEvent event;
  event.set_session_id(target.session_id);
  event.set_agent(target.agent);
  event.set_ns(target.ns);
  event.set_kind(1);
  event.mutable_part()->set_part_type(1);
  event.mutable_part()->set_content(content);
  return event;
}

// How the publisher hands the shards their parts: to a subscriber task through a stream, or in
// its own context, as the node's broker in this process does. Every case of the fixture runs
// over both.
enum class Delivery { kTask, kInContext };

class SessionStreamHubTest : public ::testing::TestWithParam<Delivery> {
 protected:
  SessionStreamHubTest() { publisher_->deliver_in_context(in_context()); }

  static bool in_context() { return GetParam() == Delivery::kInContext; }

  void TearDown() override {
    if (hub_) run(hub_->close());
  }

  std::unique_ptr<SessionStreamHub> make_hub(SessionStreamHubOptions options = {}) {
    return std::make_unique<SessionStreamHub>(
        publisher_, boost::asio::any_io_executor(runtime_.loop_executor(1)), options);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body), seconds(20));
  }

  SessionStreamReceiver subscribe(std::vector<SessionStreamTarget> targets) {
    return run(hub_->subscribe_many(std::move(targets)));
  }

  std::string subscribe_error(std::vector<SessionStreamTarget> targets) {
    try {
      subscribe(std::move(targets));
    } catch (const Error& error) {
      return error.what();
    }
    return "<no error>";
  }

  void publish_raw(const std::string& session_id, const std::string& payload) {
    run(publisher_->publish(control::topics::session_part_topic_for_session(
                                session_id, control::topics::kDefaultSessionPartShards),
                            payload));
  }

  void publish(const SessionStreamTarget& target, const std::string& content) {
    publish_raw(target.session_id, codec::encode_to_vec(part_event(target, content)));
  }

  // The content of the stream's next item, which must be an event.
  std::string next_content(SessionStreamReceiver& receiver) {
    std::optional<SessionStreamItem> item = run(receiver.next());
    if (!item) return "<end>";
    if (const auto* status = std::get_if<grpc::CallStatus>(&*item)) {
      return fmt::format("<status {}: {}>", grpc::code_name(status->code), status->message);
    }
    return std::get<SessionStreamEvent>(*item)->part().content();
  }

  bool ended(SessionStreamReceiver& receiver) { return !run(receiver.next()).has_value(); }

  std::string topic_of(const std::string& session_id) {
    return control::topics::session_part_topic_for_session(
        session_id, control::topics::kDefaultSessionPartShards);
  }

  util::Runtime runtime_{{.threads = 4}};
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  std::unique_ptr<SessionStreamHub> hub_ = make_hub();
};

TEST_P(SessionStreamHubTest, ListenerKeyIsTheSessionsCanonicalKey) {
  EXPECT_EQ(SessionStreamTarget("team:a", "helper", "s/1").listener_key(),
            control::keys::session("team:a", "helper", "s/1").canonical());
  EXPECT_NE(SessionStreamTarget("ns", "a", "s").listener_key(),
            SessionStreamTarget("ns", "b", "s").listener_key());
}

TEST_P(SessionStreamHubTest, RefusesAnEmptyBatch) {
  EXPECT_EQ(subscribe_error({}), "session stream batch must contain at least one target");
  EXPECT_EQ(publisher_->subscribe_calls(), 0u);
}

TEST_P(SessionStreamHubTest, TwoWatchersEachReceiveEveryEventUntilDropped) {
  const SessionStreamTarget target("default", "helper", "session-a");
  const std::uint32_t shard = shard_of(target.session_id);
  std::optional<SessionStreamReceiver> first = subscribe({target});
  SessionStreamReceiver second = subscribe({target});
  EXPECT_EQ(publisher_->subscribe_calls(), 1u);
  EXPECT_EQ(hub_->task_state(shard), TaskState::kRunning);

  for (const char* content : {"one", "two", "three"}) publish(target, content);
  for (const char* content : {"one", "two", "three"}) {
    EXPECT_EQ(next_content(*first), content);
    EXPECT_EQ(next_content(second), content);
  }

  first.reset();
  EXPECT_EQ(hub_->listener_key_count(shard), 1u);
  publish(target, "four");
  EXPECT_EQ(next_content(second), "four");

  { SessionStreamReceiver last = std::move(second); }
  EXPECT_EQ(hub_->listener_key_count(shard), 0u);
}

TEST_P(SessionStreamHubTest, EventsReachOnlyTheStreamsOfTheirKey) {
  const SessionStreamTarget watched("ns1", "agent1", "session-k");
  const SessionStreamTarget other_agent("ns1", "agent2", "session-k");
  const SessionStreamTarget other_ns("ns2", "agent1", "session-k");
  const SessionStreamTarget nobody("ns1", "agent1", ids_on_shard(shard_of("session-k"), 2)[1]);

  // One session listed twice is one registration.
  SessionStreamReceiver twice = subscribe({watched, watched});
  SessionStreamReceiver by_agent = subscribe({other_agent});
  SessionStreamReceiver by_ns = subscribe({other_ns});
  EXPECT_EQ(hub_->listener_key_count(shard_of("session-k")), 3u);

  publish(watched, "for watched");
  publish(nobody, "for nobody");
  publish(other_agent, "for other agent");
  publish(other_ns, "for other ns");
  publish(watched, "watched again");

  // Each stream's first item is its own: nothing else reached it before.
  EXPECT_EQ(next_content(twice), "for watched");
  EXPECT_EQ(next_content(twice), "watched again");
  EXPECT_EQ(next_content(by_agent), "for other agent");
  EXPECT_EQ(next_content(by_ns), "for other ns");
  EXPECT_EQ(hub_->task_state(shard_of("session-k")), TaskState::kRunning);
}

TEST_P(SessionStreamHubTest, AnIdleShardTaskEndsAndTheNextWatcherStartsAnother) {
  const SessionStreamTarget target("default", "helper", "session-idle");
  const std::uint32_t shard = shard_of(target.session_id);
  { SessionStreamReceiver dropped = subscribe({target}); }
  EXPECT_EQ(hub_->listener_key_count(shard), 0u);
  EXPECT_EQ(hub_->task_state(shard), TaskState::kRunning);

  // A part on a shard that nobody watches ends its task and its subscription.
  publish(target, "unheard");
  ASSERT_TRUE(testing::eventually([&] { return hub_->running_tasks() == 0; }));
  EXPECT_EQ(hub_->task_state(shard), TaskState::kIdle);
  ASSERT_TRUE(testing::eventually(
      [&] { return publisher_->open_subscriptions(topic_of(target.session_id)) == 0; }));

  SessionStreamReceiver again = subscribe({target});
  EXPECT_EQ(publisher_->subscribe_calls(), 2u);
  EXPECT_EQ(hub_->task_state(shard), TaskState::kRunning);
  publish(target, "heard");
  EXPECT_EQ(next_content(again), "heard");
}

// With executors for the shards, each shard's task runs on its own: shard n on the n-th (modulo
// their count), where it hears its sessions. A shard fed in the publisher's context hears them
// where they are published, whatever the executors.
TEST_P(SessionStreamHubTest, ShardsHearTheirSessionsOnTheirExecutorsOrWhereTheyArePublished) {
  constexpr std::size_t kPublishingLoop = 1;
  std::mutex mutex;
  std::map<std::uint32_t, std::optional<std::size_t>> loop_of;  // shard -> its task's loop
  run(hub_->close());
  hub_ = make_hub({.shard_executors = {runtime_.loop_executor(2), runtime_.loop_executor(3)},
                   .on_unwatched_part = [&](std::uint32_t number) {
                     std::lock_guard lock(mutex);
                     loop_of[number] = runtime_.current_loop();
                   }});
  std::map<std::uint32_t, SessionStreamTarget> by_shard;
  for (int i = 0; by_shard.size() < 2 && i < 1000; ++i) {
    SessionStreamTarget target("default", "helper", fmt::format("session-{}", i));
    by_shard.try_emplace(shard_of(target.session_id) % 2, target);
  }
  ASSERT_EQ(by_shard.size(), 2u);
  for (const auto& [parity, target] : by_shard) {
    {
      SessionStreamReceiver watching = subscribe({target});
      publish(target, "heard");
      EXPECT_EQ(next_content(watching), "heard");
    }
    // Ends the shard's subscription where the shard hears its parts.
    testing::run_bounded(boost::asio::any_io_executor(runtime_.loop_executor(kPublishingLoop)),
                         publisher_->publish(topic_of(target.session_id),
                                             codec::encode_to_vec(part_event(target, "unheard"))),
                         seconds(20));
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return loop_of.size() == 2;
  }));
  for (const auto& [shard, loop] : loop_of) {
    EXPECT_EQ(loop, std::optional<std::size_t>(in_context() ? kPublishingLoop : 2 + shard % 2))
        << "shard " << shard;
  }
}

// A watcher that registers while its shard's task is leaving (a part found nobody watching, and
// the task gives the shard up) finds the shard Idle, starts a task of its own and hears its
// session.
TEST_P(SessionStreamHubTest, AWatcherArrivingAsItsShardsTaskLeavesStartsAnother) {
  const SessionStreamTarget target("default", "helper", "session-leaving");
  const std::uint32_t shard = shard_of(target.session_id);
  std::optional<SessionStreamReceiver> arrived;
  testing::Latch left;
  run(hub_->close());
  hub_ = make_hub({.on_unwatched_part = [&](std::uint32_t number) {
    // The leaving task's loop waits here while another loop registers the watcher.
    if (number != shard || arrived) return;
    arrived = testing::run_bounded(boost::asio::any_io_executor(runtime_.loop_executor(2)),
                                   hub_->subscribe_many({target}), seconds(20));
    left.open();
  }});
  { SessionStreamReceiver dropped = subscribe({target}); }
  publish(target, "unheard");
  testing::wait_or_die(left, seconds(20), "the leaving shard task");
  // The watcher opened a subscription of its own rather than count on the leaving task.
  ASSERT_EQ(publisher_->subscribe_calls(), 2u);
  ASSERT_TRUE(arrived);

  publish(target, "heard");
  EXPECT_EQ(next_content(*arrived), "heard");
  EXPECT_EQ(hub_->task_state(shard), TaskState::kRunning);
}

// A part for nobody ends the task of a shard whose table is empty, and a new watcher may be
// registering on another loop at that very moment: either the task sees the watcher and goes on,
// or the watcher finds the shard Idle and starts a task of its own. In every round the watcher
// hears the next part of its session; one that found the shard "Running" after its task had
// looked at the table would hear nothing, and its round fails once its bound has passed.
// Threads that read the shards' state keep their locks busy meanwhile, as many callers of one
// shard would, so that the task often waits for a lock in the middle of leaving.
TEST_P(SessionStreamHubTest, AWatcherRacingThePartThatEndsItsShardsTaskHearsItsSession) {
  constexpr int kRounds = 10'000;
  constexpr std::uint32_t kRacers = 2;  // each on a shard of its own, from loops of its own
  constexpr int kReadersPerShard = 2;

  const auto racer = [](SessionStreamHub* hub, testing::FakePublisher* publisher,
                        std::vector<std::string> ids,
                        boost::asio::any_io_executor unheard_side) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto round_bound = seconds(20);  // a watcher that hears nothing by then was lost
    const SessionStreamTarget watched("default", "helper", ids[0]);
    const std::string topic = control::topics::session_part_topic_for_session(
        ids[0], control::topics::kDefaultSessionPartShards);
    const std::string unheard =
        codec::encode_to_vec(part_event(SessionStreamTarget("default", "helper", ids[1]), "-"));
    const auto publish = [](testing::FakePublisher* publisher, std::string topic,
                            std::string payload) -> boost::asio::awaitable<void> {
      co_await publisher->publish(topic, payload);
    };
    for (int round = 0; round < kRounds; ++round) {
      // The shard's task runs on with an empty table once the last watcher is gone.
      { SessionStreamReceiver dropped = co_await hub->subscribe_many({watched}); }
      const util::Task part = util::spawn(unheard_side, publish(publisher, topic, unheard));
      // A few turns of this loop first, so that the rounds meet the task at varying points.
      for (int i = 0; i < round % 8; ++i) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
      }
      SessionStreamReceiver watcher = co_await hub->subscribe_many({watched});
      if (std::exception_ptr error = co_await part.join()) std::rethrow_exception(error);
      const std::string content = fmt::format("round {}", round);
      co_await publisher->publish(topic, codec::encode_to_vec(part_event(watched, content)));
      boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, round_bound);
      auto heard = co_await (watcher.next() || bound.async_wait(boost::asio::use_awaitable));
      std::optional<SessionStreamItem> item;
      if (heard.index() == 0) item = std::move(std::get<0>(heard));
      if (!item || !std::holds_alternative<SessionStreamEvent>(*item) ||
          std::get<SessionStreamEvent>(*item)->part().content() != content) {
        throw Error("round {} on shard {}: the watcher did not receive its part", round,
                    shard_of(ids[0]));
      }
    }
  };

  std::atomic<bool> racing{true};
  std::vector<std::thread> readers;
  std::vector<util::Task> racers;
  // However the test ends, the readers and racers that use the hub have ended before it does.
  struct Stop {
    std::atomic<bool>& racing;
    std::vector<std::thread>& readers;
    std::vector<util::Task>& racers;
    util::Runtime& runtime;
    ~Stop() {
      for (const util::Task& racer : racers) racer.abort();
      for (const util::Task& racer : racers) testing::run_bounded(runtime, racer.join());
      racing = false;
      for (std::thread& reader : readers) reader.join();
    }
  } stop{racing, readers, racers, runtime_};

  for (std::uint32_t shard = 0; shard < kRacers; ++shard) {
    for (int i = 0; i < kReadersPerShard; ++i) {
      readers.emplace_back([&racing, hub = hub_.get(), shard] {
        while (racing.load(std::memory_order_relaxed)) (void)hub->task_state(shard);
      });
    }
    racers.push_back(util::spawn(runtime_.loop_executor(2 + shard),
                                 racer(hub_.get(), publisher_.get(), ids_on_shard(shard, 2),
                                       runtime_.loop_executor(3 - shard))));
  }
  const auto all = [](std::vector<util::Task> racers) -> boost::asio::awaitable<void> {
    for (const util::Task& racer : racers) {
      if (std::exception_ptr error = co_await racer.join()) std::rethrow_exception(error);
    }
  };
  testing::run_bounded(runtime_, all(racers), seconds(120));
}

TEST_P(SessionStreamHubTest, AFailedSubscribeRemovesEveryRegistrationAndTheNextCallRetries) {
  const SessionStreamTarget first("default", "helper", "session-f");
  const SessionStreamTarget second("default", "helper", id_off_shard(shard_of("session-f")));
  publisher_->fail_subscribes(1, "broker refused the subscription");

  EXPECT_EQ(subscribe_error({first, second}), "broker refused the subscription");
  for (const auto& target : {first, second}) {
    EXPECT_EQ(hub_->listener_key_count(shard_of(target.session_id)), 0u);
  }
  // The shard whose subscription failed is idle again; nothing is left half started.
  EXPECT_NE(hub_->task_state(shard_of(first.session_id)), TaskState::kStarting);
  EXPECT_NE(hub_->task_state(shard_of(second.session_id)), TaskState::kStarting);

  SessionStreamReceiver receiver = subscribe({first, second});
  publish(first, "first");
  EXPECT_EQ(next_content(receiver), "first");
  publish(second, "second");
  EXPECT_EQ(next_content(receiver), "second");
}

TEST_P(SessionStreamHubTest, FiftyConcurrentFirstCallersShareOneSubscribe) {
  const std::uint32_t shard = shard_of("session-0");
  const std::vector<std::string> ids = ids_on_shard(shard, 50);
  ASSERT_EQ(ids.size(), 50u);
  publisher_->hold_subscribes();

  std::vector<std::optional<SessionStreamReceiver>> receivers(ids.size());
  util::TaskGroup callers(runtime_.loop_executor(0));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto call = [](SessionStreamHub* hub, std::string id,
                   std::optional<SessionStreamReceiver>* out) -> boost::asio::awaitable<void> {
      *out = co_await hub->subscribe_many({SessionStreamTarget("default", "helper", id)});
    };
    callers.spawn(runtime_.loop_executor(i % runtime_.loop_count()),
                  call(hub_.get(), ids[i], &receivers[i]));
  }
  // Every caller registers before it looks at the shard; one of them opens the subscription.
  ASSERT_TRUE(testing::eventually([&] { return hub_->listener_key_count(shard) == ids.size(); }));
  ASSERT_TRUE(testing::eventually([&] { return publisher_->held_subscribes() == 1; }));
  EXPECT_EQ(hub_->task_state(shard), TaskState::kStarting);
  EXPECT_EQ(callers.size(), ids.size());

  publisher_->release_subscribes();
  run(callers.join());
  EXPECT_EQ(publisher_->subscribe_calls(), 1u);
  EXPECT_EQ(hub_->task_state(shard), TaskState::kRunning);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const SessionStreamTarget target("default", "helper", ids[i]);
    publish(target, ids[i]);
    ASSERT_TRUE(receivers[i]);
    EXPECT_EQ(next_content(*receivers[i]), ids[i]);
  }
}

TEST_P(SessionStreamHubTest, ACancelledStartingCallerHandsTheSubscribeToAWaitingOne) {
  const std::vector<std::string> ids = ids_on_shard(shard_of("session-c"), 2);
  const std::uint32_t shard = shard_of(ids[0]);
  publisher_->hold_subscribes();

  auto call = [](SessionStreamHub* hub, std::string id,
                 std::optional<SessionStreamReceiver>* out) -> boost::asio::awaitable<void> {
    *out = co_await hub->subscribe_many({SessionStreamTarget("default", "helper", id)});
  };
  std::optional<SessionStreamReceiver> abandoned;
  std::optional<SessionStreamReceiver> waiting;
  const util::Task starter =
      util::spawn(runtime_.loop_executor(2), call(hub_.get(), ids[0], &abandoned));
  ASSERT_TRUE(testing::eventually([&] { return publisher_->held_subscribes() == 1; }));
  const util::Task waiter =
      util::spawn(runtime_.loop_executor(3), call(hub_.get(), ids[1], &waiting));
  ASSERT_TRUE(testing::eventually([&] { return hub_->listener_key_count(shard) == 2; }));

  starter.abort();
  EXPECT_TRUE(util::ended_by_abort(starter, run(starter.join())));
  // The waiting caller opens the subscription itself; the abandoned one left no registration.
  ASSERT_TRUE(testing::eventually([&] { return publisher_->subscribe_calls() == 2; }));
  publisher_->release_subscribes();
  EXPECT_EQ(run(waiter.join()), nullptr);
  EXPECT_FALSE(abandoned);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(hub_->task_state(shard), TaskState::kRunning);
  EXPECT_EQ(hub_->listener_key_count(shard), 1u);
  EXPECT_EQ(publisher_->open_subscriptions(topic_of(ids[0])), 1u);

  const SessionStreamTarget target("default", "helper", ids[1]);
  publish(target, "after the hand-over");
  EXPECT_EQ(next_content(*waiting), "after the hand-over");
}

TEST_P(SessionStreamHubTest, AnEndedShardSubscriptionEndsOnlyTheStreamsItAloneFed) {
  const SessionStreamTarget ending("default", "helper", "session-end");
  const SessionStreamTarget live("default", "helper", id_off_shard(shard_of("session-end")));
  SessionStreamReceiver only_ending = subscribe({ending});
  SessionStreamReceiver batch = subscribe({ending, live});

  publish(ending, "queued before the end");
  EXPECT_EQ(next_content(batch), "queued before the end");
  publisher_->end_subscriptions(topic_of(ending.session_id));

  EXPECT_EQ(next_content(only_ending), "queued before the end");
  EXPECT_TRUE(ended(only_ending));
  ASSERT_TRUE(testing::eventually(
      [&] { return hub_->task_state(shard_of(ending.session_id)) == TaskState::kIdle; }));
  EXPECT_EQ(hub_->listener_key_count(shard_of(ending.session_id)), 0u);

  publish(live, "still live");
  EXPECT_EQ(next_content(batch), "still live");
  // Dropping a receiver whose channel already ended removes nothing and does not fail.
  { SessionStreamReceiver gone = std::move(only_ending); }
  EXPECT_EQ(hub_->listener_key_count(shard_of(live.session_id)), 1u);
}

TEST_P(SessionStreamHubTest, NothingIsLeftAfterTheLastReceiverIsDropped) {
  const SessionStreamTarget a("default", "helper", "session-l");
  const SessionStreamTarget b("other", "agent", id_off_shard(shard_of("session-l")));
  {
    SessionStreamReceiver receiver = subscribe({a, b, a});
    publish(a, "a");
    publish(b, "b");
    EXPECT_EQ(next_content(receiver), "a");
    EXPECT_EQ(next_content(receiver), "b");
  }
  for (const auto& target : {a, b}) {
    EXPECT_EQ(hub_->listener_key_count(shard_of(target.session_id)), 0u);
    publish(target, "nobody listens");
  }
  ASSERT_TRUE(testing::eventually([&] { return hub_->running_tasks() == 0; }));
  for (const auto& target : {a, b}) {
    EXPECT_EQ(hub_->task_state(shard_of(target.session_id)), TaskState::kIdle);
    EXPECT_TRUE(testing::eventually(
        [&] { return publisher_->open_subscriptions(topic_of(target.session_id)) == 0; }));
  }
}

TEST_P(SessionStreamHubTest, CloseEndsTheStreamsAndALaterCallStartsAnew) {
  const SessionStreamTarget target("default", "helper", "session-close");
  const std::uint32_t shard = shard_of(target.session_id);
  SessionStreamReceiver before = subscribe({target});
  run(hub_->close());
  EXPECT_TRUE(ended(before));
  EXPECT_EQ(hub_->task_state(shard), TaskState::kIdle);
  EXPECT_EQ(hub_->listener_key_count(shard), 0u);
  EXPECT_EQ(publisher_->open_subscriptions(topic_of(target.session_id)), 0u);

  SessionStreamReceiver after = subscribe({target});
  EXPECT_EQ(publisher_->subscribe_calls(), 2u);
  publish(target, "after close");
  EXPECT_EQ(next_content(after), "after close");
}

TEST_P(SessionStreamHubTest, AWatcherPastTheQueueBoundIsEndedWithAStatus) {
  run(hub_->close());
  hub_ = make_hub({.stream_queue_max = 4});
  const SessionStreamTarget target("default", "helper", "session-slow");
  SessionStreamReceiver slow = subscribe({target});
  SessionStreamReceiver reader = subscribe({target});

  for (int i = 0; i < 10; ++i) {
    publish(target, fmt::format("event {}", i));
    // The reader keeps up; the slow watcher does not stall it.
    EXPECT_EQ(next_content(reader), fmt::format("event {}", i));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next_content(slow), fmt::format("event {}", i));
  EXPECT_EQ(next_content(slow),
            fmt::format("<status RESOURCE_EXHAUSTED: {}>", fmt::format(kSlowConsumerMessage, 4)));
  EXPECT_TRUE(ended(slow));

  publish(target, "after");
  EXPECT_EQ(next_content(reader), "after");
}

// Few large events end a watcher that does not read them once their bytes pass the bound, however
// few they are; one that keeps up gets every event, even one larger than the bound alone.
TEST_P(SessionStreamHubTest, AWatcherPastTheByteBoundIsEndedWithAStatus) {
  run(hub_->close());
  hub_ = make_hub({.stream_queue_max = 1000, .stream_queue_max_bytes = 10'000});
  const SessionStreamTarget target("default", "helper", "session-large");
  SessionStreamReceiver slow = subscribe({target});
  SessionStreamReceiver reader = subscribe({target});

  const std::string large(4'000, 'x');
  const std::size_t event_bytes = part_event(target, large).ByteSizeLong();
  for (int i = 0; i < 5; ++i) {
    publish(target, large);
    EXPECT_EQ(next_content(reader), large);
    EXPECT_EQ(SessionStreamHub::queued_bytes(reader), 0u);
  }
  EXPECT_EQ(SessionStreamHub::queued_bytes(slow), 2 * event_bytes);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(next_content(slow), large);
  EXPECT_EQ(next_content(slow), fmt::format("<status RESOURCE_EXHAUSTED: {}>",
                                            fmt::format(kSlowConsumerBytesMessage, 10'000)));
  EXPECT_TRUE(ended(slow));

  const std::string larger_than_the_bound(20'000, 'y');
  publish(target, larger_than_the_bound);
  EXPECT_EQ(next_content(reader), larger_than_the_bound);
}

// The sessions watched by all streams together are bounded: a call that would pass the bound is
// refused whole and registers nothing, and a dropped stream gives its sessions back.
TEST_P(SessionStreamHubTest, TheSessionsWatchedByAllStreamsAreBounded) {
  run(hub_->close());
  hub_ = make_hub({.stream_listeners_max = 3});
  const auto target = [](const char* id) { return SessionStreamTarget("default", "helper", id); };
  std::optional<SessionStreamReceiver> first = subscribe({target("a"), target("b"), target("a")});
  EXPECT_EQ(hub_->listener_count(), 2u);  // a repeated session counts once

  const std::string refused =
      "Too many session stream listeners: the streams watch 2 sessions and the limit is 3 "
      "(KOVRA_SESSION_STREAM_LISTENERS_MAX)";
  EXPECT_EQ(subscribe_error({target("c"), target("d")}), refused);
  EXPECT_THROW(subscribe({target("c"), target("d")}), ListenersExhausted);
  EXPECT_EQ(hub_->listener_count(), 2u);
  std::size_t keys = 0;
  for (std::uint32_t shard = 0; shard < hub_->shard_count(); ++shard) {
    keys += hub_->listener_key_count(shard);
  }
  EXPECT_EQ(keys, 2u);

  SessionStreamReceiver second = subscribe({target("a")});
  EXPECT_EQ(hub_->listener_count(), 3u);
  first.reset();
  EXPECT_EQ(hub_->listener_count(), 1u);
  SessionStreamReceiver third = subscribe({target("c"), target("d")});
  EXPECT_EQ(hub_->listener_count(), 3u);
  publish(target("a"), "still heard");
  EXPECT_EQ(next_content(second), "still heard");
}

TEST_P(SessionStreamHubTest, AnUndecodablePayloadIsLoggedAndSkipped) {
  testing::CapturedLog log("error");
  const SessionStreamTarget target("default", "helper", "session-bad");
  SessionStreamReceiver receiver = subscribe({target});
  publish_raw(target.session_id, "\xff\xff\xff");
  publish(target, "valid");
  EXPECT_EQ(next_content(receiver), "valid");

  const std::string prefix = fmt::format("Failed to decode session part event from shard {}: ",
                                         shard_of(target.session_id));
  std::size_t matching = 0;
  for (const std::string& line : log.lines()) {
    if (line.find(prefix + "failed to decode Protobuf message") != std::string::npos) {
      ++matching;
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(matching, 1u) << log.text();
}

// A part that does not decode, on a shard that nobody watches any more, gives the shard up as
// any part would, and is not reported: nobody would have seen it.
TEST_P(SessionStreamHubTest, AnUndecodablePartForNobodyIdlesTheShardUnreported) {
  testing::CapturedLog log("error");
  const SessionStreamTarget target("default", "helper", "session-bad-unheard");
  const std::uint32_t shard = shard_of(target.session_id);
  { SessionStreamReceiver dropped = subscribe({target}); }
  publish_raw(target.session_id, "\xff\xff\xff");
  ASSERT_TRUE(testing::eventually([&] { return hub_->task_state(shard) == TaskState::kIdle; }));
  EXPECT_TRUE(testing::eventually(
      [&] { return publisher_->open_subscriptions(topic_of(target.session_id)) == 0; }));
  EXPECT_EQ(log.text().find("Failed to decode"), std::string::npos) << log.text();
}

// How publish_numbered goes on: how many parts at most, `pause` between two of them (zero: none),
// ending early once `stop` is set, counting them in `published`.
struct Numbering {
  int count = 0;
  std::chrono::microseconds pause{0};
  std::atomic<bool>* stop = nullptr;
  std::atomic<int>* published = nullptr;
};

// Publishes parts of `target` numbered from 0, one after the other.
boost::asio::awaitable<void> publish_numbered(testing::FakePublisher* publisher,
                                              SessionStreamTarget target, Numbering numbering) {
  const std::string topic = control::topics::session_part_topic_for_session(
      target.session_id, control::topics::kDefaultSessionPartShards);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < numbering.count && !(numbering.stop && numbering.stop->load()); ++i) {
    co_await publisher->publish(topic,
                                codec::encode_to_vec(part_event(target, fmt::format("{}", i))));
    if (numbering.published) numbering.published->fetch_add(1);
    if (numbering.pause.count() > 0) {
      pause.expires_after(numbering.pause);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }
}

// Waits for every task of `tasks`, rethrowing the first failure.
boost::asio::awaitable<void> join_all(std::vector<util::Task> tasks) {
  for (const util::Task& task : tasks) {
    if (std::exception_ptr error = co_await task.join()) std::rethrow_exception(error);
  }
}

// The session and the number of a stream's next item, which must be a part of
// publish_numbered; nullopt at the end of the stream.
std::optional<std::pair<std::string, int>> next_numbered(util::Runtime& runtime,
                                                         SessionStreamReceiver& receiver) {
  std::optional<SessionStreamItem> item =
      testing::run_bounded(runtime, receiver.next(), seconds(20));
  if (!item) return std::nullopt;
  if (const auto* status = std::get_if<grpc::CallStatus>(&*item)) {
    throw Error("unexpected status {}", status->message);
  }
  const SessionStreamEvent& event = std::get<SessionStreamEvent>(*item);
  return std::pair(event->session_id(), std::stoi(event->part().content()));
}

// Sessions of one shard published at once from several loops: a watcher of all of them and a
// watcher of each get every part of each session, in the order it was published, whichever
// thread delivers them.
TEST_P(SessionStreamHubTest, EachSessionKeepsItsOrderWhileItsShardIsPublishedFromManyLoops) {
  constexpr std::size_t kSessions = 4;
  constexpr int kParts = 500;
  run(hub_->close());
  hub_ = make_hub({.stream_queue_max = kSessions * kParts});
  std::vector<SessionStreamTarget> targets;
  for (const std::string& id : ids_on_shard(shard_of("session-order"), kSessions)) {
    targets.emplace_back("default", "helper", id);
  }
  ASSERT_EQ(targets.size(), kSessions);
  SessionStreamReceiver all = subscribe(targets);
  std::vector<SessionStreamReceiver> each;
  for (const SessionStreamTarget& target : targets) each.push_back(subscribe({target}));

  std::vector<util::Task> publishers;
  for (std::size_t i = 0; i < kSessions; ++i) {
    publishers.push_back(
        util::spawn(runtime_.loop_executor(i % runtime_.loop_count()),
                    publish_numbered(publisher_.get(), targets[i], {.count = kParts})));
  }
  std::map<std::string, int> next_of_session;
  for (std::size_t n = 0; n < kSessions * kParts; ++n) {
    const auto part = next_numbered(runtime_, all);
    ASSERT_TRUE(part) << "after " << n << " parts";
    ASSERT_EQ(part->second, next_of_session[part->first]++) << part->first;
  }
  for (std::size_t i = 0; i < kSessions; ++i) {
    for (int k = 0; k < kParts; ++k) {
      const auto part = next_numbered(runtime_, each[i]);
      ASSERT_TRUE(part);
      ASSERT_EQ(*part, std::pair(targets[i].session_id, k));
    }
  }
  run(join_all(std::move(publishers)));
}

// Watchers come and go while a session's parts flow, so that now and then a part finds nobody
// and the shard's subscription is given up and opened again under way: each watcher hears,
// from its first part on, every later part in order.
TEST_P(SessionStreamHubTest, WatchersComingAndGoingWhilePartsFlowHearThemInOrder) {
  constexpr int kRounds = 200;
  constexpr int kPartsPerWatcher = 4;
  run(hub_->close());
  hub_ = make_hub({.stream_queue_max = 1 << 20});
  const SessionStreamTarget target("default", "helper", "session-flowing");
  std::atomic<bool> stop{false};
  const util::Task flow = util::spawn(
      runtime_.loop_executor(2),
      publish_numbered(
          publisher_.get(), target,
          {.count = 10'000'000, .pause = std::chrono::microseconds(50), .stop = &stop}));
  const auto hear_in_order = [&](SessionStreamReceiver& watcher, std::optional<int>& last) {
    for (int k = 0; k < kPartsPerWatcher; ++k) {
      const auto part = next_numbered(runtime_, watcher);
      ASSERT_TRUE(part);
      if (last) ASSERT_EQ(part->second, *last + 1);
      last = part->second;
    }
  };
  for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
    // Two watchers overlap; in odd rounds the second arrives only once the first has gone.
    std::optional<SessionStreamReceiver> first = subscribe({target});
    std::optional<int> first_last;
    hear_in_order(*first, first_last);
    if (round % 2 == 1) first.reset();
    SessionStreamReceiver second = subscribe({target});
    std::optional<int> second_last;
    hear_in_order(second, second_last);
    if (first) hear_in_order(*first, first_last);
  }
  stop = true;
  EXPECT_EQ(run(flow.join()), nullptr);
}

// The hub closes while parts are published from several loops: its streams end after what
// reached them, in order; its subscriptions are gone; and publishing goes on unharmed, after
// the hub itself is gone too.
TEST_P(SessionStreamHubTest, ClosingWhilePartsArePublishedEndsTheStreamsInOrder) {
  constexpr std::size_t kQueueMax = 1 << 20;
  run(hub_->close());
  hub_ = make_hub({.stream_queue_max = kQueueMax});
  const SessionStreamTarget a("default", "helper", "session-closing");
  const SessionStreamTarget b("default", "helper", id_off_shard(shard_of(a.session_id)));
  const SessionStreamTarget c("default", "helper", ids_on_shard(shard_of(a.session_id), 2)[1]);
  const std::vector<SessionStreamTarget> targets = {a, b, c};
  std::vector<SessionStreamReceiver> watchers;
  for (const SessionStreamTarget& target : targets) watchers.push_back(subscribe({target}));

  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::vector<util::Task> publishers;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    publishers.push_back(util::spawn(runtime_.loop_executor(1 + i % 3),
                                     publish_numbered(publisher_.get(), targets[i],
                                                      {.count = 10'000'000,
                                                       .pause = std::chrono::microseconds(50),
                                                       .stop = &stop,
                                                       .published = &published})));
  }
  std::vector<int> heard(targets.size(), 0);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    while (heard[i] < 10) {
      const auto part = next_numbered(runtime_, watchers[i]);
      ASSERT_TRUE(part);
      ASSERT_EQ(*part, std::pair(targets[i].session_id, heard[i]++));
    }
  }

  run(hub_->close());
  for (const SessionStreamTarget& target : targets) {
    EXPECT_EQ(publisher_->open_subscriptions(topic_of(target.session_id)), 0u);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // What was queued before the close, then the end.
    for (std::size_t k = 0; k <= kQueueMax; ++k) {
      const auto part = next_numbered(runtime_, watchers[i]);
      if (!part) break;
      ASSERT_EQ(*part, std::pair(targets[i].session_id, heard[i]++));
    }
    EXPECT_TRUE(ended(watchers[i]));
  }

  hub_.reset();
  const int before = published.load();
  EXPECT_TRUE(testing::eventually([&] { return published.load() > before + 100; }));
  stop = true;
  run(join_all(std::move(publishers)));
}

INSTANTIATE_TEST_SUITE_P(Delivery, SessionStreamHubTest,
                         ::testing::Values(Delivery::kTask, Delivery::kInContext),
                         [](const ::testing::TestParamInfo<Delivery>& info) {
                           return info.param == Delivery::kTask ? "Task" : "InContext";
                         });

TEST(StreamQueueMaxTest, ReadsAPositiveIntegerElseTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::size_t expected;  // 0: the default
  };
  const Case cases[] = {
      {std::nullopt, 0}, {"0", 0}, {"many", 0}, {" 8", 0}, {"-8", 0}, {"8", 8}, {"+16", 16},
  };
  struct Setting {
    const char* variable;
    std::size_t SessionStreamHubOptions::*read;
    std::size_t fallback;
  };
  const Setting settings[] = {
      {kStreamQueueMaxVariable, &SessionStreamHubOptions::stream_queue_max, kDefaultStreamQueueMax},
      {kStreamQueueMaxBytesVariable, &SessionStreamHubOptions::stream_queue_max_bytes,
       kDefaultStreamQueueMaxBytes},
      {kStreamListenersMaxVariable, &SessionStreamHubOptions::stream_listeners_max,
       kDefaultStreamListenersMax},
  };
  for (const Setting& setting : settings) {
    for (const Case& c : cases) {
      testing::ScopedEnv env;
      for (const Setting& other : settings) env.unset(other.variable);
      env.set(setting.variable, c.value);
      const SessionStreamHubOptions read = SessionStreamHubOptions::from_env();
      EXPECT_EQ(read.*setting.read, c.expected != 0 ? c.expected : setting.fallback)
          << setting.variable << "=" << c.value.value_or("<unset>");
      EXPECT_EQ(read.session_part_shards, control::topics::kDefaultSessionPartShards);
    }
  }
}

// A hub has as many shards as its options say, and finds a session's shard among them.
TEST_P(SessionStreamHubTest, ItsShardsAreTheOptionsCount) {
  EXPECT_EQ(hub_->shard_count(), control::topics::kDefaultSessionPartShards);
  run(hub_->close());
  hub_ = make_hub({.session_part_shards = 3});
  EXPECT_EQ(hub_->shard_count(), 3u);
  const SessionStreamTarget target("default", "helper", "s-three");
  const std::uint32_t shard = control::topics::session_part_shard(target.session_id, 3);
  SessionStreamReceiver receiver = subscribe({target});
  EXPECT_EQ(hub_->task_state(shard), TaskState::kRunning);
  run(publisher_->publish(control::topics::session_part_topic_for_session(target.session_id, 3),
                          codec::encode_to_vec(part_event(target, "on three"))));
  EXPECT_EQ(next_content(receiver), "on three");
}

// The hub over the node's own broker on a Unix socket: two watchers of one session.
TEST(SessionStreamHubLocalBrokerTest, TwoWatchersReceiveEveryEventPublishedOnTheBroker) {
  testing::TempDir dir;
  util::Runtime runtime({.threads = 2});
  const auto run = [&](auto body) { return testing::run_bounded(runtime, std::move(body)); };
  std::shared_ptr<control::pubsub::local_socket::LocalSocketMessagePublisher> broker =
      run(control::pubsub::local_socket::LocalSocketMessagePublisher::create(
          runtime, dir.path() / "b.sock"));
  {
    SessionStreamHub hub(broker, runtime.loop_executor(1));
    const SessionStreamTarget target("default", "helper", "session-broker");
    std::optional<SessionStreamReceiver> first = run(hub.subscribe_many({target}));
    std::optional<SessionStreamReceiver> second = run(hub.subscribe_many({target}));
    for (const char* content : {"alpha", "beta"}) {
      run(broker->publish(control::topics::session_part_topic_for_session(
                              target.session_id, control::topics::kDefaultSessionPartShards),
                          codec::encode_to_vec(part_event(target, content))));
    }
    for (auto* receiver : {&*first, &*second}) {
      for (const char* content : {"alpha", "beta"}) {
        std::optional<SessionStreamItem> item = run(receiver->next());
        ASSERT_TRUE(item);
        EXPECT_EQ(std::get<SessionStreamEvent>(*item)->part().content(), content);
        EXPECT_EQ(std::get<SessionStreamEvent>(*item)->session_id(), target.session_id);
      }
    }
    first.reset();
    second.reset();
    run(hub.close());
  }
  run(broker->close());
}

}  // namespace
}  // namespace kovra::gateway::streaming
