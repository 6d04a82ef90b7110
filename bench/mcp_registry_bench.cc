// What resolving an agent's MCP reference costs a turn: a cached reference (two map lookups
// under the read lock), a miss that reads the binding and server records from SQLite and lists
// through a client without I/O, and a miss that lists a real stdio server (a node child of the
// SDK server of tests/js; npm ci --prefix tests/js first).
//
//   build/bench/mcp_registry_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "connectors/mcp/client.h"
#include "connectors/mcp/test_peers.h"
#include "control/keys/resource_key.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "testing/async.h"
#include "testing/fake_mcp_tool_client.h"
#include "testing/temp_dir.h"
#include "util/runtime.h"
#include "worker/mcp_registry.h"

namespace {

namespace asio = boost::asio;
namespace keys = kovra::control::keys;
namespace kv = kovra::control::kv;
namespace mcp = kovra::connectors::mcp;
using kovra::worker::McpRegistry;
using namespace std::chrono_literals;

// Shared state for the three benchmarks: a SQLite store in a temporary directory, seeded with two
// server records and one binding, plus a fake client that lists tools without I/O. Members are
// destroyed in reverse order, so the store goes before the runtime it was created on, and both go
// before the directory holding the database file.
struct Fixture {
  Fixture() {
    store = kovra::testing::run_bounded(
        runtime, kv::sqlite::SqliteKvStore::create(
                     runtime, "sqlite://" + (directory / "control.db").string(), "kv_store"));
    node = mcp::testing::find_program("node").value_or("");
    // Both calls write through `store`, so they must come after it is created. When node was not
    // found, the "node" record is still written, with an empty target.
    put_server("fake", "stdio", "fake", {});
    put_server("node", "stdio", node, {mcp::testing::test_server_script(), "stdio"});
    // In namespace "team", "tools" is a binding that points at server "fake", while "node" has a
    // server record but no binding.
    kovra::manifests::McpServerBinding binding;
    binding.mutable_metadata()->set_name("tools");
    binding.mutable_spec()->set_server_ref("fake");
    binding.mutable_spec()->add_args("--binding");
    kovra::testing::run_bounded(
        runtime, kv::set_msg(*store, keys::mcp_server_binding("team", "tools"), binding));
    std::vector<mcp::McpTool> tools;
    for (int i = 0; i < 20; ++i) {
      tools.push_back({.name = "tool_" + std::to_string(i), .input_schema = {{"type", "object"}}});
    }
    // `fake` is declared last but already exists here, since default member initializers run
    // before the constructor body.
    fake->set_tools("fake", std::move(tools));
  }

  void put_server(const std::string& name, const std::string& transport, const std::string& target,
                  const std::vector<std::string>& args) {
    kovra::manifests::McpServer server;
    server.mutable_metadata()->set_name(name);
    server.mutable_spec()->set_transport(transport);
    server.mutable_spec()->set_target(target);
    for (const std::string& arg : args) server.mutable_spec()->add_args(arg);
    kovra::testing::run_bounded(runtime, kv::set_msg(*store, keys::mcp_server(name), server));
  }

  kovra::testing::TempDir directory;
  kovra::util::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  kv::KeyValueStorePtr store;
  std::string node;
  std::shared_ptr<kovra::testing::FakeMcpToolClient> fake =
      std::make_shared<kovra::testing::FakeMcpToolClient>();
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// `iterations` resolutions of `reference`, each after an invalidation when `miss`.
asio::awaitable<void> resolve_many(McpRegistry* registry, kv::KeyValueStorePtr store,
                                   std::string reference, bool miss, std::int64_t iterations) {
  for (std::int64_t i = 0; i < iterations; ++i) {
    if (miss) co_await registry->invalidate("team", reference);
    benchmark::DoNotOptimize(co_await registry->resolve_server(store, "team", reference));
  }
}

void run_resolutions(benchmark::State& state, std::shared_ptr<mcp::McpToolClient> client,
                     const std::string& reference, bool miss) {
  Fixture& f = fixture();
  // A fresh registry starts with nothing cached, so even the hit benchmark pays for one miss, in
  // the first resolution of its first batch.
  McpRegistry registry(std::move(client));
  // Hits are batched so that the cost of entering the runtime is spread over 1000 of them. The
  // time shown per iteration is then for the batch: 500 us means 0.5 us a resolution, and only the
  // item rate compares directly with the miss benchmarks.
  const std::int64_t batch = miss ? 1 : 1000;
  for (auto _ : state) {
    try {
      kovra::testing::run_bounded(f.runtime,
                                  resolve_many(&registry, f.store, reference, miss, batch), 120s);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_CachedReference(benchmark::State& state) {
  run_resolutions(state, fixture().fake, "tools", false);
}
void BM_MissWithoutIo(benchmark::State& state) {
  run_resolutions(state, fixture().fake, "tools", true);
}
void BM_MissOverStdio(benchmark::State& state) {
  // Checked before the fixture is used, so a missing peer skips the benchmark instead of failing
  // inside the loop.
  if (!mcp::testing::mcp_peers()) {
    state.SkipWithError("node or the MCP packages of tests/js are missing");
    return;
  }
  run_resolutions(state, mcp::make_mcp_tool_client(mcp::McpClientSettings()), "node", true);
}

// Resolutions run on the fixture's runtime, so wall time is measured; the calling thread's CPU
// time would leave out most of the work.
BENCHMARK(BM_CachedReference)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MissWithoutIo)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MissOverStdio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
