#include "control/pubsub/local_socket/broker.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "control/pubsub/local_socket/frame_io.h"
#include "control/pubsub/local_socket/publisher.h"
#include "control/pubsub/local_socket/test_support.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/scoped_env.h"
#include "util/runtime.h"

namespace kovra::control::pubsub::local_socket {
namespace {

namespace asio = boost::asio;
using test::TempDir;

constexpr const char* kFullWarning =
    "local socket subscriber buffer full; disconnecting slow subscriber";

std::size_t count_lines(const testing::CapturedLog& log, std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.find(text) != std::string::npos;
  return count;
}

// The fan-out rules on a state of the test's own, without sockets.
class FanOutTest : public ::testing::Test {
 protected:
  SubscriberQueuePtr add(const std::string& topic, const std::string& subscription,
                         std::size_t capacity = 8) {
    auto queue = std::make_shared<SubscriberQueue>(capacity);
    EXPECT_TRUE(register_subscriber(state_, topic, subscription, queue));
    return queue;
  }

  void publish(const std::string& topic, const std::string& text) {
    distribute_message(state_, topic, std::make_shared<const std::string>(text));
  }

  // What the member has been given so far, taken out of its queue.
  static std::vector<std::string> taken(SubscriberQueue& queue) {
    std::vector<std::string> texts;
    while (auto payload = queue.try_next()) texts.push_back(**payload);
    return texts;
  }

  // Whether the queue has ended (sender closed and drained).
  bool ended(SubscriberQueue& queue) {
    return !testing::run_bounded(runtime_, queue.next(), std::chrono::seconds(5)).has_value();
  }

  std::size_t members(const std::string& topic, const std::string& subscription) {
    return runtime_.block_on(test::member_count(state_, topic, subscription));
  }

  bool has_subscription(const std::string& topic, const std::string& subscription) {
    const auto entry = state_.topics.find(topic);
    return entry != state_.topics.end() && entry->second.contains(subscription);
  }

  util::Runtime runtime_{{.threads = 2}};
  BrokerState state_{8};
};

TEST_F(FanOutTest, UnknownTopicDropsTheMessageWithoutAnEntry) {
  publish("nobody", "m");
  EXPECT_FALSE(state_.topics.contains("nobody"));
}

TEST_F(FanOutTest, EverySubscriptionGetsEveryMessage) {
  auto first = add("t", "one");
  auto second = add("t", "two");
  auto other_topic = add("u", "one");
  publish("t", "m0");
  publish("t", "m1");
  EXPECT_EQ(taken(*first), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(taken(*second), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_TRUE(taken(*other_topic).empty());
}

TEST_F(FanOutTest, MembersOfOneSubscriptionTakeTurns) {
  auto a = add("t", "shared");
  auto b = add("t", "shared");
  auto c = add("t", "shared");
  for (int i = 0; i < 7; ++i) publish("t", "m" + std::to_string(i));
  EXPECT_EQ(taken(*a), (std::vector<std::string>{"m0", "m3", "m6"}));
  EXPECT_EQ(taken(*b), (std::vector<std::string>{"m1", "m4"}));
  EXPECT_EQ(taken(*c), (std::vector<std::string>{"m2", "m5"}));
}

TEST_F(FanOutTest, FullMemberIsDisconnectedAndItsSubscriptionLosesTheMessage) {
  testing::CapturedLog log("warn");
  auto a = add("t", "shared");
  auto b = add("t", "shared", 1);
  auto c = add("t", "shared");
  auto watcher = add("t", "watcher");
  publish("t", "m0");  // a
  publish("t", "m1");  // b, now full
  publish("t", "m2");  // c
  publish("t", "m3");  // a; the cursor is on b again
  publish("t", "m4");  // b is full: removed, nobody of "shared" gets m4
  publish("t", "m5");  // c, the member after b
  EXPECT_EQ(taken(*a), (std::vector<std::string>{"m0", "m3"}));
  EXPECT_EQ(taken(*c), (std::vector<std::string>{"m2", "m5"}));
  EXPECT_EQ(taken(*b), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(ended(*b));  // what was queued, then the end
  EXPECT_EQ(taken(*watcher).size(), 6u);
  EXPECT_EQ(members("t", "shared"), 2u);

  ASSERT_EQ(count_lines(log, kFullWarning), 1u) << log.text();
  EXPECT_NE(log.text().find("topic=t subscription=shared"), std::string::npos) << log.text();
}

TEST_F(FanOutTest, LastMemberRemovedTakesTheSubscriptionEntry) {
  auto only = add("t", "solo", 1);
  auto other = add("t", "other");
  publish("t", "m0");
  publish("t", "m1");  // solo is full
  EXPECT_FALSE(has_subscription("t", "solo"));
  EXPECT_TRUE(state_.topics.contains("t"));
  EXPECT_EQ(taken(*only), (std::vector<std::string>{"m0"}));
  EXPECT_TRUE(ended(*only));
  EXPECT_EQ(taken(*other).size(), 2u);

  // The name registers again from scratch.
  auto again = add("t", "solo");
  publish("t", "m2");
  EXPECT_EQ(taken(*again), (std::vector<std::string>{"m2"}));
}

TEST_F(FanOutTest, GoneConsumersAreDroppedQuietly) {
  testing::CapturedLog log("warn");
  auto a = add("t", "shared");
  auto b = add("t", "shared");
  auto alone = add("t", "alone");
  b->consumer_ended();
  alone->consumer_ended();
  publish("t", "m0");
  publish("t", "m1");
  EXPECT_EQ(taken(*a), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(members("t", "shared"), 1u);
  EXPECT_FALSE(has_subscription("t", "alone"));
  EXPECT_EQ(count_lines(log, kFullWarning), 0u);
}

TEST_F(FanOutTest, UnregisterKeepsTheRotation) {
  auto a = add("t", "shared");
  auto b = add("t", "shared");
  auto c = add("t", "shared");
  publish("t", "m0");  // a; b is next
  unregister_subscriber(state_, "t", "shared", a);
  publish("t", "m1");  // still b
  unregister_subscriber(state_, "t", "shared", c);
  unregister_subscriber(state_, "t", "shared", c);  // a second time: nothing
  publish("t", "m2");
  EXPECT_EQ(taken(*a), (std::vector<std::string>{"m0"}));
  EXPECT_EQ(taken(*b), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(taken(*c).empty());
  unregister_subscriber(state_, "t", "shared", b);
  EXPECT_FALSE(has_subscription("t", "shared"));
}

// A consumer in the broker's own process: its stream reads its member's queue.
TEST(InProcessSubscriptionTest, StreamIsAMemberFromSubscribeUntilDropped) {
  util::Runtime runtime({.threads = 2});
  auto state = std::make_shared<BrokerState>(8);
  auto next = [&](MessageStream& stream) {
    return testing::run_bounded(runtime, stream.next(), std::chrono::seconds(5));
  };
  distribute_message(*state, "t", std::make_shared<const std::string>("before"));
  MessageStreamPtr a = subscribe_in_process(state, "t", "shared");
  MessageStreamPtr b = subscribe_in_process(state, "t", "shared");
  MessageStreamPtr all = subscribe_in_process(state, "t", "all");
  for (const char* text : {"m0", "m1", "m2"}) {
    distribute_message(*state, "t", std::make_shared<const std::string>(text));
  }
  EXPECT_EQ(next(*a), "m0");
  EXPECT_EQ(next(*b), "m1");
  EXPECT_EQ(next(*a), "m2");
  for (const char* text : {"m0", "m1", "m2"}) EXPECT_EQ(next(*all), text);

  // Dropped streams leave the table at once; the last one takes its subscription with it.
  a.reset();
  EXPECT_EQ(testing::run_bounded(runtime, test::member_count(*state, "t", "shared")), 1u);
  b.reset();
  all.reset();
  EXPECT_TRUE(state->topics.at("t").empty());
}

TEST(InProcessSubscriptionTest, StreamEndsAfterWhatWasQueued) {
  util::Runtime runtime({.threads = 2});
  auto next = [&](MessageStream& stream) {
    return testing::run_bounded(runtime, stream.next(), std::chrono::seconds(5));
  };
  struct Case {
    const char* name;
    bool close;  // the broker stops; else the member's queue of 2 overflows
  };
  for (const Case c : {Case{"broker closed", true}, Case{"queue full", false}}) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log("warn");
    auto state = std::make_shared<BrokerState>(2);
    MessageStreamPtr stream = subscribe_in_process(state, "t", "s");
    for (const char* text : {"m0", "m1", "m2"}) {
      const bool after_close = c.close && text == std::string("m2");
      if (after_close) state->close();
      // A closed broker offers nothing and says so.
      EXPECT_EQ(distribute_message(*state, "t", std::make_shared<const std::string>(text)),
                !after_close);
    }
    // What is queued is handed over with or without a wait; the end shows only in next().
    EXPECT_EQ(stream->try_next(), "m0");
    EXPECT_EQ(next(*stream), "m1");
    EXPECT_EQ(stream->try_next(), std::nullopt);
    EXPECT_EQ(next(*stream), std::nullopt);
    EXPECT_EQ(next(*stream), std::nullopt);
    EXPECT_EQ(count_lines(log, kFullWarning), c.close ? 0u : 1u) << log.text();
    stream.reset();
  }
  // A closed broker takes no member.
  auto closed = std::make_shared<BrokerState>(2);
  closed->close();
  EXPECT_EQ(subscribe_in_process(closed, "t", "s"), nullptr);
}

// Listeners in the broker's own process: each message is handed to them in the publisher's
// context, once the broker's lock is released, beside the queues, by either way of publishing.
TEST(ListenerSubscriptionTest, ListenersGetEveryMessageOfTheirTopicBesideTheQueuesUntilDropped) {
  struct Case {
    const char* name;
    bool shared_payload;  // distribute_message with a Payload; else with the caller's bytes
  };
  for (const Case c : {Case{"shared payload", true}, Case{"caller's bytes", false}}) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log("warn");
    auto state = std::make_shared<BrokerState>(2);
    const auto publish = [&](const std::string& topic, const std::string& text) {
      return c.shared_payload
                 ? distribute_message(*state, topic, std::make_shared<const std::string>(text))
                 : distribute_message(*state, topic, std::string_view(text));
    };
    auto first = std::make_shared<test::RecordingListener>(state.get());
    auto second = std::make_shared<test::RecordingListener>(state.get());
    auto elsewhere = std::make_shared<test::RecordingListener>(state.get());
    auto queue = std::make_shared<SubscriberQueue>(2);
    ASSERT_TRUE(register_subscriber(*state, "t", "queued", queue));
    ListenerSubscriptionPtr first_subscription = subscribe_listener(state, "t", first);
    ListenerSubscriptionPtr second_subscription = subscribe_listener(state, "t", second);
    ListenerSubscriptionPtr elsewhere_subscription = subscribe_listener(state, "u", elsewhere);
    ASSERT_TRUE(first_subscription && second_subscription && elsewhere_subscription);

    const std::vector<std::string> texts = {"m0", std::string("\0m1\xff", 4), "", "m3"};
    for (const std::string& text : texts) EXPECT_TRUE(publish("t", text));
    for (const auto* listener : {first.get(), second.get()}) {
      EXPECT_EQ(listener->payloads(), texts);
      for (const test::RecordingListener::Call& call : listener->calls()) {
        EXPECT_EQ(call.thread, std::this_thread::get_id());
        EXPECT_TRUE(call.lock_free);
      }
    }
    EXPECT_TRUE(elsewhere->calls().empty());
    // The queue beside them keeps its rule: full at m2, it is disconnected; the listeners are
    // never the slow member.
    std::vector<std::string> queued;
    while (auto payload = queue->try_next()) queued.push_back(**payload);
    EXPECT_EQ(queued, (std::vector<std::string>{"m0", std::string("\0m1\xff", 4)}));
    EXPECT_EQ(count_lines(log, kFullWarning), 1u) << log.text();

    // A dropped subscription hears nothing more, and the last one of a topic takes its entry.
    first_subscription.reset();
    EXPECT_TRUE(publish("t", "m4"));
    EXPECT_EQ(first->payloads().size(), texts.size());
    EXPECT_EQ(second->payloads().back(), "m4");
    second_subscription.reset();
    EXPECT_FALSE(state->listeners.contains("t"));
    EXPECT_TRUE(state->listeners.contains("u"));
    EXPECT_TRUE(publish("t", "m5"));
    EXPECT_EQ(second->payloads().back(), "m4");
    EXPECT_EQ(first->ends() + second->ends(), 0);
  }
}

// A listener may drop its own subscription, and publish, from inside its call: the broker's lock
// is not held then.
TEST(ListenerSubscriptionTest, AListenerMayDropItsSubscriptionAndPublishWhileCalled) {
  auto state = std::make_shared<BrokerState>(8);
  auto listener = std::make_shared<test::RecordingListener>(state.get());
  auto queue = std::make_shared<SubscriberQueue>(8);
  ASSERT_TRUE(register_subscriber(*state, "echo", "s", queue));
  ListenerSubscriptionPtr subscription = subscribe_listener(state, "t", listener);
  listener->set_during([&] {
    EXPECT_TRUE(distribute_message(*state, "echo", std::string_view("heard")));
    subscription.reset();
  });
  EXPECT_TRUE(distribute_message(*state, "t", std::string_view("m0")));
  EXPECT_TRUE(distribute_message(*state, "t", std::string_view("m1")));
  EXPECT_EQ(listener->payloads(), (std::vector<std::string>{"m0"}));
  EXPECT_FALSE(state->listeners.contains("t"));
  const std::optional<Payload> echoed = queue->try_next();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(**echoed, "heard");
}

// A broker that stops ends each listener still subscribed, once, and takes none after.
TEST(ListenerSubscriptionTest, CloseEndsTheListenersStillSubscribedOnce) {
  auto state = std::make_shared<BrokerState>(8);
  auto kept = std::make_shared<test::RecordingListener>();
  auto dropped = std::make_shared<test::RecordingListener>();
  ListenerSubscriptionPtr kept_subscription = subscribe_listener(state, "t", kept);
  ListenerSubscriptionPtr dropped_subscription = subscribe_listener(state, "t", dropped);
  dropped_subscription.reset();
  state->close();
  state->close();
  EXPECT_EQ(kept->ends(), 1);
  EXPECT_EQ(dropped->ends(), 0);
  EXPECT_FALSE(distribute_message(*state, "t", std::string_view("after")));
  EXPECT_TRUE(kept->calls().empty());
  EXPECT_EQ(subscribe_listener(state, "t", std::make_shared<test::RecordingListener>()), nullptr);
  kept_subscription.reset();  // after the close: nothing left to remove
  EXPECT_EQ(kept->ends(), 1);
}

TEST(SubscriberBufferSizeTest, Rule) {
  struct Case {
    std::optional<std::string> value;
    std::size_t size;
  };
  const Case cases[] = {
      {std::nullopt, 16384},
      {"0", 16384},
      {"abc", 16384},
      {" 8", 16384},
      {"8 ", 16384},
      {"-8", 16384},
      {"++8", 16384},
      {"8.0", 16384},
      {"", 16384},
      {"18446744073709551616", 16384},
      {"8", 8},
      {"+8", 8},
      {"2305843009213693951", kMaxSubscriberBufferSize},
      {"18446744073709551615", kMaxSubscriberBufferSize},
  };
  for (const auto& c : cases) {
    const auto view = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(parse_subscriber_buffer_size(view), c.size) << c.value.value_or("<unset>");
  }
}

TEST(SubscriberBufferSizeTest, ComesFromTheEnvironment) {
  testing::ScopedEnv env;
  env.unset(kSubscriberBufferSizeVariable);
  EXPECT_EQ(subscriber_buffer_size(), kDefaultSubscriberBufferSize);
  env.set(kSubscriberBufferSizeVariable, "3");
  EXPECT_EQ(subscriber_buffer_size(), 3u);
}

// A broker served from a state that the test can look into, on a socket in a temporary folder.
class BrokerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<BrokerState>(capacity());
    server_ = util::spawn(runtime_.executor(),
                          run_server(bind_listener(runtime_.executor(), path_), state_), "broker");
  }

  // The server ends before the runtime does: its connections' tasks, parked on the broker's
  // state, are gone with it.
  void TearDown() override {
    server_.abort();
    testing::run_bounded(runtime_, server_.join());
  }

  virtual std::size_t capacity() const { return 16; }

  std::vector<ServerFrame> exchange(const std::string& frames, std::size_t answers) {
    return testing::run_bounded(runtime_, test::exchange(path_, frames, answers));
  }

  std::size_t members(const std::string& topic, const std::string& subscription) {
    return testing::run_bounded(runtime_, test::member_count(*state_, topic, subscription));
  }

  MessageStreamPtr subscribe(const std::string& topic, const std::string& subscription) {
    LocalSocketSubscriber subscriber(runtime_, path_);
    return testing::run_bounded(runtime_, subscriber.subscribe_named(topic, subscription));
  }

  std::optional<std::string> next(MessageStream& stream) {
    return testing::run_bounded(runtime_, stream.next(), std::chrono::seconds(10));
  }

  static std::string publish_frame(std::uint64_t id, const std::string& topic,
                                   const std::string& payload) {
    std::string out;
    append_frame(out, ClientFrame{ClientFrame::Publish{id, topic, encode_payload(payload)}});
    return out;
  }

  static std::string subscribe_frame(std::uint64_t id, const std::string& topic,
                                     const std::string& subscription) {
    std::string out;
    append_frame(out, ClientFrame{ClientFrame::Subscribe{id, topic, subscription}});
    return out;
  }

  util::Runtime runtime_{{.threads = 3}};
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "broker.sock";
  std::shared_ptr<BrokerState> state_;
  util::Task server_;
};

TEST_F(BrokerServerTest, PublishesAreAcknowledgedInOrder) {
  const auto answers = exchange(publish_frame(5, "t", "a") + publish_frame(6, "t", "b") +
                                    publish_frame(18446744073709551615ULL, "t", ""),
                                3);
  const std::vector<ServerFrame> expected = {
      {ServerFrame::Ack{5}}, {ServerFrame::Ack{6}}, {ServerFrame::Ack{18446744073709551615ULL}}};
  EXPECT_EQ(answers, expected);
  EXPECT_FALSE(state_->topics.contains("t"));
}

// The server owns the connections it serves: once its task has been aborted and has ended,
// every one of them is closed, a subscribed one and an idle publishing one alike.
TEST_F(BrokerServerTest, AnAbortedServerEndsItsConnectionsBeforeItEnds) {
  auto stream = subscribe("t", "s");
  Socket idle = testing::run_bounded(runtime_, connect_stream(runtime_.executor(), path_));
  auto send = [](Socket& socket,
                 std::string frames) -> asio::awaitable<std::optional<ServerFrame>> {
    co_await write_framed(socket, frames);
    co_return co_await read_frame<ServerFrame>(socket);
  };
  EXPECT_TRUE(testing::run_bounded(runtime_, send(idle, publish_frame(1, "t", "a"))));
  EXPECT_EQ(next(*stream), "a");

  server_.abort();
  testing::run_bounded(runtime_, server_.join());
  EXPECT_EQ(next(*stream), std::nullopt);
  EXPECT_EQ(testing::run_bounded(runtime_, read_frame<ServerFrame>(idle)), std::nullopt);
}

TEST_F(BrokerServerTest, BadFramesCloseTheConnectionWithoutAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string logged;
  };
  std::string empty_body(4, '\0');
  std::string ack;
  append_frame(ack, ServerFrame{ServerFrame::Ack{1}});
  const Case cases[] = {
      {"payload not base64",
       [] {
         std::string out;
         append_frame(out, ClientFrame{ClientFrame::Publish{1, "t", "!!!"}});
         return out;
       }(),
       "error=invalid publish payload encoding: Invalid symbol 33, offset 0."},
      {"a server frame", ack, "unknown variant `ack`"},
      {"an empty body", empty_body, "local socket broker connection failed"},
      {"an oversized length", std::string("\x02\x00\x00\x01", 4), "frame too large: 33554433"},
  };
  auto subscriber = subscribe("t", "s");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log("error");
    EXPECT_TRUE(exchange(c.bytes, 1).empty());
    ASSERT_TRUE(test::eventually([&] { return count_lines(log, c.logged) == 1; })) << log.text();
    EXPECT_EQ(count_lines(log, "local socket broker connection failed"), 1u) << log.text();
  }
  // Nothing was distributed: the next message is the first the subscriber sees.
  EXPECT_EQ(exchange(publish_frame(1, "t", "after"), 1).size(), 1u);
  EXPECT_EQ(next(*subscriber), "after");
}

TEST_F(BrokerServerTest, ProbeConnectionLeavesNoTrace) {
  testing::CapturedLog log("trace");
  EXPECT_TRUE(exchange("", 1).empty());
  EXPECT_TRUE(state_->topics.empty());
  EXPECT_EQ(count_lines(log, "local socket"), 0u) << log.text();
}

TEST_F(BrokerServerTest, SubscribedConnectionReadsNoFurtherFrames) {
  auto watcher = subscribe("t", "watcher");
  // On one connection: a publish (answered and delivered), a subscribe, then a publish that
  // nobody reads.
  const auto answers = exchange(publish_frame(1, "t", "before") + subscribe_frame(2, "t", "late") +
                                    publish_frame(3, "t", "ignored"),
                                2);
  const std::vector<ServerFrame> expected = {{ServerFrame::Ack{1}}, {ServerFrame::Ack{2}}};
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(next(*watcher), "before");
  EXPECT_EQ(exchange(publish_frame(4, "t", "next"), 1).size(), 1u);
  EXPECT_EQ(next(*watcher), "next");  // "ignored" never reached it
}

TEST_F(BrokerServerTest, DeliveriesCarryTheSubscribedTopicAfterTheAck) {
  auto body = [this]() -> asio::awaitable<std::vector<ServerFrame>> {
    Socket socket = co_await connect_stream(runtime_.executor(), path_);
    co_await write_framed(socket, subscribe_frame(9, "kovra.session.parts.3", "s"));
    std::vector<ServerFrame> frames;
    frames.push_back(*co_await read_frame<ServerFrame>(socket));
    co_await test::exchange(path_, publish_frame(1, "kovra.session.parts.3", "part"), 1);
    frames.push_back(*co_await read_frame<ServerFrame>(socket));
    co_return frames;
  };
  const std::vector<ServerFrame> expected = {
      {ServerFrame::Ack{9}},
      {ServerFrame::Delivery{"kovra.session.parts.3", encode_payload("part")}}};
  EXPECT_EQ(testing::run_bounded(runtime_, body()), expected);
}

TEST_F(BrokerServerTest, MembersOfOneNameTakeTurnsInRegistrationOrder) {
  std::vector<MessageStreamPtr> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(subscribe("t", "shared"));
  for (int i = 0; i < 6; ++i) exchange(publish_frame(1, "t", "m" + std::to_string(i)), 1);
  EXPECT_EQ(next(*streams[0]), "m0");
  EXPECT_EQ(next(*streams[1]), "m1");
  EXPECT_EQ(next(*streams[2]), "m2");
  EXPECT_EQ(next(*streams[0]), "m3");
  EXPECT_EQ(next(*streams[1]), "m4");
  EXPECT_EQ(next(*streams[2]), "m5");
}

TEST_F(BrokerServerTest, ClosedSubscriberIsRemovedWithoutWaitingForAPublish) {
  auto kept = subscribe("t", "shared");
  auto dropped = subscribe("t", "shared");
  ASSERT_EQ(members("t", "shared"), 2u);
  dropped.reset();
  ASSERT_TRUE(test::eventually([&] { return members("t", "shared") == 1; }));
  // The remaining member gets every message; none is lost to the departed one.
  for (int i = 0; i < 4; ++i) exchange(publish_frame(1, "t", "m" + std::to_string(i)), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next(*kept), "m" + std::to_string(i));

  kept.reset();
  ASSERT_TRUE(test::eventually([&] { return members("t", "shared") == 0; }));
  EXPECT_TRUE(state_->topics.contains("t"));
}

class SlowSubscriberTest : public BrokerServerTest {
 protected:
  std::size_t capacity() const override { return 2; }
};

TEST_F(SlowSubscriberTest, IsDisconnectedWhileOthersKeepReceiving) {
  testing::CapturedLog log("warn");
  // The slow one subscribes and reads nothing for now; its socket and then its queue fill up.
  auto slow =
      testing::run_bounded(runtime_, [](std::filesystem::path path) -> asio::awaitable<Socket> {
        Socket socket = co_await connect_stream(co_await asio::this_coro::executor, path);
        std::string frame;
        append_frame(frame, ClientFrame{ClientFrame::Subscribe{1, "t", "slow"}});
        co_await write_framed(socket, frame);
        co_await read_frame<ServerFrame>(socket);
        co_return socket;
      }(path_));
  auto fast = subscribe("t", "fast");

  const std::string big(64 * 1024, 'x');
  const int total = 64;
  for (int i = 0; i < total; ++i) {
    const std::string payload = std::to_string(i) + ":" + big;
    ASSERT_EQ(exchange(publish_frame(1, "t", payload), 1).size(), 1u);
    ASSERT_EQ(next(*fast), payload);  // the fast one never falls behind
  }
  ASSERT_EQ(count_lines(log, kFullWarning), 1u) << log.text();
  EXPECT_NE(log.text().find("subscription=slow"), std::string::npos);

  // The slow one now reads: what was queued before its removal, in order, then the end.
  auto read_all = [](Socket& socket) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> payloads;
    while (auto frame = co_await read_frame<ServerFrame>(socket)) {
      payloads.push_back(decode_payload(std::get<ServerFrame::Delivery>(frame->kind).payload_b64));
    }
    co_return payloads;
  };
  const auto received = testing::run_bounded(runtime_, read_all(slow));
  ASSERT_FALSE(received.empty());
  ASSERT_LT(received.size(), static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].substr(0, received[i].find(':')), std::to_string(i));
  }
  EXPECT_EQ(members("t", "slow"), 0u);
}

}  // namespace
}  // namespace kovra::control::pubsub::local_socket
