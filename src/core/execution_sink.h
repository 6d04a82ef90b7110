#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "llm/provider.h"

namespace kovra::core {

// Where one agent turn reports everything it produces. The loop awaits each call before its next
// step, so an implementation sees a turn's events strictly in this order of arrival. No
// operation fails: an implementation handles (and logs) its own errors.
class ExecutionSink {
 public:
  virtual ~ExecutionSink() = default;

  // A fragment of the model's reply text, after it was added to the answer text.
  virtual boost::asio::awaitable<void> on_token(std::string text) = 0;
  // A fragment of the model's reasoning; never part of the answer or the conversation.
  virtual boost::asio::awaitable<void> on_reasoning(std::string text) = 0;
  // Before a tool call runs.
  virtual boost::asio::awaitable<void> on_tool_call(std::string call_id, std::string tool_name,
                                                    nlohmann::json arguments) = 0;
  // After a tool call, with its full output.
  virtual boost::asio::awaitable<void> on_tool_result(std::string call_id, std::string tool_name,
                                                      std::string output) = 0;
  // Each usage report of a reply.
  virtual boost::asio::awaitable<void> on_usage(llm::ChatUsage usage) = 0;
  // Once, when the turn ends normally or is stopped, with the final text.
  virtual boost::asio::awaitable<void> on_done(std::string final_text) = 0;
  // When the turn fails (the loop itself reports only the turn limit; its caller reports the
  // errors the loop returns).
  virtual boost::asio::awaitable<void> on_error(std::string message) = 0;
};

}  // namespace kovra::core
