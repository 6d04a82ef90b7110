// Routing stored channel messages into sessions, over the in-memory store and publisher.

#include "channels/routing.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/messages.h"
#include "channels/triggers.h"
#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "schema/vocabulary.h"
#include "sessions/session_labels.h"
#include "sessions/session_lock.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/uuid.h"

namespace kovra::channels {
namespace {

namespace keys = control::keys;
using records::ChannelMessage;
using records::ChannelSubscription;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedStore;
using testing::StoreOp;

using Labels = std::map<std::string, std::string>;

// The topic ends in the namespace and channel that the whole fixture uses. Tests read routed
// events from it, or make publishing to it fail.
constexpr const char* kEventsTopic = "kovra.channel.events.ops.alerts";

// Leaves the context policy unset, so context_window falls back to its own choice; tests that care
// about the window set max_messages themselves.
ChannelSubscription subscription(std::string name, std::string agent, std::string trigger,
                                 bool enabled = true) {
  ChannelSubscription record;
  record.set_name(std::move(name));
  record.set_ns("ops");
  record.set_channel("alerts");
  record.set_agent(std::move(agent));
  record.set_trigger(std::move(trigger));
  record.set_enabled(enabled);
  record.set_reply_mode("tool");
  return record;
}

// Keeps all data in `fake_` and hands the code under test `store_`, a wrapper that records calls
// and fails on request. Seeding goes straight to `fake_`, as do the session checks, so a scripted
// failure or a call count concerns the routing code alone.
class ChannelRouting : public ::testing::Test {
 protected:
  // Routing to an agent without a record fails, so both agents used as targets exist from the
  // start. Empty records are enough.
  void SetUp() override {
    for (const char* agent : {"scout", "ranger"}) {
      fake_->put(keys::agent("ops", agent), codec::encode_to_vec(records::Agent()));
    }
  }

  // The key has to be a direct child of the channel with the subscription kind, because
  // matching_subscriptions lists exactly that prefix.
  void put(const ChannelSubscription& record) {
    fake_->put(keys::ResourceKey::make("ops", {{keys::kChannel, "alerts"}},
                                       keys::kChannelSubscription, record.name()),
               codec::encode_to_vec(record));
  }
  // Stores a channel message as a post would and gives it back.
  ChannelMessage store_message(std::string content, std::string author_kind = "user",
                               std::string author = "ada") {
    ChannelMessage message;
    // A version 7 UUID begins with its creation time, so later messages get greater ids. The
    // window tests depend on this, since the history page is picked by id.
    message.set_id(util::new_uuid_v7());
    message.set_ns("ops");
    message.set_channel("alerts");
    message.set_author_kind(std::move(author_kind));
    message.set_author(std::move(author));
    message.set_content(std::move(content));
    // Gives 1001, 1002 and so on. Times never tie, which leaves the order independent of the id
    // tie-break.
    message.set_created_at(++clock_);
    fake_->put(keys::channel_message("ops", "alerts", message.id()), codec::encode_to_vec(message));
    return message;
  }

  // Blocks until the coroutine ends and passes on its exception, which is what lets a test use
  // EXPECT_THROW around it.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body));
  }
  // Built anew for each call, so it picks up whatever `store_` and `publisher_` point to at that
  // moment.
  control::ControlPlane control_plane() { return {store_, publisher_, nullptr}; }
  // The default bound of 32 is well above the one or two matches of the tests that rely on it, so
  // nothing is cut unless a test passes its own bound.
  std::vector<gateway::RoutedChannelSession> route(const ChannelMessage& message,
                                                   std::vector<std::string> names = {},
                                                   std::size_t max_routed = 32) {
    return run(route_channel_message(control_plane(), message, std::move(names), max_routed,
                                     sessions::kDefaultProcessingTimeoutSeconds));
  }
  // Runs the matching step alone, without creating sessions, and keeps the order in which the
  // names come back.
  std::vector<std::string> matching(const ChannelMessage& message,
                                    std::set<std::string> requested = {}) {
    std::vector<std::string> names;
    for (const auto& match : run(matching_subscriptions(store_, message, std::move(requested)))) {
      names.push_back(match.name());
    }
    return names;
  }

  // Reads through `fake_`, so it works while `store_` is set to fail and adds nothing to the
  // recorded calls. An absent record gives nullopt.
  std::optional<records::Session> session(std::string_view agent, std::string_view id) {
    auto bytes = fake_->peek(keys::session("ops", agent, id));
    if (!bytes) return std::nullopt;
    return codec::decode<records::Session>(*bytes);
  }
  std::vector<records::SessionMessage> session_messages(std::string_view agent,
                                                        std::string_view id) {
    std::vector<records::SessionMessage> messages;
    for (const auto& entry :
         run(fake_->list_entries(keys::session_message_prefix("ops", agent, id)))) {
      messages.push_back(codec::decode<records::SessionMessage>(entry.value));
    }
    return messages;
  }
  // Looks at the channel's topic only; lifecycle and dispatch messages of the same route do not
  // appear here.
  std::vector<events::ChannelEvent> channel_events() {
    std::vector<events::ChannelEvent> out;
    for (const auto& payload : publisher_->payloads(kEventsTopic)) {
      out.push_back(codec::decode<events::ChannelEvent>(payload));
    }
    return out;
  }

  std::int64_t clock_ = 1'000;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<testing::FakeStore> fake_ = std::make_shared<testing::FakeStore>();
  // Wraps `fake_`, which therefore has to be declared above it: members are initialised in
  // declaration order.
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>(fake_);
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
};

// Each row stores one subscription, "watch" of agent scout, and asks whether one message reaches
// it. A row fails on its own, with `what` in the trace.
TEST_F(ChannelRouting, TriggersDecideWhichSubscriptionsAMessageReaches) {
  // `requested` stands for the subscription names listed in the post, and `expected` says whether
  // "watch" is matched.
  struct Row {
    const char* what;
    std::string trigger;
    bool enabled;
    std::string author_kind;
    std::string author;
    std::string content;
    std::set<std::string> requested;
    bool expected;
  };
  // Some rows differ from a match by a single detail: "@scout-2" does not mention scout, "watch "
  // with a blank is not the name "watch", and author kind "Agent" is not "agent". The unknown word
  // "sometimes" gives no match by another path than "routed": normalize_trigger throws and the
  // record is skipped.
  const Row rows[] = {
      {"all", "all", true, "user", "ada", "hello", {}, true},
      {"all, stored in capitals", " ALL ", true, "user", "ada", "hello", {}, true},
      {"all, disabled", "all", false, "user", "ada", "hello", {}, false},
      {"all, the agent's own", "all", true, "agent", "scout", "hello", {}, false},
      {"all, another agent", "all", true, "agent", "ranger", "hello", {}, true},
      {"all, an Agent is not an agent", "all", true, "Agent", "scout", "hello", {}, true},
      {"all, named", "all", true, "user", "ada", "hello", {"watch"}, true},
      {"mention of the agent", "mention", true, "user", "ada", "ping @scout", {}, true},
      {"mention of the name", "mention", true, "user", "ada", "ping @watch", {}, true},
      {"empty trigger is mention", "", true, "user", "ada", "ping @scout", {}, true},
      {"no mention", "mention", true, "user", "ada", "ping @scout-2", {}, false},
      {"mention, the agent's own", "mention", true, "agent", "scout", "@scout", {}, false},
      {"manual, named", "manual", true, "user", "ada", "hello", {"watch"}, true},
      {"manual, the agent's own", "manual", true, "agent", "scout", "hi", {"watch"}, true},
      {"manual, unnamed", "manual", true, "user", "ada", "@scout", {}, false},
      {"manual, named with a blank", "manual", true, "user", "ada", "hi", {"watch "}, false},
      {"manual, disabled", "manual", false, "user", "ada", "hi", {"watch"}, false},
      {"routed", "routed", true, "user", "ada", "@scout", {"watch"}, false},
      {"disabled", "disabled", true, "user", "ada", "@scout", {"watch"}, false},
      {"unknown word", "sometimes", true, "user", "ada", "@scout", {"watch"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Fresh stores keep messages of earlier rows out. `store_` has to be replaced together with
    // `fake_`, or it would still wrap the old one. The agents are not seeded again because
    // matching never looks them up.
    fake_ = std::make_shared<testing::FakeStore>();
    store_ = std::make_shared<ScriptedStore>(fake_);
    put(subscription("watch", "scout", row.trigger, row.enabled));
    ChannelMessage message = store_message(row.content, row.author_kind, row.author);
    const std::vector<std::string> expected =
        row.expected ? std::vector<std::string>{"watch"} : std::vector<std::string>{};
    EXPECT_EQ(matching(message, row.requested), expected);
  }
}

TEST_F(ChannelRouting, RoutesInNameOrderWithTheChannelLabelsAndThePrompt) {
  // Captured from "info" up, since the last check looks for an info line.
  testing::CapturedLog log("info");
  // Stored before "a-watch", so the order expected below cannot come from the order of insertion.
  ChannelSubscription second = subscription("b-watch", "ranger", "all");
  second.set_reply_mode("NONE");
  put(second);
  // Triggers like "all" once normalised, while the label expected below keeps the blank and the
  // capital.
  put(subscription("a-watch", "scout", " All"));
  // Gives the prompt one line of history besides the triggering message.
  store_message("earlier", "user", "bob");
  const ChannelMessage message = store_message("disk is full");

  const auto items = route(message);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].subscription(), "a-watch");
  EXPECT_EQ(items[0].agent(), "scout");
  EXPECT_EQ(items[0].error(), "");
  EXPECT_EQ(items[1].subscription(), "b-watch");
  EXPECT_EQ(items[1].agent(), "ranger");
  EXPECT_EQ(items[1].error(), "");

  // The maps are compared whole, so an additional label on the session, such as the message
  // source, would fail the test.
  const Labels expected_session = {
      {std::string(sessions::session_labels::kChannel), "alerts"},
      {std::string(sessions::session_labels::kChannelMessage), message.id()},
      {std::string(sessions::session_labels::kChannelSubscription), "a-watch"},
      {std::string(sessions::session_labels::kChannelTrigger), " All"},
      {std::string(sessions::session_labels::kChannelReplyMode), "tool"},
  };
  const auto routed = session("scout", items[0].session_id());
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status(), "PROCESSING");
  EXPECT_EQ(Labels(routed->labels().begin(), routed->labels().end()), expected_session);
  const auto messages = session_messages("scout", items[0].session_id());
  ASSERT_EQ(messages.size(), 1u);
  Labels expected_message = expected_session;
  expected_message[std::string(sessions::session_labels::kMessageSource)] = "channel";
  EXPECT_EQ(Labels(messages[0].labels().begin(), messages[0].labels().end()), expected_message);
  ChannelSubscription first = subscription("a-watch", "scout", " All");
  // A count of 20 covers both stored messages, so this equals the history that the route loaded.
  const std::vector<ChannelMessage> context = run(recent_channel_messages(store_, message, 20));
  // Building the expected prompt with the same function checks what the route passes to it; the
  // next check pins a piece of the actual text.
  EXPECT_EQ(messages[0].parts(0).content(), format_channel_prompt(message, first, context, 20));
  EXPECT_THAT(messages[0].parts(0).content(), HasSubstr("- user:bob: earlier\n"));

  const auto other = session("ranger", items[1].session_id());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->labels().at(std::string(sessions::session_labels::kChannelReplyMode)), "NONE");

  // One routed event per session, in routing order.
  const auto events = channel_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind(), schema::kMessageRouted);
  EXPECT_EQ(events[0].ns(), "ops");
  EXPECT_EQ(events[0].channel(), "alerts");
  // A routed event carries identifiers only, not the message itself.
  EXPECT_FALSE(events[0].has_message());
  EXPECT_EQ(events[0].session_id(), items[0].session_id());
  EXPECT_EQ(events[0].agent(), "scout");
  EXPECT_EQ(events[0].subscription(), "a-watch");
  EXPECT_EQ(events[0].error(), "");
  // Only its sign can be checked, because the event takes the real time and not the fixture's
  // clock.
  EXPECT_GT(events[0].timestamp(), 0);
  EXPECT_EQ(events[1].session_id(), items[1].session_id());
  // Each session was queued for the worker.
  EXPECT_EQ(publisher_->payloads("kovra.session.dispatch").size(), 2u);
  EXPECT_THAT(log.text(), HasSubstr("Created session for scheduled dispatch"));
}

// One post into a channel of many "all" subscriptions opens at most the bound's sessions; the
// others are answered as not routed, in name order, and nothing is started for them.
TEST_F(ChannelRouting, APostRoutesAtMostTheBoundsSessions) {
  testing::CapturedLog log("warn");
  // All five share one agent, so only the name can decide which of them are routed.
  for (const char* name : {"a", "b", "c", "d", "e"}) put(subscription(name, "scout", "all"));
  const auto items = route(store_message("x"), {}, 2);
  ASSERT_EQ(items.size(), 5u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 0 expects "a" and index 4 expects "e": the unrouted items follow the routed ones in
    // the same name order.
    EXPECT_EQ(items[i].subscription(), std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(items[i].agent(), "scout");
    if (i < 2) {
      EXPECT_NE(items[i].session_id(), "");
      EXPECT_EQ(items[i].error(), "");
    } else {
      EXPECT_EQ(items[i].session_id(), "");
      EXPECT_EQ(items[i].error(), "not routed: one post routes at most 2 sessions");
    }
  }
  // Two events and two dispatches, not five, show that nothing was begun for "c", "d" and "e".
  EXPECT_EQ(channel_events().size(), 2u);
  EXPECT_EQ(publisher_->payloads("kovra.session.dispatch").size(), 2u);
  EXPECT_THAT(log.text(),
              HasSubstr("channel message matched more subscriptions than a post routes"));
}

TEST_F(ChannelRouting, AMissingAgentFailsItsItemOnly) {
  // No record exists for "ghost". Its name sorts first, so the failure happens before the second
  // route, which still has to run.
  put(subscription("a-ghost", "ghost", "all"));
  put(subscription("b-watch", "scout", "all"));
  const auto items = route(store_message("hello"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].subscription(), "a-ghost");
  EXPECT_EQ(items[0].agent(), "ghost");
  EXPECT_EQ(items[0].session_id(), "");
  EXPECT_EQ(items[0].error(), "agent 'ghost' not found");
  EXPECT_NE(items[1].session_id(), "");
  EXPECT_EQ(items[1].error(), "");
  // The single event belongs to "b-watch"; the failed route announces nothing.
  EXPECT_EQ(channel_events().size(), 1u);
}

TEST_F(ChannelRouting, AFailedSendRemovesTheNewSessionAndAnnouncesNothing) {
  put(subscription("watch", "scout", "all"));
  // Refuses the dispatch topic alone, so the session is created normally and the failure arises in
  // the send that follows.
  publisher_->on_publish([](std::string_view topic, std::string_view) {
    if (topic == "kovra.session.dispatch") throw Error("dispatch refused");
  });
  const auto items = route(store_message("hello"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].session_id(), "");
  EXPECT_EQ(items[0].error(), "dispatch refused");
  // The session was created (its lifecycle event went out), then removed with its message.
  const auto lifecycle = publisher_->payloads("kovra.resource.lifecycle");
  ASSERT_EQ(lifecycle.size(), 1u);
  // The failed item has no session id, so the id is taken from the lifecycle event of the
  // creation.
  const std::string id = codec::decode<events::LifecycleEvent>(lifecycle[0]).name();
  EXPECT_FALSE(session("scout", id));
  EXPECT_TRUE(session_messages("scout", id).empty());
  // Goes further than the checks by id: no session of the agent is left at all.
  EXPECT_TRUE(run(fake_->list_keys(
                      keys::direct_child_prefix("ops", {{keys::kAgent, "scout"}}, keys::kSession)))
                  .empty());
  EXPECT_TRUE(channel_events().empty());
}

TEST_F(ChannelRouting, AFailedCleanUpIsAWarningAndTheSendErrorStaysTheItemsError) {
  testing::CapturedLog log("warn");
  put(subscription("watch", "scout", "all"));
  publisher_->on_publish([](std::string_view topic, std::string_view) {
    if (topic == "kovra.session.dispatch") throw Error("dispatch refused");
  });
  // Makes delete_routed_session throw, at the latest when it removes the session record.
  store_->fail(StoreOp::remove, std::nullopt, Error("store away"));
  const auto items = route(store_message("hello"));
  ASSERT_EQ(items.size(), 1u);
  // The item shows the send error, while "store away" appears only in the log.
  EXPECT_EQ(items[0].error(), "dispatch refused");
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("failed to clean up routed channel session after scheduling error"));
  EXPECT_THAT(text, HasSubstr("store away"));
  EXPECT_THAT(text, HasSubstr("agent=scout"));
}

TEST_F(ChannelRouting, HistoryIsReadOnceWithTheLargestWindow) {
  ChannelSubscription narrow = subscription("a-narrow", "scout", "all");
  // Windows of 5 and 30 make the shared read 30 messages long, which is more than the narrow
  // prompt may show.
  narrow.mutable_context_policy()->set_max_messages(5);
  ChannelSubscription wide = subscription("b-wide", "ranger", "all");
  wide.mutable_context_policy()->set_max_messages(30);
  put(narrow);
  put(wide);
  // With the triggering message this makes 41 stored messages, more than either window holds.
  for (int i = 0; i < 40; ++i) store_message("old " + std::to_string(i));
  const ChannelMessage message = store_message("now");
  // From here on only the calls made by the route are counted.
  store_->clear_calls();

  const auto items = route(message);
  ASSERT_EQ(items.size(), 2u);
  // One page read serves both sessions.
  EXPECT_EQ(store_->targets(StoreOp::list_entries_page).size(), 1u);
  // Counts history lines by their leading dash. The search resumes one character further on, so
  // each line is counted once.
  const auto count_lines = [](const std::string& prompt) {
    std::size_t lines = 0;
    for (std::size_t at = prompt.find("\n- "); at != std::string::npos;
         at = prompt.find("\n- ", at + 1)) {
      ++lines;
    }
    return lines;
  };
  const std::string narrow_prompt =
      session_messages("scout", items[0].session_id())[0].parts(0).content();
  const std::string wide_prompt =
      session_messages("ranger", items[1].session_id())[0].parts(0).content();
  // The triggering message takes one place of the window of 5, leaving "old 36" to "old 39".
  EXPECT_EQ(count_lines(narrow_prompt), 4u);
  EXPECT_THAT(narrow_prompt, HasSubstr("- user:ada: old 39\n"));
  EXPECT_THAT(narrow_prompt, ::testing::Not(HasSubstr("old 35")));
  // Likewise 30 less one leaves 29 lines, "old 11" to "old 39".
  EXPECT_EQ(count_lines(wide_prompt), 29u);
  EXPECT_THAT(wide_prompt, HasSubstr("- user:ada: old 11\n"));
  EXPECT_THAT(wide_prompt, ::testing::Not(HasSubstr("old 10\n")));
}

TEST_F(ChannelRouting, NoMatchReadsNoHistory) {
  // A manual subscription that the post does not name, so nothing matches and the route ends
  // before the history read.
  put(subscription("watch", "scout", "manual"));
  const ChannelMessage message = store_message("hello");
  store_->clear_calls();
  EXPECT_TRUE(route(message).empty());
  EXPECT_TRUE(store_->targets(StoreOp::list_entries_page).empty());
  // Covers all topics: no session was created, dispatched or announced.
  EXPECT_TRUE(publisher_->published().empty());
}

TEST_F(ChannelRouting, FailuresBeforeTheRoutesAreLogged) {
  testing::CapturedLog log("warn");
  {
    // The listing fails: nothing is routed.
    store_->fail(StoreOp::list_entries, std::nullopt, Error("listing away"));
    // This record stays in the store and is the one subscription that is routed in the second
    // block.
    put(subscription("watch", "scout", "all"));
    EXPECT_TRUE(route(store_message("hello")).empty());
    EXPECT_THAT(log.text(), HasSubstr("failed to match channel subscriptions"));
    EXPECT_THAT(log.text(), HasSubstr("listing away"));
    // Without this the listing would fail again below and the second block would never reach its
    // own cases.
    store_->clear_failures();
  }
  {
    // A record that does not decode and a trigger that is no word are skipped; the history
    // fails to load, so the prompt goes without context.
    fake_->put(keys::ResourceKey::make("ops", {{keys::kChannel, "alerts"}},
                                       keys::kChannelSubscription, "broken"),
               "\xff\xff\xff");
    // Decodes correctly but has an unknown trigger, so it is skipped one step later than "broken".
    // Its warning can therefore name the subscription.
    put(subscription("odd", "scout", "sometimes"));
    store_message("earlier", "user", "bob");
    // Only the paged listing fails. The subscriptions come from list_entries, which works again.
    store_->fail(StoreOp::list_entries_page, std::nullopt, Error("history away"));
    const ChannelMessage message = store_message("hello");
    const auto items = route(message);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].subscription(), "watch");
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("failed to decode channel subscription; skipping"));
    EXPECT_THAT(text, HasSubstr("failed to normalize channel subscription trigger; skipping"));
    EXPECT_THAT(text, HasSubstr("subscription=odd"));
    EXPECT_THAT(text,
                HasSubstr("failed to load recent channel context; proceeding with empty context"));
    const std::string prompt =
        session_messages("scout", items[0].session_id())[0].parts(0).content();
    // "earlier" is in the store, so a missing context section comes from the failed read and not
    // from an empty channel.
    EXPECT_THAT(prompt, ::testing::Not(HasSubstr("Recent public channel context")));
    EXPECT_TRUE(prompt.ends_with("Triggering content:\nhello"));
  }
}

TEST_F(ChannelRouting, AFailedRoutedEventKeepsTheSession) {
  testing::CapturedLog log("warn");
  put(subscription("watch", "scout", "all"));
  // Session creation and dispatch use other topics and succeed; only the final announcement fails.
  publisher_->on_publish([](std::string_view topic, std::string_view) {
    if (topic == kEventsTopic) throw Error("events away");
  });
  const auto items = route(store_message("hello"));
  ASSERT_EQ(items.size(), 1u);
  // The item looks like that of a full success, and the lost event shows up in the log alone.
  EXPECT_NE(items[0].session_id(), "");
  EXPECT_EQ(items[0].error(), "");
  EXPECT_TRUE(session("scout", items[0].session_id()));
  EXPECT_THAT(log.text(), HasSubstr("failed to publish channel event for routed session"));
  EXPECT_THAT(log.text(), HasSubstr("subscription=watch"));
}

TEST_F(ChannelRouting, RecentMessagesComeOldestFirstByTimeThenId) {
  // Namespace and channel are all that recent_channel_messages reads from its message, so the
  // other fields stay unset.
  ChannelMessage message;
  message.set_ns("ops");
  message.set_channel("alerts");
  struct Stored {
    std::string id;
    std::int64_t created_at;
  };
  // Ids and times disagree: "0001" has the smallest id but the latest time, and the other two
  // share time 5, so both parts of the sort are exercised.
  for (const Stored& row : {Stored{"0003", 5}, Stored{"0001", 9}, Stored{"0002", 5}}) {
    ChannelMessage entry = message;
    entry.set_id(row.id);
    entry.set_created_at(row.created_at);
    fake_->put(keys::channel_message("ops", "alerts", row.id), codec::encode_to_vec(entry));
  }
  std::vector<std::string> ids;
  for (const auto& entry : run(recent_channel_messages(store_, message, 10))) {
    ids.push_back(entry.id());
  }
  // Time 5 comes before 9, and within time 5 "0002" precedes "0003".
  EXPECT_THAT(ids, ElementsAre("0002", "0003", "0001"));
  // At most `count` of the greatest ids, then in time order.
  ids.clear();
  for (const auto& entry : run(recent_channel_messages(store_, message, 2))) {
    ids.push_back(entry.id());
  }
  // "0001" is left out although its time 9 is the latest: the page is cut by id and only then
  // sorted by time.
  EXPECT_THAT(ids, ElementsAre("0002", "0003"));
  // The greatest id, so it is certain to be in the page. Its value cannot be decoded, and the
  // whole load throws although three good messages are there.
  fake_->put(keys::channel_message("ops", "alerts", "0004"), "\xff");
  EXPECT_THROW(run(recent_channel_messages(store_, message, 10)), Error);
}

TEST_F(ChannelRouting, DeletingARoutedSessionSweepsEverythingUnderIt) {
  fake_->put(keys::session("ops", "scout", "s-1"), codec::encode_to_vec(records::Session()));
  // Not a valid record, which does not matter: the deletion goes by key and decodes nothing.
  fake_->put(keys::session_message("ops", "scout", "s-1", "m-1"), "x");
  // Lies two levels below the session, so a sweep of direct children alone would leave it behind.
  fake_->put(
      keys::ResourceKey::make(
          "ops", {{keys::kAgent, "scout"}, {keys::kSession, "s-1"}, {keys::kSessionMessage, "m-1"}},
          "Part", "p-1"),
      "y");
  // A neighbour under the same agent, which must survive the deletion of "s-1".
  fake_->put(keys::session("ops", "scout", "s-2"), codec::encode_to_vec(records::Session()));
  run(delete_routed_session(store_, "ops", "scout", "s-1"));
  EXPECT_FALSE(fake_->peek(keys::session("ops", "scout", "s-1")));
  EXPECT_FALSE(fake_->peek(keys::session_message("ops", "scout", "s-1", "m-1")));
  EXPECT_TRUE(fake_->peek(keys::session("ops", "scout", "s-2")));
  EXPECT_EQ(fake_->size(), 3u);  // the two agents and the other session
}

}  // namespace
}  // namespace kovra::channels
