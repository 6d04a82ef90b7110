// PostgresKvStore's get, set and compare_and_swap at 1, 8 and 32 concurrent callers, side by
// side with a raw libpq loop of the same prepared statements on the same database: the raw loop
// is the floor that the store's pool, blocking-pool hand-offs and spans add to.
//
// The server comes from KOVRA_BENCH_POSTGRES_URL, else KOVRA_TEST_POSTGRES_URL; without either
// every benchmark is skipped. The benchmarks use the table "kovra_bench_kv" of that database and
// drop it first. Store callers are coroutines on one runtime with the node's default sizes (see
// KOVRA_BENCH_RUNTIME_THREADS below), spread over its loops in turn as the gRPC port spreads its
// connections, with a store pool of as many connections as callers; raw callers are
// threads with a connection each, kept for the whole benchmark. Items are operations.
//
// Both sides time an iteration the same way (manual time): a round in which every caller runs
// kOpsPerCaller operations, from the first caller's start to the end of the last one, so that
// a caller held up for a moment stretches the round on either side alike; starting and joining
// the callers is left out. Each side runs one untimed round first, so that every loop's pool has
// opened its connections before the timing starts, as every raw connection is open before it.
//
// BM_StoreGetFor and BM_RawGetFor time gets the way `pgbench -T` does, for a comparison with it
// (bench/kv_postgres_vs_pgbench.sh): in a round every caller runs gets until the round's end
// (kTimedRound after its start), and the items are all the gets of all callers over that time,
// so that a caller held up for a moment costs only its own gets, not the others' idle time.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "caller_runs.h"
#include "control/keys/resource_key.h"
#include "control/kv/postgres/connection.h"
#include "control/kv/postgres/postgres_store.h"
#include "control/kv/postgres/queries.h"
#include "util/runtime.h"
#include "util/task.h"

namespace {

namespace asio = boost::asio;
using kovra::control::keys::ResourceKey;
using kovra::control::kv::postgres::OperationQueries;
using kovra::control::kv::postgres::PostgresKvStore;

constexpr const char* kTable = "kovra_bench_kv";
// Per caller and iteration: enough that one caller whose loop thread is preempted for a moment
// does not stretch the whole round (each round ends with its slowest caller).
constexpr int kOpsPerCaller = 500;
constexpr auto kTimedRound = std::chrono::milliseconds(250);
// About the size of a session record.
const std::string kValueA(120, 'a');
const std::string kValueB(120, 'b');

std::string server_url() {
  for (const char* name : {"KOVRA_BENCH_POSTGRES_URL", "KOVRA_TEST_POSTGRES_URL"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

ResourceKey key_of(std::string_view who, int pool, int caller) {
  return kovra::control::keys::agent(
      "bench", std::string(who) + std::to_string(pool) + "_" + std::to_string(caller));
}

// The node's runtime sizes, unless KOVRA_BENCH_RUNTIME_THREADS asks for another number of
// runtime threads (to see what hand-offs between threads cost).
kovra::util::RuntimeOptions runtime_options() {
  kovra::util::RuntimeOptions options;
  if (const char* threads = std::getenv("KOVRA_BENCH_RUNTIME_THREADS")) {
    options.threads = static_cast<std::size_t>(std::atoi(threads));
  }
  return options;
}

void warm_up(const std::shared_ptr<PostgresKvStore>& store, int callers);

// The runtime and one store per pool size, made on first use; the table is dropped once first.
class Stores {
 public:
  static Stores& instance() {
    static Stores stores;
    return stores;
  }

  kovra::util::Runtime& runtime() { return runtime_; }

  std::shared_ptr<PostgresKvStore> store(int callers) {
    std::lock_guard lock(mutex_);
    auto& store = stores_[callers];
    if (!store) {
      store = runtime_.block_on(
          PostgresKvStore::create(runtime_, server_url(), kTable,
                                  {.max_connections = static_cast<std::uint32_t>(callers)}));
      for (int caller = 0; caller < callers; ++caller) {
        runtime_.block_on(store->set(key_of("store", callers, caller), kValueA));
      }
      warm_up(store, callers);
    }
    return store;
  }

 private:
  Stores() {
    kovra::control::kv::postgres::PgConnection connection(server_url());
    connection.execute(std::string("DROP TABLE IF EXISTS ") + kTable);
  }

  kovra::util::Runtime runtime_{runtime_options()};
  std::mutex mutex_;
  std::map<int, std::shared_ptr<PostgresKvStore>> stores_;
};

enum class Op { kGet, kSet, kCompareAndSwap };

using Clock = std::chrono::steady_clock;

using kovra::bench::ops_of;
using kovra::bench::Run;
using kovra::bench::seconds_of;

// A round's end: a time (the timed benchmarks), else after kOpsPerCaller operations.
using RoundEnd = std::optional<Clock::time_point>;

bool round_goes_on(const RoundEnd& until, long done) {
  return until ? Clock::now() < *until : done < kOpsPerCaller;
}

asio::awaitable<void> caller_loop(std::shared_ptr<PostgresKvStore> store, ResourceKey key, Op op,
                                  Run* run, RoundEnd until) {
  run->start = Clock::now();
  run->ops = 0;
  bool holds_a = true;  // what the key holds, for compare_and_swap
  for (; round_goes_on(until, run->ops); ++run->ops) {
    switch (op) {
      case Op::kGet:
        benchmark::DoNotOptimize(co_await store->get(key));
        break;
      case Op::kSet:
        co_await store->set(key, kValueA);
        break;
      case Op::kCompareAndSwap: {
        const bool swapped = co_await store->compare_and_swap(key, holds_a ? kValueA : kValueB,
                                                              holds_a ? kValueB : kValueA);
        if (!swapped) throw kovra::Error("compare_and_swap lost its own value");
        holds_a = !holds_a;
        break;
      }
    }
  }
  // Leave the key as the next run expects it.
  if (!holds_a) co_await store->set(key, kValueA);
  run->end = Clock::now();
}

asio::awaitable<void> all_callers(kovra::util::Runtime& runtime,
                                  std::shared_ptr<PostgresKvStore> store, int callers, Op op,
                                  std::vector<Run>* runs, RoundEnd until = std::nullopt) {
  std::vector<kovra::util::Task> tasks;
  for (int caller = 0; caller < callers; ++caller) {
    const auto loop =
        runtime.loop_executor(static_cast<std::size_t>(caller) % runtime.loop_count());
    tasks.push_back(kovra::util::spawn(
        loop, caller_loop(store, key_of("store", callers, caller), op, &(*runs)[caller], until)));
  }
  for (const auto& task : tasks) {
    if (const auto error = co_await task.join()) std::rethrow_exception(error);
  }
}

// One untimed round of gets by every caller.
void warm_up(const std::shared_ptr<PostgresKvStore>& store, int callers) {
  std::vector<Run> runs(static_cast<std::size_t>(callers));
  Stores::instance().runtime().block_on(
      all_callers(Stores::instance().runtime(), store, callers, Op::kGet, &runs));
}

void store_benchmark(benchmark::State& state, Op op, bool timed = false) {
  if (server_url().empty()) {
    state.SkipWithError("set KOVRA_BENCH_POSTGRES_URL or KOVRA_TEST_POSTGRES_URL");
    return;
  }
  const int callers = static_cast<int>(state.range(0));
  Stores& stores = Stores::instance();
  const auto store = stores.store(callers);
  std::vector<Run> runs(static_cast<std::size_t>(callers));
  std::int64_t items = 0;
  for (auto _ : state) {
    RoundEnd until;
    if (timed) until = Clock::now() + kTimedRound;
    stores.runtime().block_on(all_callers(stores.runtime(), store, callers, op, &runs, until));
    state.SetIterationTime(seconds_of(runs));
    items += ops_of(runs);
  }
  state.SetItemsProcessed(items);
}

void BM_StoreGet(benchmark::State& state) { store_benchmark(state, Op::kGet); }
void BM_StoreSet(benchmark::State& state) { store_benchmark(state, Op::kSet); }
void BM_StoreCompareAndSwap(benchmark::State& state) {
  store_benchmark(state, Op::kCompareAndSwap);
}
BENCHMARK(BM_StoreGet)->Arg(1)->Arg(8)->Arg(32)->UseManualTime();
BENCHMARK(BM_StoreSet)->Arg(1)->Arg(8)->Arg(32)->UseManualTime();
BENCHMARK(BM_StoreCompareAndSwap)->Arg(1)->Arg(8)->Arg(32)->UseManualTime();
void BM_StoreGetFor(benchmark::State& state) { store_benchmark(state, Op::kGet, true); }
BENCHMARK(BM_StoreGetFor)->Arg(8)->Arg(32)->UseManualTime();

// --- The raw loop: PQexecPrepared of the store's own statements, binary in and out ---

class RawConnection {
 public:
  explicit RawConnection(const ResourceKey& key)
      : connection_(PQconnectdb(server_url().c_str())), key_(key) {
    if (PQstatus(connection_) != CONNECTION_OK) return;
    const OperationQueries queries = OperationQueries::for_table(kTable);
    const Oid text = 25, bytea = 17;
    const Oid get_types[] = {text, text, text, text};
    const Oid set_types[] = {text, text, text, text, bytea};
    const Oid cas_types[] = {text, text, text, text, bytea, bytea};
    PQclear(PQprepare(connection_, "get", queries.get.c_str(), 4, get_types));
    PQclear(PQprepare(connection_, "set", queries.set.c_str(), 5, set_types));
    PQclear(PQprepare(connection_, "cas", queries.compare_and_swap.c_str(), 6, cas_types));
    run("set", kValueA, &kValueA);  // seeds the key
  }
  ~RawConnection() { PQfinish(connection_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return PQstatus(connection_) == CONNECTION_OK; }

  // Runs one prepared statement; `value` and `expected` fill $5 and $6 when the statement has
  // them. Returns the result's row count or affected rows.
  long run(const char* statement, const std::string& value, const std::string* expected) {
    const char* values[] = {key_.ns.data(),   key_.path.data(), key_.kind.data(),
                            key_.name.data(), value.data(),     expected ? expected->data() : ""};
    const int lengths[] = {
        static_cast<int>(key_.ns.size()),   static_cast<int>(key_.path.size()),
        static_cast<int>(key_.kind.size()), static_cast<int>(key_.name.size()),
        static_cast<int>(value.size()),     expected ? static_cast<int>(expected->size()) : 0};
    const int formats[] = {1, 1, 1, 1, 1, 1};
    const std::string_view name = statement;
    const int count = name == "get" ? 4 : name == "set" ? 5 : 6;
    PGresult* result =
        PQexecPrepared(connection_, statement, count, values, lengths, formats, /*binary=*/1);
    const long rows = name == "get" ? PQntuples(result) : std::atol(PQcmdTuples(result));
    PQclear(result);
    return rows;
  }

 private:
  PGconn* connection_;
  ResourceKey key_;
};

// The raw callers of one benchmark: a thread with a connection of its own per caller, made
// before the timing starts and kept for every round. A round starts every thread at once and
// ends when the last one has run its kOpsPerCaller statements, as a store round does.
class RawCallers {
 public:
  RawCallers(int callers, Op op)
      : op_(op), runs_(static_cast<std::size_t>(callers)), start_(callers + 1), end_(callers + 1) {
    for (int caller = 0; caller < callers; ++caller) {
      connections_.push_back(std::make_unique<RawConnection>(key_of("raw", callers, caller)));
      if (!connections_.back()->ok()) error_ = "cannot connect";
    }
    for (int caller = 0; caller < callers; ++caller)
      threads_.emplace_back([this, caller] {
        while (true) {
          start_.arrive_and_wait();
          if (stopping_) return;
          run(caller);
          end_.arrive_and_wait();
        }
      });
  }
  ~RawCallers() {
    stopping_ = true;
    start_.arrive_and_wait();
    for (std::thread& thread : threads_) thread.join();
  }
  RawCallers(const RawCallers&) = delete;
  RawCallers& operator=(const RawCallers&) = delete;

  // What went wrong in the last round (or while connecting), or empty.
  const std::string& error() const { return error_; }

  // One round: returns once every caller has ended it.
  const std::vector<Run>& round(RoundEnd until = std::nullopt) {
    until_ = until;
    start_.arrive_and_wait();
    end_.arrive_and_wait();
    return runs_;
  }

 private:
  void run(int caller) {
    RawConnection& connection = *connections_[static_cast<std::size_t>(caller)];
    Run& run = runs_[static_cast<std::size_t>(caller)];
    run.start = Clock::now();
    run.ops = 0;
    bool holds_a = true;  // what the key holds, for compare_and_swap
    for (; round_goes_on(until_, run.ops); ++run.ops) {
      switch (op_) {
        case Op::kGet:
          benchmark::DoNotOptimize(connection.run("get", kValueA, nullptr));
          break;
        case Op::kSet:
          connection.run("set", kValueA, nullptr);
          break;
        case Op::kCompareAndSwap:
          if (connection.run("cas", holds_a ? kValueB : kValueA, holds_a ? &kValueA : &kValueB) !=
              1) {
            std::lock_guard lock(error_mutex_);
            error_ = "compare_and_swap lost its own value";
          }
          holds_a = !holds_a;
          break;
      }
    }
    // Leave the key as the next round expects it.
    if (!holds_a) connection.run("set", kValueA, nullptr);
    run.end = Clock::now();
  }

  const Op op_;
  RoundEnd until_;  // set before a round starts, read by the callers during it
  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::vector<Run> runs_;
  std::barrier<> start_;
  std::barrier<> end_;
  std::atomic<bool> stopping_{false};
  std::mutex error_mutex_;
  std::string error_;
  std::vector<std::thread> threads_;
};

void raw_benchmark(benchmark::State& state, Op op, bool timed = false) {
  if (server_url().empty()) {
    state.SkipWithError("set KOVRA_BENCH_POSTGRES_URL or KOVRA_TEST_POSTGRES_URL");
    return;
  }
  Stores::instance();  // drops the table once, then makes sure it exists
  static std::once_flag table_made;
  std::call_once(table_made, [] { Stores::instance().store(1); });

  const int callers = static_cast<int>(state.range(0));
  RawCallers raw(callers, op);
  if (!raw.error().empty()) {
    state.SkipWithError(raw.error().c_str());
    return;
  }
  raw.round();  // untimed, as the store's first round
  std::int64_t items = 0;
  for (auto _ : state) {
    RoundEnd until;
    if (timed) until = Clock::now() + kTimedRound;
    const std::vector<Run>& runs = raw.round(until);
    state.SetIterationTime(seconds_of(runs));
    items += ops_of(runs);
    if (!raw.error().empty()) {
      state.SkipWithError(raw.error().c_str());
      return;
    }
  }
  state.SetItemsProcessed(items);
}

void BM_RawGet(benchmark::State& state) { raw_benchmark(state, Op::kGet); }
void BM_RawSet(benchmark::State& state) { raw_benchmark(state, Op::kSet); }
void BM_RawCompareAndSwap(benchmark::State& state) { raw_benchmark(state, Op::kCompareAndSwap); }
BENCHMARK(BM_RawGet)->Arg(1)->Arg(8)->Arg(32)->UseManualTime();
BENCHMARK(BM_RawSet)->Arg(1)->Arg(8)->Arg(32)->UseManualTime();
BENCHMARK(BM_RawCompareAndSwap)->Arg(1)->Arg(8)->Arg(32)->UseManualTime();
void BM_RawGetFor(benchmark::State& state) { raw_benchmark(state, Op::kGet, true); }
BENCHMARK(BM_RawGetFor)->Arg(8)->Arg(32)->UseManualTime();

}  // namespace
