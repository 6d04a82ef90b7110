// The public replies of channel-routed sessions over the in-memory store and publisher.

#include "channels/replies.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/messages.h"
#include "channels/test_support.h"
#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "sessions/session_labels.h"
#include "schema/vocabulary.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::channels {
namespace {

namespace keys = control::keys;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t kNow = 1'700'000'000'000'000;
// The topic of channel "alerts" in namespace "ops", written out so that a change in how topics are
// built fails here.
constexpr const char* kTopic = "kovra.channel.events.ops.alerts";

using testing::Labels;
using testing::routed_labels;

// Each test starts with an open channel "alerts" and a session "s-1" of the agent "scout" that
// carries the routed labels. Tests vary this by putting another record over either one.
class ChannelReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    put_channel("open");
    put_session(routed_labels());
  }

  void put_channel(std::string status) { testing::put_channel(*fake_, std::move(status)); }
  void put_session(const Labels& labels) { testing::put_session(*fake_, labels); }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }
  // Built anew at each call from the current members, so a test may replace the store or the
  // publisher between calls. The third member stays null because the reply routines use just the
  // other two.
  control::ControlPlane control_plane() { return {fake_, publisher_, nullptr}; }
  records::ChannelMessage publish(std::string content) {
    return run(publish_channel_message_from_session(control_plane(), "ops", "scout", "s-1",
                                                    std::move(content), [] { return kNow; }));
  }
  void skip(std::string reason) {
    run(skip_channel_reply_from_session(control_plane(), "ops", "scout", "s-1", std::move(reason),
                                        [] { return kNow; }));
  }
  // The message of what `call` throws, or "<none>".
  template <typename Call>
  static std::string failure(Call call) {
    try {
      call();
    } catch (const Error& error) {
      return error.what();
    }
    return "<none>";
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  std::shared_ptr<kovra::testing::FakeStore> fake_ = std::make_shared<kovra::testing::FakeStore>();
  std::shared_ptr<kovra::testing::FakePublisher> publisher_ =
      std::make_shared<kovra::testing::FakePublisher>();
};

TEST_F(ChannelReplies, PublishPostsTheTrimmedContentAsTheAgentWithTheSessionsLabels) {
  // The inner space of "all clear" has to survive; only the blanks and the newline around it go.
  const records::ChannelMessage stored = publish("  all clear \n");
  EXPECT_EQ(stored.ns(), "ops");
  EXPECT_EQ(stored.channel(), "alerts");
  EXPECT_EQ(stored.author_kind(), "agent");
  EXPECT_EQ(stored.author(), "scout");
  EXPECT_EQ(stored.content(), "all clear");
  EXPECT_EQ(stored.created_at(), kNow);
  EXPECT_EQ(stored.source_agent(), "scout");
  EXPECT_EQ(stored.source_session_id(), "s-1");
  // The match is exact, so a further label would fail it: the session's channel label is used to
  // find the channel but is not copied to the message.
  EXPECT_THAT(stored.labels(),
              UnorderedElementsAre(
                  Pair(std::string(sessions::session_labels::kMessageSource), "channel.publish"),
                  Pair(std::string(sessions::session_labels::kChannelMessage), "m-1"),
                  Pair(std::string(sessions::session_labels::kChannelSubscription), "watch")));
  EXPECT_TRUE(fake_->peek(keys::channel_message("ops", "alerts", stored.id())));
  const auto payloads = publisher_->payloads(kTopic);
  ASSERT_EQ(payloads.size(), 1u);
  const auto event = codec::decode<events::ChannelEvent>(payloads[0]);
  EXPECT_EQ(event.kind(), schema::kMessageCreated);
  EXPECT_EQ(event.session_id(), "s-1");
  EXPECT_EQ(event.agent(), "scout");

  // Each call posts once more: no session is marked as answered.
  const records::ChannelMessage second = publish("again");
  // The reply leaves the id for persist_channel_message to fill, so a second post cannot overwrite
  // the first.
  EXPECT_NE(second.id(), stored.id());
  EXPECT_EQ(publisher_->payloads(kTopic).size(), 2u);
}

TEST_F(ChannelReplies, PublishCopiesOnlyTheTriggerLabelsTheSessionHas) {
  struct Row {
    const char* what;
    Labels session;
    Labels expected;  // besides the message-source label
  };
  const std::string source(sessions::session_labels::kMessageSource);
  // In the last row the session has the channel "alerts" and the message "m-9" but no
  // subscription, so the reply carries "m-9" and its source label, with no empty subscription
  // entry.
  const Row rows[] = {
      {"no message label",
       {{std::string(sessions::session_labels::kChannel), "alerts"},
        {std::string(sessions::session_labels::kChannelSubscription), "w"}},
       {{std::string(sessions::session_labels::kChannelSubscription), "w"}}},
      {"channel label only", {{std::string(sessions::session_labels::kChannel), "alerts"}}, {}},
      {"message label only",
       {{std::string(sessions::session_labels::kChannel), "alerts"},
        {std::string(sessions::session_labels::kChannelMessage), "m-9"}},
       {{std::string(sessions::session_labels::kChannelMessage), "m-9"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Replaces the session that SetUp or the row before put there, so no label carries over
    // between rows.
    put_session(row.session);
    const records::ChannelMessage stored = publish("hi");
    // Copied out of the protobuf map so that the whole set can be compared at once, extra labels
    // included.
    Labels labels(stored.labels().begin(), stored.labels().end());
    Labels expected = row.expected;
    expected[source] = "channel.publish";
    EXPECT_EQ(labels, expected);
  }
}

TEST_F(ChannelReplies, RefusalsComeInOrderAndWriteNothing) {
  struct Row {
    const char* what;
    std::optional<Labels> session;  // nullopt: no session record
    std::string channel_status;     // empty: no channel record
    std::string content;
    std::string publish_error;
    std::string skip_error;  // "<none>": the skip succeeds
  };
  Labels no_reply = routed_labels();
  no_reply[std::string(sessions::session_labels::kChannelReplyMode)] = "none";
  // Differs from the forbidding value in case only, so both routines must go through with it.
  Labels capital_none = routed_labels();
  capital_none[std::string(sessions::session_labels::kChannelReplyMode)] = "None";
  Labels empty_channel = routed_labels();
  empty_channel[std::string(sessions::session_labels::kChannel)] = "";
  // The two expected errors differ where publish checks more than skip does. Blank content and a
  // missing or closed channel stop a publish but not a skip, which takes no content and reads no
  // channel record. With a closed channel and mode "none" together, publish reports the channel
  // and skip the reply mode. The last row pairs "None" with "Closed" to show that neither
  // comparison ignores case.
  const Row rows[] = {
      {"blank content", routed_labels(), "open", " \t", "channel.publish content is required",
       "<none>"},
      {"no session", std::nullopt, "open", "hi", "session not found", "session not found"},
      {"ordinary session", Labels{{"team", "red"}}, "open", "hi",
       "session is not linked to a channel", "session is not linked to a channel"},
      {"empty channel label", empty_channel, "open", "hi", "session is not linked to a channel",
       "session is not linked to a channel"},
      {"channel deleted", routed_labels(), "", "hi", "channel not found", "<none>"},
      {"channel closed", routed_labels(), "closed", "hi", "channel is closed", "<none>"},
      {"closed before reply mode", no_reply, "closed", "hi", "channel is closed",
       "channel replies are disabled for this subscription"},
      {"reply mode none", no_reply, "open", "hi",
       "channel replies are disabled for this subscription",
       "channel replies are disabled for this subscription"},
      {"reply mode None", capital_none, "Closed", "hi", "<none>", "<none>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row needs an empty store and publisher: the session from SetUp would otherwise satisfy
    // the row that has none, and events of earlier rows would spoil the check for silence.
    fake_ = std::make_shared<kovra::testing::FakeStore>();
    publisher_ = std::make_shared<kovra::testing::FakePublisher>();
    if (row.session) put_session(*row.session);
    if (!row.channel_status.empty()) put_channel(row.channel_status);
    EXPECT_EQ(failure([&] { publish(row.content); }), row.publish_error);
    // Checked before the skip below, which publishes an event of its own when it succeeds. A row
    // whose publish succeeds has written and announced a message, so it is left out.
    if (row.publish_error != "<none>") {
      EXPECT_TRUE(publisher_->published().empty());
      const auto listing = run(fake_->list_keys(
          keys::direct_child_prefix("ops", {{keys::kChannel, "alerts"}}, keys::kChannelMessage)));
      EXPECT_TRUE(listing.empty());
    }
    // Runs on the same records as the publish. In the last row that publish went through and the
    // skip still succeeds, because a reply does not mark the session as answered.
    EXPECT_EQ(failure([&] { skip("why"); }), row.skip_error);
  }
}

TEST_F(ChannelReplies, SkipAnnouncesTheSubscriptionAndTheTrimmedReason) {
  // The first skip has a subscription and a padded reason, the second has neither; the payloads
  // are then read back in the order of the calls.
  skip("  nothing to add ");
  Labels without_subscription = routed_labels();
  without_subscription.erase(std::string(sessions::session_labels::kChannelSubscription));
  put_session(without_subscription);
  // An empty reason is accepted, unlike empty content in a publish.
  skip("");
  const auto payloads = publisher_->payloads(kTopic);
  ASSERT_EQ(payloads.size(), 2u);
  const auto first = codec::decode<events::ChannelEvent>(payloads[0]);
  EXPECT_EQ(first.ns(), "ops");
  EXPECT_EQ(first.channel(), "alerts");
  EXPECT_EQ(first.kind(), schema::kReplySkipped);
  // A skip describes no stored message, so the field is absent and not merely empty.
  EXPECT_FALSE(first.has_message());
  EXPECT_EQ(first.session_id(), "s-1");
  EXPECT_EQ(first.agent(), "scout");
  EXPECT_EQ(first.subscription(), "watch");
  EXPECT_EQ(first.error(), "nothing to add");
  EXPECT_EQ(first.timestamp(), kNow);
  const auto second = codec::decode<events::ChannelEvent>(payloads[1]);
  // A missing label and an empty reason both arrive as empty strings.
  EXPECT_EQ(second.subscription(), "");
  EXPECT_EQ(second.error(), "");
  // Nothing is stored by a skip.
  const auto listing = run(fake_->list_keys(
      keys::direct_child_prefix("ops", {{keys::kChannel, "alerts"}}, keys::kChannelMessage)));
  EXPECT_TRUE(listing.empty());
}

// Posting a reply only logs a broker failure, since the message is stored by then. A skip has
// stored nothing, so its caller must see the error.
TEST_F(ChannelReplies, AFailedSkipAnnouncementIsTheError) {
  publisher_->fail_with("broker down");
  EXPECT_EQ(failure([&] { skip(""); }), "broker down");
}

}  // namespace
}  // namespace kovra::channels
