#include "core/context_budget/context_budget.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/env.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::core::context_budget {
namespace {

using nlohmann::json;

// Strings this deep or deeper are cut to a fixed length, whatever json_string_max_chars says.
constexpr std::size_t kDeepStringMaxChars = 128;
// force_fit_message never cuts below this many characters unless the history limit is smaller.
constexpr std::size_t kForceFitFloorChars = 512;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The byte offset after the first `chars` characters of `text` (its size when it has fewer), and
// through `count` the number of characters walked. Runs of ASCII are stepped over eight bytes at
// a time: tool outputs are mostly ASCII and can be large.
std::size_t advance_chars(std::string_view text, std::size_t chars, std::size_t* count = nullptr) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t offset = 0;
  std::size_t walked = 0;
  while (offset < text.size() && walked < chars) {
    if (text.size() - offset >= 8 && chars - walked >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + offset, sizeof word);
      if ((word & kHighBits) == 0) {
        offset += 8;
        walked += 8;
        continue;
      }
    }
    offset += static_cast<unsigned char>(text[offset]) < 0x80
                  ? 1
                  : util::utf8_sequence_length(text, offset);
    ++walked;
  }
  if (count) *count = walked;
  return offset;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  advance_chars(text, text.size(), &count);
  return count;
}

// Objects are std::map backed: their members are held, taken and written in ascending byte order
// of the keys, and an added "_truncated_keys" member takes its sorted place.
json compact_at(const json& value, const ContextBudget& budget, std::size_t depth) {
  const bool deep = depth >= budget.json_max_depth;
  switch (value.type()) {
    case json::value_t::string:
      return truncate_middle(value.get_ref<const std::string&>(),
                             deep ? kDeepStringMaxChars : budget.json_string_max_chars);
    case json::value_t::array: {
      if (deep) return json{{"_items", value.size()}, {"_type", "array"}};
      json out = json::array();
      const std::size_t kept = std::min(value.size(), budget.json_array_max_items);
      for (std::size_t i = 0; i < kept; ++i) out.push_back(compact_at(value[i], budget, depth + 1));
      if (value.size() > kept) out.push_back(json{{"_truncated_items", value.size() - kept}});
      return out;
    }
    case json::value_t::object: {
      if (deep) return json{{"_keys", value.size()}, {"_type", "object"}};
      json out = json::object();
      std::size_t kept = 0;
      for (auto it = value.begin(); it != value.end() && kept < budget.json_object_max_entries;
           ++it, ++kept) {
        out[it.key()] = compact_at(it.value(), budget, depth + 1);
      }
      if (value.size() > kept) out["_truncated_keys"] = value.size() - kept;
      return out;
    }
    default:
      return value;
  }
}

std::unordered_set<std::string_view> call_ids(const std::vector<llm::ToolCall>& calls) {
  std::unordered_set<std::string_view> ids;
  for (const llm::ToolCall& call : calls) ids.insert(call.id);
  return ids;
}

// The messages a segmentation goes through, oldest first: held in one array, or each where its
// owner holds it.
class MessageRun {
 public:
  explicit MessageRun(std::span<const LoopMessage> held) : held_(held) {}
  explicit MessageRun(std::span<const LoopMessage* const> pointed)
      : pointed_(pointed), by_pointer_(true) {}

  std::size_t size() const { return by_pointer_ ? pointed_.size() : held_.size(); }
  const LoopMessage& operator[](std::size_t i) const {
    return by_pointer_ ? *pointed_[i] : held_[i];
  }

 private:
  std::span<const LoopMessage> held_;
  std::span<const LoopMessage* const> pointed_;
  bool by_pointer_ = false;
};

// Whether messages [begin, end), the "tool" messages right after a message with `calls`, answer
// exactly those calls: not empty, every call answered at least once, every answer to one of the
// calls.
bool answers_exactly(const std::vector<llm::ToolCall>& calls, const MessageRun& messages,
                     std::size_t begin, std::size_t end) {
  if (begin == end) return false;
  const auto ids = call_ids(calls);
  std::unordered_set<std::string_view> answered;
  for (std::size_t i = begin; i < end; ++i) {
    const LoopMessage& message = messages[i];
    if (!message.tool_call_id || !ids.contains(*message.tool_call_id)) return false;
    answered.insert(*message.tool_call_id);
  }
  return answered.size() == ids.size();
}

bool has_tool_calls(const LoopMessage& message) {
  return message.tool_calls && !message.tool_calls->empty();
}

// What keeping or dropping a segment counts: its budget size and its messages (a system message
// counts as none, since it is kept apart).
struct SegmentWeight {
  std::size_t cost = 0;
  std::size_t messages = 0;
};

SegmentWeight weigh(const HistorySegment& segment) {
  if (const auto* single = std::get_if<HistorySegment::Single>(&segment.value)) {
    return {message_size(single->message), single->message.has_role("system") ? 0u : 1u};
  }
  const auto& interaction = std::get<HistorySegment::ToolInteraction>(segment.value);
  SegmentWeight weight{message_size(interaction.assistant), 1 + interaction.tool_messages.size()};
  for (const LoopMessage& tool : interaction.tool_messages) weight.cost += message_size(tool);
  return weight;
}

void append_flattened(const HistorySegment& segment, std::vector<LoopMessage>& out) {
  if (const auto* single = std::get_if<HistorySegment::Single>(&segment.value)) {
    out.push_back(single->message);
    return;
  }
  const auto& interaction = std::get<HistorySegment::ToolInteraction>(segment.value);
  out.push_back(interaction.assistant);
  out.insert(out.end(), interaction.tool_messages.begin(), interaction.tool_messages.end());
}

// As append_flattened, moving the messages out of `segment`.
void append_flattened(HistorySegment&& segment, std::vector<LoopMessage>& out) {
  if (auto* single = std::get_if<HistorySegment::Single>(&segment.value)) {
    out.push_back(std::move(single->message));
    return;
  }
  auto& interaction = std::get<HistorySegment::ToolInteraction>(segment.value);
  out.push_back(std::move(interaction.assistant));
  std::move(interaction.tool_messages.begin(), interaction.tool_messages.end(),
            std::back_inserter(out));
}

// The segmentation of a history, made from the messages as given, and each segment's normalised
// form built only when asked for. Normalising keeps every role, tool_call_id, call id and whether
// a call list is empty, so the segments are those of the normalised history; a long history over
// budget then pays for previewing only the newest segments that the walk looks at.
class LazySegments {
 public:
  LazySegments(MessageRun messages, const ContextBudget& budget)
      : messages_(messages), budget_(budget) {
    plans_.reserve(messages.size());
    std::size_t i = 0;
    while (i < messages.size()) {
      const LoopMessage& message = messages[i];
      if (message.has_role("tool")) {
        plans_.push_back({Plan::kOrphan, i, i + 1});
        ++i;
        continue;
      }
      if (!has_tool_calls(message)) {
        plans_.push_back({Plan::kPlain, i, i + 1});
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < messages.size() && messages[end].has_role("tool")) ++end;
      plans_.push_back({answers_exactly(*message.tool_calls, messages, i + 1, end)
                            ? Plan::kInteraction
                            : Plan::kBroken,
                        i, end});
      i = end;
    }
    built_.resize(plans_.size());
  }

  std::size_t size() const { return plans_.size(); }

  // Whether segment `i` is a `Single` whose message has the role "system".
  bool is_system_single(std::size_t i) const {
    const Plan& plan = plans_[i];
    return plan.kind != Plan::kInteraction && plan.kind != Plan::kOrphan &&
           messages_[plan.begin].has_role("system");
  }

  // Whether segment `i` holds a message with the role "system" (its assistant message, for an
  // interaction).
  bool holds_system(std::size_t i) const {
    return plans_[i].kind != Plan::kOrphan && messages_[plans_[i].begin].has_role("system");
  }

  // The message count of segment `i`, known without normalising it.
  std::size_t message_count(std::size_t i) const {
    const Plan& plan = plans_[i];
    if (plan.kind == Plan::kInteraction) return plan.end - plan.begin;
    return is_system_single(i) ? 0 : 1;
  }

  const HistorySegment& segment(std::size_t i) {
    if (!built_[i]) built_[i] = build(plans_[i]);
    return *built_[i];
  }

  // Segment `i`, normalised, for the caller to keep: the segmentation no longer holds it.
  HistorySegment take(std::size_t i) {
    HistorySegment taken = built_[i] ? std::move(*built_[i]) : build(plans_[i]);
    built_[i].reset();
    return taken;
  }

 private:
  struct Plan {
    enum Kind {
      kPlain,        // a message without tool calls
      kOrphan,       // a "tool" message that answers no call before it
      kBroken,       // a message with tool calls and the run after it, which does not match them
      kInteraction,  // a message with tool calls and the run that answers exactly them
    } kind;
    std::size_t begin;  // the message, and for calls the run up to `end`
    std::size_t end;
  };

  HistorySegment build(const Plan& plan) const {
    const LoopMessage& first = messages_[plan.begin];
    switch (plan.kind) {
      case Plan::kPlain:
        return {HistorySegment::Single{normalize_loop_message(first, budget_)}};
      case Plan::kOrphan:
        return {HistorySegment::Single{
            tool_segment_summary(std::nullopt, 1, budget_.message_max_chars)}};
      case Plan::kBroken:
        return {HistorySegment::Single{tool_segment_summary(normalize_loop_message(first, budget_),
                                                            plan.end - plan.begin - 1,
                                                            budget_.message_max_chars)}};
      case Plan::kInteraction: {
        HistorySegment::ToolInteraction interaction{normalize_loop_message(first, budget_), {}};
        interaction.tool_messages.reserve(plan.end - plan.begin - 1);
        for (std::size_t i = plan.begin + 1; i < plan.end; ++i) {
          interaction.tool_messages.push_back(normalize_loop_message(messages_[i], budget_));
        }
        return {std::move(interaction)};
      }
    }
    return {};
  }

  const MessageRun messages_;
  const ContextBudget& budget_;
  std::vector<Plan> plans_;
  std::vector<std::optional<HistorySegment>> built_;
};

std::size_t env_usize(const char* name, std::size_t fallback) {
  return util::env::integer_or<std::size_t>(name, fallback);
}

}  // namespace

ContextBudget ContextBudget::from_env() {
  const ContextBudget defaults;
  ContextBudget budget;
  budget.history_max_chars = env_usize("KOVRA_LLM_HISTORY_MAX_CHARS", defaults.history_max_chars);
  budget.message_max_chars = env_usize("KOVRA_LLM_MESSAGE_MAX_CHARS", defaults.message_max_chars);
  budget.tool_result_max_chars =
      env_usize("KOVRA_LLM_TOOL_RESULT_MAX_CHARS", defaults.tool_result_max_chars);
  budget.tool_argument_max_chars =
      env_usize("KOVRA_LLM_TOOL_ARGUMENT_MAX_CHARS", defaults.tool_argument_max_chars);
  budget.json_string_max_chars =
      env_usize("KOVRA_LLM_JSON_STRING_MAX_CHARS", defaults.json_string_max_chars);
  budget.json_object_max_entries =
      env_usize("KOVRA_LLM_JSON_OBJECT_MAX_ENTRIES", defaults.json_object_max_entries);
  budget.json_array_max_items =
      env_usize("KOVRA_LLM_JSON_ARRAY_MAX_ITEMS", defaults.json_array_max_items);
  budget.json_max_depth = env_usize("KOVRA_LLM_JSON_MAX_DEPTH", defaults.json_max_depth);
  return budget;
}

std::size_t message_size(const LoopMessage& message) {
  std::size_t size = message.role.size() + message.content.size();
  if (message.tool_calls) {
    for (const llm::ToolCall& call : *message.tool_calls) {
      size += call.id.size() + call.name.size() + call.arguments.size();
    }
  }
  if (message.tool_call_id) size += message.tool_call_id->size();
  return size;
}

std::string truncate_middle(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  // A text of at most max_chars bytes has at most max_chars characters.
  if (text.size() <= max_chars) return std::string(text);
  const std::size_t chars = count_chars(text);
  if (chars <= max_chars) return std::string(text);
  const auto head_only = [&] {
    return std::string(text.substr(0, advance_chars(text, max_chars)));
  };
  if (max_chars <= 32) return head_only();

  // The marker states the excess over the limit, not the number of characters removed.
  const std::string marker = fmt::format("\n...[{} chars omitted]...\n", chars - max_chars);
  if (marker.size() >= max_chars) return head_only();
  const std::size_t room = max_chars - marker.size();
  const std::size_t head_chars = 2 * room / 3;
  const std::size_t head_end = advance_chars(text, head_chars);
  const std::size_t tail_start = advance_chars(text, chars - (room - head_chars));
  std::string out;
  out.reserve(head_end + marker.size() + (text.size() - tail_start));
  out.append(text.substr(0, head_end)).append(marker).append(text.substr(tail_start));
  return out;
}

nlohmann::json compact_json_value(const nlohmann::json& value, const ContextBudget& budget,
                                  std::size_t depth) {
  return compact_at(value, budget, depth);
}

std::string tool_result_preview(std::string_view text, const ContextBudget& budget) {
  // The byte-order mark is not JSON white space; such a text is previewed as plain text.
  if (!text.starts_with(kUtf8Bom)) {
    json parsed = util::parse_json_or_discarded(text, util::WhenTooDeep::discard);
    if (!parsed.is_discarded()) {
      try {
        return truncate_middle(compact_at(parsed, budget, 0).dump(2), budget.tool_result_max_chars);
      } catch (const json::exception&) {
        // Not writable as JSON (a string that is not UTF-8): previewed as plain text below.
      }
    }
  }
  return truncate_middle(text, budget.tool_result_max_chars);
}

LoopMessage normalize_loop_message(const LoopMessage& message, const ContextBudget& budget) {
  LoopMessage out{
      .role = message.role, .content = {}, .tool_calls = {}, .tool_call_id = message.tool_call_id};
  if (message.has_role("tool")) {
    out.content = tool_result_preview(message.content, budget);
  } else if (message.has_role("system")) {
    out.content = message.content;
  } else {
    out.content = truncate_middle(message.content, budget.message_max_chars);
  }
  if (message.tool_calls) {
    out.tool_calls.emplace();
    out.tool_calls->reserve(message.tool_calls->size());
    for (const llm::ToolCall& call : *message.tool_calls) {
      out.tool_calls->push_back(
          {call.id, call.name, truncate_middle(call.arguments, budget.tool_argument_max_chars)});
    }
  }
  return out;
}

LoopMessage tool_segment_summary(const std::optional<LoopMessage>& assistant,
                                 std::size_t dropped_results, std::size_t max_chars) {
  std::vector<std::string> parts;
  if (assistant) {
    if (!util::is_blank(assistant->content)) {
      parts.push_back(truncate_middle(assistant->content, max_chars / 2));
    }
    if (has_tool_calls(*assistant)) {
      std::string names;
      for (const llm::ToolCall& call : *assistant->tool_calls) {
        if (!names.empty()) names += ", ";
        names += call.name;
      }
      parts.push_back(fmt::format(
          "[Prior tool interaction omitted to preserve a valid tool transcript. Tool calls: {}.]",
          names));
    }
  } else {
    parts.emplace_back("[Prior orphaned tool result omitted to preserve a valid tool transcript.]");
  }
  if (parts.empty() && dropped_results > 0) {
    parts.emplace_back("[Prior tool interaction omitted to preserve a valid tool transcript.]");
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += parts[i];
  }
  return LoopMessage{.role = assistant ? assistant->role : "assistant",
                     .content = truncate_middle(joined, max_chars),
                     .tool_calls = std::nullopt,
                     .tool_call_id = std::nullopt};
}

LoopMessage force_fit_message(const LoopMessage& message, const ContextBudget& budget) {
  LoopMessage out = normalize_loop_message(message, budget);
  const std::size_t limit =
      std::min(std::max(budget.message_max_chars, kForceFitFloorChars), budget.history_max_chars);
  out.content = truncate_middle(out.content, limit);
  return out;
}

std::vector<LoopMessage> flatten_segments(const std::vector<HistorySegment>& segments) {
  std::vector<LoopMessage> out;
  out.reserve(segments.size());
  for (const HistorySegment& segment : segments) append_flattened(segment, out);
  return out;
}

namespace {

std::vector<LoopMessage> compact(MessageRun messages, const ContextBudget& budget,
                                 std::size_t earlier) {
  LazySegments segments(messages, budget);

  // Whether the whole normalised history fits, summed from the newest so that an over-budget
  // history stops normalising once the sum passes the limit.
  std::size_t total = 0;
  bool fits = earlier == 0;
  for (std::size_t i = segments.size(); fits && i-- > 0;) {
    total += weigh(segments.segment(i)).cost;
    if (total > budget.history_max_chars) {
      fits = false;
      break;
    }
  }
  std::vector<LoopMessage> result;
  if (fits) {
    result.reserve(messages.size());
    for (std::size_t i = 0; i < segments.size(); ++i) append_flattened(segments.take(i), result);
    return result;
  }

  // Over budget: system messages from anywhere go first, uncut and uncounted against the rest.
  // The result holds at most every message and the omission notice.
  result.reserve(messages.size() + 1);
  std::size_t system_size = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments.holds_system(i)) continue;
    const HistorySegment& segment = segments.segment(i);
    const LoopMessage& message =
        std::holds_alternative<HistorySegment::Single>(segment.value)
            ? std::get<HistorySegment::Single>(segment.value).message
            : std::get<HistorySegment::ToolInteraction>(segment.value).assistant;
    system_size += message_size(message);
    result.push_back(message);
  }
  const std::size_t remaining =
      budget.history_max_chars > system_size ? budget.history_max_chars - system_size : 0;

  // The newest segments that fit, as one contiguous run; `first_kept` walks back over them.
  std::size_t used = 0;
  std::size_t first_kept = segments.size();
  std::size_t omitted = earlier;
  std::optional<LoopMessage> forced;
  for (std::size_t i = segments.size(); i-- > 0;) {
    if (segments.is_system_single(i)) continue;
    const HistorySegment& segment = segments.segment(i);
    const std::size_t cost = weigh(segment).cost;
    if (used + cost <= remaining) {
      used += cost;
      first_kept = i;
      continue;
    }
    if (first_kept == segments.size()) {
      // The newest segment alone is too large: a cut-down form of it stands in.
      if (const auto* single = std::get_if<HistorySegment::Single>(&segment.value)) {
        forced = force_fit_message(single->message, budget);
      } else {
        const auto& interaction = std::get<HistorySegment::ToolInteraction>(segment.value);
        forced = force_fit_message(
            tool_segment_summary(interaction.assistant, interaction.tool_messages.size(),
                                 budget.message_max_chars),
            budget);
      }
    } else {
      omitted += segments.message_count(i);
    }
    for (std::size_t older = 0; older < i; ++older) omitted += segments.message_count(older);
    break;
  }

  if (omitted > 0) {
    result.push_back(LoopMessage{
        .role = "system",
        .content = fmt::format("[{} earlier messages omitted to stay within Kovra context budget.]",
                               omitted),
        .tool_calls = std::nullopt,
        .tool_call_id = std::nullopt});
  }
  if (forced) {
    result.push_back(std::move(*forced));
  } else {
    for (std::size_t i = first_kept; i < segments.size(); ++i) {
      if (!segments.is_system_single(i)) append_flattened(segments.take(i), result);
    }
  }
  return result;
}

}  // namespace

std::vector<LoopMessage> compact_history_for_llm(const std::vector<LoopMessage>& messages,
                                                 const ContextBudget& budget, std::size_t earlier) {
  return compact(MessageRun(std::span(messages)), budget, earlier);
}

std::vector<LoopMessage> compact_history_for_llm(std::span<const LoopMessage* const> messages,
                                                 const ContextBudget& budget, std::size_t earlier) {
  return compact(MessageRun(messages), budget, earlier);
}

HistoryWeight weigh_history(const std::vector<LoopMessage>& messages, const ContextBudget& budget) {
  LazySegments segments(MessageRun(std::span(messages)), budget);
  HistoryWeight weight;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    weight.messages += segments.message_count(i);
    if (!segments.is_system_single(i)) weight.cost += weigh(segments.segment(i)).cost;
  }
  return weight;
}

std::size_t history_message_count(const std::vector<LoopMessage>& messages) {
  const ContextBudget unused;
  LazySegments segments(MessageRun(std::span(messages)), unused);
  std::size_t count = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) count += segments.message_count(i);
  return count;
}

}  // namespace kovra::core::context_budget
