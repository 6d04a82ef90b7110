// The channel message operations, called directly with CallRequest values over the in-memory
// store and publisher.

#include "gateway/handlers/channel_message_handlers.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/messages.h"
#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "schema/vocabulary.h"
#include "security/jwt.h"
#include "sessions/session_labels.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_publisher.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using records::ChannelMessage;
using ::testing::HasSubstr;
using testing::ScriptedStore;
using testing::StoreOp;

// The topic for namespace "default" and channel "alerts", written out in full so that a change to
// the topic text makes the post test fail.
constexpr const char* kEventsTopic = "kovra.channel.events.default.alerts";

// Signs a token with the secret that use_auth() configures. `claims` is raw JSON placed straight
// after the `exp` value, so it must start with a comma, as in `,"kovra:ns":"default"`, or be
// empty.
std::string token(std::string_view claims) {
  // Microseconds become whole seconds, and the 3600 added puts the expiry an hour ahead, well past
  // the end of a test.
  const std::int64_t exp = util::now_micros() / 1'000'000 + 3600;
  return security::jwt::sign_hs256(
      fmt::format(R"({{"sub":"tester","aud":"kovra","exp":{}{}}})", exp, claims), "secret");
}

// Runs the operations against a store and a publisher in memory. The gateway sees `store_`, which
// passes calls on to `fake_` unless a failure has been scripted. The tests prepare and inspect
// data through `fake_` directly, so their own reads and writes are not hit by the scripted
// failures.
class ChannelMessageHandlers : public ::testing::Test {
 protected:
  // Every test starts with one open channel, "alerts" in "default", and no messages.
  void SetUp() override { put_channel("alerts", "open"); }

  // Swaps in a gateway that demands tokens. The gateway is const, so the mode is changed by
  // building a new one; it shares the same store and publisher, so data put earlier is still
  // there. Calls made after this need an authorization header.
  void use_auth() {
    filters::AuthConfig config;
    config.mode = filters::AuthMode::kJwt;
    config.jwt_secret = "secret";
    gateway_ = std::make_shared<const Gateway>(config, store_, publisher_);
  }
  void put_channel(std::string_view name, std::string status, std::string_view ns = "default") {
    records::Channel channel;
    channel.set_name(std::string(name));
    channel.set_ns(std::string(ns));
    channel.set_status(std::move(status));
    // A tiny fixed stamp. Real ones are current times in microseconds, so a test can tell at once
    // whether a post has raised it.
    channel.set_updated_at(10);
    fake_->put(keys::channel(ns, name), codec::encode_to_vec(channel));
  }
  // Looks in "default" and gives nullopt when there is no such channel. Tests that dereference the
  // result rely on the channel having been put first.
  std::optional<records::Channel> channel(std::string_view name) {
    auto bytes = fake_->peek(keys::channel("default", name));
    if (!bytes) return std::nullopt;
    return codec::decode<records::Channel>(*bytes);
  }
  // Reads what is really in the store, not what a response claims. A stored value that does not
  // decode throws here and so fails the test.
  std::vector<ChannelMessage> stored_messages(std::string_view channel = "alerts") {
    std::vector<ChannelMessage> out;
    for (const auto& entry : run(fake_->list_entries(keys::direct_child_prefix(
             "default", {{keys::kChannel, channel}}, keys::kChannelMessage)))) {
      out.push_back(codec::decode<ChannelMessage>(entry.value));
    }
    return out;
  }
  // A stored message whose id is `id` (ids sort as their times would).
  void put_message(std::string id, std::string content = "text") {
    ChannelMessage message;
    message.set_id(id);
    message.set_ns("default");
    message.set_channel("alerts");
    message.set_content(std::move(content));
    // The id goes into the key as well as the record, and the two must agree: the listing moves on
    // by key name but hands out the record's id as the next cursor.
    fake_->put(keys::channel_message("default", "alerts", id), codec::encode_to_vec(message));
  }

  // Waits for the coroutine to finish on `runtime_`, with a bound, so that one which hangs fails
  // its test and does not stall the whole run.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body));
  }

  // Author, author kind, labels and subscription names stay unset, so a test that cares about one
  // of them sets it on the returned request.
  static PostChannelMessageRequest post_request(std::string content,
                                                std::string channel = "alerts") {
    PostChannelMessageRequest message;
    message.set_ns("default");
    message.set_channel(std::move(channel));
    message.set_content(std::move(content));
    return message;
  }
  // Goes through the operation's row and not straight to the handler, so the access policy is
  // applied as well. Empty metadata means that no authorization header is sent.
  Answer<PostChannelMessageResponse> post(PostChannelMessageRequest message,
                                          grpc::Metadata metadata = {}) {
    return run(call_row<PostChannelMessageResponse>(
        "PostChannelMessage", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<ChannelMessageResponse> get(std::string id, std::string channel = "alerts") {
    GetChannelMessageRequest message;
    message.set_ns("default");
    message.set_channel(std::move(channel));
    message.set_message_id(std::move(id));
    return run(call_row<ChannelMessageResponse>("GetChannelMessage", gateway_,
                                                request_of(std::move(message))));
  }
  // Zero for `page_size` or `limit` counts as not given. `before` keeps two cases apart: nullopt
  // leaves the field unset, while an empty string sets it to empty.
  Answer<ListChannelMessagesResponse> list(std::int32_t page_size, std::int32_t limit = 0,
                                           std::optional<std::string> before = std::nullopt,
                                           std::string channel = "alerts") {
    ListChannelMessagesRequest message;
    message.set_ns("default");
    message.set_channel(std::move(channel));
    message.set_page_size(page_size);
    message.set_limit(limit);
    if (before) message.set_before_message_id(*before);
    return run(call_row<ListChannelMessagesResponse>("ListChannelMessages", gateway_,
                                                     request_of(std::move(message))));
  }
  // Keeps the order of the response, so a test can check the order as well as the content.
  static std::vector<std::string> ids(const ListChannelMessagesResponse& response) {
    std::vector<std::string> out;
    for (const auto& message : response.messages()) out.push_back(message.id());
    return out;
  }

  // Declared first and therefore destroyed last: the gateway, store and publisher below go away
  // while the runtime still exists.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<testing::FakeStore> fake_ = std::make_shared<testing::FakeStore>();
  // The initializers use the members above them, so `fake_` must be declared before `store_`, and
  // both the store and the publisher before `gateway_`.
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>(fake_);
  std::shared_ptr<testing::FakePublisher> publisher_ = std::make_shared<testing::FakePublisher>();
  // With no auth configuration, requests without a token are accepted; the tests about tokens call
  // use_auth() first.
  std::shared_ptr<const Gateway> gateway_ =
      std::make_shared<const Gateway>(std::nullopt, store_, publisher_);
};

TEST_F(ChannelMessageHandlers, PostStoresTheTrimmedMessageStampsTheChannelAndAnnouncesIt) {
  // Whitespace on both ends, line break and tab included, must go, while the spaces between the
  // words stay.
  PostChannelMessageRequest request = post_request("\n  disk is full \t");
  request.set_author("ada");
  (*request.mutable_labels())["origin"] = "pager";
  // Taken before the call, so it is a lower bound for the created_at that the handler sets.
  const std::int64_t before = util::now_micros();
  const PostChannelMessageResponse response = expect_ok(post(request));

  const ChannelMessage& message = response.message();
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(message.id().size(), 36u);
  EXPECT_EQ(message.ns(), "default");
  EXPECT_EQ(message.channel(), "alerts");
  EXPECT_EQ(message.author_kind(), "user");
  EXPECT_EQ(message.author(), "ada");
  EXPECT_EQ(message.content(), "disk is full");
  EXPECT_GE(message.created_at(), before);
  // The handler does not fill in the source fields, so a posted message leaves them empty.
  EXPECT_EQ(message.source_agent(), "");
  EXPECT_EQ(message.source_session_id(), "");
  EXPECT_EQ(message.labels().at("origin"), "pager");
  // The channel has no subscriptions, so there is nothing to route to.
  EXPECT_EQ(response.routed_sessions_size(), 0);

  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 1u);
  // Comparing the encoded bytes covers all the fields at once. The single label matters here: with
  // several, the order of map entries in the encoding could differ.
  EXPECT_EQ(codec::encode_to_vec(stored[0]), codec::encode_to_vec(message));
  // The channel is stamped no earlier than the message was created, and the event checked below
  // carries that same stamp.
  EXPECT_GE(channel("alerts")->updated_at(), message.created_at());
  const auto payloads = publisher_->payloads(kEventsTopic);
  ASSERT_EQ(payloads.size(), 1u);
  const auto event = codec::decode<events::ChannelEvent>(payloads[0]);
  EXPECT_EQ(event.kind(), schema::kMessageCreated);
  EXPECT_EQ(event.message().id(), message.id());
  EXPECT_EQ(event.timestamp(), channel("alerts")->updated_at());
}

// The kind is neither trimmed nor put into lower case when it is stored, although the author check
// for agent tokens is more lenient when it compares kinds.
TEST_F(ChannelMessageHandlers, PostKeepsAnAuthorKindAsWritten) {
  struct Row {
    std::string given;
    std::string stored;
  };
  for (const Row& row : {Row{"", "user"}, Row{" agent ", " agent "}, Row{"Bot", "Bot"}}) {
    PostChannelMessageRequest request = post_request("hi");
    request.set_author_kind(row.given);
    EXPECT_EQ(expect_ok(post(request)).message().author_kind(), row.stored);
  }
}

TEST_F(ChannelMessageHandlers, PostRefusalsWriteNothing) {
  put_channel("shut", "closed");
  // Differs from "closed" in its capital letter alone; the last check of this test posts to it.
  put_channel("Quiet", "Closed");
  struct Row {
    const char* what;
    PostChannelMessageRequest request;
    Code code;
    std::string message;
  };
  // The channel name exists, but in another namespace, so the refusal shows that the lookup uses
  // both parts.
  PostChannelMessageRequest elsewhere = post_request("hi", "alerts");
  elsewhere.set_ns("nowhere");
  // The two name rows get different texts: a name of one space counts as missing, while a space
  // inside a name counts as a forbidden character. The blank content row uses an existing open
  // channel, so nothing but the content can cause its refusal.
  const Row rows[] = {
      {"bad name", post_request("hi", "bad name"), Code::invalid_argument,
       "channel name can only contain ASCII alphanumeric characters, '-', '_', '.', and ':'"},
      {"blank name", post_request("hi", " "), Code::invalid_argument, "channel name is required"},
      {"blank content", post_request(" \n\t "), Code::invalid_argument, "content is required"},
      {"no channel", post_request("hi", "missing"), Code::not_found, "channel not found"},
      {"no namespace either", elsewhere, Code::not_found, "channel not found"},
      {"closed", post_request("hi", "shut"), Code::failed_precondition, "channel is closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    expect_status(post(row.request), row.code, row.message);
  }
  // This has to stand before the accepted post at the end, which publishes an event of its own.
  EXPECT_TRUE(publisher_->published().empty());
  EXPECT_TRUE(stored_messages("shut").empty());
  // Only exactly "closed" closes a channel.
  EXPECT_TRUE(post(post_request("hi", "Quiet")).ok());
}

TEST_F(ChannelMessageHandlers, StoreFailuresOfThePost) {
  // Tied to the key of this one channel, so it is the load before the write that fails.
  store_->fail(StoreOp::get, keys::channel("default", "alerts").canonical(), Error("read away"));
  expect_status(post(post_request("hi")), Code::internal, "failed to load channel: read away");
  // Without this the load would go on failing and hide the write failures that follow.
  store_->clear_failures();
  // With nullopt in place of a key, any write fails. The error has a cause, "disk full", with a
  // context around it, and the status shows the outer text "ignored".
  store_->fail(StoreOp::set, std::nullopt, Error(Error("disk full")).with_context("ignored"));
  expect_status(post(post_request("hi")), Code::internal,
                "failed to persist channel message: ignored");
  store_->clear_failures();
  store_->fail(StoreOp::set, std::nullopt, Error("disk full"));
  expect_status(post(post_request("hi")), Code::internal,
                "failed to persist channel message: disk full");
  EXPECT_TRUE(publisher_->published().empty());
  // Still the stamp from SetUp: none of the three failed posts touched the channel.
  EXPECT_EQ(channel("alerts")->updated_at(), 10);
}

// Publishing comes after the write, so its failure cannot undo the message. It ends up as a
// warning in the log and the caller still gets the stored message.
TEST_F(ChannelMessageHandlers, ABrokerThatIsDownLeavesThePostSuccessful) {
  // Must exist before the post, or the warning would be missed.
  testing::CapturedLog log("warn");
  publisher_->fail_with("broker down");
  const PostChannelMessageResponse response = expect_ok(post(post_request("hi")));
  EXPECT_EQ(stored_messages().size(), 1u);
  EXPECT_EQ(stored_messages()[0].id(), response.message().id());
  EXPECT_THAT(log.text(), HasSubstr("failed to publish channel event for created message"));
}

TEST_F(ChannelMessageHandlers, PostRoutesIntoSubscribedAgents) {
  // An empty record is enough: the agent has to exist for the routing, and its fields play no part
  // here.
  fake_->put(keys::agent("default", "scout"), codec::encode_to_vec(records::Agent()));
  records::ChannelSubscription subscription;
  subscription.set_name("watch");
  subscription.set_agent("scout");
  subscription.set_enabled(true);
  // With this trigger a message starts a session when it names the agent, which is why the first
  // post below routes nothing and "@scout look" gives one item.
  subscription.set_trigger("mention");
  fake_->put(keys::ResourceKey::make("default", {{keys::kChannel, "alerts"}},
                                     keys::kChannelSubscription, "watch"),
             codec::encode_to_vec(subscription));

  EXPECT_EQ(expect_ok(post(post_request("no one named"))).routed_sessions_size(), 0);
  const PostChannelMessageResponse response = expect_ok(post(post_request("@scout look")));
  ASSERT_EQ(response.routed_sessions_size(), 1);
  const RoutedChannelSession& item = response.routed_sessions(0);
  EXPECT_EQ(item.subscription(), "watch");
  EXPECT_EQ(item.agent(), "scout");
  EXPECT_EQ(item.error(), "");
  // Follows the session id from the answer into the store, to show that a session was really
  // created and that its label leads back to the message that caused it.
  const auto session = fake_->peek(keys::session("default", "scout", item.session_id()));
  ASSERT_TRUE(session);
  EXPECT_EQ(codec::decode<records::Session>(*session).labels().at(
                std::string(sessions::session_labels::kChannelMessage)),
            response.message().id());
}

TEST_F(ChannelMessageHandlers, AnAgentTokenPostsOnlyAsItsAgent) {
  use_auth();
  // Confined to one agent by the `kovra:agent` claim.
  const grpc::Metadata scout = {
      {"authorization", "Bearer " + token(R"(,"kovra:ns":"default","kovra:agent":"scout")")}};
  // Same namespace but no agent claim, so the author check has nothing to compare with.
  const grpc::Metadata unconfined = {
      {"authorization", "Bearer " + token(R"(,"kovra:ns":"default")")}};
  struct Row {
    const char* what;
    const grpc::Metadata* metadata;
    std::string author_kind;
    std::string author;
    bool accepted;
  };
  // The kind is compared leniently and the name exactly: " Agent\t" with "scout" passes, while
  // "agent" with " scout" does not. An empty kind is refused as well, since it stands for a user
  // and not for an agent.
  const Row rows[] = {
      {"as itself", &scout, "agent", "scout", true},
      {"as itself, the kind in capitals and spaced", &scout, " Agent\t", "scout", true},
      {"as another agent", &scout, "agent", "ranger", false},
      {"as another agent, the kind in capitals", &scout, "Agent", "ranger", false},
      {"as an agent without a name", &scout, "agent", "", false},
      {"as itself with spaces around the name", &scout, "agent", " scout", false},
      {"as a user", &scout, "user", "ranger", false},
      {"as a user of its own name", &scout, "user", "scout", false},
      {"with the default kind", &scout, "", "scout", false},
      {"with another kind", &scout, "system", "scout", false},
      {"an unconfined token, as an agent", &unconfined, "agent", "ranger", true},
      {"an unconfined token, as a user", &unconfined, "user", "ranger", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PostChannelMessageRequest request = post_request("hi");
    request.set_author_kind(row.author_kind);
    request.set_author(row.author);
    const auto answer = post(request, *row.metadata);
    if (row.accepted) {
      EXPECT_TRUE(answer.ok()) << answer.status().message;
    } else {
      // Each refusal has the same text, naming the agent in the token and not the author in the
      // request.
      expect_status(answer, Code::permission_denied, "Token scope restricted to agent: scout");
    }
  }
  // Exactly the accepted rows: two posts by the confined token and two by the unconfined one. The
  // eight refused rows stored nothing.
  EXPECT_EQ(stored_messages().size(), 4u);

  // The channel scope of a token applies to every channel message operation.
  const grpc::Metadata other_channel = {
      {"authorization", "Bearer " + token(R"(,"kovra:ns":"default","kovra:channel":"other")")}};
  expect_status(post(post_request("hi"), other_channel), Code::permission_denied,
                "Token scope restricted to channel: other");
  // No metadata is passed here, so the request fails for want of a token before any scope is
  // compared.
  expect_status(post(post_request("hi")), Code::unauthenticated, "Missing authorization header");
}

TEST_F(ChannelMessageHandlers, GetAnswersTheStoredMessage) {
  put_message("m-1", "hello");
  EXPECT_EQ(expect_ok(get("m-1")).message().content(), "hello");
  expect_status(get("m-2"), Code::not_found, "channel message not found");
  // The channel record is not read by this operation, so a missing channel gives the same answer
  // as a missing message.
  expect_status(get("m-1", "missing"), Code::not_found, "channel message not found");
  expect_status(
      get("m-1", "bad name"), Code::invalid_argument,
      "channel name can only contain ASCII alphanumeric characters, '-', '_', '.', and ':'");
  // Two bytes that do not decode as a message: the key exists, so the answer is an internal error
  // and not "not found".
  fake_->put(keys::channel_message("default", "alerts", "m-3"), "\xff\xff");
  const auto broken = get("m-3");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.status().code, Code::internal);
  EXPECT_THAT(broken.status().message, ::testing::StartsWith("failed to load channel message: "));
  // Comes last because it makes the reads after it fail, including that of m-1, which succeeded
  // above.
  store_->fail(StoreOp::get, std::nullopt, Error("read away"));
  expect_status(get("m-1"), Code::internal, "failed to load channel message: read away");
}

TEST_F(ChannelMessageHandlers, ListPageSizes) {
  // With 260 messages even the largest page of 200 leaves some over, so has_more is true in each
  // row. The numbers are padded to three digits because ids sort as text: "m-99" would come after
  // "m-259".
  for (int i = 0; i < 260; ++i) put_message(fmt::format("m-{:03}", i));
  struct Row {
    std::int32_t page_size;
    std::int32_t limit;
    int expected;
  };
  // Covers each way to a page size: the default, `limit` alone, `page_size` winning over `limit`,
  // the cap of 200, and a negative limit, which falls back to the default.
  for (const Row row : {Row{0, 0, 50}, Row{0, 7, 7}, Row{5, 7, 5}, Row{500, 0, 200}, Row{0, -3, 50},
                        Row{1, 0, 1}, Row{200, 0, 200}}) {
    SCOPED_TRACE(fmt::format("page_size {} limit {}", row.page_size, row.limit));
    const ListChannelMessagesResponse response = expect_ok(list(row.page_size, row.limit));
    ASSERT_EQ(response.messages_size(), row.expected);
    // The newest, oldest first.
    EXPECT_EQ(response.messages(row.expected - 1).id(), "m-259");
    // For a page of 7 this is 260 - 7 = 253, so the page runs from m-253 to m-259.
    EXPECT_EQ(response.messages(0).id(), fmt::format("m-{:03}", 260 - row.expected));
    EXPECT_TRUE(response.has_more());
    EXPECT_EQ(response.next_before_message_id(), response.messages(0).id());
  }
  // A negative page_size is refused, unlike the negative limit in the table above.
  expect_status(list(-1), Code::invalid_argument, "page_size must be non-negative");
}

TEST_F(ChannelMessageHandlers, ListPagesBackwardsToTheEnd) {
  for (const char* id : {"m-1", "m-2", "m-3", "m-4"}) put_message(id);
  {
    // Exactly n messages: all of them, no more, no cursor.
    const auto response = expect_ok(list(4));
    // The handler looks for five messages, finds four and then gets an empty store page, which is
    // how it learns that nothing older is left.
    EXPECT_THAT(ids(response), ::testing::ElementsAre("m-1", "m-2", "m-3", "m-4"));
    EXPECT_FALSE(response.has_more());
    EXPECT_FALSE(response.has_next_before_message_id());
  }
  // Four messages are read for a page of three; m-1 is the extra one and is dropped, but it makes
  // has_more true.
  const auto first = expect_ok(list(3));
  EXPECT_THAT(ids(first), ::testing::ElementsAre("m-2", "m-3", "m-4"));
  EXPECT_TRUE(first.has_more());
  EXPECT_EQ(first.next_before_message_id(), "m-2");
  // The cursor itself is excluded: going on from m-2 gives m-1, with no message repeated between
  // the pages.
  const auto second = expect_ok(list(3, 0, first.next_before_message_id()));
  EXPECT_THAT(ids(second), ::testing::ElementsAre("m-1"));
  EXPECT_FALSE(second.has_more());
  EXPECT_FALSE(second.has_next_before_message_id());
  // A cursor that is present but empty is no cursor.
  EXPECT_EQ(ids(expect_ok(list(3, 0, std::string()))), ids(first));
  // A channel that does not exist lists as empty.
  const auto empty = expect_ok(list(3, 0, std::nullopt, "missing"));
  EXPECT_EQ(empty.messages_size(), 0);
  EXPECT_FALSE(empty.has_more());
}

TEST_F(ChannelMessageHandlers, ListFailures) {
  put_message("m-1");
  // One value that does not decode fails the whole listing, even though m-1 beside it can be read.
  fake_->put(keys::channel_message("default", "alerts", "m-2"), "\xff\xff");
  const auto broken = list(10);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.status().code, Code::internal);
  EXPECT_THAT(broken.status().message, ::testing::StartsWith("failed to decode channel message: "));
  // The broken m-2 is still stored, but the listing itself fails before any value is decoded, so
  // the other text appears.
  store_->fail(StoreOp::list_entries_page, std::nullopt, Error("listing away"));
  expect_status(list(10), Code::internal, "failed to list channel messages: listing away");
}

// Reads the next item of `stream`, bounded.
std::optional<grpc::Result<events::ChannelEvent>> next_item(
    util::Runtime& runtime, grpc::ItemStream<events::ChannelEvent>& stream) {
  return testing::run_bounded(runtime, stream.next());
}

TEST_F(ChannelMessageHandlers, TheEventStreamRelaysOnlyItsOwnChannelsEvents) {
  StreamChannelEventsRequest request;
  request.set_ns("a.b");
  request.set_channel("c");
  // Published before the stream exists: never delivered.
  events::ChannelEvent early;
  early.set_ns("a.b");
  early.set_channel("c");
  early.set_kind(schema::kMessageCreated);
  run(channels::publish_channel_event(publisher_, early));

  auto answer = run(
      call_stream_row<events::ChannelEvent>("StreamChannelEvents", gateway_, request_of(request)));
  ASSERT_TRUE(answer.ok()) << answer.status().message;
  // A reference into `answer`, which must therefore live as long as the stream is read.
  auto& stream = *answer.value().message;

  // "a" + "b.c" shares the topic text "kovra.channel.events.a.b.c".
  events::ChannelEvent foreign;
  foreign.set_ns("a");
  foreign.set_channel("b.c");
  foreign.set_kind(schema::kMessageCreated);
  run(channels::publish_channel_event(publisher_, foreign));
  // The early event and the foreign one: both went out under the very topic the stream listens to,
  // so the topic alone could not keep the foreign one away.
  ASSERT_EQ(publisher_->payloads("kovra.channel.events.a.b.c").size(), 2u);
  // Published after the foreign event. If that one were let through it would arrive first, and the
  // checks below would fail on its kind and namespace.
  for (int kind : {schema::kMessageRouted, schema::kReplySkipped}) {
    events::ChannelEvent own;
    own.set_ns("a.b");
    own.set_channel("c");
    own.set_kind(kind);
    // Gives each event its own mark, so the loop below can tell that they arrive in the order of
    // publishing.
    own.set_session_id("s-" + std::to_string(kind));
    run(channels::publish_channel_event(publisher_, own));
  }
  for (int kind : {schema::kMessageRouted, schema::kReplySkipped}) {
    auto item = next_item(runtime_, stream);
    ASSERT_TRUE(item && item->ok());
    EXPECT_EQ(item->value().kind(), kind);
    EXPECT_EQ(item->value().ns(), "a.b");
    EXPECT_EQ(item->value().session_id(), "s-" + std::to_string(kind));
  }
  // A payload that does not decode ends the stream with a status.
  run(publisher_->publish("kovra.channel.events.a.b.c", "\xff\xff"));
  auto item = next_item(runtime_, stream);
  ASSERT_TRUE(item);
  ASSERT_FALSE(item->ok());
  EXPECT_EQ(item->status().code, Code::internal);
  EXPECT_THAT(item->status().message, ::testing::StartsWith("failed to decode channel event: "));
}

TEST_F(ChannelMessageHandlers, TheEventStreamEndsWithItsSubscription) {
  StreamChannelEventsRequest request;
  request.set_ns("default");
  // No such channel is stored. Subscribing succeeds all the same, because the handler does not
  // load the channel record.
  request.set_channel("nowhere");
  auto answer = run(
      call_stream_row<events::ChannelEvent>("StreamChannelEvents", gateway_, request_of(request)));
  ASSERT_TRUE(answer.ok());
  // The subscription is open as soon as the handler has answered, before anything has been read
  // from the stream.
  EXPECT_EQ(publisher_->open_subscriptions("kovra.channel.events.default.nowhere"), 1u);
  publisher_->end_subscriptions("kovra.channel.events.default.nowhere");
  // When the subscription ends, the stream gives an empty optional, a normal end without a status.
  EXPECT_FALSE(next_item(runtime_, *answer.value().message));
  // Destroying the stream lets go of the subscription it owns, so no open one is left.
  answer.value().message.reset();
  EXPECT_EQ(publisher_->open_subscriptions("kovra.channel.events.default.nowhere"), 0u);
}

TEST_F(ChannelMessageHandlers, TheEventStreamRefusals) {
  StreamChannelEventsRequest request;
  request.set_ns("default");
  request.set_channel("bad name");
  expect_status(
      run(call_stream_row<events::ChannelEvent>("StreamChannelEvents", gateway_,
                                                request_of(request))),
      Code::invalid_argument,
      "channel name can only contain ASCII alphanumeric characters, '-', '_', '.', and ':'");
  request.set_channel("alerts");
  // Fails one subscribe call. The channel name is valid by now, so the request gets as far as the
  // publisher.
  publisher_->fail_subscribes(1, "broker away");
  expect_status(run(call_stream_row<events::ChannelEvent>("StreamChannelEvents", gateway_,
                                                          request_of(request))),
                Code::internal, "failed to subscribe: broker away");
  // With tokens required, the same request is turned away by its row before the handler can
  // subscribe.
  use_auth();
  expect_status(run(call_stream_row<events::ChannelEvent>("StreamChannelEvents", gateway_,
                                                          request_of(request))),
                Code::unauthenticated, "Missing authorization header");
}

}  // namespace
}  // namespace kovra::gateway::handlers
