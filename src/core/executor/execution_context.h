#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/loop_message.h"

namespace kovra::core {

// Loop messages that whoever made them keeps (a cache of a session's converted history) and
// lends to the turns that read them: shared, and changed by no one.
using SharedLoopMessages = std::shared_ptr<const std::vector<LoopMessage>>;

// The conversation of one turn. The caller owns it and lends it to AgentExecutor::execute, which
// only appends to it.
struct ExecutionContext {
  std::string agent_id{};  // the agent's name; shown in log fields
  // What the turn begins with, oldest first, in runs shared with whoever holds them; `messages`
  // come after them. The turn never copies these.
  std::vector<SharedLoopMessages> history{};
  std::vector<LoopMessage> messages{};  // oldest first, after `history`
  // Messages of the stored history older than the non-system ones of `history` and `messages`,
  // left out when the history was read because no budget keeps them; the compaction's omission
  // notice counts them (context_budget::compact_history_for_llm).
  std::size_t earlier_messages = 0;

  void push(LoopMessage message) { messages.push_back(std::move(message)); }

  // Whether the conversation holds no message at all.
  bool empty() const {
    for (const SharedLoopMessages& run : history) {
      if (!run->empty()) return false;
    }
    return messages.empty();
  }

  // Every message, oldest first: those of `history`, then `messages`.
  std::vector<const LoopMessage*> all() const {
    std::size_t count = messages.size();
    for (const SharedLoopMessages& run : history) count += run->size();
    std::vector<const LoopMessage*> out;
    out.reserve(count);
    for (const SharedLoopMessages& run : history) {
      for (const LoopMessage& message : *run) out.push_back(&message);
    }
    for (const LoopMessage& message : messages) out.push_back(&message);
    return out;
  }
};

}  // namespace kovra::core
