#pragma once

// The text rules of channel routing: whether a message mentions a handle, how much channel
// history a subscription sees, and the prompt a routed session receives as its first message.
// (The trigger and reply-mode words are normalised by subscription_handlers.h.) Pure functions;
// none touches the store or the broker.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/records/records.pb.h"

namespace kovra::gateway::handlers {

// Messages of history a subscription sees without a policy or with `max_messages` 0, and at most.
inline constexpr std::uint32_t kDefaultContextWindow = 20;
inline constexpr std::uint32_t kMaxContextWindow = 50;

// Whether `text` holds "@" followed by `handle` (trimmed; a blank handle never matches),
// case-sensitively, at a place where it stands alone: at the start or after a character that is
// neither "@" nor an identifier character, and at the end or before one that is not an
// identifier character. Identifier characters are the Unicode letters and numbers and "-", ".",
// ":", "_". A rejected occurrence lets the search go on after it.
bool contains_mention(std::string_view text, std::string_view handle);

// kDefaultContextWindow without a context policy or with `max_messages` 0, else the smaller of
// `max_messages` and kMaxContextWindow. The policy's mode plays no part.
std::size_t context_window(const records::ChannelSubscription& subscription);

// The first message of a routed session: the channel and agent, the reply instructions (no
// public reply expected for the reply mode exactly "none", else channel_publish or
// channel_skip_reply), the triggering message's id, author and content, and then, when any is
// left, the "Recent public channel context" lines of the newest `window` entries of `context`
// (oldest first) other than the triggering message itself.
std::string format_channel_prompt(const records::ChannelMessage& message,
                                  const records::ChannelSubscription& subscription,
                                  const std::vector<records::ChannelMessage>& context,
                                  std::size_t window);

}  // namespace kovra::gateway::handlers
