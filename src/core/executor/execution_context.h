#pragma once

#include <cstddef>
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
  // Messages of the stored history older than the non-system ones of `messages`, left out when
  // the history was read because no budget keeps them; the compaction's omission notice counts
  // them (context_budget::compact_history_for_llm).
  std::size_t earlier_messages = 0;

  void push(LoopMessage message) { messages.push_back(std::move(message)); }
};

}  // namespace kovra::core
