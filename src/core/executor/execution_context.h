#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/loop_message.h"

namespace kovra::core {

// The conversation of one turn. The caller owns it and lends it to AgentExecutor::execute, which
// only appends to it.
struct ExecutionContext {
  std::string agent_id{};               // the agent's name; shown in log fields
  std::vector<LoopMessage> messages{};  // oldest first

  void push(LoopMessage message) { messages.push_back(std::move(message)); }
};

}  // namespace kovra::core
