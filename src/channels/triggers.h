#pragma once

// The text rules of channel routing: a subscription's trigger and reply-mode words, whether a
// message mentions a handle, how much channel history a subscription sees, and the prompt a
// routed session receives as its first message. Pure functions; none touches the store or the
// broker.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/records/records.pb.h"

namespace kovra::channels {

// The trigger words of a subscription (routing.h says what each one routes); the first is the
// default.
inline constexpr std::array<std::string_view, 5> kTriggers = {"mention", "manual", "all", "routed",
                                                              "disabled"};
// The reply-mode words; the first is the default.
inline constexpr std::array<std::string_view, 2> kReplyModes = {"tool", "none"};

// The trigger word: trimmed, ASCII lower-cased; empty gives "mention"; one of kTriggers, else
// throws Error "channel subscription trigger must be mention, manual, all, routed, or disabled;
// got {the trimmed, lower-cased value}".
std::string normalize_trigger(std::string_view trigger);

// The reply mode the same way: empty gives "tool"; one of kReplyModes, else throws Error
// "channel subscription replyMode must be tool or none; got {}".
std::string normalize_reply_mode(std::string_view reply_mode);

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

}  // namespace kovra::channels
