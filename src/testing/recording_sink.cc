/*
 * Formats each event as a line and passes it to one function that stores it under the mutex and
 * then calls the hook. The handlers are coroutines that start only when awaited, so an event is
 * recorded at that point and not when the call is made.
 */
#include "testing/recording_sink.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kovra::testing {

namespace asio = boost::asio;

std::vector<std::string> RecordingSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void RecordingSink::record(std::string line) {
  {
    // The lock ends before the hook runs, so the hook may call lines() or clear() without
    // deadlock, and it already finds the new line stored.
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  if (on_record) on_record(line);
}

asio::awaitable<void> RecordingSink::on_token(std::string text) {
  record("token " + text);
  co_return;
}

asio::awaitable<void> RecordingSink::on_reasoning(std::string text) {
  record("reasoning " + text);
  co_return;
}

asio::awaitable<void> RecordingSink::on_tool_call(std::string call_id, std::string tool_name,
                                                  nlohmann::json arguments) {
  // Arguments {"a": 1} for call c1 of tool read give: tool_call c1 read {"a":1}
  record(fmt::format("tool_call {} {} {}", call_id, tool_name, arguments.dump()));
  co_return;
}

asio::awaitable<void> RecordingSink::on_tool_result(std::string call_id, std::string tool_name,
                                                    std::string output) {
  record(fmt::format("tool_result {} {} {}", call_id, tool_name, output));
  co_return;
}

asio::awaitable<void> RecordingSink::on_usage(llm::ChatUsage usage) {
  record(fmt::format("usage {} {} {} {}", usage.input_tokens, usage.output_tokens,
                     usage.reasoning_tokens, usage.total_tokens));
  co_return;
}

asio::awaitable<void> RecordingSink::on_done(std::string final_text) {
  record("done " + final_text);
  co_return;
}

asio::awaitable<void> RecordingSink::on_error(std::string message) {
  record("error " + message);
  co_return;
}

}  // namespace kovra::testing
