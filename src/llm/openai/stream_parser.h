#pragma once

// The streamed chat-completions reply: server-sent event lines into stream items. Fed the body
// as it arrives, in pieces cut anywhere.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.h"
#include "llm/sse_lines.h"

namespace kovra::llm::openai {

class StreamParser {
 public:
  // `max_line` bounds each line of the stream (SseLineBuffer).
  explicit StreamParser(std::size_t max_line = kDefaultReplyMaxBytes) : lines_(max_line) {}

  // What one feed met besides items.
  struct Signals {
    bool first_chunk = false;  // the first data line that parsed (once per stream)
    bool completed = false;    // "data: [DONE]"
    // The data of an error chunk, a JSON object with a member "error" that is not null: the
    // service failed the request after accepting it, and says so in place of a reply.
    std::optional<std::string> error;
  };

  // Appends `bytes` and turns every whole line into items, in order, appended to `out`. A done
  // line or an error chunk ends the handling: lines after it wait for the next feed. Lines that
  // are not "data: " followed by JSON are skipped. Throws ReplyTooLarge when a line exceeds
  // the bound.
  Signals feed(std::string_view bytes, std::deque<ChatStreamEvent>& out);

 private:
  SseLineBuffer lines_;
  bool seen_first_ = false;
};

}  // namespace kovra::llm::openai
