#pragma once

// Routing a stored channel message into sessions: every enabled subscription of the channel
// that the message triggers gets a new session of its agent, labelled with the channel, the
// message, the subscription, its trigger and its reply mode (sessions/session_labels.h), into
// which the channel prompt (triggers.h) is sent through the send path.
//
// Which subscriptions a message triggers, by the normalised trigger word:
//   "all"      always, unless the message is the subscription agent's own
//   "mention"  the content mentions the agent or the subscription's name, unless it is the
//              agent's own message
//   "manual"   the subscription is named in the post's subscription names (exact), the
//              agent's own messages included
//   "routed", "disabled"  never by a post
// A message is the agent's own when its author kind is exactly "agent" and its author is the
// subscription's agent.
//
// Everything runs inside the post, one route after the other; routing never fails the post:
// each attempt becomes one RoutedChannelSession item, and failures are logged or reported in
// the item's `error`.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/control_plane.h"
#include "control/kv/store.h"
#include "kovra/gateway/sessions_and_channels.pb.h"
#include "kovra/records/records.pb.h"

namespace kovra::channels {

// The error of the items of subscriptions past the bound of one post; {} is the bound.
inline constexpr std::string_view kNotRoutedPastTheBound =
    "not routed: one post routes at most {} sessions";

// The items of every routing attempt for `message`, in ascending byte order of the
// subscriptions' names. Only the first `max_routed` matches are routed; each further one gets an
// item with kNotRoutedPastTheBound as its error and no session (one WARN "channel message matched
// more subscriptions than a post routes" for the post). The history is read once, with the largest
// window of the matches, and not at all without a match; a failed read leaves the prompts without
// context (WARN "failed to load recent channel context; proceeding with empty context").
// Subscriptions that cannot be listed give no items (ERROR "failed to match channel
// subscriptions"). Each send takes its session lock with the processing timeout
// `timeout_seconds`.
boost::asio::awaitable<std::vector<gateway::RoutedChannelSession>> route_channel_message(
    control::ControlPlane control_plane, records::ChannelMessage message,
    std::vector<std::string> subscription_names, std::size_t max_routed,
    std::int64_t timeout_seconds);

// The enabled subscriptions of the message's channel that it triggers, sorted by name (bytes,
// stable). A record that does not decode or whose trigger is no known word is skipped with a
// WARN. Throws the store's error of the listing.
boost::asio::awaitable<std::vector<records::ChannelSubscription>> matching_subscriptions(
    control::kv::KeyValueStorePtr store, records::ChannelMessage message,
    std::set<std::string> requested);

// At most `count` of the newest messages of the channel (the triggering one included), sorted by
// `created_at` and then `id`, oldest first. One undecodable value fails the load.
boost::asio::awaitable<std::vector<records::ChannelMessage>> recent_channel_messages(
    control::kv::KeyValueStorePtr store, records::ChannelMessage message, std::size_t count);

// Creates the labelled session of `subscription`'s agent and sends it the prompt (with the
// labels and the message-source label "channel", the lock taken with the processing timeout
// `timeout_seconds`); then announces the kind 2 event (a failure
// is a WARN). A failed send deletes the new session with everything under it (a failed
// clean-up is the WARN "failed to clean up routed channel session after scheduling error") and
// throws the send's error; no event is announced. Returns the new session's id.
boost::asio::awaitable<std::string> route_to_subscription(
    control::ControlPlane control_plane, records::ChannelMessage message,
    std::vector<records::ChannelMessage> context, records::ChannelSubscription subscription,
    std::int64_t timeout_seconds);

// Deletes everything stored under the session (any depth, any kind), then its record. Throws
// the first store error; what was deleted before stays deleted.
boost::asio::awaitable<void> delete_routed_session(control::kv::KeyValueStorePtr store,
                                                   std::string ns, std::string agent,
                                                   std::string session_id);

}  // namespace kovra::channels
