#pragma once

// One chat message of a request built as a JSON tree: the plain form that the request's direct
// writer (llm::openai::message_json_text) must match when the tree is dumped compactly, kept for
// its tests.

#include <utility>

#include <nlohmann/json.hpp>

#include "llm/provider.h"

namespace kovra::testing {

inline nlohmann::json message_json(const llm::ChatMessage& message) {
  using nlohmann::json;
  json object = {{"role", message.role}, {"content", message.content}};
  if (message.tool_calls) {
    json calls = json::array();
    for (const llm::ToolCall& call : *message.tool_calls) {
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    object["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) object["tool_call_id"] = *message.tool_call_id;
  return object;
}

}  // namespace kovra::testing
