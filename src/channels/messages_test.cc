// Storing and announcing channel messages over the in-memory store and publisher.

#include "channels/messages.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "schema/vocabulary.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/forwarding_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::channels {
namespace {

namespace keys = control::keys;
using records::Channel;
using records::ChannelMessage;
using testing::ScriptedStore;
using testing::StoreOp;

// The fixed time, in microseconds, that the tests' clock returns; the tests place rival and
// earlier times relative to it.
constexpr std::int64_t kNow = 1'700'000'000'000'000;

// Loses every compare-and-swap, as if another writer always came first; or, with
// `interfere_once`, changes the record to `rival_time` just before the first swap reaches the
// inner store.
class RacingStore final : public testing::ForwardingStore {
 public:
  // The base takes a copy of `inner` and `fake_` then takes the pointer itself. This order holds
  // because a base is initialised before the members, so the move cannot empty what the base
  // receives.
  RacingStore(std::shared_ptr<testing::FakeStore> inner, std::optional<std::int64_t> rival_time)
      : ForwardingStore(inner), fake_(std::move(inner)), rival_time_(rival_time) {}

  // Not a coroutine: the count and the rival's write happen at the call, before the returned
  // awaitable is awaited. The caller has already read its bytes by then, so they are stale when
  // the inner store compares them.
  Awaitable<bool> compare_and_swap(keys::ResourceKey key, std::optional<std::string> expected,
                                   std::string new_value) override {
    ++swaps;
    // No rival time selects the mode in which the inner store is never asked, so its record stays
    // as it was.
    if (!rival_time_) return lose();
    if (swaps == 1) {
      // The record must exist, because the result of peek is dereferenced unchecked; the tests put
      // the channel first.
      Channel rival = codec::decode<Channel>(*fake_->peek(key));
      rival.set_updated_at(*rival_time_);
      fake_->put(key, codec::encode_to_vec(rival));
    }
    return inner_->compare_and_swap(std::move(key), std::move(expected), std::move(new_value));
  }

  // Counts attempts, lost ones included. It is atomic so that a test can read it from another
  // thread than the one that ran the update.
  std::atomic<int> swaps{0};

 private:
  // A coroutine of its own, because compare_and_swap returns an awaitable without being one and so
  // cannot co_return false itself.
  static Awaitable<bool> lose() { co_return false; }

  std::shared_ptr<testing::FakeStore> fake_;
  std::optional<std::int64_t> rival_time_;
};

class ChannelMessages : public ::testing::Test {
 protected:
  void SetUp() override { put_channel(100); }

  // Writes the record straight into the inner store, replacing the one there. The title, the label
  // and the creation time 5 are there to show that an update of `updated_at` leaves other fields
  // alone.
  void put_channel(std::int64_t updated_at, std::string status = "open") {
    Channel channel;
    channel.set_name("alerts");
    channel.set_ns("ops");
    channel.set_title("Alerts");
    channel.set_status(std::move(status));
    channel.set_created_at(5);
    channel.set_updated_at(updated_at);
    (*channel.mutable_labels())["team"] = "red";
    fake_->put(keys::channel("ops", "alerts"), codec::encode_to_vec(channel));
  }
  Channel channel() { return codec::decode<Channel>(*fake_->peek(keys::channel("ops", "alerts"))); }

  // Leaves the id empty and `created_at` at 0, the two values that persist_channel_message fills
  // in.
  static ChannelMessage message(std::string content) {
    ChannelMessage message;
    message.set_ns("ops");
    message.set_channel("alerts");
    message.set_author_kind("user");
    message.set_author("ada");
    message.set_content(std::move(content));
    return message;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body));
  }
  ChannelMessage persist(ChannelMessage input) {
    return run(persist_channel_message(control_plane(), std::move(input), [] { return kNow; }));
  }
  // The third member stays null, since storing and announcing a message use just the store and the
  // publisher.
  control::ControlPlane control_plane() { return {store_, publisher_, nullptr}; }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<testing::FakeStore> fake_ = std::make_shared<testing::FakeStore>();
  // The code under test goes through this wrapper, which can fail operations and record their
  // targets, while the tests set up and inspect records through `fake_`. It is built from `fake_`,
  // so it must be declared after it.
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>(fake_);
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
};

TEST_F(ChannelMessages, PersistFillsIdAndTimeStoresRaisesTheChannelAndAnnounces) {
  ChannelMessage input = message("hello");
  input.set_source_agent("scout");
  input.set_source_session_id("s-1");
  const ChannelMessage stored = persist(input);

  // The text form of a UUID is 32 hex digits and 4 hyphens.
  EXPECT_EQ(stored.id().size(), 36u);
  EXPECT_EQ(stored.created_at(), kNow);
  const auto bytes = fake_->peek(keys::channel_message("ops", "alerts", stored.id()));
  ASSERT_TRUE(bytes);
  // The returned message has to be the stored one, with the generated id and time, not the
  // caller's input.
  EXPECT_EQ(*bytes, codec::encode_to_vec(stored));

  // Only `updated_at` of the channel changed.
  Channel expected_channel = channel();
  EXPECT_EQ(expected_channel.updated_at(), kNow);
  EXPECT_EQ(expected_channel.created_at(), 5);
  EXPECT_EQ(expected_channel.title(), "Alerts");
  EXPECT_EQ(expected_channel.labels().at("team"), "red");

  // The topic is written out in full, so a change in how topics are built fails here.
  const auto payloads = publisher_->payloads("kovra.channel.events.ops.alerts");
  ASSERT_EQ(payloads.size(), 1u);
  const auto event = codec::decode<events::ChannelEvent>(payloads[0]);
  EXPECT_EQ(event.ns(), "ops");
  EXPECT_EQ(event.channel(), "alerts");
  EXPECT_EQ(event.kind(), schema::kMessageCreated);
  // Protobuf messages have no equality operator, so their encodings are compared.
  EXPECT_EQ(codec::encode_to_vec(event.message()), codec::encode_to_vec(stored));
  EXPECT_EQ(event.session_id(), "s-1");
  EXPECT_EQ(event.agent(), "scout");
  EXPECT_EQ(event.subscription(), "");
  EXPECT_EQ(event.error(), "");
  EXPECT_EQ(event.timestamp(), kNow);
}

TEST_F(ChannelMessages, PersistKeepsAnIdAndTimeAlreadySet) {
  ChannelMessage input = message("hello");
  input.set_id("given-id");
  input.set_created_at(42);
  const ChannelMessage stored = persist(input);
  EXPECT_EQ(stored.id(), "given-id");
  EXPECT_EQ(stored.created_at(), 42);
  EXPECT_TRUE(fake_->peek(keys::channel_message("ops", "alerts", "given-id")));
  // The channel and the event take the time read now, not the message's.
  EXPECT_EQ(channel().updated_at(), kNow);
  const auto payloads = publisher_->payloads("kovra.channel.events.ops.alerts");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(codec::decode<events::ChannelEvent>(payloads[0]).timestamp(), kNow);
}

// The message write is the first step with an effect, so its error must leave before the channel
// is touched or an event goes out.
TEST_F(ChannelMessages, AFailedStoreWriteThrowsAndDoesNothingElse) {
  store_->fail(StoreOp::set, std::nullopt, Error("disk full"));
  try {
    persist(message("hello"));
    // FAIL returns from the test, so the checks after the handler run only once the error was
    // caught.
    FAIL() << "persisted";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "disk full");
  }
  EXPECT_EQ(channel().updated_at(), 100);
  EXPECT_TRUE(publisher_->published().empty());
}

TEST_F(ChannelMessages, FailuresAfterTheWriteAreWarningsOnly) {
  testing::CapturedLog log("warn");
  // The failure is set on reading the channel's key. The message is written before that by a set
  // under another key, so it is still stored.
  store_->fail(StoreOp::get, keys::channel("ops", "alerts").canonical(), Error("store away"));
  publisher_->fail_with("broker down");
  const ChannelMessage stored = persist(message("hello"));
  EXPECT_TRUE(fake_->peek(keys::channel_message("ops", "alerts", stored.id())));
  const std::string text = log.text();
  EXPECT_NE(text.find("failed to update channel timestamp after channel message persistence"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("failed to publish channel event for created message"), std::string::npos);
  EXPECT_NE(text.find("broker down"), std::string::npos);
  // The caller gave no id, so finding this one shows that the warnings name the message as stored.
  EXPECT_NE(text.find("message_id=" + stored.id()), std::string::npos);
}

// The stored time is already 10 microseconds past the clock, so the update returns after its read,
// without attempting a swap.
TEST_F(ChannelMessages, TheChannelTimeNeverMovesBackwards) {
  put_channel(kNow + 10);
  persist(message("late"));
  EXPECT_EQ(channel().updated_at(), kNow + 10);
  EXPECT_TRUE(store_->targets(StoreOp::compare_and_swap).empty());
}

TEST_F(ChannelMessages, AChannelGoneBeforeTheUpdateIsNoError) {
  run(fake_->remove(keys::channel("ops", "alerts")));
  run(update_channel_timestamp(store_, "ops", "alerts", kNow));
  // The update must not bring the removed record back.
  EXPECT_FALSE(fake_->peek(keys::channel("ops", "alerts")));
}

TEST_F(ChannelMessages, ARecordThatDoesNotDecodeFailsTheUpdate) {
  // Put directly into the inner store, past the encoder. The decoder's error comes before any swap
  // and is not retried.
  fake_->put(keys::channel("ops", "alerts"), "\xff\xff");
  EXPECT_THROW(run(update_channel_timestamp(store_, "ops", "alerts", kNow)), Error);
}

TEST_F(ChannelMessages, ALostRaceReadsAgainAndKeepsTheLaterTime) {
  struct Row {
    std::int64_t rival;     // what a concurrent writer stored meanwhile
    std::int64_t expected;  // the channel's time afterwards
    int swaps;
  };
  // In both rows the first swap fails because the rival changed the bytes. With the rival at kNow
  // + 5 the second read is already late enough, so one swap is counted; with kNow - 5 the second
  // round swaps again and wins, so two are.
  for (const Row row : {Row{kNow + 5, kNow + 5, 1}, Row{kNow - 5, kNow, 2}}) {
    SCOPED_TRACE(row.rival);
    // The row before left a newer time, which would end the update at its first read with no swap
    // at all.
    put_channel(100);
    auto racing = std::make_shared<RacingStore>(fake_, row.rival);
    run(update_channel_timestamp(racing, "ops", "alerts", kNow));
    EXPECT_EQ(channel().updated_at(), row.expected);
    EXPECT_EQ(racing->swaps.load(), row.swaps);
  }
}

TEST_F(ChannelMessages, EightLostRacesGiveUp) {
  auto racing = std::make_shared<RacingStore>(fake_, std::nullopt);
  try {
    run(update_channel_timestamp(racing, "ops", "alerts", kNow));
    FAIL() << "updated";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "failed to update channel timestamp after concurrent modifications");
  }
  // Each round makes one swap, so the count equals the limit on rounds, and the 100 from SetUp is
  // still stored.
  EXPECT_EQ(racing->swaps.load(), kTimestampRounds);
  EXPECT_EQ(channel().updated_at(), 100);
}

TEST_F(ChannelMessages, ConcurrentPostsEndAtTheLaterTime) {
  // Many writers on both loops at once; whatever the interleaving, the greatest time wins.
  auto writers = [](control::kv::KeyValueStorePtr store) -> boost::asio::awaitable<void> {
    util::TaskGroup group(co_await boost::asio::this_coro::executor);
    for (std::int64_t i = 1; i <= 16; ++i) {
      // 7919 leaves 15 when divided by 16, so the offsets for i = 1 to 16 run 15, 14, down to 0.
      // Each occurs once, and the writer with the greatest time is spawned first, so the later
      // ones must not lower it.
      group.spawn(update_channel_timestamp(store, "ops", "alerts", kNow + (i * 7919) % 16),
                  "writer");
    }
    // The group has to be joined before the time is checked, or writers could still be running.
    co_await group.join();
  };
  run(writers(store_));
  EXPECT_EQ(channel().updated_at(), kNow + 15);
}

TEST_F(ChannelMessages, EventsGoToTheTopicOfTheirOwnNamespaceAndChannelUnescaped) {
  events::ChannelEvent event;
  event.set_ns("a.b");
  event.set_channel("c:d");
  event.set_kind(schema::kMessageRouted);
  run(publish_channel_event(publisher_, event));
  ASSERT_EQ(publisher_->published().size(), 1u);
  // The dot in the namespace and the colon in the channel appear in the topic unchanged.
  EXPECT_EQ(publisher_->published()[0].topic, "kovra.channel.events.a.b.c:d");
  publisher_->fail_with("broker down");
  // Called directly, the routine throws the publisher's error; it is persist_channel_message that
  // turns it into a warning.
  EXPECT_THROW(run(publish_channel_event(publisher_, event)), Error);
}

}  // namespace
}  // namespace kovra::channels
