#pragma once

// The Anthropic messages service's streamed reply: server-sent events into Token, Reasoning and
// Usage items, and the service's error event. Fed the body as it arrives, in pieces cut
// anywhere.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "llm/provider.h"
#include "llm/sse_lines.h"

namespace kovra::llm::anthropic {

class StreamParser {
 public:
  // `max_line` bounds each line of the stream (SseLineBuffer).
  explicit StreamParser(std::size_t max_line = kDefaultReplyMaxBytes) : lines_(max_line) {}

  // Appends `bytes` and turns every whole line into items, appended to `out` in order. A data
  // line of the event "message_stop" ends the handling: lines after it wait for the next feed.
  // A data line of the event "error" (the service failed the request after accepting it) ends
  // it too, and its data, as sent, is returned. Throws ReplyTooLarge when a line exceeds
  // the bound.
  std::optional<std::string> feed(std::string_view bytes, std::deque<ChatStreamEvent>& out);

 private:
  SseLineBuffer lines_;
  std::string event_;  // the name of the last "event: " line
  ChatUsage usage_;    // accumulated over the reply
};

// The usage of a response or an event: the member "usage", else "message"."usage"; nullopt when
// neither exists.
std::optional<ChatUsage> extract_usage(const nlohmann::json& object);

}  // namespace kovra::llm::anthropic
