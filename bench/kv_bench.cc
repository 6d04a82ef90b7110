// The store's point operations (get, set, compare_and_swap) at 1, 8 and 32 concurrent callers,
// side by side with a raw loop that runs the same statements on the same database directly,
// to show what the store adds (spans, coroutine frames, the writer queue).
//
//   Sqlite/Store/get/callers:8/loops:0
//                                SqliteKvStore::get from 8 tasks, spread over the runtime's
//                                loops (caller i on loop i mod the loop count); loops:1 puts
//                                them all on one loop
//   Sqlite/Raw/get/callers:8     8 threads, each with a connection of its own and the statement
//                                prepared once, calling sqlite3_step in a loop (for the writes,
//                                each statement in autocommit mode)
//
// items_per_second is operations per second over all callers, timed from the first caller's
// start to the end of the last one. The store runs with its default settings (busy timeout 5 s,
// writes grouped up to 64 per transaction); the raw loop gives each caller a connection of its
// own, opened with the store's settings (WAL, synchronous NORMAL, busy timeout 5 s). Spans are
// off (the default "info" filter).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "caller_runs.h"
#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/operation_statements.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "control/kv/sqlite/test_support.h"
#include "control/kv/store.h"
#include "util/runtime.h"
#include "util/task.h"

namespace {

namespace asio = boost::asio;
using kovra::control::keys::ResourceKey;
using kovra::control::kv::KeyValueStore;

constexpr const char* kTable = "kovra_kv_store";
constexpr int kKeys = 1000;
constexpr int kOpsPerCaller = 200;  // per benchmark iteration
const std::string kValueA(100, 'a');
const std::string kValueB(100, 'b');

enum class Op { kGet, kSet, kCompareAndSwap };

ResourceKey read_key(int i) {
  return kovra::control::keys::agent("bench", "agent-" + std::to_string(i));
}
ResourceKey write_key(int caller, int i) {
  return kovra::control::keys::session("bench", "writer-" + std::to_string(caller),
                                       "s-" + std::to_string(i % 16));
}
ResourceKey swap_key(int caller) {
  return kovra::control::keys::agent("bench", "swap-" + std::to_string(caller));
}

// One caller's connection for the raw loop: the same statements, prepared once, stepped
// directly.
class RawClient {
 public:
  virtual ~RawClient() = default;
  virtual bool get(const ResourceKey& key) = 0;  // whether a row was found
  virtual void set(const ResourceKey& key, const std::string& value) = 0;
  virtual bool compare_and_swap(const ResourceKey& key, const std::string& expected,
                                const std::string& value) = 0;
};

// A backend of the benchmark: how to open its store on the shared database, and one raw
// client.
struct Backend {
  const char* name;
  std::function<std::shared_ptr<KeyValueStore>(kovra::util::Runtime&)> open_store;
  std::function<std::unique_ptr<RawClient>()> open_raw;
};

// --- SQLite ---

class SqliteRaw final : public RawClient {
 public:
  explicit SqliteRaw(const std::string& path) {
    check(
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
    sqlite3_busy_timeout(db_, 5000);
    check(sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr,
                       nullptr, nullptr));
    const auto texts = kovra::control::kv::sqlite::operation_statements(kTable);
    get_ = prepare(texts[kovra::control::kv::sqlite::kGet]);
    set_ = prepare(texts[kovra::control::kv::sqlite::kSet]);
    cas_ = prepare(texts[kovra::control::kv::sqlite::kCompareAndSwapUpdate]);
  }
  ~SqliteRaw() override {
    for (sqlite3_stmt* statement : {get_, set_, cas_}) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }

  bool get(const ResourceKey& key) override {
    bind_key(get_, key);
    const int rc = sqlite3_step(get_);
    if (rc == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(get_, 0));
      benchmark::DoNotOptimize(sqlite3_column_bytes(get_, 0));
    } else if (rc != SQLITE_DONE) {
      check(rc);
    }
    done(get_);
    return rc == SQLITE_ROW;
  }

  void set(const ResourceKey& key, const std::string& value) override {
    bind_key(set_, key);
    sqlite3_bind_blob64(set_, 5, value.data(), value.size(), SQLITE_STATIC);
    step_done(set_);
  }

  bool compare_and_swap(const ResourceKey& key, const std::string& expected,
                        const std::string& value) override {
    bind_key(cas_, key);
    sqlite3_bind_blob64(cas_, 5, value.data(), value.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(cas_, 6, expected.data(), expected.size(), SQLITE_STATIC);
    step_done(cas_);
    return sqlite3_changes(db_) == 1;
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
    return statement;
  }
  static void bind_key(sqlite3_stmt* statement, const ResourceKey& key) {
    sqlite3_bind_text(statement, 1, key.ns.data(), static_cast<int>(key.ns.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, key.path.data(), static_cast<int>(key.path.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(statement, 3, key.kind.data(), static_cast<int>(key.kind.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(statement, 4, key.name.data(), static_cast<int>(key.name.size()),
                      SQLITE_STATIC);
  }
  void step_done(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    done(statement);
    check(rc);
  }
  static void done(sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* cas_ = nullptr;
};

// One WAL database file for the whole run, in a temporary folder.
const kovra::control::kv::sqlite::testing::TempDir& sqlite_dir() {
  static const kovra::control::kv::sqlite::testing::TempDir dir;
  return dir;
}
std::string sqlite_path() { return (sqlite_dir().path() / "kv_bench.sqlite").string(); }

Backend sqlite_backend() {
  return {
      "Sqlite",
      [](kovra::util::Runtime& runtime) -> std::shared_ptr<KeyValueStore> {
        return runtime.block_on(kovra::control::kv::sqlite::SqliteKvStore::create(
            runtime, kovra::control::kv::sqlite_url_for_path(sqlite_path()), kTable));
      },
      [] { return std::make_unique<SqliteRaw>(sqlite_path()); },
  };
}

// --- PostgreSQL ---
// PostgresKvStore goes here: a Backend whose open_store builds the store on a database of its
// own (for example from KOVRA_TEST_POSTGRES_URL) and whose RawClient runs the same statements
// through libpq (PQprepare once, PQexecPrepared in the loop). Add it to backends().

std::vector<Backend> backends() { return {sqlite_backend()}; }

// --- The benchmarks ---

// The runtime and the open stores, shared by every benchmark of the run. Each store is opened
// once and preloaded with kKeys values to read.
struct Shared {
  kovra::util::Runtime runtime;
  std::vector<std::shared_ptr<KeyValueStore>> stores;
};

Shared& shared() {
  static Shared* instance = [] {
    auto* shared = new Shared;  // lives until the process ends, with its runtime threads
    for (const Backend& backend : backends()) {
      auto store = backend.open_store(shared->runtime);
      auto preload = [](std::shared_ptr<KeyValueStore> store) -> asio::awaitable<void> {
        for (int i = 0; i < kKeys; ++i) co_await store->set(read_key(i), kValueA);
        for (int caller = 0; caller < 64; ++caller) co_await store->set(swap_key(caller), kValueA);
      };
      shared->runtime.block_on(preload(store));
      shared->stores.push_back(std::move(store));
    }
    return shared;
  }();
  return *instance;
}

using Clock = std::chrono::steady_clock;

using kovra::bench::Run;
using kovra::bench::seconds_of;

asio::awaitable<void> store_caller(std::shared_ptr<KeyValueStore> store, Op op, int caller,
                                   std::uint64_t round, Run* run) {
  run->start = Clock::now();
  switch (op) {
    case Op::kGet:
      for (int i = 0; i < kOpsPerCaller; ++i) {
        auto value = co_await store->get(read_key((caller * 7919 + i) % kKeys));
        benchmark::DoNotOptimize(value);
      }
      break;
    case Op::kSet:
      for (int i = 0; i < kOpsPerCaller; ++i) {
        co_await store->set(write_key(caller, i), (i % 2) ? kValueA : kValueB);
      }
      break;
    case Op::kCompareAndSwap: {
      // Each caller owns one key and flips it between two values, so every swap succeeds. The
      // key holds kValueA at the start of each round (kOpsPerCaller is even).
      const ResourceKey key = swap_key(caller);
      for (int i = 0; i < kOpsPerCaller; ++i) {
        const bool even = i % 2 == 0;
        if (!co_await store->compare_and_swap(key, even ? kValueA : kValueB,
                                              even ? kValueB : kValueA)) {
          throw std::runtime_error("a benchmark swap failed in round " + std::to_string(round));
        }
      }
      break;
    }
  }
  run->end = Clock::now();
}

void run_raw(RawClient& client, Op op, int caller) {
  switch (op) {
    case Op::kGet:
      for (int i = 0; i < kOpsPerCaller; ++i) {
        benchmark::DoNotOptimize(client.get(read_key((caller * 7919 + i) % kKeys)));
      }
      break;
    case Op::kSet:
      for (int i = 0; i < kOpsPerCaller; ++i) {
        client.set(write_key(caller, i), (i % 2) ? kValueA : kValueB);
      }
      break;
    case Op::kCompareAndSwap: {
      const ResourceKey key = swap_key(caller);
      for (int i = 0; i < kOpsPerCaller; ++i) {
        const bool even = i % 2 == 0;
        if (!client.compare_and_swap(key, even ? kValueA : kValueB, even ? kValueB : kValueA)) {
          throw std::runtime_error("a raw benchmark swap failed");
        }
      }
      break;
    }
  }
}

// Each iteration is timed from the first caller's start to the last one's end, on both sides:
// starting and joining the callers from the benchmark's thread is left out.
void bench_store(benchmark::State& state, std::size_t backend, Op op) {
  Shared& all = shared();
  const auto store = all.stores.at(backend);
  const int callers = static_cast<int>(state.range(0));
  const std::size_t loops =
      state.range(1) == 0 ? all.runtime.loop_count() : static_cast<std::size_t>(state.range(1));
  std::vector<Run> runs(callers);
  std::uint64_t round = 0;
  for (auto _ : state) {
    auto batch = [](std::shared_ptr<KeyValueStore> store, Op op, std::uint64_t round,
                    std::size_t loops, std::vector<Run>* runs,
                    kovra::util::Runtime& runtime) -> asio::awaitable<void> {
      std::vector<kovra::util::Task> tasks;
      for (std::size_t caller = 0; caller < runs->size(); ++caller) {
        tasks.push_back(kovra::util::spawn(
            runtime.loop_executor(caller % loops),
            store_caller(store, op, static_cast<int>(caller), round, &(*runs)[caller])));
      }
      for (auto& task : tasks) {
        if (auto error = co_await task.join()) std::rethrow_exception(error);
      }
    };
    all.runtime.block_on(batch(store, op, round++, loops, &runs, all.runtime));
    state.SetIterationTime(seconds_of(runs));
  }
  state.SetItemsProcessed(state.iterations() * callers * kOpsPerCaller);
}

void bench_raw(benchmark::State& state, std::size_t backend, Op op) {
  shared();  // the database and its rows
  const int callers = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int caller = 0; caller < callers; ++caller) {
    clients.push_back(backends().at(backend).open_raw());
  }
  std::vector<Run> runs(callers);
  const auto run = [&](int caller) {
    runs[caller].start = Clock::now();
    run_raw(*clients[caller], op, caller);
    runs[caller].end = Clock::now();
  };
  for (auto _ : state) {
    if (callers == 1) {
      run(0);
    } else {
      std::vector<std::thread> threads;
      for (int caller = 0; caller < callers; ++caller) threads.emplace_back(run, caller);
      for (auto& thread : threads) thread.join();
    }
    state.SetIterationTime(seconds_of(runs));
  }
  state.SetItemsProcessed(state.iterations() * callers * kOpsPerCaller);
}

const bool kRegistered = [] {
  const std::pair<const char*, Op> ops[] = {
      {"get", Op::kGet}, {"set", Op::kSet}, {"compare_and_swap", Op::kCompareAndSwap}};
  const auto all = backends();
  for (std::size_t backend = 0; backend < all.size(); ++backend) {
    for (const auto& [op_name, op] : ops) {
      for (const char* side : {"Store", "Raw"}) {
        const std::string name = std::string(all[backend].name) + "/" + side + "/" + op_name;
        if (side[0] == 'S') {
          // loops:0 spreads the callers over every loop; loops:1 puts them all on one.
          benchmark::RegisterBenchmark(name.c_str(), bench_store, backend, op)
              ->ArgNames({"callers", "loops"})
              ->Args({1, 0})
              ->Args({8, 0})
              ->Args({8, 1})
              ->Args({32, 0})
              ->Args({32, 1})
              ->UseManualTime();
        } else {
          benchmark::RegisterBenchmark(name.c_str(), bench_raw, backend, op)
              ->ArgName("callers")
              ->Arg(1)
              ->Arg(8)
              ->Arg(32)
              ->UseManualTime();
        }
      }
    }
  }
  return true;
}();

}  // namespace
