#pragma once

// The DEBUG spans that trace every store call, shared by both stores: one operation span
// ("SqliteKvStore.get"), and inside it the acquire span around the wait for a pooled connection
// and the query span around the statement. Each span declares all its fields when it opens, in
// a fixed order; the ones known later are recorded as the call goes, the inner span first. A
// field whose step failed stays empty. With DEBUG filtered out for the store's target, opening
// costs one level check and recording does nothing. The pool fields (max_connections, size and
// idle before and after, pool_wait_us) describe the pool the call drew its connection from: for
// a store with a pool per loop (LoopPools), the pool of the caller's loop.
//
//   StoreSpan operation(kSpans);
//   operation.open_operation(StoreOperation::get, {.table = table, .kind = key.kind, ...});
//   auto lease = co_await acquire_connection(pool, max_connections, operation);
//   StoreSpan query(kSpans);
//   query.open_query(StoreOperation::get);
//   const auto start = std::chrono::steady_clock::now();
//   ... run the statement ...
//   record_query_elapsed(query, operation, start);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control/kv/pool.h"
#include "telemetry/log.h"

namespace kovra::control::kv {

enum class StoreOperation : std::uint8_t {
  get,
  set,
  compare_and_swap,
  remove,
  list_keys,
  list_keys_page,
  list_entries,
  list_entries_page,
};

// The operation's name in span names and fields: "get", "delete", "list_entries_page" ...
std::string_view operation_name(StoreOperation operation) noexcept;

// What tells one backend's spans from the other's. Every name is a literal.
struct StoreSpanNames {
  const telemetry::LogTarget& log;
  std::string_view store_type;  // "SqliteKvStore"
  std::string_view db_system;   // "sqlite"
  std::string_view max_connections;
  std::string_view size_before;
  std::string_view idle_before;
  std::string_view size_after;
  std::string_view idle_after;
  std::string_view busy_timeout_ms;  // empty for a backend without one
};

// What an operation span knows when it opens. The optional values are the ones only some
// operations have.
struct OperationStart {
  std::string_view table = {};
  std::string_view kind = {};
  std::uint32_t max_connections = 0;
  std::uint64_t busy_timeout_ms = 0;  // shown only when the backend names the field
  std::optional<bool> expected_present = {};
  std::optional<std::uint64_t> value_bytes = {};
  std::optional<std::uint64_t> limit = {};
};

// One store span, or nothing when the filter rejects the backend's DEBUG spans. Lives on the
// task of the call that opened it and ends there, innermost first.
class StoreSpan {
 public:
  explicit StoreSpan(const StoreSpanNames& names) noexcept : names_(names) {}
  StoreSpan(const StoreSpan&) = delete;
  StoreSpan& operator=(const StoreSpan&) = delete;

  const StoreSpanNames& names() const noexcept { return names_; }

  // Each opens this span, at most once.
  void open_operation(StoreOperation operation, const OperationStart& start);
  void open_query(StoreOperation operation);
  void open_acquire(std::uint32_t max_connections, PoolCounts before);

  template <typename T>
  void record(std::string_view name, const T& value) {
    if (span_) span_->record(name, value);
  }

  // Whether the span is open and records its fields: a caller reads the clock only for one that
  // does.
  bool recording() const noexcept { return span_.has_value(); }

 private:
  bool tracing() const noexcept { return names_.log.enabled(telemetry::Level::debug); }

  const StoreSpanNames& names_;
  std::optional<telemetry::Span> span_;
};

using SteadyClock = std::chrono::steady_clock;

// Whole microseconds of a duration, rounded down; 0 for a negative one.
std::uint64_t saturating_micros(SteadyClock::duration duration) noexcept;

// Records `name` = `value` on the query span, then on the operation span.
template <typename T>
void record_both(StoreSpan& query, StoreSpan& operation, std::string_view name, const T& value) {
  query.record(name, value);
  operation.record(name, value);
}

// `query_elapsed_us`: the time since `start`, read once; or the time from `start` to `end`.
void record_query_elapsed(StoreSpan& query, StoreSpan& operation, SteadyClock::time_point start);
void record_query_elapsed(StoreSpan& query, StoreSpan& operation, SteadyClock::time_point start,
                          SteadyClock::time_point end);

// `rows_returned`.
void record_rows(StoreSpan& query, StoreSpan& operation, std::uint64_t rows);

// The two ends of the wait for a connection. begin_acquire opens `acquire` with the counters
// of the connections before the wait, which also go on the operation span; end_acquire records
// the wait and the counters after it on both, once a connection came.
void begin_acquire(StoreSpan& acquire, StoreSpan& operation, std::uint32_t max_connections,
                   PoolCounts before);
void end_acquire(StoreSpan& acquire, StoreSpan& operation, std::uint64_t waited_us,
                 PoolCounts after);

// One connection for one operation, waited for inside an acquire span (begin_acquire and
// end_acquire over the pool's counters). A pool error propagates unchanged, with nothing after
// the wait recorded.
template <typename Connection>
boost::asio::awaitable<typename ConnectionPool<Connection>::Lease> acquire_connection(
    const ConnectionPool<Connection>& pool, std::uint32_t max_connections, StoreSpan& operation) {
  StoreSpan acquire(operation.names());
  begin_acquire(acquire, operation, max_connections, pool.counts());
  const auto start = SteadyClock::now();
  auto lease = co_await pool.acquire();
  end_acquire(acquire, operation, saturating_micros(SteadyClock::now() - start), pool.counts());
  co_return lease;
}

// acquire_connection when the pool has a connection at hand (ConnectionPool::try_acquire_idle):
// the lease, with the acquire span recorded as acquire_connection records it; nullopt with
// nothing recorded otherwise, for the caller to await acquire_connection. Never waits.
template <typename Connection>
std::optional<typename ConnectionPool<Connection>::Lease> acquire_idle_connection(
    const ConnectionPool<Connection>& pool, std::uint32_t max_connections, StoreSpan& operation) {
  const PoolCounts before = pool.counts();
  const bool timed = operation.recording();
  const auto start = timed ? SteadyClock::now() : SteadyClock::time_point();
  auto lease = pool.try_acquire_idle();
  if (!lease) return std::nullopt;
  const std::uint64_t waited_us = timed ? saturating_micros(SteadyClock::now() - start) : 0;
  StoreSpan acquire(operation.names());
  begin_acquire(acquire, operation, max_connections, before);
  end_acquire(acquire, operation, waited_us, pool.counts());
  return lease;
}

}  // namespace kovra::control::kv
