#pragma once

// The channel subscription operations: CreateChannelSubscription, GetChannelSubscription,
// ModifyChannelSubscription, ListChannelSubscriptions, DeleteChannelSubscription.
//
// A subscription is a records::ChannelSubscription at (ns, [("Channel", channel)],
// "ChannelSubscription", name), so it belongs to one channel and goes when the channel is
// deleted. What is written always carries a normalised trigger and reply mode and a context
// policy (the default one when none was given); `enabled` has no default, so a subscription
// created without it never routes.
//
// Every operation's row guards it with the caller's scope over the request's `ns` (no agent, no
// session). Create and Modify also check the caller's scope over the agent the record names
// (check_scope), so a token confined to one agent cannot tie another agent to a channel; for
// such a token Modify and Delete also check the agent of the subscription stored under the name
// (read for confined callers only), so it cannot overwrite or remove another agent's
// subscription; Get refuses it another agent's subscription as Modify would, and List shows it
// only its agent's (reaches_agent). Store failures answer INTERNAL
// "<action>: <error>" in lower case. None publishes, logs or takes a lock; the existence checks
// of the channel and the agent are reads at that moment, and two concurrent creates of one name
// may both pass the existence test, the later write winning.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"
#include "gateway/gateway.h"
#include "gateway/grpc/call.h"
#include "gateway/handlers/policy.h"
#include "gateway/handlers/resource_frame.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "kovra/records/records.pb.h"

namespace kovra::gateway::handlers {

// The context policy of a subscription written without one.
inline constexpr std::string_view kDefaultContextMode = "recent_public";
inline constexpr std::uint32_t kDefaultContextMessages = 20;

// channels::normalize_trigger and channels::normalize_reply_mode as answers: the word, or
// INVALID_ARGUMENT with the refusal's text ("channel subscription trigger must be mention,
// manual, all, routed, or disabled; got {}", "channel subscription replyMode must be tool or
// none; got {}").
grpc::Result<std::string> normalize_trigger(std::string_view trigger);
grpc::Result<std::string> normalize_reply_mode(std::string_view reply_mode);

// Checks `record` (whose `ns`, `channel` and `name` the caller has set) and completes it in
// place, the first failure being the answer: the names of the subscription, its channel and its
// agent (validate_resource_name); the trigger and reply mode (normalised); the caller's scope
// for the agent; the channel's existence (NOT_FOUND "channel not found"); the agent's
// existence in `ns` (NOT_FOUND "agent not found"); an absent context policy becomes the
// default one. Every format check comes before any store read.
boost::asio::awaitable<std::optional<grpc::CallStatus>> validate_subscription(
    const Gateway& gateway, CallerPtr caller, records::ChannelSubscription& record);

// The subscriptions of `channel` in `ns`, in byte order of their names; INTERNAL "failed to list
// subscriptions: {}", or "failed to decode subscription: {}" for the first value that does not
// decode.
boost::asio::awaitable<grpc::Result<std::vector<records::ChannelSubscription>>> load_subscriptions(
    control::kv::KeyValueStore& store, std::string_view ns, std::string_view channel);

// For a caller confined to an agent, that every subscription of `channel` in `ns` is its agent's:
// the status check_scope gives for the first of another agent, or a status of load_subscriptions.
// Other callers pass without a read. What removes the channel removes its subscriptions, which
// such a caller may not remove one by one.
boost::asio::awaitable<std::optional<grpc::CallStatus>> check_channel_subscribers(
    const Gateway& gateway, CallerPtr caller, std::string ns, std::string channel);

// Stores a new subscription under the request's channel (the body's `ns` and `channel` are
// overwritten). ALREADY_EXISTS "channel subscription already exists".
boost::asio::awaitable<Answer<ChannelSubscriptionResponse>> handle_create_channel_subscription(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<CreateChannelSubscriptionRequest> request);

// The stored record; NOT_FOUND "channel subscription not found". The channel is not consulted.
// A caller confined to an agent reads only that agent's subscription.
boost::asio::awaitable<Answer<ChannelSubscriptionResponse>> handle_get_channel_subscription(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<GetChannelSubscriptionRequest> request);

// Writes the body as the whole record under the request's `ns`, `channel` and `name`, creating
// it when absent (there is no NOT_FOUND). A caller confined to an agent may replace only that
// agent's subscription: INTERNAL "failed to load subscription: {}" when the stored one cannot be
// read for the check.
boost::asio::awaitable<Answer<ChannelSubscriptionResponse>> handle_modify_channel_subscription(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<ModifyChannelSubscriptionRequest> request);

// Every subscription of the channel in byte order of the names, disabled ones included; one
// undecodable value fails the call. A channel that does not exist gives an empty list. A caller
// confined to an agent gets only that agent's subscriptions.
boost::asio::awaitable<Answer<ListChannelSubscriptionsResponse>> handle_list_channel_subscriptions(
    std::shared_ptr<const Gateway> gateway,
    grpc::CallRequest<ListChannelSubscriptionsRequest> request);

// Removes the record; a missing one is no error. A caller confined to an agent may remove only
// that agent's subscription, as Modify.
boost::asio::awaitable<Answer<DeleteChannelSubscriptionResponse>>
handle_delete_channel_subscription(std::shared_ptr<const Gateway> gateway,
                                   grpc::CallRequest<DeleteChannelSubscriptionRequest> request);

}  // namespace kovra::gateway::handlers
