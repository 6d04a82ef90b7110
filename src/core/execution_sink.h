#pragma once

#include <chrono>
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

  // Called by the loop each time it has passed on everything the model has sent so far and is
  // about to wait for more. A sink that batches may publish here what is due, having seen the
  // whole of what came in one read, and says how long it will hold text given to it now (at
  // most its batching interval; zero when nothing is streaming). The loop reads the model no
  // sooner: what arrives meanwhile waits in the connection and comes in one read then, instead
  // of one wake-up and read per token. Never fails, like the calls above.
  virtual boost::asio::awaitable<std::chrono::milliseconds> settle() {
    co_return std::chrono::milliseconds{};
  }
};

}  // namespace kovra::core
