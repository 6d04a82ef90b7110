// The channel subscription operations, called directly with CallRequest values over the
// in-memory store.

#include "gateway/handlers/subscription_handlers.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/handlers/handler_test_support.h"
#include "security/jwt.h"
#include "testing/async.h"
#include "testing/fake_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using records::ChannelSubscription;
using testing::ScriptedStore;
using testing::StoreOp;

// Sets the name and agent and leaves the other fields empty, so a test sees what the handlers fill
// in by themselves. The default agent "scout" is the one SetUp stores in "default", so a body
// built from a name alone passes the agent's existence check.
ChannelSubscription subscription(std::string name, std::string agent = "scout") {
  ChannelSubscription record;
  record.set_name(std::move(name));
  record.set_agent(std::move(agent));
  return record;
}

// Builds the key on its own rather than through the handlers, so the tests also pin where a record
// is stored. If the layout here and in the handlers drifted apart, the checks that a record is
// absent would still pass, and the checks that it is present would be the ones to fail.
keys::ResourceKey subscription_key(std::string_view ns, std::string_view channel,
                                   std::string_view name) {
  return keys::ResourceKey::make(ns, {{keys::kChannel, channel}}, keys::kChannelSubscription, name);
}

TEST(SubscriptionWords, TriggersAndReplyModesAreNormalised) {
  struct Row {
    // Both normalisers have the same signature, so one table can hold rows for either.
    std::function<grpc::Result<std::string>(std::string_view)> normalize;
    std::string input;
    std::string expected;  // the word, or the refusal's message
    bool ok;
  };
  // The refusals end with the rejected word after trimming and lower-casing, not as it was sent: "
  // Sometimes " is reported as "got sometimes".
  const std::string triggers =
      "channel subscription trigger must be mention, manual, all, routed, or disabled; got ";
  const std::string modes = "channel subscription replyMode must be tool or none; got ";
  const Row rows[] = {
      {normalize_trigger, "", "mention", true},
      {normalize_trigger, " \t", "mention", true},
      {normalize_trigger, "  ALL ", "all", true},
      {normalize_trigger, "Manual", "manual", true},
      {normalize_trigger, "routed", "routed", true},
      {normalize_trigger, "disabled", "disabled", true},
      {normalize_trigger, " Sometimes ", triggers + "sometimes", false},
      {normalize_reply_mode, "", "tool", true},
      {normalize_reply_mode, "None", "none", true},
      {normalize_reply_mode, " TOOL", "tool", true},
      {normalize_reply_mode, "Loud ", modes + "loud", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const grpc::Result<std::string> result = row.normalize(row.input);
    // Stops the test on a mismatch, because the branches below read value() or status() according
    // to what the row expects.
    ASSERT_EQ(result.ok(), row.ok);
    if (row.ok) {
      EXPECT_EQ(result.value(), row.expected);
    } else {
      EXPECT_EQ(result.status().code, Code::invalid_argument);
      EXPECT_EQ(result.status().message, row.expected);
    }
  }
}

// Sends requests through call_row by operation name, so the row's guard is exercised along with
// the handler. The gateway works on store_, which records calls, can be told to fail and passes
// operations on to fake_. The helpers that seed and inspect records use fake_ directly, so they
// neither add recorded calls nor meet scripted failures.
class SubscriptionHandlers : public ::testing::Test {
 protected:
  // These two records are the least a subscription needs to pass the existence checks. Tests of a
  // missing channel or agent use other names.
  void SetUp() override {
    put_channel("default", "alerts");
    put_agent("default", "scout");
  }

  // The gateway is const, so changing its configuration means building a new one. The store is the
  // same, and records written before the call stay visible. Tests rely on this to seed
  // subscriptions without credentials first and switch authentication on afterwards.
  void use_auth(std::optional<filters::AuthConfig> config) {
    gateway_ = std::make_shared<const Gateway>(std::move(config), store_);
  }
  void put_channel(std::string_view ns, std::string_view name) {
    records::Channel channel;
    channel.set_name(std::string(name));
    channel.set_ns(std::string(ns));
    fake_->put(keys::channel(ns, name), codec::encode_to_vec(channel));
  }
  // An empty record is enough, since the subscription handlers ask whether the agent exists and
  // its name is carried by the key.
  void put_agent(std::string_view ns, std::string_view name) {
    records::Agent agent;
    fake_->put(keys::agent(ns, name), codec::encode_to_vec(agent));
  }

  // Blocks until the coroutine has given its result, so a test can look at the store right after a
  // call.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  // An absent `body` leaves the request's subscription field unset, which is a different case from
  // a body with empty fields: the first is refused with "subscription is required", the second
  // reaches the checks of its names.
  Answer<ChannelSubscriptionResponse> create(std::string channel,
                                             std::optional<ChannelSubscription> body,
                                             grpc::Metadata metadata = {},
                                             std::string ns = "default") {
    CreateChannelSubscriptionRequest message;
    message.set_ns(std::move(ns));
    message.set_channel(std::move(channel));
    // Calling mutable_subscription() alone would mark the field as present, so it must stay behind
    // the test of `body`.
    if (body) *message.mutable_subscription() = std::move(*body);
    return run(
        call_row<ChannelSubscriptionResponse>("CreateChannelSubscription", gateway_,
                                              request_of(std::move(message), std::move(metadata))));
  }
  // The request's `name` and the body's name are separate arguments in effect: tests pass
  // different ones to show that the request's is the one used.
  Answer<ChannelSubscriptionResponse> modify(std::string channel, std::string name,
                                             std::optional<ChannelSubscription> body,
                                             grpc::Metadata metadata = {}) {
    ModifyChannelSubscriptionRequest message;
    message.set_ns("default");
    message.set_channel(std::move(channel));
    message.set_name(std::move(name));
    if (body) *message.mutable_subscription() = std::move(*body);
    return run(
        call_row<ChannelSubscriptionResponse>("ModifyChannelSubscription", gateway_,
                                              request_of(std::move(message), std::move(metadata))));
  }
  Answer<ChannelSubscriptionResponse> get(std::string channel, std::string name,
                                          grpc::Metadata metadata = {}) {
    GetChannelSubscriptionRequest message;
    message.set_ns("default");
    message.set_channel(std::move(channel));
    message.set_name(std::move(name));
    return run(call_row<ChannelSubscriptionResponse>(
        "GetChannelSubscription", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  Answer<ListChannelSubscriptionsResponse> list(std::string channel, grpc::Metadata metadata = {}) {
    ListChannelSubscriptionsRequest message;
    message.set_ns("default");
    message.set_channel(std::move(channel));
    return run(call_row<ListChannelSubscriptionsResponse>(
        "ListChannelSubscriptions", gateway_, request_of(std::move(message), std::move(metadata))));
  }
  // Called remove because delete is a C++ keyword.
  Answer<DeleteChannelSubscriptionResponse> remove(std::string channel, std::string name,
                                                   grpc::Metadata metadata = {}) {
    DeleteChannelSubscriptionRequest message;
    message.set_ns("default");
    message.set_channel(std::move(channel));
    message.set_name(std::move(name));
    return run(call_row<DeleteChannelSubscriptionResponse>(
        "DeleteChannelSubscription", gateway_,
        request_of(std::move(message), std::move(metadata))));
  }

  // Reads past store_, so it still answers while a failure is scripted and leaves the recorded
  // calls as they were. nullopt means that no record lies under the key.
  std::optional<ChannelSubscription> stored(std::string_view channel, std::string_view name,
                                            std::string_view ns = "default") {
    std::optional<std::string> bytes = fake_->peek(subscription_key(ns, channel, name));
    if (!bytes) return std::nullopt;
    return codec::decode<ChannelSubscription>(*bytes);
  }

  // Members are initialised in this order and destroyed in reverse: store_ needs fake_, gateway_
  // needs store_, and the runtime outlives all three. Reordering them would pass a null pointer on
  // or tear the runtime down first.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<kovra::testing::FakeStore> fake_ = std::make_shared<kovra::testing::FakeStore>();
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>(fake_);
  // Without an authentication configuration, calls that carry no token are accepted. Tests of
  // token scope replace this gateway through use_auth.
  std::shared_ptr<const Gateway> gateway_ = std::make_shared<const Gateway>(std::nullopt, store_);
};

TEST_F(SubscriptionHandlers, CreateNormalisesAndFillsTheDefaultPolicy) {
  ChannelSubscription body = subscription("watch");
  // The body deliberately points at another namespace and channel, to show that the request's
  // values overwrite both.
  body.set_ns("elsewhere");
  body.set_channel("somewhere");
  body.set_trigger("  ALL ");
  (*body.mutable_labels())["team"] = "ops";
  const ChannelSubscription created = expect_ok(create("alerts", body)).subscription();
  EXPECT_EQ(created.ns(), "default");
  EXPECT_EQ(created.channel(), "alerts");
  EXPECT_EQ(created.name(), "watch");
  EXPECT_EQ(created.trigger(), "all");
  EXPECT_EQ(created.reply_mode(), "tool");
  // `enabled` was not set in the body and gets no default, so it stays false while the trigger,
  // reply mode and policy are completed.
  EXPECT_FALSE(created.enabled());
  ASSERT_TRUE(created.has_context_policy());
  EXPECT_EQ(created.context_policy().mode(), "recent_public");
  EXPECT_EQ(created.context_policy().max_messages(), 20u);
  EXPECT_EQ(created.labels().at("team"), "ops");
  ASSERT_TRUE(stored("alerts", "watch"));
  // Comparing encoded bytes covers the fields that are not checked one by one. The labels hold a
  // single entry, so the order in which a map is serialised cannot make the two differ.
  EXPECT_EQ(codec::encode_to_vec(*stored("alerts", "watch")), codec::encode_to_vec(created));
  // This is where the record would lie if the body's own namespace and channel had been followed.
  EXPECT_FALSE(stored("somewhere", "watch", "elsewhere"));

  // A policy that is present is kept as it is, a count of 0 included; so is `enabled`.
  ChannelSubscription quiet = subscription("quiet");
  quiet.set_enabled(true);
  quiet.set_reply_mode("NONE");
  quiet.mutable_context_policy()->set_mode("anything");
  const ChannelSubscription second = expect_ok(create("alerts", quiet)).subscription();
  EXPECT_TRUE(second.enabled());
  EXPECT_EQ(second.trigger(), "mention");
  EXPECT_EQ(second.reply_mode(), "none");
  // The policy's mode is stored as given, with no list of accepted words, unlike the trigger and
  // reply mode.
  EXPECT_EQ(second.context_policy().mode(), "anything");
  EXPECT_EQ(second.context_policy().max_messages(), 0u);
}

TEST_F(SubscriptionHandlers, ValidationChecksFormatsBeforeTheStore) {
  struct Row {
    const char* what;
    std::string channel;
    std::optional<ChannelSubscription> body;
    Code code;
    std::string message;
  };
  ChannelSubscription bad_trigger = subscription("watch");
  bad_trigger.set_trigger("often");
  ChannelSubscription bad_mode = subscription("watch");
  bad_mode.set_reply_mode("loud");
  // Rows with two faults fix the order of the checks. The channel's name is reported before the
  // missing body, and the bad trigger before the channel "missing", whose absence would take a
  // store read to find.
  const Row rows[] = {
      {"bad request channel, no body", "a b", std::nullopt, Code::invalid_argument,
       "channel name can only contain ASCII alphanumeric characters, '-', '_', '.', and ':'"},
      {"no body", "alerts", std::nullopt, Code::invalid_argument, "subscription is required"},
      {"no name", "alerts", subscription(""), Code::invalid_argument,
       "channel subscription name is required"},
      {"bad agent", "alerts", subscription("watch", " scout"), Code::invalid_argument,
       "agent name cannot contain leading or trailing whitespace"},
      {"bad trigger, missing channel", "missing", bad_trigger, Code::invalid_argument,
       "channel subscription trigger must be mention, manual, all, routed, or disabled; got "
       "often"},
      {"bad reply mode", "alerts", bad_mode, Code::invalid_argument,
       "channel subscription replyMode must be tool or none; got loud"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears the record for each row, since the calls would otherwise add up and blur which row
    // reached the store.
    store_->clear_calls();
    expect_status(create(row.channel, row.body), row.code, row.message);
    EXPECT_TRUE(store_->calls().empty());
  }
  // Neither the channel nor the agent exists here, so the answer shows that the channel is looked
  // up first.
  expect_status(create("missing", subscription("watch", "ghost")), Code::not_found,
                "channel not found");
  expect_status(create("alerts", subscription("watch", "ghost")), Code::not_found,
                "agent not found");
  // The agent must be in the subscription's own namespace.
  put_channel("other", "alerts");
  // The channel was added to "other" so that its own check passes; without it the answer would be
  // "channel not found" and would say nothing about the agent.
  expect_status(create("alerts", subscription("watch"), {}, "other"), Code::not_found,
                "agent not found");
  EXPECT_FALSE(stored("alerts", "watch"));
}

TEST_F(SubscriptionHandlers, CreateOnceThenModifyReplaces) {
  ASSERT_TRUE(create("alerts", subscription("watch")).ok());
  // The second create is refused although its body is identical: the name being taken decides, not
  // the content.
  expect_status(create("alerts", subscription("watch")), Code::already_exists,
                "channel subscription already exists");

  // The body's name differs from the request's, so a record under "ignored" would mean the wrong
  // one had been used for the key.
  ChannelSubscription replacement = subscription("ignored");
  replacement.set_trigger("manual");
  const ChannelSubscription modified =
      expect_ok(modify("alerts", "watch", replacement)).subscription();
  EXPECT_EQ(modified.name(), "watch");
  EXPECT_EQ(modified.trigger(), "manual");
  EXPECT_EQ(codec::encode_to_vec(*stored("alerts", "watch")), codec::encode_to_vec(modified));
  EXPECT_FALSE(stored("alerts", "ignored"));

  // Modify of an absent name creates it; without a body it is refused first.
  EXPECT_EQ(expect_ok(modify("alerts", "fresh", subscription("x"))).subscription().name(), "fresh");
  EXPECT_TRUE(stored("alerts", "fresh"));
  expect_status(modify("alerts", "fresh", std::nullopt), Code::invalid_argument,
                "subscription is required");
  // The name checked is the one in the request; the body's "x" would have passed.
  expect_status(modify("alerts", " fresh", subscription("x")), Code::invalid_argument,
                "channel subscription name cannot contain leading or trailing whitespace");
  // Modify needs the channel to exist just as Create does, even though the subscription itself may
  // be absent.
  expect_status(modify("missing", "fresh", subscription("x")), Code::not_found,
                "channel not found");
}

// A channel holds at most the bound's subscriptions: Create, and a Modify that would add one,
// are refused at it with nothing written; a Modify that replaces one still succeeds.
TEST_F(SubscriptionHandlers, AChannelHoldsAtMostTheBoundsSubscriptions) {
  HandlerLimits limits;
  // A bound of 2 lets the test fill a channel with two writes.
  limits.max_channel_subscriptions = 2;
  gateway_ =
      std::make_shared<const Gateway>(std::nullopt, store_, nullptr, nullptr, nullptr, limits);
  ASSERT_TRUE(create("alerts", subscription("a")).ok());
  // The name "b" is absent, so this Modify adds a record and brings the channel to its bound: one
  // from Create and one from here.
  ASSERT_TRUE(modify("alerts", "b", subscription("x")).ok());
  const std::string refusal = "channel already has 2 subscriptions; a channel may hold at most 2";
  expect_status(create("alerts", subscription("c")), Code::resource_exhausted, refusal);
  // The channel holds 2 of 2, and "c" would be the third, so Modify is refused with the same text
  // as Create.
  expect_status(modify("alerts", "c", subscription("x")), Code::resource_exhausted, refusal);
  EXPECT_FALSE(fake_->peek(subscription_key("default", "alerts", "c")));
  // "b" is already among the two, so replacing it leaves the count at 2 and the bound does not
  // apply.
  EXPECT_TRUE(modify("alerts", "b", subscription("x")).ok());
  // Another channel counts its own.
  put_channel("default", "other");
  EXPECT_TRUE(create("other", subscription("c")).ok());
}

TEST_F(SubscriptionHandlers, GetListAndDelete) {
  // The channel "never" does not exist either, yet the answer speaks of the subscription, because
  // Get does not look the channel up.
  expect_status(get("never", "watch"), Code::not_found, "channel subscription not found");
  EXPECT_EQ(expect_ok(list("alerts")).subscriptions_size(), 0);
  EXPECT_EQ(expect_ok(list("never")).subscriptions_size(), 0);
  EXPECT_TRUE(expect_ok(remove("alerts", "nobody")).success());

  // Created out of order, with one capital, so that the listing's order cannot come from insertion
  // or from comparison without case. In bytes 'Z' (0x5A) sorts before 'a' (0x61), which gives Z,
  // a, b.
  for (const char* name : {"b", "Z", "a"}) ASSERT_TRUE(create("alerts", subscription(name)).ok());
  EXPECT_EQ(expect_ok(get("alerts", "a")).subscription().name(), "a");
  std::vector<std::string> names;
  // The response is kept in a variable because the loop holds a reference into it; looping
  // directly over the subscriptions of a temporary could leave that reference dangling.
  const ListChannelSubscriptionsResponse listing = expect_ok(list("alerts"));
  for (const auto& item : listing.subscriptions()) names.push_back(item.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "b"}));

  EXPECT_TRUE(expect_ok(remove("alerts", "a")).success());
  EXPECT_FALSE(stored("alerts", "a"));
  expect_status(get("alerts", "a"), Code::not_found, "channel subscription not found");
  expect_status(remove("", "a"), Code::invalid_argument, "channel name is required");
  expect_status(get("alerts", ""), Code::invalid_argument, "channel subscription name is required");

  // Written past the handlers, which would not store such a value. As a protobuf tag the byte 0xff
  // announces that another byte follows, and none does, so decoding fails.
  fake_->put(subscription_key("default", "alerts", "broken"), "\xff");
  const auto answer = list("alerts");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.status().code, Code::internal);
  // Only the prefix is compared, since the rest is the decoder's own text.
  EXPECT_TRUE(answer.status().message.starts_with("failed to decode subscription: "))
      << answer.status().message;
}

TEST_F(SubscriptionHandlers, StoreFailuresNameTheAction) {
  // The load and delete rows act on "watch", which therefore has to exist before any failure is
  // scripted.
  ASSERT_TRUE(create("alerts", subscription("watch")).ok());
  const std::string channel = keys::channel("default", "alerts").canonical();
  const std::string agent = keys::agent("default", "scout").canonical();
  const std::string fresh = subscription_key("default", "alerts", "fresh").canonical();
  const std::string watch = subscription_key("default", "alerts", "watch").canonical();
  // The operations return different Answer types; taking the status out lets one function type
  // serve all rows.
  const auto status_of = [](const auto& answer) { return answer.status(); };
  struct Row {
    const char* what;
    StoreOp op;
    // The key whose access fails, in canonical form. The listing and counting rows give nullopt,
    // as those operations do not address a single key.
    std::optional<std::string> target;
    std::function<grpc::CallStatus()> call;
    std::string message;
  };
  // The rows that write "fresh" all fail, so it stays absent and each row starts from the same
  // store. The target picks the step that breaks: in the "agent" row the channel's read succeeds
  // first, and in the "save" row the reads and the count have already passed.
  const Row rows[] = {
      {"channel", StoreOp::get, channel,
       [&] { return status_of(create("alerts", subscription("fresh"))); },
       "failed to load channel: disk"},
      {"agent", StoreOp::get, agent,
       [&] { return status_of(modify("alerts", "fresh", subscription("x"))); },
       "failed to load agent: disk"},
      {"check", StoreOp::get, fresh,
       [&] { return status_of(create("alerts", subscription("fresh"))); },
       "failed to check subscription: disk"},
      {"save", StoreOp::set, fresh,
       [&] { return status_of(create("alerts", subscription("fresh"))); },
       "failed to save subscription: disk"},
      {"modify save", StoreOp::set, fresh,
       [&] { return status_of(modify("alerts", "fresh", subscription("x"))); },
       "failed to save subscription: disk"},
      {"load", StoreOp::get, watch, [&] { return status_of(get("alerts", "watch")); },
       "failed to load subscription: disk"},
      {"list", StoreOp::list_entries, std::nullopt, [&] { return status_of(list("alerts")); },
       "failed to list subscriptions: disk"},
      {"count", StoreOp::list_keys, std::nullopt,
       [&] { return status_of(create("alerts", subscription("fresh"))); },
       "failed to count subscriptions: disk"},
      {"delete", StoreOp::remove, watch, [&] { return status_of(remove("alerts", "watch")); },
       "failed to delete subscription: disk"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the failure of the previous row, which could otherwise strike before the step this row
    // is about.
    store_->clear_failures();
    // The context "disk" is the outer message and "hidden cause" the inner one. The expected texts
    // end in "disk", so the inner cause does not reach the client.
    store_->fail(row.op, row.target, Error("hidden cause").with_context("disk"));
    const grpc::CallStatus status = row.call();
    EXPECT_EQ(status.code, Code::internal);
    EXPECT_EQ(status.message, row.message);
  }
  store_->clear_failures();
  // After the failed saves nothing lies under "fresh", and after the failed delete "watch" is
  // still there.
  EXPECT_FALSE(stored("alerts", "fresh"));
  EXPECT_TRUE(stored("alerts", "watch"));
}

// Signs a token confined to one agent of the namespace "default". The doubled braces in the format
// are literal JSON braces.
std::string agent_token(std::string_view secret, std::string_view agent) {
  // Expiry is counted in whole seconds, so microseconds are divided by 1,000,000 before an hour
  // (3600) is added.
  const std::int64_t exp = util::now_micros() / 1'000'000 + 3600;
  return security::jwt::sign_hs256(
      fmt::format(
          R"({{"sub":"tester","aud":"kovra","exp":{},"kovra:ns":"default","kovra:agent":"{}"}})",
          exp, agent),
      secret);
}

TEST_F(SubscriptionHandlers, AnAgentScopedTokenSubscribesOnlyItsOwnAgent) {
  filters::AuthConfig config;
  config.mode = filters::AuthMode::kJwt;
  config.jwt_secret = "secret";
  use_auth(config);
  put_agent("default", "other");
  const grpc::Metadata scout = {{"authorization", "Bearer " + agent_token("secret", "scout")}};

  // Cleared once for both refusals below, so the later check that no calls were recorded covers
  // Create and Modify together.
  store_->clear_calls();
  expect_status(create("alerts", subscription("watch", "other"), scout), Code::permission_denied,
                "Token scope restricted to agent: scout");
  expect_status(modify("alerts", "watch", subscription("x", "other"), scout),
                Code::permission_denied, "Token scope restricted to agent: scout");
  // Refused before the store is asked whether the channel or the agent exists.
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_FALSE(stored("alerts", "watch"));

  EXPECT_EQ(
      expect_ok(create("alerts", subscription("watch", "scout"), scout)).subscription().agent(),
      "scout");
  // Passes both scope checks: the body names scout, and so does the subscription stored by the
  // Create above.
  EXPECT_TRUE(modify("alerts", "watch", subscription("x", "scout"), scout).ok());

  // Without credentials the namespace check refuses first.
  expect_status(create("alerts", std::nullopt), Code::unauthenticated,
                "Missing authorization header");
}

TEST_F(SubscriptionHandlers, AnAgentScopedTokenReplacesAndRemovesOnlyItsOwnAgentsSubscriptions) {
  put_agent("default", "other");
  // Seeded while the gateway still has no authentication; scout's token could not create a
  // subscription for "other".
  ASSERT_TRUE(create("alerts", subscription("theirs", "other")).ok());
  use_auth(jwt_auth("secret"));
  const grpc::Metadata scout = bearer(agent_token("secret", "scout"));
  const grpc::Metadata other = bearer(agent_token("secret", "other"));
  const grpc::Metadata space = bearer(scoped_token("secret", "default"));
  const std::string denied = "Token scope restricted to agent: scout";

  // Taking another agent's subscription over under its own agent, or removing it, is refused.
  expect_status(modify("alerts", "theirs", subscription("x", "scout"), scout),
                Code::permission_denied, denied);
  expect_status(remove("alerts", "theirs", scout), Code::permission_denied, denied);
  ASSERT_TRUE(stored("alerts", "theirs"));
  EXPECT_EQ(stored("alerts", "theirs")->agent(), "other");
  // A name without a subscription has no agent to protect.
  EXPECT_TRUE(expect_ok(remove("alerts", "nothing", scout)).success());

  // The stored agent cannot be read for the check: refused, nothing removed.
  const std::string theirs = subscription_key("default", "alerts", "theirs").canonical();
  // Only reads of this one key fail. The refusal shows that an unreadable record counts neither as
  // absent nor as the caller's own.
  store_->fail(StoreOp::get, theirs, Error("hidden cause").with_context("disk"));
  expect_status(remove("alerts", "theirs", scout), Code::internal,
                "failed to load subscription: disk");
  // Must come before the calls below, where the agent's own token has to read this key again.
  store_->clear_failures();
  EXPECT_TRUE(stored("alerts", "theirs"));

  // The namespace's token is not confined to an agent and makes no read for the check.
  store_->clear_calls();
  EXPECT_TRUE(modify("alerts", "theirs", subscription("x", "other"), space).ok());
  // Exactly two reads, the channel and then the agent. A check of the stored subscription's agent
  // would show up as a further read, of the key of "theirs".
  EXPECT_EQ(store_->targets(StoreOp::get),
            (std::vector<std::string>{keys::channel("default", "alerts").canonical(),
                                      keys::agent("default", "other").canonical()}));
  // The subscription's own agent replaces and removes it.
  EXPECT_TRUE(modify("alerts", "theirs", subscription("x", "other"), other).ok());
  EXPECT_TRUE(expect_ok(remove("alerts", "theirs", other)).success());
  EXPECT_FALSE(stored("alerts", "theirs"));
}

// A token confined to an agent reads the subscriptions it may change: Get refuses another
// agent's as Modify does, List leaves them out.
TEST_F(SubscriptionHandlers, AnAgentScopedTokenReadsOnlyItsOwnAgentsSubscriptions) {
  put_agent("default", "other");
  // Both subscriptions are created before authentication is switched on, as no single agent's
  // token could write the two.
  ASSERT_TRUE(create("alerts", subscription("mine", "scout")).ok());
  ASSERT_TRUE(create("alerts", subscription("theirs", "other")).ok());
  use_auth(jwt_auth("secret"));
  const grpc::Metadata scout = bearer(agent_token("secret", "scout"));
  const grpc::Metadata space = bearer(scoped_token("secret", "default"));
  const auto names = [](const ListChannelSubscriptionsResponse& response) {
    std::vector<std::string> out;
    for (const ChannelSubscription& record : response.subscriptions()) out.push_back(record.name());
    return out;
  };

  expect_status(get("alerts", "theirs", scout), Code::permission_denied,
                "Token scope restricted to agent: scout");
  EXPECT_EQ(expect_ok(get("alerts", "mine", scout)).subscription().agent(), "scout");
  // An absent name is answered NOT_FOUND to a confined caller too, as there is no stored agent to
  // compare with.
  expect_status(get("alerts", "nothing", scout), Code::not_found, "channel subscription not found");
  // The other agent's subscription is left out and the call still succeeds, where Get refuses the
  // same record with an error.
  EXPECT_EQ(names(expect_ok(list("alerts", scout))), (std::vector<std::string>{"mine"}));

  EXPECT_EQ(expect_ok(get("alerts", "theirs", space)).subscription().agent(), "other");
  // The namespace's token is not tied to an agent, so the same channel lists both records.
  EXPECT_EQ(names(expect_ok(list("alerts", space))), (std::vector<std::string>{"mine", "theirs"}));
}

}  // namespace
}  // namespace kovra::gateway::handlers
