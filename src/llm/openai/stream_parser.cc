#include "llm/openai/stream_parser.h"

#include <nlohmann/json.hpp>

#include "llm/openai/request.h"
#include "util/json.h"

namespace kovra::llm::openai {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const json* string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value : nullptr;
}

void handle_chunk(const json& chunk, std::deque<ChatStreamEvent>& out) {
  const json* delta = nullptr;
  if (const json* choices = member(chunk, "choices");
      choices && choices->is_array() && !choices->empty()) {
    delta = member((*choices)[0], "delta");
  }
  if (delta) {
    if (const json* content = string_member(*delta, "content")) {
      out.emplace_back(Token{content->get<std::string>()});
    }
    const json* reasoning = string_member(*delta, "reasoning");
    if (!reasoning) reasoning = string_member(*delta, "reasoning_content");
    if (reasoning) out.emplace_back(Reasoning{reasoning->get<std::string>()});
    if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const json& call : *calls) {
        ToolCallDelta piece;
        if (const json* index = member(call, "index")) {
          if (index->is_number_unsigned()) {
            piece.index = index->get<std::uint64_t>();
          } else if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
            piece.index = static_cast<std::uint64_t>(index->get<std::int64_t>());
          }
        }
        if (const json* id = string_member(call, "id")) piece.id = id->get<std::string>();
        if (const json* function = member(call, "function")) {
          if (const json* name = string_member(*function, "name")) {
            piece.name = name->get<std::string>();
          }
          if (const json* arguments = string_member(*function, "arguments")) {
            piece.arguments = arguments->get<std::string>();
          }
        }
        if (piece.id || piece.name || piece.arguments) out.emplace_back(std::move(piece));
      }
    }
  }
  if (std::optional<ChatUsage> usage = extract_usage(chunk)) out.emplace_back(Usage{*usage});
}

}  // namespace

StreamParser::Signals StreamParser::feed(std::string_view bytes, std::deque<ChatStreamEvent>& out) {
  Signals signals;
  lines_.append(bytes);
  while (std::optional<std::string_view> line = lines_.next_line()) {
    if (*line == "data: [DONE]") {
      signals.completed = true;
      break;
    }
    if (!line->starts_with("data: ")) continue;
    json chunk = util::parse_json_or_discarded(line->substr(6));
    if (chunk.is_discarded()) continue;
    if (!seen_first_) {
      seen_first_ = true;
      signals.first_chunk = true;
    }
    if (const json* error = member(chunk, "error"); error && !error->is_null()) {
      signals.error = std::string(line->substr(6));
      break;
    }
    handle_chunk(chunk, out);
  }
  return signals;
}

}  // namespace kovra::llm::openai
