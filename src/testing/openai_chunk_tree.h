/*
 * Parses one chunk into a JSON tree, then walks it and appends what it finds to the caller's
 * queue. Text comes first, then reasoning, tool call pieces and usage. Absent or wrongly typed
 * members are passed over, so a chunk with nothing usable still returns items and adds no events.
 */
#pragma once

// The streamed chat-completions chunk read through a whole JSON tree: the plain reading that the
// in-place reader (llm/openai/stream_chunk.h) must agree with on every text, kept for its tests
// and its fuzz target.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/openai/request.h"
#include "llm/openai/stream_chunk.h"
#include "llm/provider.h"
#include "util/json.h"

namespace kovra::testing {

inline llm::openai::ChunkReading read_stream_chunk_as_tree(std::string_view data,
                                                           std::deque<llm::ChatStreamEvent>& out) {
  using nlohmann::json;
  // Gives null for a non-object too, so lookups can be chained on unchecked values. The pointers
  // lead into the tree and last only as long as it does.
  const auto member = [](const json& object, const char* key) -> const json* {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  };
  const auto string_member = [&](const json& object, const char* key) -> const json* {
    const json* value = member(object, key);
    return value && value->is_string() ? value : nullptr;
  };

  const json chunk = util::parse_json_or_discarded(data);
  if (chunk.is_discarded()) return llm::openai::ChunkReading::not_json;
  // An explicit "error": null counts as no error. This runs before the first append, so an error
  // chunk leaves the queue as it was.
  if (const json* error = member(chunk, "error"); error && !error->is_null()) {
    return llm::openai::ChunkReading::error;
  }
  const json* delta = nullptr;
  if (const json* choices = member(chunk, "choices");
      choices && choices->is_array() && !choices->empty()) {
    delta = member((*choices)[0], "delta");
  }
  if (delta) {
    if (const json* content = string_member(*delta, "content")) {
      out.emplace_back(llm::Token{content->get<std::string>()});
    }
    // The second name is tried only when the first is missing or not a string; an empty
    // "reasoning" still wins.
    const json* reasoning = string_member(*delta, "reasoning");
    if (!reasoning) reasoning = string_member(*delta, "reasoning_content");
    if (reasoning) out.emplace_back(llm::Reasoning{reasoning->get<std::string>()});
    if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const json& call : *calls) {
        llm::ToolCallDelta piece;
        if (const json* index = member(call, "index")) {
          if (index->is_number_unsigned()) {
            // The parser stores plain non-negative integers as unsigned. "-0" is stored as signed
            // and takes the next branch; -1 and 1.5 leave the default index.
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
        // An empty string still counts as present, but a piece with only an index is dropped.
        if (piece.id || piece.name || piece.arguments) out.emplace_back(std::move(piece));
      }
    }
  }
  // Outside the delta branch, so a chunk with empty choices can still report usage.
  if (std::optional<llm::ChatUsage> usage = llm::openai::extract_usage(chunk)) {
    out.emplace_back(llm::Usage{*usage});
  }
  return llm::openai::ChunkReading::items;
}

}  // namespace kovra::testing
