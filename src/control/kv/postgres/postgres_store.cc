#include "control/kv/postgres/postgres_store.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "control/kv/identifiers.h"
#include "control/kv/pool.h"
#include "control/kv/postgres/connection.h"
#include "control/kv/postgres/database.h"
#include "control/kv/postgres/queries.h"
#include "control/kv/postgres/statements.h"
#include "control/kv/store_spans.h"
#include "telemetry/log.h"
#include "util/env.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control::kv::postgres {
namespace {

constinit telemetry::LogTarget kLog{"kovra::control::kv::postgres"};

// The default pool: kConnectionsPerLoop for each event loop, within [kFewestConnections,
// kMostConnections]. A loop's reads share its connection in pipelined batches
// (PgDatabase::read), but each write holds a connection for its round trip, and at thousands of
// streams the sends and reply writes of a loop come several at once: with 10 connections over 8
// loops (one or two each) SendMessage took 2.8 s at 3,000 streams, with 64 it took 0.76 s. Four
// per loop let a loop's writes overlap without a node taking much of the server: PostgreSQL
// allows 100 connections by default (3 kept for superusers), and two nodes on one server, each
// with the local scheduler's 10 beside the store's 32, hold 84. A deployment that runs more
// nodes on one server lowers KOVRA_POSTGRES_MAX_CONNECTIONS, one with many writers and room on
// its server raises it.
constexpr std::uint32_t kConnectionsPerLoop = 4;
constexpr std::uint32_t kFewestConnections = 10;
constexpr std::uint32_t kMostConnections = 32;

constinit StoreSpanNames kSpans{kLog,
                                "PostgresKvStore",
                                "postgresql",
                                "postgres.pool.max_connections",
                                "postgres.pool.size_before",
                                "postgres.pool.idle_before",
                                "postgres.pool.size_after",
                                "postgres.pool.idle_after",
                                {}};

// --- Start-up ---

bool contains(const std::set<std::string, std::less<>>& set, std::string_view name) {
  return set.find(name) != set.end();
}

// Turns a table of an older layout into the current one, on the connection that holds the
// schema lock, inside the start-up transaction. A table of the current shape, or no table,
// is left alone.
void migrate_legacy_table(PgConnection& connection, const std::string& table) {
  const PgParam table_param[] = {PgParam::text(table)};
  const PgResult columns = connection.execute(
      "SELECT column_name FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = $1",
      table_param);
  std::set<std::string, std::less<>> names;
  for (int row = 0; row < columns.rows(); ++row) {
    try {
      names.emplace(columns.text(row, 0));
    } catch (const Error&) {
      // A name that cannot be read as text names no column we look for.
    }
  }
  if (contains(names, "namespace") && contains(names, "parent_path")) return;
  if (names.empty()) return;
  if (!contains(names, "key")) throw Error("cannot migrate {}: expected legacy key column", table);

  // The derived names must fit PostgreSQL's identifiers before anything is dropped: the
  // server would silently cut them, and the DROP below could then hit another table.
  validate_migration_identifiers(SqlDialect::kPostgres, table);
  const std::string migration = migration_table_name(table);
  const bool has_namespace = contains(names, "namespace");

  connection.execute("DROP TABLE IF EXISTS " + quoted_identifier(migration));
  connection.execute(create_migration_table_statement(migration));
  const PgResult legacy = connection.execute(
      fmt::format("SELECT {} FROM {}", has_namespace ? "namespace, key, value" : "key, value",
                  quoted_identifier(table)));
  const std::string insert = insert_query(migration);
  if (legacy.rows() > 0) {
    const int key_column = legacy.column("key");
    const int value_column = legacy.column("value");
    const int namespace_column = has_namespace ? legacy.column("namespace") : -1;
    for (int row = 0; row < legacy.rows(); ++row) {
      const std::string_view key = legacy.text(row, key_column);
      const std::string_view value = legacy.bytes(row, value_column);
      std::optional<std::string_view> ns;
      if (has_namespace) ns = legacy.text(row, namespace_column);
      const keys::ResourceKey converted = legacy_row_key(ns, key);
      const PgParam params[] = {PgParam::text(converted.ns), PgParam::text(converted.path),
                                PgParam::text(converted.kind), PgParam::text(converted.name),
                                PgParam::bytes(value)};
      connection.execute(insert, params);
    }
  }
  connection.execute("DROP TABLE " + quoted_identifier(table));
  connection.execute("ALTER TABLE " + quoted_identifier(migration) + " RENAME TO " +
                     quoted_identifier(table));
  connection.execute(rename_migration_index_statement(table, migration));
}

// Start-up's statements on C, in order. On any failure C is closed at once: the server rolls
// the transaction back and ends the session, which releases the lock without an unlock
// statement.
void start_up(PgConnection& connection, const std::string& table) {
  const std::string lock_key = fmt::format("kovra_kv_store:{}:schema", table);
  const PgParam lock_param[] = {PgParam::text(lock_key)};
  try {
    connection.execute("SELECT pg_advisory_lock(hashtext($1))", lock_param);
    connection.execute("BEGIN");
    migrate_legacy_table(connection, table);
    connection.execute(create_table_statement(table));
    // Committed before the unlock, so the next node to get the lock sees the result.
    connection.execute("COMMIT");
    connection.execute("SELECT pg_advisory_unlock(hashtext($1))", lock_param);
  } catch (...) {
    connection.close();
    throw;
  }
}

// --- Operations ---

std::vector<keys::ResourceKey> keys_of(const PgResult& result) {
  std::vector<keys::ResourceKey> keys;
  keys.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) keys.push_back(key_from_row(result.raw(), row));
  return keys;
}

std::vector<Entry> entries_of(const PgResult& result, std::uint64_t& value_bytes) {
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(result.rows()));
  value_bytes = 0;
  if (result.rows() == 0) return entries;
  const int value_column = result.column("value");
  for (int row = 0; row < result.rows(); ++row) {
    std::string value(result.bytes(row, value_column));
    keys::ResourceKey key = key_from_row(result.raw(), row);
    value_bytes += value.size();
    entries.push_back(Entry{std::move(key), std::move(value)});
  }
  return entries;
}

// Clamps a page size to the signed 64-bit LIMIT parameter; past 2^63 - 1 nothing more fits.
std::int64_t limit_parameter(std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(limit, kMax));
}

}  // namespace

std::uint32_t PostgresPoolSettings::default_max_connections(std::size_t loops) noexcept {
  const std::uint64_t per_loops = std::uint64_t{kConnectionsPerLoop} * loops;
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(per_loops, kFewestConnections, kMostConnections));
}

PostgresPoolSettings PostgresPoolSettings::from_env(std::size_t loops) {
  return {util::env::integer_or<std::uint32_t>(kMaxConnectionsVariable,
                                               default_max_connections(loops))};
}

struct PostgresKvStore::State {
  State(PgDatabase database, std::string table, PostgresPoolSettings settings)
      : database(std::move(database)),
        table(std::move(table)),
        settings(settings),
        queries(OperationQueries::for_table(this->table)) {}

  // Opens the operation span of `operation` on a key of (or a list of) `kind`. On a loop: the
  // pool fields describe the pool of the caller's loop.
  void open(StoreSpan& span, StoreOperation operation, std::string_view kind,
            OperationStart start = {}) const {
    start.table = table;
    start.kind = kind;
    start.max_connections = database.loop_pool().options().max_connections;
    span.open_operation(operation, start);
  }

  // One statement of `operation` after its span is open: a connection of the caller's loop, the
  // query span, `sql` with `params` as a prepared statement, `query_elapsed_us`, then
  // `handle(result, query)` with the query span still open. The statement is sent and awaited
  // on the socket's readiness, so no thread waits for the server. A read (`read`) that comes while
  // another read runs on the loop joins the batch that read sends next instead (PgDatabase::
  // ride): its acquire span records no wait, and its query span the batch.
  template <typename Handle>
  boost::asio::awaitable<std::invoke_result_t<Handle&, const PgResult&, StoreSpan&>> run(
      StoreSpan& span, StoreOperation operation, const std::string& sql,
      std::span<const PgParam> params, Handle handle, bool read = false) const {
    const PgDatabase::Pool& pool = database.loop_pool();
    const std::uint32_t max_connections = pool.options().max_connections;
    std::optional<PgDatabase::Lease> lease;
    if (read && database.can_ride()) {
      StoreSpan acquire(kSpans);
      begin_acquire(acquire, span, max_connections, pool.counts());
      end_acquire(acquire, span, 0, pool.counts());
    } else if (!(lease = acquire_idle_connection(pool, max_connections, span))) {
      lease = co_await acquire_connection(pool, max_connections, span);
    }
    StoreSpan query(kSpans);
    query.open_query(operation);
    // The clock is read only for spans that show it.
    const bool timed = query.recording();
    const auto start = timed ? SteadyClock::now() : SteadyClock::time_point();
    std::optional<PgResult> result;
    if (!lease) result = co_await database.ride(sql, params);
    if (!result) {
      // No batch answered the read: it runs on a connection of its own.
      if (!lease) lease = co_await pool.acquire();
      result = read ? co_await database.read(*lease, sql, params)
                    : co_await database.execute(*lease, sql, params);
    }
    if (timed) record_query_elapsed(query, span, start);
    co_return handle(*result, query);
  }

  const PgDatabase database;
  const std::string table;
  const PostgresPoolSettings settings;
  const OperationQueries queries;
};

PostgresKvStore::Awaitable<std::shared_ptr<PostgresKvStore>> PostgresKvStore::create(
    util::Runtime& runtime, std::string database_url, std::string table,
    PostgresPoolSettings settings) {
  validate_identifier(table);
  PgDatabase database = co_await PgDatabase::open(runtime, std::move(database_url),
                                                  {.max_connections = settings.max_connections});

  std::exception_ptr failure;
  try {
    auto work = [&table](PgConnection& connection) { start_up(connection, table); };
    co_await database.run_blocking(std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    database.close();
    std::rethrow_exception(failure);
  }
  co_return std::shared_ptr<PostgresKvStore>(new PostgresKvStore(
      std::make_unique<State>(std::move(database), std::move(table), settings)));
}

PostgresKvStore::PostgresKvStore(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}

PostgresKvStore::~PostgresKvStore() = default;

const std::string& PostgresKvStore::table() const noexcept { return state_->table; }

const PostgresPoolSettings& PostgresKvStore::settings() const noexcept { return state_->settings; }

// The operations, each on the caller's loop (the public members below put them there).
namespace {

boost::asio::awaitable<std::optional<std::string>> get_on_loop(const PostgresKvStore::State& s,
                                                               keys::ResourceKey key) {
  StoreSpan span(kSpans);
  s.open(span, StoreOperation::get, key.kind);
  const PgParam params[] = {PgParam::text(key.ns), PgParam::text(key.path), PgParam::text(key.kind),
                            PgParam::text(key.name)};
  auto handle = [&span](const PgResult& result, StoreSpan& query) -> std::optional<std::string> {
    if (result.rows() == 0) {
      record_rows(query, span, 0);
      return std::nullopt;
    }
    std::string value(result.bytes(0, result.column("value")));
    record_both(query, span, "value_bytes", value.size());
    record_rows(query, span, 1);
    return value;
  };
  co_return co_await s.run(span, StoreOperation::get, s.queries.get, params, std::move(handle),
                           true);
}

boost::asio::awaitable<void> set_on_loop(const PostgresKvStore::State& s, keys::ResourceKey key,
                                         std::string value) {
  StoreSpan span(kSpans);
  s.open(span, StoreOperation::set, key.kind, {.value_bytes = value.size()});
  const PgParam params[] = {PgParam::text(key.ns), PgParam::text(key.path), PgParam::text(key.kind),
                            PgParam::text(key.name), PgParam::bytes(value)};
  auto handle = [&span](const PgResult& result, StoreSpan& query) {
    record_both(query, span, "rows_affected", result.rows_affected());
  };
  co_await s.run(span, StoreOperation::set, s.queries.set, params, std::move(handle));
}

boost::asio::awaitable<bool> compare_and_swap_on_loop(const PostgresKvStore::State& s,
                                                      keys::ResourceKey key,
                                                      std::optional<std::string> expected,
                                                      std::string new_value) {
  StoreSpan span(kSpans);
  s.open(span, StoreOperation::compare_and_swap, key.kind,
         {.expected_present = expected.has_value(), .value_bytes = new_value.size()});
  // The expected value, when there is one, is $6.
  std::vector<PgParam> params = {PgParam::text(key.ns), PgParam::text(key.path),
                                 PgParam::text(key.kind), PgParam::text(key.name),
                                 PgParam::bytes(new_value)};
  if (expected) params.push_back(PgParam::bytes(*expected));
  const std::string& sql = expected ? s.queries.compare_and_swap : s.queries.insert_if_absent;
  auto handle = [&span](const PgResult& result, StoreSpan& query) {
    const std::uint64_t affected = result.rows_affected();
    record_both(query, span, "rows_affected", affected);
    return affected == 1;
  };
  co_return co_await s.run(span, StoreOperation::compare_and_swap, sql, params, std::move(handle));
}

boost::asio::awaitable<void> remove_on_loop(const PostgresKvStore::State& s,
                                            keys::ResourceKey key) {
  StoreSpan span(kSpans);
  s.open(span, StoreOperation::remove, key.kind);
  const PgParam params[] = {PgParam::text(key.ns), PgParam::text(key.path), PgParam::text(key.kind),
                            PgParam::text(key.name)};
  auto handle = [&span](const PgResult& result, StoreSpan& query) {
    record_both(query, span, "rows_affected", result.rows_affected());
  };
  co_await s.run(span, StoreOperation::remove, s.queries.remove, params, std::move(handle));
}

// Converts a listing's rows: `rows_returned`, and for entries `value_bytes` once every row
// was read.
template <typename Result>
auto listing_handler(StoreSpan& span) {
  return [&span](const PgResult& result, StoreSpan& query) {
    record_rows(query, span, static_cast<std::uint64_t>(result.rows()));
    if constexpr (std::is_same_v<Result, Entry>) {
      std::uint64_t value_bytes = 0;
      std::vector<Entry> entries = entries_of(result, value_bytes);
      record_both(query, span, "value_bytes", value_bytes);
      return entries;
    } else {
      return keys_of(result);
    }
  };
}

// list_keys and list_entries.
template <typename Result>
boost::asio::awaitable<std::vector<Result>> run_list(const PostgresKvStore::State& s,
                                                     keys::ResourceList list) {
  constexpr bool kEntries = std::is_same_v<Result, Entry>;
  constexpr StoreOperation operation =
      kEntries ? StoreOperation::list_entries : StoreOperation::list_keys;
  StoreSpan span(kSpans);
  s.open(span, operation, list.kind ? std::string_view(*list.kind) : "*");
  std::vector<PgParam> params = {PgParam::text(list.ns), PgParam::text(list.path)};
  if (list.kind) params.push_back(PgParam::text(*list.kind));
  const OperationQueries& q = s.queries;
  const std::string& sql = kEntries ? (list.kind ? q.list_entries_of_kind : q.list_entries)
                                    : (list.kind ? q.list_keys_of_kind : q.list_keys);
  auto handle = listing_handler<Result>(span);
  co_return co_await s.run(span, operation, sql, params, std::move(handle), true);
}

// list_keys_page and list_entries_page.
template <typename Result>
boost::asio::awaitable<std::vector<Result>> run_page(const PostgresKvStore::State& s,
                                                     keys::ResourceList list,
                                                     std::optional<std::string> before,
                                                     std::uint64_t limit) {
  if (limit == 0) co_return std::vector<Result>{};
  if (!list.kind) throw Error(std::string(kPagedListingNeedsKind));
  constexpr bool kEntries = std::is_same_v<Result, Entry>;
  constexpr StoreOperation operation =
      kEntries ? StoreOperation::list_entries_page : StoreOperation::list_keys_page;
  StoreSpan span(kSpans);
  s.open(span, operation, *list.kind, {.limit = limit});
  std::vector<PgParam> params = {PgParam::text(list.ns), PgParam::text(list.path),
                                 PgParam::text(*list.kind)};
  if (before) params.push_back(PgParam::text(*before));
  params.push_back(PgParam::int64(limit_parameter(limit)));
  const OperationQueries& q = s.queries;
  const std::string& sql = kEntries ? (before ? q.list_entries_page_before : q.list_entries_page)
                                    : (before ? q.list_keys_page_before : q.list_keys_page);
  auto handle = listing_handler<Result>(span);
  co_return co_await s.run(span, operation, sql, params, std::move(handle), true);
}

}  // namespace

PostgresKvStore::Awaitable<std::optional<std::string>> PostgresKvStore::get(keys::ResourceKey key) {
  return state_->database.on_loop(get_on_loop(*state_, std::move(key)));
}

PostgresKvStore::Awaitable<void> PostgresKvStore::set(keys::ResourceKey key, std::string value) {
  return state_->database.on_loop(set_on_loop(*state_, std::move(key), std::move(value)));
}

PostgresKvStore::Awaitable<bool> PostgresKvStore::compare_and_swap(
    keys::ResourceKey key, std::optional<std::string> expected, std::string new_value) {
  return state_->database.on_loop(
      compare_and_swap_on_loop(*state_, std::move(key), std::move(expected), std::move(new_value)));
}

PostgresKvStore::Awaitable<void> PostgresKvStore::remove(keys::ResourceKey key) {
  return state_->database.on_loop(remove_on_loop(*state_, std::move(key)));
}

PostgresKvStore::Awaitable<std::vector<keys::ResourceKey>> PostgresKvStore::list_keys(
    keys::ResourceList list) {
  return state_->database.on_loop(run_list<keys::ResourceKey>(*state_, std::move(list)));
}

PostgresKvStore::Awaitable<std::vector<keys::ResourceKey>> PostgresKvStore::list_keys_page(
    keys::ResourceList list, std::optional<std::string> before, std::uint64_t limit) {
  return state_->database.on_loop(
      run_page<keys::ResourceKey>(*state_, std::move(list), std::move(before), limit));
}

PostgresKvStore::Awaitable<std::vector<Entry>> PostgresKvStore::list_entries_page(
    keys::ResourceList list, std::optional<std::string> before, std::uint64_t limit) {
  return state_->database.on_loop(
      run_page<Entry>(*state_, std::move(list), std::move(before), limit));
}

PostgresKvStore::Awaitable<std::vector<Entry>> PostgresKvStore::list_entries(
    keys::ResourceList list) {
  return state_->database.on_loop(run_list<Entry>(*state_, std::move(list)));
}

PostgresKvStore::Awaitable<void> PostgresKvStore::close() {
  state_->database.close();
  co_return;
}

}  // namespace kovra::control::kv::postgres
