// MCP tool calls as the agent's tool dispatch makes them: each call connects, runs the
// handshake, calls one tool and closes. Stdio starts a node child per call; HTTP talks to one
// running server. Both against the SDK server of tests/js (npm ci --prefix tests/js first).
//
//   build/bench/mcp_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/mcp/auth_broker.h"
#include "connectors/mcp/client.h"
#include "connectors/mcp/test_peers.h"
#include "testing/async.h"
#include "testing/child_process.h"
#include "net/client.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
namespace mcp = kovra::connectors::mcp;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kScript = std::string(KOVRA_JS_DIR) + "/mcp_test_server.mjs";

struct Fixture {
  Fixture() {
    node = mcp::testing::find_program("node").value_or("");
    if (node.empty()) return;
    http_server = std::make_unique<kovra::testing::ChildProcess>(
        kovra::testing::ChildProcess::Options{.argv = {node, kScript, "http"}});
    if (!http_server->wait_for_stdout("\n", 30s)) return;
    const std::string out = http_server->stdout_text();
    const std::string port = out.substr(out.find("listening on ") + 13);
    http_url = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/mcp";
  }

  mcp::McpConnectionConfig config(bool stdio) const {
    mcp::McpConnectionConfig config;
    config.name = "bench";
    config.server_ref = "bench";
    config.transport = stdio ? "stdio" : "http";
    config.target = stdio ? node : http_url;
    if (stdio) config.args = {kScript, "stdio"};
    return config;
  }

  std::string node;
  std::string http_url;
  std::unique_ptr<kovra::testing::ChildProcess> http_server;
  kovra::util::Runtime runtime{{.threads = 2}};
  mcp::McpClientSettings settings;
  mcp::AuthBrokerTokens tokens{kovra::net::Client::create(), kovra::util::now_micros};
};

Fixture& fixture() {
  // Destroyed at exit, which stops the HTTP server's process.
  static Fixture instance;
  return instance;
}

asio::awaitable<void> one_call(mcp::McpConnectionConfig config, mcp::McpClientSettings settings,
                               mcp::AuthBrokerTokens* tokens) {
  const std::string text =
      co_await mcp::call_tool_for_config(config, "echo", {{"message", "hi"}}, settings, *tokens);
  if (text != "echo: hi\n\n") throw kovra::Error("unexpected result: {}", text);
}

// `count` calls at once, spread over the runtime's loops.
asio::awaitable<void> parallel_calls(mcp::McpConnectionConfig config,
                                     mcp::McpClientSettings settings, mcp::AuthBrokerTokens* tokens,
                                     int count, kovra::util::Runtime* runtime) {
  std::vector<kovra::util::Task> tasks;
  for (int i = 0; i < count; ++i) {
    tasks.push_back(kovra::util::spawn(runtime->loop_executor(i % runtime->loop_count()),
                                       one_call(config, settings, tokens)));
  }
  for (kovra::util::Task& task : tasks) {
    if (auto error = co_await task.join()) std::rethrow_exception(error);
  }
}

void run_calls(benchmark::State& state, bool stdio) {
  Fixture& f = fixture();
  if (f.node.empty() || (!stdio && f.http_url.empty())) {
    state.SkipWithError("node or the MCP test server is missing");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      kovra::testing::run_bounded(
          f.runtime, parallel_calls(f.config(stdio), f.settings, &f.tokens, count, &f.runtime),
          120s);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_StdioCalls(benchmark::State& state) { run_calls(state, true); }
void BM_HttpCalls(benchmark::State& state) { run_calls(state, false); }

BENCHMARK(BM_StdioCalls)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpCalls)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {
// What building the HTTP client of one connection costs (TLS set-up with the system's trust
// store), beside the calls above.
void BM_HttpClientCreate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kovra::net::Client::create());
}
BENCHMARK(BM_HttpClientCreate)->Unit(benchmark::kMillisecond);
}  // namespace
