/*
 * Turns a subscription's settings and channel text into routing answers and prompt text, keeping
 * no state between calls. The two word normalisers share one template, so trimming, lower-casing,
 * defaulting and refusing work alike for both vocabularies. Mention search finds the needle by
 * bytes but judges its neighbours as whole code points. The prompt builder takes the history
 * window as a plain number, which context_window can derive from the same subscription.
 */
#include "channels/triggers.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "sessions/session_labels.h"
#include "util/error.h"
#include "util/text.h"

namespace kovra::channels {
namespace {

// A missing code point is no identifier character, so it does not stop a mention from standing
// alone.
bool is_identifier(std::optional<char32_t> code_point) {
  if (!code_point) return false;
  const char32_t c = *code_point;
  return c == U'-' || c == U'.' || c == U':' || c == U'_' || util::is_unicode_alphanumeric(c);
}

constexpr std::string_view kPrivateText =
    "Normal assistant text stays private in your session and will not be posted to the channel.";
constexpr std::string_view kNoReplyInstructions =
    " This subscription is configured with replyMode none, so no public channel reply is "
    "expected.";
constexpr std::string_view kToolInstructions =
    " If a public channel reply is needed, call channel_publish with the response content. If no "
    "public reply is needed, call channel_skip_reply.";

// The shared rule of the two vocabularies: trimmed, ASCII lower-cased, empty meaning the first
// word of `words`.
template <std::size_t N>
std::string normalize_word(std::string_view value, const std::array<std::string_view, N>& words,
                           std::string_view refusal) {
  // Trimming precedes the empty test, so " " also gets the default word, and a refusal quotes the
  // cleaned word.
  std::string word = util::ascii_lower(util::trim(value));
  if (word.empty()) return std::string(words.front());
  if (std::find(words.begin(), words.end(), word) != words.end()) return word;
  throw Error("{}; got {}", refusal, word);
}

}  // namespace

std::string normalize_trigger(std::string_view trigger) {
  return normalize_word(
      trigger, kTriggers,
      "channel subscription trigger must be mention, manual, all, routed, or disabled");
}

std::string normalize_reply_mode(std::string_view reply_mode) {
  return normalize_word(reply_mode, kReplyModes,
                        "channel subscription replyMode must be tool or none");
}

bool contains_mention(std::string_view text, std::string_view handle) {
  handle = util::trim(handle);
  if (handle.empty()) return false;
  // The needle includes the "@", so the code point before a hit is the one before the at sign:
  // "@@scout" is rejected there.
  const std::string needle = fmt::format("@{}", handle);
  std::size_t from = 0;
  for (;;) {
    const std::size_t found = text.find(needle, from);
    if (found == std::string_view::npos) return false;
    const std::size_t end = found + needle.size();
    const std::optional<char32_t> before = util::code_point_before(text, found);
    const bool stands_after = found == 0 || !(before == U'@' || is_identifier(before));
    const bool stands_before = end == text.size() || !is_identifier(util::code_point_at(text, end));
    if (stands_after && stands_before) return true;
    // The needle is never empty, so each round moves forward. In "@scout-2 and @scout" the hit at
    // 0 fails on "-", the search resumes at 6 and the hit at 13 counts.
    from = end;
  }
}

std::size_t context_window(const records::ChannelSubscription& subscription) {
  if (!subscription.has_context_policy() || subscription.context_policy().max_messages() == 0) {
    return kDefaultContextWindow;
  }
  return std::min(subscription.context_policy().max_messages(), kMaxContextWindow);
}

std::string format_channel_prompt(const records::ChannelMessage& message,
                                  const records::ChannelSubscription& subscription,
                                  const std::vector<records::ChannelMessage>& context,
                                  std::size_t window) {
  std::string instructions(kPrivateText);
  // The comparison is exact and nothing is normalised here, so "None" or an empty mode gets the
  // tool instructions.
  instructions += subscription.reply_mode() == sessions::session_labels::kReplyModeNone
                      ? kNoReplyInstructions
                      : kToolInstructions;
  std::string lines;
  // Capping at the list's size keeps the unsigned subtraction below from wrapping when the window
  // is larger.
  const std::size_t shown = std::min(window, context.size());
  for (std::size_t i = context.size() - shown; i < context.size(); ++i) {
    const records::ChannelMessage& entry = context[i];
    // The window is cut before this skip, so the triggering message uses up a place: window 2 over
    // m-1, m-2, m-3 shows just m-2 when m-3 triggered.
    if (entry.id() == message.id()) continue;
    fmt::format_to(std::back_inserter(lines), "- {}:{}: {}\n", entry.author_kind(), entry.author(),
                   entry.content());
  }
  std::string section;
  if (!lines.empty()) section = "\n\nRecent public channel context:\n" + lines;
  return fmt::format(
      "You are subscribed to Kovra channel '{}' as agent '{}'. {}\n\nTriggering channel message "
      "id: {}\nTriggering author: {}:{}\nTriggering content:\n{}{}",
      message.channel(), subscription.agent(), instructions, message.id(), message.author_kind(),
      message.author(), message.content(), section);
}

}  // namespace kovra::channels
