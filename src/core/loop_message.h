#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"

namespace kovra::core {

// One message of an agent conversation, as the loop keeps it. Converts field for field into the
// request's llm::ChatMessage.
struct LoopMessage {
  std::string role{};  // "system", "user", "assistant" or "tool"; compared exactly
  std::string content{};
  std::optional<std::vector<llm::ToolCall>> tool_calls{};  // assistant messages asking for tools
  std::optional<std::string> tool_call_id{};               // "tool" messages: the call answered

  // Whether the role is `name`: the sizes are compared first, so that most roles differ without
  // a byte compared.
  bool has_role(std::string_view name) const { return std::string_view(role) == name; }

  friend bool operator==(const LoopMessage&, const LoopMessage&) = default;
};

inline llm::ChatMessage to_chat_message(const LoopMessage& message) {
  return llm::ChatMessage{.role = message.role,
                          .content = message.content,
                          .tool_calls = message.tool_calls,
                          .tool_call_id = message.tool_call_id};
}

}  // namespace kovra::core
