// What reading a model's streamed reply costs: the server-sent event parsers alone, and a
// 10,000-token reply streamed through the OpenAI-compatible provider from a loopback server that
// has the whole reply ready (no model latency), in one run so that they can be compared.
//
//   SseParse/openai/chunk:N     the provider's parser fed a 10,000-token reply (one chunk line
//                               per token, as the service sends them) in pieces of N bytes
//   SseParse/anthropic/chunk:N  the same reply in the Anthropic service's events
//   ProviderStream/openai       stream_chat_completion and every item of the reply, over HTTP on
//                               127.0.0.1, the server writing the body in 16 KiB pieces
//   LoopStream/openai           the same reply as one agent turn (AgentExecutor::execute) into a
//                               sink that counts what it is given
//   LoopStream/fake/stop:S      the same 10,000 tokens from the scripted fake provider through
//                               the loop into the counting sink: the loop's own cost, without
//                               HTTP and parsing; with S = 1 the turn has a stop token, which the
//                               loop watches over the model call and every answer's reads (as a
//                               worker's turn always runs)
//
// bytes_per_second is reply bytes per second; items_per_second is tokens per second.

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/execution_sink.h"
#include "core/executor/agent_executor.h"
#include "llm/anthropic/stream_parser.h"
#include "llm/openai/provider.h"
#include "llm/openai/stream_parser.h"
#include "testing/fake_llm_provider.h"
#include "testing/http_server.h"
#include "util/cancellation.h"
#include "net/client.h"
#include "util/runtime.h"

namespace {

using namespace kovra;
constexpr int kTokens = 10'000;

// A word-sized token: "tok123 ".
std::string token_text(int i) { return fmt::format("tok{} ", i); }

const std::string& openai_reply() {
  static const std::string reply = [] {
    std::string out;
    for (int i = 0; i < kTokens; ++i) {
      out += fmt::format(
          R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
          R"("model":"gpt-test","choices":[{{"index":0,"delta":{{"content":"{}"}},)"
          R"("finish_reason":null}}]}})"
          "\n\n",
          token_text(i));
    }
    out += R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":10000}})"
           "\n\ndata: [DONE]\n\n";
    return out;
  }();
  return reply;
}

const std::string& anthropic_reply() {
  static const std::string reply = [] {
    std::string out =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
        "{\"input_tokens\":12,\"output_tokens\":1}}}\n\n";
    for (int i = 0; i < kTokens; ++i) {
      out += fmt::format(
          "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
          "\"delta\":{{\"type\":\"text_delta\",\"text\":\"{}\"}}}}\n\n",
          token_text(i));
    }
    out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return out;
  }();
  return reply;
}

template <typename Parser>
void parse_in_pieces(benchmark::State& state, const std::string& reply) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::int64_t tokens = 0;
  for (auto _ : state) {
    Parser parser;
    std::deque<llm::ChatStreamEvent> out;
    for (std::size_t at = 0; at < reply.size(); at += piece) {
      parser.feed(std::string_view(reply).substr(at, std::min(piece, reply.size() - at)), out);
      for (const llm::ChatStreamEvent& event : out)
        tokens += std::holds_alternative<llm::Token>(event);
      out.clear();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
  state.SetItemsProcessed(tokens);
}

void SseParseOpenAi(benchmark::State& state) {
  parse_in_pieces<llm::openai::StreamParser>(state, openai_reply());
}
void SseParseAnthropic(benchmark::State& state) {
  parse_in_pieces<llm::anthropic::StreamParser>(state, anthropic_reply());
}

BENCHMARK(SseParseOpenAi)
    ->Name("SseParse/openai")
    ->ArgName("chunk")
    ->RangeMultiplier(16)
    ->Range(1, 16384);
BENCHMARK(SseParseAnthropic)
    ->Name("SseParse/anthropic")
    ->ArgName("chunk")
    ->RangeMultiplier(16)
    ->Range(1, 16384);

boost::asio::awaitable<std::int64_t> stream_once(std::shared_ptr<llm::LlmProvider> provider) {
  std::unique_ptr<llm::ChatStream> stream = co_await provider->stream_chat_completion(
      {.messages = {{.role = "user", .content = "Write 10,000 words."}}});
  std::int64_t tokens = 0;
  while (std::optional<llm::ChatStreamEvent> event = co_await stream->next()) {
    tokens += std::holds_alternative<llm::Token>(*event);
  }
  co_return tokens;
}

void ProviderStream(benchmark::State& state) {
  const std::string& reply = openai_reply();
  std::vector<std::size_t> pieces;
  for (std::size_t at = 16384; at < reply.size(); at += 16384) pieces.push_back(at);
  testing::HttpTestServer server(
      testing::HttpTestServer::in_turn({testing::HttpTestReply::sse(reply, pieces)}));
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  const auto provider = std::make_shared<llm::openai::OpenAiCompatibleProvider>(
      "sk-bench", server.url("/v1"), "gpt-test", llm::ModelCallSettings{},
      net::Client::create());
  std::int64_t tokens = 0;
  for (auto _ : state) {
    const std::int64_t streamed = runtime.block_on(stream_once(provider));
    if (streamed != kTokens) state.SkipWithError("the reply lost tokens");
    tokens += streamed;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
  state.SetItemsProcessed(tokens);
}

// Counts what a turn reports.
class CountingSink final : public core::ExecutionSink {
 public:
  boost::asio::awaitable<void> on_token(std::string) override {
    ++tokens;
    co_return;
  }
  boost::asio::awaitable<void> on_reasoning(std::string) override { co_return; }
  boost::asio::awaitable<void> on_tool_call(std::string, std::string, nlohmann::json) override {
    co_return;
  }
  boost::asio::awaitable<void> on_tool_result(std::string, std::string, std::string) override {
    co_return;
  }
  boost::asio::awaitable<void> on_usage(llm::ChatUsage) override { co_return; }
  boost::asio::awaitable<void> on_done(std::string) override { co_return; }
  boost::asio::awaitable<void> on_error(std::string) override { co_return; }

  std::int64_t tokens = 0;
};

boost::asio::awaitable<std::int64_t> turn_once(std::shared_ptr<const core::AgentExecutor> executor,
                                               std::optional<util::CancellationToken> stop = {}) {
  core::ExecutionContext context{.agent_id = "bench"};
  CountingSink sink;
  co_await executor->execute(context, "Write 10,000 words.", sink, std::move(stop));
  co_return sink.tokens;
}

void LoopStream(benchmark::State& state) {
  const std::string& reply = openai_reply();
  std::vector<std::size_t> pieces;
  for (std::size_t at = 16384; at < reply.size(); at += 16384) pieces.push_back(at);
  testing::HttpTestServer server(
      testing::HttpTestServer::in_turn({testing::HttpTestReply::sse(reply, pieces)}));
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  auto executor = std::make_shared<core::AgentExecutor>();
  executor->agent_name = "bench";
  executor->provider = std::make_shared<llm::openai::OpenAiCompatibleProvider>(
      "sk-bench", server.url("/v1"), "gpt-test", llm::ModelCallSettings{},
      net::Client::create());
  std::int64_t tokens = 0;
  for (auto _ : state) {
    const std::int64_t streamed = runtime.block_on(turn_once(executor));
    if (streamed != kTokens) state.SkipWithError("the turn lost tokens");
    tokens += streamed;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
  state.SetItemsProcessed(tokens);
}

// state.range(0): whether the turn has a stop token.
void LoopStreamFake(benchmark::State& state) {
  testing::FakeLlmProvider::Reply reply;
  for (int i = 0; i < kTokens; ++i) reply.items.emplace_back(llm::Token{token_text(i)});
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  const auto provider = std::make_shared<testing::FakeLlmProvider>();
  auto executor = std::make_shared<core::AgentExecutor>();
  executor->agent_name = "bench";
  executor->provider = provider;
  std::optional<util::CancellationToken> stop;
  if (state.range(0) != 0) stop.emplace();
  std::int64_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    provider->push_reply(reply);
    state.ResumeTiming();
    const std::int64_t streamed = runtime.block_on(turn_once(executor, stop));
    if (streamed != kTokens) state.SkipWithError("the turn lost tokens");
    tokens += streamed;
  }
  state.SetItemsProcessed(tokens);
}

BENCHMARK(ProviderStream)
    ->Name("ProviderStream/openai")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(LoopStream)->Name("LoopStream/openai")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoopStreamFake)
    ->Name("LoopStream/fake")
    ->ArgName("stop")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
