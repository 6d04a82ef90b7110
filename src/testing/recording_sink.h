#pragma once

// An ExecutionSink for tests that keeps every call as one line of text, in order:
//   "token <text>", "reasoning <text>", "tool_call <id> <name> <arguments as compact JSON>",
//   "tool_result <id> <name> <output>", "usage <in> <out> <reasoning> <total>",
//   "done <text>", "error <message>".

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/execution_sink.h"

namespace kovra::testing {

class RecordingSink final : public core::ExecutionSink {
 public:
  // Called with each line as it is recorded, before the call returns (to act at a given point
  // of a turn, such as stopping it).
  std::function<void(const std::string& line)> on_record;
  // What settle() says: how long the loop should hold its next read (not recorded as a line).
  std::chrono::milliseconds hold{};

  // The calls so far.
  std::vector<std::string> lines() const;
  // Forgets them.
  void clear();

  boost::asio::awaitable<void> on_token(std::string text) override;
  boost::asio::awaitable<void> on_reasoning(std::string text) override;
  boost::asio::awaitable<void> on_tool_call(std::string call_id, std::string tool_name,
                                            nlohmann::json arguments) override;
  boost::asio::awaitable<void> on_tool_result(std::string call_id, std::string tool_name,
                                              std::string output) override;
  boost::asio::awaitable<void> on_usage(llm::ChatUsage usage) override;
  boost::asio::awaitable<void> on_done(std::string final_text) override;
  boost::asio::awaitable<void> on_error(std::string message) override;
  boost::asio::awaitable<std::chrono::milliseconds> settle() override { co_return hold; }

 private:
  void record(std::string line);

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace kovra::testing
