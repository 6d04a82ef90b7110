/*
 * Turns the lines of a streamed reply into chat items and reads token counts out of reply objects.
 * The parser is a small state machine over two kinds of line: an event line sets event_, and the
 * data lines after it are read by that name until another event line replaces it. This state stays
 * in the object between calls, so an event line and its data may arrive in different feeds. Counts
 * from several usage events are merged into one running record.
 */
#include "llm/anthropic/stream_parser.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "llm/usage_json.h"
#include "util/json.h"

namespace kovra::llm::anthropic {
namespace {

using nlohmann::json;

std::uint64_t counter_of(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? 0 : usage_counter(*found);
}

// Returns a pointer into `object`, valid only while that value lives; nullptr when a step is
// missing or has another type.
const json* string_at(const json& object, const char* outer, const char* inner) {
  if (!object.is_object()) return nullptr;
  const auto first = object.find(outer);
  if (first == object.end() || !first->is_object()) return nullptr;
  const auto second = first->find(inner);
  return second != first->end() && second->is_string() ? &*second : nullptr;
}

}  // namespace

std::optional<ChatUsage> extract_usage(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const json* usage = nullptr;
  if (const auto found = object.find("usage"); found != object.end()) {
    usage = &*found;
  } else if (const auto message = object.find("message");
             message != object.end() && message->is_object()) {
    if (const auto nested = message->find("usage"); nested != message->end()) usage = &*nested;
  }
  if (!usage) return std::nullopt;
  ChatUsage out;
  // A usage that is present but no object, such as null, gives zero counts instead of nullopt.
  if (!usage->is_object()) return out;
  out.input_tokens = counter_of(*usage, "input_tokens");
  out.output_tokens = counter_of(*usage, "output_tokens");
  // The presence of thinking_tokens decides, not its value: with thinking_tokens 0 and
  // reasoning_tokens 9, the second is not read.
  out.reasoning_tokens = usage->contains("thinking_tokens")
                             ? counter_of(*usage, "thinking_tokens")
                             : counter_of(*usage, "reasoning_tokens");
  const auto total = usage->find("total_tokens");
  out.total_tokens = total != usage->end() && is_usage_counter(*total)
                         ? counter_of(*usage, "total_tokens")
                         : add_counters(out.input_tokens, out.output_tokens);
  return out;
}

std::optional<std::string> StreamParser::feed(std::string_view bytes,
                                              std::deque<ChatStreamEvent>& out) {
  lines_.append(bytes);
  while (std::optional<std::string_view> line = lines_.next_line()) {
    if (line->size() < 6) continue;
    if (line->starts_with("event: ")) {
      event_ = line->substr(7);
      continue;
    }
    if (!line->starts_with("data: ")) continue;
    if (event_ == "message_stop") break;
    if (event_ == "error") return std::string(line->substr(6));
    const bool usage_event = event_ == "message_start" || event_ == "message_delta";
    if (!usage_event && event_ != "content_block_delta") continue;
    const json data = util::parse_json_or_discarded(line->substr(6));
    if (data.is_discarded()) continue;
    if (usage_event) {
      if (const std::optional<ChatUsage> usage = extract_usage(data)) {
        // A zero leaves the earlier count standing, because an event may carry only some of the
        // counts. With input 25 and output 1 from message_start, then output 15 alone from
        // message_delta, the record holds 25 and 15 and the total becomes 40.
        if (usage->input_tokens != 0) usage_.input_tokens = usage->input_tokens;
        if (usage->output_tokens != 0) usage_.output_tokens = usage->output_tokens;
        if (usage->reasoning_tokens != 0) usage_.reasoning_tokens = usage->reasoning_tokens;
        usage_.total_tokens = add_counters(usage_.input_tokens, usage_.output_tokens);
        out.emplace_back(Usage{usage_});
      }
      continue;
    }
    if (const json* text = string_at(data, "delta", "text")) {
      out.emplace_back(Token{text->get<std::string>()});
    }
    if (const json* thinking = string_at(data, "delta", "thinking")) {
      out.emplace_back(Reasoning{thinking->get<std::string>()});
    }
  }
  return std::nullopt;
}

}  // namespace kovra::llm::anthropic
