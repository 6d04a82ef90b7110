// The channel reply tools through the built-in tool runner, over the in-memory store and
// publisher; outputs compared as exact text.

#include "native_tools/channel_tools.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/test_support.h"
#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "kovra/events/events.pb.h"
#include "native_tools/definitions.h"
#include "native_tools/schedule_tools.h"
#include "sessions/session_labels.h"
#include "testing/async.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::native_tools {
namespace {

namespace keys = control::keys;
using channels::testing::Labels;
using channels::testing::routed_labels;
using nlohmann::json;

// The fixed clock of every call made through the fixture, so stored and published times can be
// compared exactly.
constexpr util::Micros kNow = 1'893'488'400'000'000;

// The descriptions and schemas are compared as exact text. The JSON library writes object keys in
// sorted order and without blanks, so the text does not depend on the order in which a schema is
// built.
TEST(ChannelToolDefinitions, DescriptionsAndSchemas) {
  core::ToolRegistry registry;
  register_channel_tools(registry);
  EXPECT_EQ(registry.to_provider_tools().size(), 2u);
  const core::ToolDefinition* publish = registry.find("channel_publish");
  // Fatal, since the pointer is dereferenced right after.
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->description,
            "Publish a public response to the channel that triggered this session. Normal "
            "assistant text remains private; use this tool for channel-visible replies.");
  EXPECT_EQ(publish->parameters->dump(),
            R"({"properties":{"content":{"description":"Public channel response content.",)"
            R"("type":"string"}},"required":["content"],"type":"object"})");
  const core::ToolDefinition* skip = registry.find("channel_skip_reply");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->description,
            "Mark this channel-triggered session as not needing a public channel reply.");
  // No "required" list here: the reason may be left out, which the skip test below relies on.
  EXPECT_EQ(skip->parameters->dump(),
            R"({"properties":{"reason":{"description":"Optional private reason for skipping a )"
            R"(channel reply.","type":"string"}},"type":"object"})");
}

// A routed session "s-1" of the agent "scout" in "ops", answering the channel "alerts".
class ChannelTools : public ::testing::Test {
 protected:
  // Gives every test an open channel and a routed session. Tests that need another state replace
  // fake_ with an empty store and fill it again.
  void SetUp() override {
    put_channel("open");
    put_session(routed_labels());
  }

  void put_channel(std::string status) {
    channels::testing::put_channel(*fake_, std::move(status));
  }
  void put_session(const Labels& labels) { channels::testing::put_session(*fake_, labels); }

  std::optional<std::string> call(const std::string& tool, json arguments) {
    // Through the runner of every built-in tool, with a spec that grants nothing.
    return testing::run_bounded(
        runtime_,
        execute_tool_for_session({fake_, publisher_, nullptr}, manifests::AgentSpec(), "ops",
                                 "scout", "s-1", tool, std::move(arguments), [] { return kNow; }));
  }
  std::string failure(const std::string& tool, json arguments) {
    try {
      call(tool, std::move(arguments));
    } catch (const Error& error) {
      return error.message();
    }
    return "<none>";
  }
  // Reads the message records of the channel "alerts" straight from the store, so the tests check
  // what was kept and not only what the tool answered.
  std::vector<records::ChannelMessage> posted() {
    std::vector<records::ChannelMessage> out;
    for (const auto& entry : testing::run_bounded(
             runtime_, fake_->list_entries(keys::direct_child_prefix(
                           "ops", {{keys::kChannel, "alerts"}}, keys::kChannelMessage)))) {
      out.push_back(codec::decode<records::ChannelMessage>(entry.value));
    }
    return out;
  }
  // Decodes what was published on the channel's subject. The tests that replace fake_ keep the
  // same publisher_, so its events would add up over their rows.
  std::vector<events::ChannelEvent> channel_events() {
    std::vector<events::ChannelEvent> out;
    for (const auto& payload : publisher_->payloads("kovra.channel.events.ops.alerts")) {
      out.push_back(codec::decode<events::ChannelEvent>(payload));
    }
    return out;
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  // Shared with the control plane that call() builds, so the test reads the very store that the
  // tool writes to. call() takes the pointer anew each time, which is why replacing it takes
  // effect.
  std::shared_ptr<testing::FakeStore> fake_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
};

TEST_F(ChannelTools, PublishAnswersTheChannelAndTheNewMessage) {
  const std::optional<std::string> output =
      call("channel_publish", json{{"content", "  all clear  "}});
  const auto messages = posted();
  // Fatal, because the first element is used below.
  ASSERT_EQ(messages.size(), 1u);
  const records::ChannelMessage& message = messages[0];
  ASSERT_TRUE(output);
  // The doubled braces are fmt's escapes for single ones. The id is made during the call, so the
  // expected text takes it from the stored message.
  EXPECT_EQ(*output, fmt::format("{{\n  \"channel\": \"alerts\",\n  \"messageId\": \"{}\",\n  "
                                 "\"published\": true\n}}",
                                 message.id()));
  // The blanks around "  all clear  " are trimmed before the message is stored.
  EXPECT_EQ(message.content(), "all clear");
  EXPECT_EQ(message.author_kind(), "agent");
  EXPECT_EQ(message.author(), "scout");
  EXPECT_EQ(message.source_session_id(), "s-1");
  EXPECT_EQ(message.created_at(), kNow);
  // One publication gives one event, and it carries the same message id as the stored record.
  const auto events = channel_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), 1);
  EXPECT_EQ(events[0].message().id(), message.id());
}

TEST_F(ChannelTools, SkipAnswersThatNothingWasPublished) {
  // The blanks around the reason are there to show that it is trimmed: the event below holds
  // "covered elsewhere".
  const std::optional<std::string> output =
      call("channel_skip_reply", json{{"reason", " covered elsewhere "}});
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "{\n  \"published\": false,\n  \"skipped\": true\n}");
  // No reason, or one that is not a string, is an empty reason.
  EXPECT_EQ(call("channel_skip_reply", json::object()), *output);
  // A number in place of the string must not fail the skip.
  EXPECT_EQ(call("channel_skip_reply", json{{"reason", 7}}), *output);
  // The arguments become JSON null here, not an object, and the reason still counts as absent.
  EXPECT_EQ(call("channel_skip_reply", nullptr), *output);
  const auto events = channel_events();
  // One event for each of the four calls above: a skip is announced even without a reason.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind(), 3);
  EXPECT_EQ(events[0].subscription(), "watch");
  // The reason travels in the event's error field, not in the answer to the model.
  EXPECT_EQ(events[0].error(), "covered elsewhere");
  EXPECT_EQ(events[0].timestamp(), kNow);
  // Starts at 1 because only the first call gave a usable reason.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].error(), "");
  // Skipping leaves no message record in the channel.
  EXPECT_TRUE(posted().empty());
}

// A published message takes over the session's message and subscription labels where they exist,
// and its source label is "channel.publish". Other session labels, such as "team", are not copied,
// and an absent one is left out instead of being written empty.
TEST_F(ChannelTools, PublishedMessagesMergeTheSessionsTriggerLabels) {
  struct Row {
    const char* what;
    Labels session;
    Labels expected;
  };
  const std::string source(sessions::session_labels::kMessageSource);
  const std::string message_label(sessions::session_labels::kChannelMessage);
  const std::string subscription_label(sessions::session_labels::kChannelSubscription);
  // Works on a copy of the routed labels, so the row differs from a routed session in this one
  // label only.
  Labels no_message = routed_labels();
  no_message.erase(message_label);
  Labels extra = routed_labels();
  extra["team"] = "red";
  const Row rows[] = {
      {"routed session",
       routed_labels(),
       {{source, "channel.publish"}, {message_label, "m-1"}, {subscription_label, "watch"}}},
      {"no message label",
       no_message,
       {{source, "channel.publish"}, {subscription_label, "watch"}}},
      {"channel label alone",
       {{std::string(sessions::session_labels::kChannel), "alerts"}},
       {{source, "channel.publish"}}},
      {"other labels stay on the session",
       extra,
       {{source, "channel.publish"}, {message_label, "m-1"}, {subscription_label, "watch"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new store for each row, so posted() finds just the message of that row.
    fake_ = std::make_shared<testing::FakeStore>();
    put_channel("open");
    put_session(row.session);
    ASSERT_TRUE(call("channel_publish", json{{"content", "hi"}}));
    const auto messages = posted();
    ASSERT_EQ(messages.size(), 1u);
    // Compares the whole set, so a label too many fails as surely as a missing one.
    EXPECT_EQ(Labels(messages[0].labels().begin(), messages[0].labels().end()), row.expected);
  }
}

// Each row runs both tools against the same records. A closed or deleted channel stops publishing
// but not skipping, while a missing session, a missing channel link or the reply mode "none" stops
// both.
TEST_F(ChannelTools, RefusalsAreTheToolErrors) {
  Labels no_reply = routed_labels();
  no_reply[std::string(sessions::session_labels::kChannelReplyMode)] = "none";
  // The reply mode is compared with its case: "None" is not "none", so both tools go through.
  Labels capital = routed_labels();
  capital[std::string(sessions::session_labels::kChannelReplyMode)] = "None";
  // A session without a reply mode may reply: only the explicit "none" forbids it.
  Labels no_mode = routed_labels();
  no_mode.erase(std::string(sessions::session_labels::kChannelReplyMode));
  struct Row {
    const char* what;
    std::optional<Labels> session;  // nullopt: no session record
    std::string channel_status;     // empty: no channel record
    json publish_arguments;
    std::string publish_error;  // "<none>": it succeeds
    std::string skip_error;
  };
  const Row rows[] = {
      {"no content", routed_labels(), "open", json::object(), "'content' is required", "<none>"},
      {"blank content", routed_labels(), "open", json{{"content", "  \n"}}, "'content' is required",
       "<none>"},
      {"content not a string", routed_labels(), "open", json{{"content", 5}},
       "'content' is required", "<none>"},
      {"arguments not an object", routed_labels(), "open", json::array(), "'content' is required",
       "<none>"},
      {"no session", std::nullopt, "open", json{{"content", "hi"}}, "session not found",
       "session not found"},
      {"ordinary session", Labels{}, "open", json{{"content", "hi"}},
       "session is not linked to a channel", "session is not linked to a channel"},
      {"channel deleted", routed_labels(), "", json{{"content", "hi"}}, "channel not found",
       "<none>"},
      {"channel closed", routed_labels(), "closed", json{{"content", "hi"}}, "channel is closed",
       "<none>"},
      {"reply mode none", no_reply, "open", json{{"content", "hi"}},
       "channel replies are disabled for this subscription",
       "channel replies are disabled for this subscription"},
      {"reply mode None", capital, "open", json{{"content", "hi"}}, "<none>", "<none>"},
      {"no reply mode", no_mode, "open", json{{"content", "hi"}}, "<none>", "<none>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the records that SetUp made, so a row without a session or channel really has none.
    fake_ = std::make_shared<testing::FakeStore>();
    if (row.session) put_session(*row.session);
    if (!row.channel_status.empty()) put_channel(row.channel_status);
    // Publishing runs first and the skip follows on the same store. In the last two rows both
    // succeed, so an earlier publication does not block a skip.
    EXPECT_EQ(failure("channel_publish", row.publish_arguments), row.publish_error);
    // Always without arguments, so the rows with bad content affect the publishing column only.
    EXPECT_EQ(failure("channel_skip_reply", json::object()), row.skip_error);
  }
}

TEST_F(ChannelTools, OtherNamesAreNotChannelTools) {
  // Called directly, past the general runner, to show that the name match is exact: a different
  // case is enough to give nullopt, though the session and channel exist.
  EXPECT_EQ(testing::run_bounded(
                runtime_, execute_channel_tool({fake_, publisher_, nullptr}, "ops", "scout", "s-1",
                                               "Channel_Publish", json::object())),
            std::nullopt);
  // Through the general runner, a name that is no channel tool also ends as nullopt and not as an
  // error, under a spec that grants nothing.
  EXPECT_EQ(call("knowledge_get", json::object()), std::nullopt);
}

}  // namespace
}  // namespace kovra::native_tools
