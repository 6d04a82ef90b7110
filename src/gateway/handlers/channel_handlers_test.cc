// The channel operations, called directly with CallRequest values over the in-memory store,
// and the cascade of DeleteChannel over a store that counts its deletes in flight.

#include "gateway/handlers/channel_handlers.h"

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
#include "testing/async.h"
#include "testing/fake_store.h"
#include "testing/in_flight_store.h"
#include "testing/scripted_store.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/time.h"

namespace kovra::gateway::handlers {
namespace {

namespace keys = control::keys;
using grpc::Code;
using records::Channel;
using testing::ScriptedStore;
using testing::StoreOp;

// Lacks the leading noun; the loop in ChecksInOrder puts "channel " in front of it.
constexpr std::string_view kChars =
    "name can only contain ASCII alphanumeric characters, '-', '_', '.', and ':'";

// With the default empty status a test can watch the handler fill in "open".
Channel channel_named(std::string name, std::string status = {}) {
  Channel channel;
  channel.set_name(std::move(name));
  channel.set_status(std::move(status));
  return channel;
}

// An Error whose outermost message is `outer`, with a cause that no status shows.
Error layered(std::string outer) { return Error("hidden cause").with_context(std::move(outer)); }

// Calls the rule directly, with no store or gateway, and compares the full message, so a change in
// the order of the checks shows up as a different text.
TEST(ValidateResourceName, ChecksInOrder) {
  struct Row {
    std::string name;
    std::optional<std::string> message;  // after "channel "
  };
  // Only 127 letters but 254 bytes, which tells a byte limit from a letter limit. The letters are
  // also outside the allowed set, so the length message proves that length is checked first.
  const std::string two_byte_letters = [] {
    std::string out;
    for (int i = 0; i < 127; ++i) out += "\xc3\xa9";  // é, 254 bytes
    return out;
  }();
  // The first two rows sit on either side of the 253-byte limit. The last one uses all four
  // permitted punctuation marks together with upper case, lower case and digits.
  const Row rows[] = {
      {std::string(253, 'a'), std::nullopt},
      {std::string(254, 'a'), "name cannot exceed 253 characters"},
      {two_byte_letters, "name cannot exceed 253 characters"},
      {"", "name is required"},
      {" \t ", "name is required"},
      {"\xe2\x80\x83", "name is required"},  // EM SPACE is Unicode white space
      {" lead", "name cannot contain leading or trailing whitespace"},
      {"trail\n", "name cannot contain leading or trailing whitespace"},
      {"in ner", std::string(kChars)},
      {"a/b", std::string(kChars)},
      {"caf\xc3\xa9", std::string(kChars)},
      {"Team-1.ops:alerts_2", std::nullopt},
  };
  for (const Row& row : rows) {
    // Puts the name into any failure message, since all rows share the same assertions.
    SCOPED_TRACE(row.name);
    const std::optional<grpc::CallStatus> refused = validate_resource_name("channel", row.name);
    if (!row.message) {
      EXPECT_FALSE(refused) << refused->message;
      continue;
    }
    // Stops the test here on an empty optional, which the next lines would otherwise dereference.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, Code::invalid_argument);
    EXPECT_EQ(refused->message, "channel " + *row.message);
  }
  // The noun is copied into the message as given, even when it is two words.
  EXPECT_EQ(validate_resource_name("channel subscription", "")->message,
            "channel subscription name is required");
}

// GoogleTest builds a new fixture for each test, so stores and gateway start empty every time. The
// helpers send a request through call_row under the operation's name, while stored() looks beneath
// the gateway at what was really written.
class ChannelHandlers : public ::testing::Test {
 protected:
  // Runs a coroutine to its end and hands back its plain value, so the tests read as ordinary
  // calls.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  // A nullopt channel leaves the body unset, which the handler treats differently from an empty
  // body. The metadata carries the bearer token in the scope test.
  Answer<ChannelResponse> create(std::string ns, std::optional<Channel> channel,
                                 grpc::Metadata metadata = {}) {
    CreateChannelRequest message;
    message.set_ns(std::move(ns));
    if (channel) *message.mutable_channel() = std::move(*channel);
    return run(call_row<ChannelResponse>("CreateChannel", gateway_,
                                         request_of(std::move(message), std::move(metadata))));
  }
  Answer<ChannelResponse> get(std::string ns, std::string name) {
    GetChannelRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<ChannelResponse>("GetChannel", gateway_, request_of(std::move(message))));
  }
  Answer<ChannelResponse> modify(std::string ns, std::string name, std::optional<Channel> channel) {
    ModifyChannelRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    if (channel) *message.mutable_channel() = std::move(*channel);
    return run(
        call_row<ChannelResponse>("ModifyChannel", gateway_, request_of(std::move(message))));
  }
  Answer<ListChannelsResponse> list(std::string ns) {
    ListChannelsRequest message;
    message.set_ns(std::move(ns));
    return run(
        call_row<ListChannelsResponse>("ListChannels", gateway_, request_of(std::move(message))));
  }
  Answer<DeleteChannelResponse> remove(std::string ns, std::string name,
                                       grpc::Metadata metadata = {}) {
    DeleteChannelRequest message;
    message.set_ns(std::move(ns));
    message.set_name(std::move(name));
    return run(call_row<DeleteChannelResponse>(
        "DeleteChannel", gateway_, request_of(std::move(message), std::move(metadata))));
  }

  // Reads from fake_ directly, past the scripted layer, so looking at a record adds no entry to
  // the call log and meets no scripted failure.
  std::optional<Channel> stored(std::string_view ns, std::string_view name) {
    std::optional<std::string> bytes = fake_->peek(keys::channel(ns, name));
    if (!bytes) return std::nullopt;
    return codec::decode<Channel>(*bytes);
  }
  std::vector<std::string> listed(std::string ns) {
    std::vector<std::string> names;
    // The response is kept in a local because the loop below walks a list inside it; looping over
    // a temporary's channels would leave that list dangling.
    const ListChannelsResponse response = expect_ok(list(std::move(ns)));
    for (const Channel& channel : response.channels()) {
      names.push_back(channel.name());
    }
    return names;
  }

  // Declared first and so destroyed last, after the stores and the gateway below it.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<kovra::testing::FakeStore> fake_ = std::make_shared<kovra::testing::FakeStore>();
  // Records calls and injects failures on the way to fake_, which holds the data.
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>(fake_);
  // Without an auth setting the calls need no token. The scope test swaps in a gateway that has
  // one.
  std::shared_ptr<const Gateway> gateway_ = std::make_shared<const Gateway>(std::nullopt, store_);
};

TEST_F(ChannelHandlers, CreateFillsStatusTimesAndNamespace) {
  // Taken before the call as a lower bound: the body's created_at of 7 would fall far below it if
  // the handler kept it.
  const std::int64_t before = util::now_micros();
  Channel body = channel_named("alerts");
  // The namespace and both times in the body are deliberately wrong, to show that the handler
  // replaces them, while title, labels and metadata must come through.
  body.set_ns("elsewhere");
  body.set_title("Alerts");
  body.set_created_at(7);
  body.set_updated_at(8);
  (*body.mutable_labels())["team"] = "ops";
  (*body.mutable_metadata())["k"] = "v";
  const Channel created = expect_ok(create("default", body)).channel();
  EXPECT_EQ(created.ns(), "default");
  EXPECT_EQ(created.status(), "open");
  EXPECT_EQ(created.title(), "Alerts");
  EXPECT_GE(created.created_at(), before);
  EXPECT_EQ(created.updated_at(), created.created_at());
  EXPECT_EQ(created.labels().at("team"), "ops");
  EXPECT_EQ(created.metadata().at("k"), "v");
  ASSERT_TRUE(stored("default", "alerts"));
  // Comparing encoded bytes covers the whole record, including fields not checked one by one
  // above.
  EXPECT_EQ(codec::encode_to_vec(*stored("default", "alerts")), codec::encode_to_vec(created));
  // The body's namespace must not have produced a key of its own.
  EXPECT_FALSE(stored("elsewhere", "alerts"));

  // Another status word is stored as given, not trimmed or folded.
  EXPECT_EQ(expect_ok(create("default", channel_named("shut", " Closed"))).channel().status(),
            " Closed");
}

TEST_F(ChannelHandlers, CreateRefusals) {
  expect_status(create("default", std::nullopt), Code::invalid_argument, "channel is required");
  expect_status(create("default", channel_named(" x")), Code::invalid_argument,
                "channel name cannot contain leading or trailing whitespace");
  // Both refusals above must come before the first store call.
  EXPECT_TRUE(store_->calls().empty());

  // Stored as "closed" on purpose: the second create would write "open", so an overwrite would
  // show in the byte comparison below.
  ASSERT_TRUE(create("default", channel_named("alerts", "closed")).ok());
  const Channel first = *stored("default", "alerts");
  expect_status(create("default", channel_named("alerts")), Code::already_exists,
                "channel already exists");
  EXPECT_EQ(codec::encode_to_vec(*stored("default", "alerts")), codec::encode_to_vec(first));
}

// A deleted namespace takes no new channel; created anew it takes one again.
TEST_F(ChannelHandlers, ADeletedNamespaceTakesNoChannel) {
  // Written straight into the store as a record marked deleted. The other tests create channels in
  // "default" without any namespace record, so it is the mark that refuses, not a missing record.
  fake_->put(keys::namespace_metadata("gone"), namespace_record_bytes("gone", /*deleted=*/true));
  expect_status(create("gone", channel_named("alerts")), Code::not_found, "Namespace not found");
  EXPECT_FALSE(stored("gone", "alerts"));

  // Replaces the same key with a live record, so the flag is the only thing that changed between
  // the two creates.
  fake_->put(keys::namespace_metadata("gone"), namespace_record_bytes("gone", /*deleted=*/false));
  expect_ok(create("gone", channel_named("alerts")));
  EXPECT_TRUE(stored("gone", "alerts"));
}

TEST_F(ChannelHandlers, GetAnswersTheStoredRecord) {
  expect_status(get("default", "alerts"), Code::not_found, "channel not found");
  // An empty name is refused by the name rule and not looked up, hence a different status from the
  // line above.
  expect_status(get("default", ""), Code::invalid_argument, "channel name is required");
  ASSERT_TRUE(create("default", channel_named("alerts")).ok());
  EXPECT_EQ(expect_ok(get("default", "alerts")).channel().name(), "alerts");
  // The same name in another namespace is a different key.
  expect_status(get("other", "alerts"), Code::not_found, "channel not found");
}

TEST_F(ChannelHandlers, ModifyReplacesTheWholeRecord) {
  // This call is wrong twice, with no channel and no body, and the missing channel must win.
  expect_status(modify("default", "alerts", std::nullopt), Code::not_found, "channel not found");
  Channel body = channel_named("alerts", "closed");
  body.set_title("Old");
  (*body.mutable_labels())["team"] = "ops";
  const Channel created = expect_ok(create("default", body)).channel();
  // The same call again, now that the channel exists, gets as far as the body check.
  expect_status(modify("default", "alerts", std::nullopt), Code::invalid_argument,
                "channel is required");

  // Name, namespace and creation time all disagree with the request or the stored record, and the
  // title and labels are left out, so a merge or a misplaced key would show.
  Channel replacement = channel_named("renamed");
  replacement.set_ns("elsewhere");
  replacement.set_created_at(1);
  const Channel modified = expect_ok(modify("default", "alerts", replacement)).channel();
  EXPECT_EQ(modified.name(), "alerts");
  EXPECT_EQ(modified.ns(), "default");
  EXPECT_EQ(modified.status(), "open");  // empty again, though "closed" was stored
  // The stored title "Old" is gone because fields absent from the new body are not filled from the
  // old record.
  EXPECT_EQ(modified.title(), "");
  EXPECT_TRUE(modified.labels().empty());
  EXPECT_EQ(modified.created_at(), created.created_at());
  // Not strictly greater, because two readings of a microsecond clock may be equal.
  EXPECT_GE(modified.updated_at(), created.updated_at());
  EXPECT_EQ(codec::encode_to_vec(*stored("default", "alerts")), codec::encode_to_vec(modified));
  // The two lookups below make sure the body's name and namespace left no second record behind.
  EXPECT_FALSE(stored("default", "renamed"));
  EXPECT_FALSE(stored("elsewhere", "renamed"));
}

TEST_F(ChannelHandlers, ListIsInByteOrderOfNames) {
  EXPECT_TRUE(listed("default").empty());
  // Created out of order. In bytes 'Z' is 0x5A and 'a' is 0x61, so "Zeta" comes before "alpha",
  // and "b" comes before the longer "beta".
  for (const char* name : {"beta", "alpha", "Zeta", "b"}) {
    ASSERT_TRUE(create("default", channel_named(name)).ok());
  }
  // Must not appear in the listing of "default".
  ASSERT_TRUE(create("other", channel_named("gamma")).ok());
  EXPECT_EQ(listed("default"), (std::vector<std::string>{"Zeta", "alpha", "b", "beta"}));

  // A lone 0xff byte is an unfinished protobuf tag, so this value cannot be decoded, and the good
  // channels beside it do not rescue the call.
  fake_->put(keys::channel("default", "broken"), "\xff");
  const auto answer = list("default");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.status().code, Code::internal);
  // Only the prefix is fixed here; the rest is the codec's own text.
  EXPECT_TRUE(answer.status().message.starts_with("failed to decode channel: "))
      << answer.status().message;
}

TEST_F(ChannelHandlers, StoreFailuresNameTheAction) {
  ASSERT_TRUE(create("default", channel_named("alerts")).ok());
  // Failures are aimed at keys in canonical form. "fresh" is never stored, because both of its
  // creates are made to fail, so the two rows can share it.
  const std::string key = keys::channel("default", "alerts").canonical();
  const std::string fresh = keys::channel("default", "fresh").canonical();
  struct Row {
    const char* what;
    StoreOp op;
    std::string target;
    // Holds the call back until its failure has been set up in the loop.
    std::function<grpc::CallStatus()> call;
    std::string message;
  };
  // Generic because the handlers answer with different response types.
  const auto status_of = [](const auto& answer) { return answer.status(); };
  // The order matters: "delete" fails at the record and leaves it in place, while "delete sweep"
  // really removes it, so it has to come last.
  const Row rows[] = {
      {"create check", StoreOp::get, fresh,
       [&] { return status_of(create("default", channel_named("fresh"))); },
       "failed to check channel: disk"},
      {"create save", StoreOp::set, fresh,
       [&] { return status_of(create("default", channel_named("fresh"))); },
       "failed to save channel: disk"},
      {"get", StoreOp::get, key, [&] { return status_of(get("default", "alerts")); },
       "failed to load channel: disk"},
      {"modify load", StoreOp::get, key,
       [&] { return status_of(modify("default", "alerts", channel_named("x"))); },
       "failed to load channel: disk"},
      {"modify save", StoreOp::set, key,
       [&] { return status_of(modify("default", "alerts", channel_named("x"))); },
       "failed to save channel: disk"},
      {"list",
       StoreOp::list_entries,
       {},
       [&] { return status_of(list("default")); },
       "failed to list channels: disk"},
      {"delete", StoreOp::remove, key, [&] { return status_of(remove("default", "alerts")); },
       "failed to delete channel: disk"},
      {"delete sweep",
       StoreOp::list_keys_page,
       {},
       [&] { return status_of(remove("default", "alerts")); },
       "failed to delete channel descendants: disk"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the previous row's failure, which could otherwise stop this row's call at an earlier
    // step.
    store_->clear_failures();
    // An empty target becomes nullopt and names no particular key, which suits the listing
    // operations.
    store_->fail(row.op, row.target.empty() ? std::nullopt : std::optional(row.target),
                 layered("disk"));
    const grpc::CallStatus status = row.call();
    EXPECT_EQ(status.code, Code::internal);
    // An exact match, so the hidden cause inside the layered error would be noticed if it leaked
    // into the status.
    EXPECT_EQ(status.message, row.message);
  }
  store_->clear_failures();
  // The failed sweep came after the record was deleted, and nothing put it back.
  EXPECT_FALSE(stored("default", "alerts"));
}

TEST_F(ChannelHandlers, DeleteSweepsMessagesThenSubscriptions) {
  // Deleting a channel that was never there succeeds.
  EXPECT_TRUE(expect_ok(remove("default", "nobody")).success());

  ASSERT_TRUE(create("default", channel_named("alerts")).ok());
  ASSERT_TRUE(create("default", channel_named("other")).ok());
  // Zero padding makes byte order agree with number order.
  const auto message_key = [](std::string_view channel, int i) {
    return keys::channel_message("default", channel, fmt::format("m{:04}", i));
  };
  const auto subscription_key = [](std::string_view channel, std::string_view name) {
    return keys::ResourceKey::make("default", {{keys::kChannel, channel}},
                                   keys::kChannelSubscription, name);
  };
  // Empty values will do, because the sweep works from keys and never decodes what it deletes.
  for (int i = 0; i < 3; ++i) fake_->put(message_key("alerts", i), "");
  fake_->put(subscription_key("alerts", "scout"), "");
  // The neighbour has children of both kinds, which must survive the sweep of "alerts".
  fake_->put(message_key("other", 0), "");
  fake_->put(subscription_key("other", "scout"), "");
  // Forgets the calls made by the setup, so the listing targets checked below belong to the delete
  // alone.
  store_->clear_calls();

  EXPECT_TRUE(expect_ok(remove("default", "alerts")).success());
  EXPECT_FALSE(stored("default", "alerts"));
  EXPECT_FALSE(fake_->peek(message_key("alerts", 0)));
  EXPECT_FALSE(fake_->peek(subscription_key("alerts", "scout")));
  EXPECT_TRUE(stored("default", "other"));
  EXPECT_TRUE(fake_->peek(message_key("other", 0)));
  EXPECT_TRUE(fake_->peek(subscription_key("other", "scout")));

  const keys::ResourceList messages =
      keys::direct_child_prefix("default", {{keys::kChannel, "alerts"}}, keys::kChannelMessage);
  const keys::ResourceList subscriptions = keys::direct_child_prefix(
      "default", {{keys::kChannel, "alerts"}}, keys::kChannelSubscription);
  // Exactly one listing per kind, messages first: each page comes back short, so neither sweep
  // asks for a second.
  EXPECT_EQ(
      store_->targets(StoreOp::list_keys_page),
      (std::vector<std::string>{messages.canonical_prefix(), subscriptions.canonical_prefix()}));

  // A failing message delete leaves the subscriptions alone.
  ASSERT_TRUE(create("default", channel_named("alerts")).ok());
  fake_->put(message_key("alerts", 0), "");
  fake_->put(subscription_key("alerts", "scout"), "");
  // Fails the only message delete, so the first of the two sweeps throws and the second never
  // begins.
  store_->fail(StoreOp::remove, message_key("alerts", 0).canonical(), layered("locked"));
  expect_status(remove("default", "alerts"), Code::internal,
                "failed to delete channel descendants: locked");
  // The record had already been removed when the sweep failed.
  EXPECT_FALSE(stored("default", "alerts"));
  EXPECT_TRUE(fake_->peek(subscription_key("alerts", "scout")));
}

// Removing a channel removes its subscriptions: a token confined to an agent may do so only when
// every one is its agent's, and learns of the others from the store alone.
TEST_F(ChannelHandlers, AnAgentTokenRemovesNoChannelAnotherAgentSubscribedTo) {
  const auto subscription_key = [](std::string_view channel, std::string_view name) {
    return keys::ResourceKey::make("default", {{keys::kChannel, channel}},
                                   keys::kChannelSubscription, name);
  };
  // These records are properly encoded, unlike the empty ones in the sweep test, because the
  // subscriber check reads the agent out of them.
  const auto subscribe = [&](std::string_view channel, std::string_view name,
                             std::string_view agent) {
    records::ChannelSubscription record;
    record.set_ns("default");
    record.set_channel(std::string(channel));
    record.set_name(std::string(name));
    record.set_agent(std::string(agent));
    fake_->put(subscription_key(channel, name), codec::encode_to_vec(record));
  };
  ASSERT_TRUE(create("default", channel_named("shared")).ok());
  ASSERT_TRUE(create("default", channel_named("own")).ok());
  // "shared" has subscriptions of two agents and "own" has only scout's, so the same token must be
  // refused on one and accepted on the other.
  subscribe("shared", "mine", "scout");
  subscribe("shared", "theirs", "other");
  subscribe("own", "mine", "scout");
  const keys::ResourceKey message = keys::channel_message("default", "shared", "m0001");
  fake_->put(message, "");
  // Replaced only now, over the same store, so the channels above could be created without a token
  // and are still there.
  gateway_ = std::make_shared<const Gateway>(jwt_auth("secret"), store_);
  // Confined to the agent "scout" within "default".
  const grpc::Metadata scout = bearer(scoped_token("secret", "default", "scout"));

  store_->clear_calls();
  expect_status(remove("default", "shared", scout), Code::permission_denied,
                "Token scope restricted to agent: scout");
  // Not a single delete may be attempted, which is stricter than finding the records still
  // present.
  EXPECT_TRUE(store_->targets(StoreOp::remove).empty());
  EXPECT_TRUE(stored("default", "shared"));
  EXPECT_TRUE(fake_->peek(message));
  EXPECT_TRUE(fake_->peek(subscription_key("shared", "theirs")));

  // The subscriptions cannot be read for the check: refused, nothing removed.
  fake_->put(subscription_key("own", "broken"), "\xff");
  // Scout may otherwise delete "own", so the unreadable subscription alone causes this refusal.
  const Answer<DeleteChannelResponse> unreadable = remove("default", "own", scout);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.status().code, Code::internal);
  EXPECT_TRUE(unreadable.status().message.starts_with("failed to decode subscription: "))
      << unreadable.status().message;
  EXPECT_TRUE(stored("default", "own"));
  // Goes directly to fake_ to clear the unreadable entry, so that the delete below tests the
  // permitted case.
  run(fake_->remove(subscription_key("own", "broken")));

  EXPECT_TRUE(expect_ok(remove("default", "own", scout)).success());
  EXPECT_FALSE(stored("default", "own"));
  // The agent's own subscription goes with the channel.
  EXPECT_FALSE(fake_->peek(subscription_key("own", "mine")));
  // The namespace's token removes any channel of the namespace.
  EXPECT_TRUE(
      expect_ok(remove("default", "shared", bearer(scoped_token("secret", "default")))).success());
  // With a token not tied to an agent, the sweep takes the other agent's subscription too.
  EXPECT_FALSE(fake_->peek(subscription_key("shared", "theirs")));
}

// The cascade over a store whose deletes suspend, so that those started together overlap.
class ChannelCascade : public ::testing::Test {
 protected:
  // Five digits keep the names in number order, so the highest number is the greatest name and is
  // deleted first.
  void put_messages(int count) {
    for (int i = 0; i < count; ++i) {
      fake_->put(keys::channel_message("default", "alerts", fmt::format("m{:05}", i)), "x");
    }
  }
  keys::ResourceList messages() const {
    return keys::direct_child_prefix("default", {{keys::kChannel, "alerts"}},
                                     keys::kChannelMessage);
  }
  // Runs the sweep alone, without handler or gateway, and lets its exception through to the test.
  void sweep() {
    kovra::testing::run_bounded(runtime_, delete_descendant_list(scripted_, messages()));
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<kovra::testing::FakeStore> fake_ = std::make_shared<kovra::testing::FakeStore>();
  // A delete passes scripted_ first, then counting_, then fake_. The outer layer logs and fails
  // calls, the middle one measures overlap, and the inner one holds the keys.
  std::shared_ptr<kovra::testing::InFlightStore> counting_ =
      std::make_shared<kovra::testing::InFlightStore>(fake_);
  std::shared_ptr<ScriptedStore> scripted_ = std::make_shared<ScriptedStore>(counting_);
};

TEST_F(ChannelCascade, AThousandMessagesGoInTwoPagesWithAtMost32DeletesInFlight) {
  put_messages(1000);
  // The parent record sits beside its messages in the store and must not be caught by the listing.
  fake_->put(keys::channel("default", "alerts"), "");
  sweep();
  EXPECT_EQ(counting_->deletes(), 1000u);
  // Equality, not just an upper bound: the window must really fill up to 32 as well as stay within
  // it.
  EXPECT_EQ(counting_->max_deletes_in_flight(), kMaxDeletesInFlight);
  // No delete may still be running once the sweep has returned.
  EXPECT_EQ(counting_->deletes_in_flight(), 0u);
  EXPECT_EQ(scripted_->targets(StoreOp::list_keys_page).size(), 2u);  // 512, then 488
  EXPECT_EQ(fake_->size(), 1u);  // the channel record is not a member of the listing

  // The first page holds the greatest names.
  const std::vector<std::string> removed = scripted_->targets(StoreOp::remove);
  ASSERT_EQ(removed.size(), 1000u);
  // Deletes are started in page order, so the first one logged is the greatest of the thousand
  // names.
  EXPECT_EQ(removed.front(), keys::channel_message("default", "alerts", "m00999").canonical());
}

TEST_F(ChannelCascade, ExactlyOnePageEndsWithAnEmptyListing) {
  put_messages(512);
  sweep();
  EXPECT_EQ(counting_->deletes(), 512u);
  // A full page cannot show that it was the last, so a second, empty listing is needed to end the
  // sweep.
  EXPECT_EQ(scripted_->targets(StoreOp::list_keys_page).size(), 2u);
  EXPECT_EQ(fake_->size(), 0u);
}

TEST_F(ChannelCascade, TheFirstFailingDeleteEndsTheSweep) {
  // All 100 fit in one page, which runs from m00099 down to m00000.
  put_messages(100);
  scripted_->fail(StoreOp::remove, keys::channel_message("default", "alerts", "m00090").canonical(),
                  Error("locked"));
  try {
    sweep();
    // Without this the test would pass when nothing is thrown.
    ADD_FAILURE() << "the sweep succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "locked");
  }
  // The deletes that were aborted have ended too by the time the error reaches the caller.
  EXPECT_EQ(counting_->deletes_in_flight(), 0u);
  // The failure ends the loop, so no further page is asked for.
  EXPECT_EQ(scripted_->targets(StoreOp::list_keys_page).size(), 1u);
  // The page is deleted from the greatest name down: m00090 is the tenth, and no more than the
  // window was started past it.
  EXPECT_LE(scripted_->targets(StoreOp::remove).size(), 10u + kMaxDeletesInFlight);
  // At most 42 of the 100 deletes were started, so at least 58 messages remain.
  EXPECT_GT(fake_->size(), 0u);
  // The message whose delete failed is itself still stored.
  EXPECT_TRUE(fake_->peek(keys::channel_message("default", "alerts", "m00090")));
}

}  // namespace
}  // namespace kovra::gateway::handlers
