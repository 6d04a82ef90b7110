#pragma once

// The labels that mark a session started by a channel message, and its first message. The
// router writes them; the worker's runtime and the channel reply tools read them, so a routed
// session can answer only the channel (and the message and subscription) that started it.

#include <string_view>

namespace kovra::channels {

// Every key is this prefix followed by one of the suffixes below.
inline constexpr std::string_view kLabelPrefix = "channels.kovra.io";

// The channel's name; its presence is what links a session to a channel.
inline constexpr std::string_view kChannelLabel = "channels.kovra.io/channel";
// The id of the channel message that started the session.
inline constexpr std::string_view kChannelMessageLabel = "channels.kovra.io/channel-message";
// The name of the subscription that routed it.
inline constexpr std::string_view kChannelSubscriptionLabel =
    "channels.kovra.io/channel-subscription";
// The subscription's trigger and reply mode as stored.
inline constexpr std::string_view kChannelTriggerLabel = "channels.kovra.io/channel-trigger";
inline constexpr std::string_view kChannelReplyModeLabel = "channels.kovra.io/channel-reply-mode";
// Where a message came from: kRoutedSource on a routed prompt, kPublishedSource on an agent's
// public reply. Set on messages only, never on the session.
inline constexpr std::string_view kMessageSourceLabel = "channels.kovra.io/message-source";

inline constexpr std::string_view kRoutedSource = "channel";
inline constexpr std::string_view kPublishedSource = "channel.publish";

// The reply mode under which a routed session gives no public reply (exact, case-sensitive).
inline constexpr std::string_view kNoReplyMode = "none";

}  // namespace kovra::channels
