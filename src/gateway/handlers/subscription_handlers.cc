/*
 * Serves create, get, modify, list and delete for channel subscriptions, records that tie an agent
 * to a channel and are stored under a key of namespace, channel and subscription name. Create and
 * modify share one path: the request's own names overwrite those in the body,
 * validate_subscription checks and completes the record in place, the channel's room is checked,
 * and the record is written and echoed back. Get, list and delete work from the stored records.
 * Callers confined to an agent are held to it in each handler, by refusal or, when listing, by
 * leaving entries out. Store failures become internal statuses, each with a text for the step that
 * failed.
 */
#include "gateway/handlers/subscription_handlers.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channels/triggers.h"
#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "gateway/grpc/status.h"
#include "gateway/handlers/channel_handlers.h"
#include "util/error.h"
#include "util/text.h"

namespace kovra::gateway::handlers {
namespace {

namespace asio = boost::asio;
namespace keys = control::keys;
using control::kv::KeyValueStore;
using grpc::CallStatus;
using grpc::Code;
using records::Agent;
using records::Channel;
using records::ChannelSubscription;

constexpr std::string_view kChannelWord = "channel";
constexpr std::string_view kSubscriptionWord = "channel subscription";
constexpr std::string_view kAgentWord = "agent";

// These four are the whole reply text, passed to fixed_status with a code chosen at the point of
// return.
constexpr std::string_view kSubscriptionRequired = "subscription is required";
constexpr std::string_view kSubscriptionExists = "channel subscription already exists";
constexpr std::string_view kSubscriptionNotFound = "channel subscription not found";
constexpr std::string_view kAgentNotFound = "agent not found";

// These go to internal_status together with the underlying error, so each names the step that
// failed rather than its cause.
constexpr std::string_view kLoadAgentFailed = "failed to load agent";
constexpr std::string_view kCheckFailed = "failed to check subscription";
constexpr std::string_view kSaveFailed = "failed to save subscription";
constexpr std::string_view kLoadFailed = "failed to load subscription";
constexpr std::string_view kListFailed = "failed to list subscriptions";
constexpr std::string_view kDecodeFailed = "failed to decode subscription";
constexpr std::string_view kDeleteFailed = "failed to delete subscription";
constexpr std::string_view kCountFailed = "failed to count subscriptions";

// A word of the subscription's vocabulary (channels/triggers.h), or its refusal as
// INVALID_ARGUMENT with the same text.
grpc::Result<std::string> word_or_refusal(std::string (*normalize)(std::string_view),
                                          std::string_view value) {
  try {
    return normalize(value);
  } catch (const Error& error) {
    // Only Error is turned into a refusal here; an exception of another type leaves the function
    // as it was thrown.
    return CallStatus(Code::invalid_argument, error.message());
  }
}

// The channel is the parent part of the key, so the same name may exist in two channels: "alerts"
// under "ops" and "alerts" under "dev" are separate records. The prefixes used for listing and
// counting are built from the same parent and kind, and must change together with this key.
keys::ResourceKey subscription_key(std::string_view ns, std::string_view channel,
                                   std::string_view name) {
  return keys::ResourceKey::make(ns, {{keys::kChannel, channel}}, keys::kChannelSubscription, name);
}

// The request's channel name, then its subscription name.
std::optional<CallStatus> validate_names(std::string_view channel, std::string_view name) {
  // When both names are bad, the caller hears about the channel only.
  if (auto invalid = validate_resource_name(kChannelWord, channel)) return invalid;
  return validate_resource_name(kSubscriptionWord, name);
}

// For a caller confined to an agent, the subscription stored under `key` must be that agent's:
// one of another agent is refused as a request naming that agent would be. Other callers pass
// without a read; so does a key without a subscription.
asio::awaitable<std::optional<CallStatus>> check_stored_agent(const Gateway& gateway,
                                                              CallerPtr caller, std::string ns,
                                                              keys::ResourceKey key) {
  if (!confined_agent(caller.get())) co_return std::nullopt;
  auto stored = co_await read_record<ChannelSubscription>(*gateway.kv, std::move(key));
  if (!stored.ok()) co_return internal_status(kLoadFailed, stored.error());
  // With nothing stored there is no agent to compare, and the handler goes on: modify writes a new
  // record, delete calls remove.
  if (!stored.value()) co_return std::nullopt;
  co_return check_scope(caller.get(), ns, stored.value()->agent());
}

ChannelSubscriptionResponse subscription_response(ChannelSubscription record) {
  ChannelSubscriptionResponse response;
  *response.mutable_subscription() = std::move(record);
  return response;
}

}  // namespace

grpc::Result<std::string> normalize_trigger(std::string_view trigger) {
  // The channels:: qualifier is needed: the bare name would find this function itself, whose
  // return type does not fit the pointer word_or_refusal takes.
  return word_or_refusal(channels::normalize_trigger, trigger);
}

grpc::Result<std::string> normalize_reply_mode(std::string_view reply_mode) {
  return word_or_refusal(channels::normalize_reply_mode, reply_mode);
}

// Expects the namespace and channel to be set on the record already, since both handlers copy them
// from the request first. The record is changed through the reference, so it must outlive the
// awaited call, and what the caller stores afterwards is the normalized form. The cheap checks on
// names and words come before the reads of the channel and the agent.
asio::awaitable<std::optional<CallStatus>> validate_subscription(const Gateway& gateway,
                                                                 CallerPtr caller,
                                                                 ChannelSubscription& record) {
  if (auto invalid = validate_resource_name(kSubscriptionWord, record.name())) co_return invalid;
  if (auto invalid = validate_resource_name(kChannelWord, record.channel())) co_return invalid;
  if (auto invalid = validate_resource_name(kAgentWord, record.agent())) co_return invalid;
  grpc::Result<std::string> trigger = normalize_trigger(record.trigger());
  if (!trigger.ok()) co_return std::move(trigger).status();
  grpc::Result<std::string> reply_mode = normalize_reply_mode(record.reply_mode());
  if (!reply_mode.ok()) co_return std::move(reply_mode).status();
  // Both words are set only once both have passed, so a good trigger beside a bad reply mode
  // leaves the record as it came.
  record.set_trigger(std::move(trigger).value());
  record.set_reply_mode(std::move(reply_mode).value());
  // The namespace was checked before the body was read; the agent it names is checked here,
  // before the store is asked whether it exists.
  if (auto refused = check_scope(caller.get(), record.ns(), record.agent())) co_return refused;

  KeyValueStore& store = *gateway.kv;
  // Only the outcome matters here: the loaded channel is not used further, but a subscription must
  // not be written when it cannot be loaded.
  grpc::Result<Channel> channel = co_await load_channel(store, record.ns(), record.channel());
  if (!channel.ok()) co_return std::move(channel).status();
  auto agent = co_await read_record<Agent>(store, keys::agent(record.ns(), record.agent()));
  if (!agent.ok()) co_return internal_status(kLoadAgentFailed, agent.error());
  // A read that succeeds with no value means the agent does not exist, which is the request's
  // fault and not an internal failure.
  if (!agent.value()) co_return fixed_status(Code::not_found, kAgentNotFound);

  // Defaults fill in only a policy that is absent altogether; one that is present keeps its fields
  // as sent. This holds for modify too, where leaving the policy out gives the defaults and not
  // the policy stored before.
  if (!record.has_context_policy()) {
    records::ChannelContextPolicy& policy = *record.mutable_context_policy();
    policy.set_mode(std::string(kDefaultContextMode));
    policy.set_max_messages(kDefaultContextMessages);
  }
  co_return std::nullopt;
}

// Whether the subscription `record` names finds room in its channel: a name the channel holds
// already is replaced, not added. RESOURCE_EXHAUSTED when the channel holds
// `limits.max_channel_subscriptions` others.
asio::awaitable<std::optional<CallStatus>> check_subscription_room(
    const Gateway& gateway, const ChannelSubscription& record) {
  const std::size_t bound = gateway.limits.max_channel_subscriptions;
  // Keys are enough for both the count and the name comparison, so no record is decoded.
  auto listed = co_await attempt(gateway.kv->list_keys(keys::direct_child_prefix(
      record.ns(), {{keys::kChannel, record.channel()}}, keys::kChannelSubscription)));
  if (!listed.ok()) co_return internal_status(kCountFailed, listed.error());
  const std::vector<keys::ResourceKey>& held = listed.value();
  // With a bound of 3 and 2 held, one more makes 3 and passes without a look at the names.
  if (held.size() < bound) co_return std::nullopt;
  // At or over the bound only a replacement passes, as it leaves the count unchanged: with a bound
  // of 3 and a, b, c held, writing b is accepted and writing d is refused. A bound of 0 refuses
  // every new name, since there is nothing to match.
  for (const keys::ResourceKey& other : held) {
    if (other.name == record.name()) co_return std::nullopt;
  }
  co_return CallStatus(Code::resource_exhausted,
                       fmt::format("channel already has {} subscriptions; a channel may hold at "
                                   "most {}",
                                   held.size(), bound));
}

asio::awaitable<Answer<ChannelSubscriptionResponse>> handle_create_channel_subscription(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<CreateChannelSubscriptionRequest> request) {
  if (auto invalid = validate_resource_name(kChannelWord, request.message.channel())) {
    co_return std::move(*invalid);
  }
  if (!request.message.has_subscription()) {
    co_return fixed_status(Code::invalid_argument, kSubscriptionRequired);
  }
  // The caller has to be read out before take_message, which is handed the request by move.
  const CallerPtr caller = caller_of(request);
  CreateChannelSubscriptionRequest message = take_message(std::move(request));
  ChannelSubscription record = std::move(*message.mutable_subscription());
  // The request's namespace and channel replace whatever the body carries, so the record agrees
  // with the key it is stored under. The name is different: on create it comes from the body.
  record.set_ns(message.ns());
  record.set_channel(message.channel());
  if (auto refused = co_await validate_subscription(*gateway, caller, record)) {
    co_return std::move(*refused);
  }

  KeyValueStore& store = *gateway->kv;
  const keys::ResourceKey key = subscription_key(record.ns(), record.channel(), record.name());
  auto stored = co_await read_record<ChannelSubscription>(store, key);
  if (!stored.ok()) co_return internal_status(kCheckFailed, stored.error());
  // Tested ahead of the room check, so a duplicate name in a full channel is answered
  // ALREADY_EXISTS. It is also needed because the room check lets a held name through as a
  // replacement.
  if (stored.value()) co_return fixed_status(Code::already_exists, kSubscriptionExists);
  if (auto refused = co_await check_subscription_room(*gateway, record)) {
    co_return std::move(*refused);
  }
  auto written = co_await write_record(store, key, record);
  if (!written.ok()) co_return internal_status(kSaveFailed, written.error());
  // The reply carries the record as stored, with normalized words and any default context policy,
  // not as it was sent.
  co_return respond(subscription_response(std::move(record)));
}

// The store and both views are held by reference across a suspension, so callers must keep them
// alive until the result arrives; the ones here await the call at once. A single record that fails
// to decode fails the whole load, with no partial list.
asio::awaitable<grpc::Result<std::vector<ChannelSubscription>>> load_subscriptions(
    KeyValueStore& store, std::string_view ns, std::string_view channel) {
  auto entries = co_await attempt(store.list_entries(
      keys::direct_child_prefix(ns, {{keys::kChannel, channel}}, keys::kChannelSubscription)));
  if (!entries.ok()) co_return internal_status(kListFailed, entries.error());
  try {
    co_return decode_in_key_order<ChannelSubscription>(std::move(entries.value()));
  } catch (const Error& error) {
    co_return internal_status(kDecodeFailed, error);
  }
}

// Passes a confined caller only if check_scope accepts the agent of each subscription in the
// channel. For a caller confined to agent a, a channel with subscriptions of a, a and b is refused
// at the third, while a channel without subscriptions passes. Callers that are not confined pass
// without a read.
asio::awaitable<std::optional<CallStatus>> check_channel_subscribers(const Gateway& gateway,
                                                                     CallerPtr caller,
                                                                     std::string ns,
                                                                     std::string channel) {
  if (!confined_agent(caller.get())) co_return std::nullopt;
  grpc::Result<std::vector<ChannelSubscription>> subscriptions =
      co_await load_subscriptions(*gateway.kv, ns, channel);
  if (!subscriptions.ok()) co_return std::move(subscriptions).status();
  for (const ChannelSubscription& subscription : subscriptions.value()) {
    if (auto refused = check_scope(caller.get(), ns, subscription.agent())) co_return refused;
  }
  co_return std::nullopt;
}

asio::awaitable<Answer<ChannelSubscriptionResponse>> handle_get_channel_subscription(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<GetChannelSubscriptionRequest> request) {
  const CallerPtr caller = caller_of(request);
  GetChannelSubscriptionRequest message = take_message(std::move(request));
  if (auto invalid = validate_names(message.channel(), message.name())) {
    co_return std::move(*invalid);
  }
  auto stored = co_await read_record<ChannelSubscription>(
      *gateway->kv, subscription_key(message.ns(), message.channel(), message.name()));
  if (!stored.ok()) co_return internal_status(kLoadFailed, stored.error());
  if (!stored.value()) co_return fixed_status(Code::not_found, kSubscriptionNotFound);
  // Another agent's subscription is read under the rule that guards its change.
  if (auto refused = check_scope(caller.get(), message.ns(), stored.value()->agent())) {
    co_return std::move(*refused);
  }
  co_return respond(subscription_response(std::move(*stored.value())));
}

// Replaces the whole record instead of merging fields, and creates it when the name is not yet
// stored, which is why the room check applies here as well.
asio::awaitable<Answer<ChannelSubscriptionResponse>> handle_modify_channel_subscription(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<ModifyChannelSubscriptionRequest> request) {
  if (auto invalid = validate_names(request.message.channel(), request.message.name())) {
    co_return std::move(*invalid);
  }
  if (!request.message.has_subscription()) {
    co_return fixed_status(Code::invalid_argument, kSubscriptionRequired);
  }
  const CallerPtr caller = caller_of(request);
  ModifyChannelSubscriptionRequest message = take_message(std::move(request));
  ChannelSubscription record = std::move(*message.mutable_subscription());
  record.set_ns(message.ns());
  record.set_channel(message.channel());
  // The name in the request wins over one in the body, so a modify cannot rename a subscription.
  record.set_name(message.name());
  if (auto refused = co_await validate_subscription(*gateway, caller, record)) {
    co_return std::move(*refused);
  }
  const keys::ResourceKey key = subscription_key(record.ns(), record.channel(), record.name());
  // validate_subscription has checked only the agent named in the new record. A caller confined to
  // agent a could otherwise send a record naming a over one stored for agent b and so take it
  // over; this second check looks at the stored side. The key is passed as a copy because the
  // write below needs it again.
  if (auto refused = co_await check_stored_agent(*gateway, caller, record.ns(), key)) {
    co_return std::move(*refused);
  }
  if (auto refused = co_await check_subscription_room(*gateway, record)) {
    co_return std::move(*refused);
  }
  auto written = co_await write_record(*gateway->kv, key, record);
  if (!written.ok()) co_return internal_status(kSaveFailed, written.error());
  co_return respond(subscription_response(std::move(record)));
}

asio::awaitable<Answer<ListChannelSubscriptionsResponse>> handle_list_channel_subscriptions(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<ListChannelSubscriptionsRequest> request) {
  const CallerPtr caller = caller_of(request);
  ListChannelSubscriptionsRequest message = take_message(std::move(request));
  if (auto invalid = validate_resource_name(kChannelWord, message.channel())) {
    co_return std::move(*invalid);
  }
  // The channel itself is not looked up, so a channel without stored subscriptions, or one that
  // does not exist, gives an empty list.
  grpc::Result<std::vector<ChannelSubscription>> subscriptions =
      co_await load_subscriptions(*gateway->kv, message.ns(), message.channel());
  if (!subscriptions.ok()) co_return std::move(subscriptions).status();
  ListChannelSubscriptionsResponse response;
  for (ChannelSubscription& subscription : subscriptions.value()) {
    // Entries out of the caller's reach are dropped silently instead of failing the call: from
    // agents a, b, a, a caller confined to a gets two entries, still in key order.
    if (reaches_agent(caller.get(), message.ns(), subscription.agent())) {
      *response.add_subscriptions() = std::move(subscription);
    }
  }
  co_return respond(std::move(response));
}

asio::awaitable<Answer<DeleteChannelSubscriptionResponse>> handle_delete_channel_subscription(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<DeleteChannelSubscriptionRequest> request) {
  const CallerPtr caller = caller_of(request);
  DeleteChannelSubscriptionRequest message = take_message(std::move(request));
  if (auto invalid = validate_names(message.channel(), message.name())) {
    co_return std::move(*invalid);
  }
  const keys::ResourceKey key = subscription_key(message.ns(), message.channel(), message.name());
  // Must come before the removal, since afterwards there is no stored record left to tell whose
  // subscription it was.
  if (auto refused = co_await check_stored_agent(*gateway, caller, message.ns(), key)) {
    co_return std::move(*refused);
  }
  auto removed = co_await attempt(gateway->kv->remove(key));
  if (!removed.ok()) co_return internal_status(kDeleteFailed, removed.error());
  DeleteChannelSubscriptionResponse response;
  // Set for any removal that did not fail; what remove returned beyond that is not examined.
  response.set_success(true);
  co_return respond(std::move(response));
}

}  // namespace kovra::gateway::handlers
