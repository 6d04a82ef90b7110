// What compacting the history costs before each model call, for histories of 100, 1000 and 5000
// messages under the default budget.
//
//   ContextBudget/Compact/json/messages:1000
//                 a system prompt, then rounds of a user question, an assistant call of one tool,
//                 the tool's result (a JSON document of about 40 KiB: an array of 200 objects
//                 with long strings) and the assistant's answer; the history is far over budget,
//                 so every message is normalised and the walk keeps the newest that fit
//   ContextBudget/Compact/text/messages:1000
//                 the same with plain-text tool results of about 40 KiB
//   ContextBudget/Preview/json and /text
//                 one tool result preview of such an output, alone
//
// items_per_second is history messages per second (previews per second for Preview).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/context_budget/context_budget.h"

namespace {

using kovra::core::LoopMessage;
using namespace kovra::core::context_budget;

std::string json_tool_output() {
  std::string out = "[";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(
        R"({{"id": {}, "title": "result number {}", "path": "/srv/data/{}/file.txt", "body": "{}", )"
        R"("tags": ["a", "b", "c"], "score": {}.5}})",
        i, i, i, std::string(120, 'x'), i);
  }
  out += "]";
  return out;
}

std::string text_tool_output() {
  std::string out;
  while (out.size() < 40 * 1024) out += "line of command output with some words in it\n";
  return out;
}

std::vector<LoopMessage> history(std::size_t messages, const std::string& tool_output) {
  std::vector<LoopMessage> out;
  out.push_back({.role = "system", .content = "You are a careful assistant."});
  for (std::size_t round = 0; out.size() < messages; ++round) {
    const std::string id = fmt::format("call_{}", round);
    out.push_back(
        {.role = "user", .content = fmt::format("Question {}: what is in the data?", round)});
    out.push_back({.role = "assistant",
                   .content = "Let me look.",
                   .tool_calls = std::vector<kovra::llm::ToolCall>{
                       {.id = id, .name = "search", .arguments = R"({"query": "data"})"}}});
    out.push_back({.role = "tool", .content = tool_output, .tool_call_id = id});
    out.push_back({.role = "assistant", .content = "The data holds 200 results."});
  }
  out.resize(messages);
  return out;
}

void BM_Compact(benchmark::State& state, const std::string& tool_output) {
  const std::vector<LoopMessage> messages =
      history(static_cast<std::size_t>(state.range(0)), tool_output);
  const ContextBudget budget;
  for (auto _ : state) {
    benchmark::DoNotOptimize(compact_history_for_llm(messages, budget));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Preview(benchmark::State& state, const std::string& tool_output) {
  const ContextBudget budget;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tool_result_preview(tool_output, budget));
  }
  state.SetItemsProcessed(state.iterations());
}

const std::string kJson = json_tool_output();
const std::string kText = text_tool_output();

BENCHMARK_CAPTURE(BM_Compact, json, kJson)
    ->Name("ContextBudget/Compact/json")
    ->ArgName("messages")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compact, text, kText)
    ->Name("ContextBudget/Compact/text")
    ->ArgName("messages")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preview, json, kJson)->Name("ContextBudget/Preview/json");
BENCHMARK_CAPTURE(BM_Preview, text, kText)->Name("ContextBudget/Preview/text");

}  // namespace
