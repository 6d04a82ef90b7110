#pragma once

// The labels that channel routing puts on the sessions it opens (create_session),
// read back by the worker's runtime and by the channel tools of a turn. Every key is the one
// label prefix followed by a suffix; writers and readers use these constants only.

#include <string_view>

namespace kovra::sessions::session_labels {

inline constexpr std::string_view kPrefix = "kovra.io";

inline constexpr std::string_view kChannel = "kovra.io/channel";
inline constexpr std::string_view kChannelMessage = "kovra.io/channel-message";
inline constexpr std::string_view kChannelSubscription = "kovra.io/channel-subscription";
inline constexpr std::string_view kChannelTrigger = "kovra.io/channel-trigger";
inline constexpr std::string_view kChannelReplyMode = "kovra.io/channel-reply-mode";
inline constexpr std::string_view kMessageSource = "kovra.io/message-source";

static_assert(kChannel.starts_with(kPrefix) && kChannelMessage.starts_with(kPrefix) &&
              kChannelSubscription.starts_with(kPrefix) && kChannelTrigger.starts_with(kPrefix) &&
              kChannelReplyMode.starts_with(kPrefix) && kMessageSource.starts_with(kPrefix));

// Whether `key` is one of the node's own labels (the prefix and a "/"): they link a session to
// the channel that routed it, so only the routing sets them, never a caller's CreateSession.
constexpr bool is_node_label(std::string_view key) noexcept {
  return key.size() > kPrefix.size() && key.starts_with(kPrefix) && key[kPrefix.size()] == '/';
}

// The reply mode under which a routed session gets no channel tools (compared exactly).
inline constexpr std::string_view kReplyModeNone = "none";

}  // namespace kovra::sessions::session_labels
