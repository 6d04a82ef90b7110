#pragma once

// The bound on what one model call is sent. Before every call the agent loop rebuilds the request's
// messages from the whole history with `compact_history_for_llm`:
//   1. every message is normalised: tool results become bounded previews, other non-system texts
//      and tool-call arguments are cut in the middle;
//   2. the tool transcript is repaired: a call without all its answers, or an answer without its
//      call, is replaced by a short assistant text, so a model service never sees one alone;
//   3. a history still over budget keeps its system messages, a notice of how many older messages
//      were left out, and the newest messages that fit.
// Compaction works on copies; the caller's history is never changed.
//
// Two measures of size: every character limit counts Unicode code points, while the history
// budget sums UTF-8 byte lengths (see `message_size`). Text that is not valid UTF-8 is cut the
// same way, each byte that does not belong to a valid character counting as one character.
//
// Pure functions over values, safe from any thread. The node reads its budget from the environment
// once, at start-up (ContextBudget::from_env), and hands it to every turn.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/loop_message.h"

namespace kovra::core::context_budget {

// The limits of one compaction. A default-constructed budget holds the defaults.
struct ContextBudget {
  std::size_t history_max_chars = 96000;  // total size of the history, in UTF-8 bytes
  // Content of each message that is neither "system" nor "tool"; size of replacement summaries.
  std::size_t message_max_chars = 12000;
  std::size_t tool_result_max_chars = 8000;    // each tool result preview
  std::size_t tool_argument_max_chars = 4000;  // the arguments text of each tool call
  std::size_t json_string_max_chars = 512;     // each JSON string inside a tool result
  std::size_t json_object_max_entries = 24;    // members kept per JSON object
  std::size_t json_array_max_items = 8;        // items kept per JSON array
  std::size_t json_max_depth = 6;              // JSON nesting depth kept

  // The eight limits from KOVRA_LLM_HISTORY_MAX_CHARS, KOVRA_LLM_MESSAGE_MAX_CHARS,
  // KOVRA_LLM_TOOL_RESULT_MAX_CHARS, KOVRA_LLM_TOOL_ARGUMENT_MAX_CHARS,
  // KOVRA_LLM_JSON_STRING_MAX_CHARS, KOVRA_LLM_JSON_OBJECT_MAX_ENTRIES,
  // KOVRA_LLM_JSON_ARRAY_MAX_ITEMS and KOVRA_LLM_JSON_MAX_DEPTH, read in that order, each an
  // unsigned decimal (one optional leading "+", digits only, no blanks, no overflow) that is not
  // 0, else its default. Read by the node's start-up.
  static ContextBudget from_env();

  friend bool operator==(const ContextBudget&, const ContextBudget&) = default;
};

// The unit in which history is kept or dropped.
struct HistorySegment {
  struct Single {
    LoopMessage message;
  };
  // A message with tool calls and the "tool" messages that answer it, in history order.
  struct ToolInteraction {
    LoopMessage assistant;
    std::vector<LoopMessage> tool_messages;
  };
  std::variant<Single, ToolInteraction> value;
};

// The size of `message` for the history budget: the UTF-8 byte lengths of its role, content, the
// id, name and arguments of each tool call, and its tool_call_id, summed.
std::size_t message_size(const LoopMessage& message);

// `text` cut to at most `max_chars` characters. Longer than 32 characters, the cut keeps about two
// thirds of the room from the head and the rest from the tail around the marker
// "\n...[{n - max_chars} chars omitted]...\n", for exactly `max_chars` characters; up to 32, or
// when the marker alone does not fit, it keeps the head only.
std::string truncate_middle(std::string_view text, std::size_t max_chars);

// `value` with its strings cut, its arrays and objects shortened (a note of what was left out
// appended) and anything at `depth` >= json_max_depth summarised; `depth` is that of `value`
// itself, 0 for a document's root.
nlohmann::json compact_json_value(const nlohmann::json& value, const ContextBudget& budget,
                                  std::size_t depth);

// The bounded text form of one tool output: a JSON document compacted and written indented with
// sorted keys, any other text cut in the middle; at most tool_result_max_chars characters.
std::string tool_result_preview(std::string_view text, const ContextBudget& budget);

// A copy of `message` with its content bounded by its role (tool results previewed, system texts
// kept whole, others cut to message_max_chars) and each tool call's arguments cut to
// tool_argument_max_chars.
LoopMessage normalize_loop_message(const LoopMessage& message, const ContextBudget& budget);

// The assistant text that stands in for a tool interaction left out of the transcript: what the
// assistant said and the names of the tools it called; without an assistant message, the note of
// an orphaned tool result. At most `max_chars` characters, no tool calls, no tool_call_id.
LoopMessage tool_segment_summary(const std::optional<LoopMessage>& assistant,
                                 std::size_t dropped_results, std::size_t max_chars);

// `message` normalised and its content cut to
// min(max(message_max_chars, 512), history_max_chars) characters.
LoopMessage force_fit_message(const LoopMessage& message, const ContextBudget& budget);

// The messages of `segments` in order, each interaction's assistant message before its answers.
std::vector<LoopMessage> flatten_segments(const std::vector<HistorySegment>& segments);

// The message list to send for `messages` (oldest first) under `budget`. The result exceeds
// history_max_chars only when its system messages alone do: they are never cut or dropped.
//
// `earlier` counts the messages of a history that were left out of `messages` before the call
// because no budget keeps them: older than every message of `messages` that is not a system
// message, counted as the omission notice counts them (history_message_count), their system
// messages held in `messages` all the same. With `earlier` above 0 the history is over budget
// and the notice counts them too, so the result is that of the whole history.
std::vector<LoopMessage> compact_history_for_llm(const std::vector<LoopMessage>& messages,
                                                 const ContextBudget& budget,
                                                 std::size_t earlier = 0);
// The same of messages each held where its owner keeps it, oldest first.
std::vector<LoopMessage> compact_history_for_llm(std::span<const LoopMessage* const> messages,
                                                 const ContextBudget& budget,
                                                 std::size_t earlier = 0);

// What the segments of `messages` (oldest first, a run that no tool message of a message before
// it continues) count for the history budget: `cost`, the normalised size of those that are not
// system messages, and `messages`, the message count that the omission notice gives them.
struct HistoryWeight {
  std::size_t cost = 0;
  std::size_t messages = 0;
};
HistoryWeight weigh_history(const std::vector<LoopMessage>& messages, const ContextBudget& budget);

// The message count of weigh_history alone, from roles, tool calls and tool_call_ids only: the
// contents are not looked at.
std::size_t history_message_count(const std::vector<LoopMessage>& messages);

}  // namespace kovra::core::context_budget
