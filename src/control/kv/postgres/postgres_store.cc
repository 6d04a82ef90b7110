#include "control/kv/postgres/postgres_store.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "control/kv/identifiers.h"
#include "control/kv/pool.h"
#include "control/kv/postgres/connection.h"
#include "control/kv/postgres/queries.h"
#include "control/kv/postgres/statements.h"
#include "telemetry/log.h"
#include "util/env.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control::kv::postgres {
namespace {

constinit telemetry::LogTarget kLog{"kovra::control::kv::postgres"};

using telemetry::Field;
using telemetry::field;
using telemetry::Level;
using Pool = ConnectionPool<PgConnection>;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kDefaultMaxConnections = 10;
constexpr std::string_view kDbSystem = "postgresql";

// --- Telemetry ---

// A DEBUG span of the store. The fields known when it opens are the span's own and show on
// every line inside it. The logger has no way to add fields to an open span, so the fields
// recorded later are reported, in the order recorded, by one DEBUG event "close" inside the
// span when it ends. With debug off for the target, nothing is built or recorded.
class StoreSpan {
 public:
  StoreSpan() noexcept : enabled_(kLog.enabled(Level::debug)) {}
  StoreSpan(const StoreSpan&) = delete;
  StoreSpan& operator=(const StoreSpan&) = delete;

  ~StoreSpan() {
    if (!span_) return;
    try {
      telemetry::detail::write_event(kLog, Level::debug, "close", recorded_);
    } catch (...) {
      // Telemetry must not turn an operation's outcome into another one.
    }
  }

  bool enabled() const noexcept { return enabled_; }

  // Call at most once, and only when enabled().
  void open(std::string_view name, std::initializer_list<Field> fields) {
    span_.emplace(kLog, Level::debug, name, fields);
  }

  // Opens an operation span: the fields every operation carries, then `extra`. Does nothing when
  // the span is not enabled.
  void open_operation(std::string_view name, std::string_view operation, std::string_view table,
                      std::string_view kind, std::uint32_t max_connections,
                      std::initializer_list<Field> extra = {}) {
    if (!enabled_) return;
    std::vector<Field> fields = {field("db.system", kDbSystem), field("db.operation", operation),
                                 field("kovra.kv.table", table), field("kovra.resource.kind", kind),
                                 field("postgres.pool.max_connections", max_connections)};
    fields.insert(fields.end(), extra.begin(), extra.end());
    span_.emplace(kLog, Level::debug, name, std::span<const Field>(fields));
  }

  template <typename T>
  void record(std::string_view name, const T& value) {
    if (span_) recorded_.push_back(field(name, value));
  }

 private:
  bool enabled_;
  std::optional<telemetry::Span> span_;
  std::vector<Field> recorded_;
};

// Whole microseconds since `start` on the steady clock (never negative).
std::uint64_t micros_since(SteadyClock::time_point start) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// Records `name` on the query span, then on the operation span.
template <typename T>
void record_both(StoreSpan& query, StoreSpan& operation, std::string_view name, const T& value) {
  query.record(name, value);
  operation.record(name, value);
}

void record_query_elapsed(StoreSpan& query, StoreSpan& operation, SteadyClock::time_point start) {
  record_both(query, operation, "query_elapsed_us", micros_since(start));
}

void record_rows(StoreSpan& query, StoreSpan& operation, std::uint64_t rows) {
  record_both(query, operation, "rows_returned", rows);
}

// One connection for one operation, with the pool's counters and the wait recorded on the
// operation span and on an acquire span of its own. A pool error propagates unchanged, and
// nothing after the wait is recorded then.
boost::asio::awaitable<Pool::Lease> acquire_connection(const Pool& pool,
                                                       const PostgresPoolSettings& settings,
                                                       StoreSpan& operation) {
  const PoolCounts before = pool.counts();
  operation.record("postgres.pool.size_before", before.size);
  operation.record("postgres.pool.idle_before", before.idle);
  StoreSpan acquire;
  if (acquire.enabled()) {
    acquire.open("PostgresKvStore.acquire_connection",
                 {field("postgres.pool.max_connections", settings.max_connections),
                  field("postgres.pool.size_before", before.size),
                  field("postgres.pool.idle_before", before.idle)});
  }
  const auto start = SteadyClock::now();
  Pool::Lease lease = co_await pool.acquire();
  const std::uint64_t waited = micros_since(start);
  const PoolCounts after = pool.counts();
  for (StoreSpan* span : {&acquire, &operation}) {
    span->record("pool_wait_us", waited);
    span->record("postgres.pool.size_after", after.size);
    span->record("postgres.pool.idle_after", after.idle);
  }
  co_return lease;
}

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

PostgresPoolSettings PostgresPoolSettings::from_env() {
  return {util::env::integer_or<std::uint32_t>(kMaxConnectionsVariable, kDefaultMaxConnections)};
}

struct PostgresKvStore::State {
  State(Pool pool, std::string table, PostgresPoolSettings settings)
      : pool(std::move(pool)),
        table(std::move(table)),
        settings(settings),
        queries(OperationQueries::for_table(this->table)) {}

  // Runs `sql` with `params` as a prepared statement on the leased connection. The statement
  // is sent and awaited on the socket's readiness, so no thread waits for the server.
  boost::asio::awaitable<PgResult> run(Pool::Lease& lease, const std::string& sql,
                                       std::span<const PgParam> params) const {
    return lease->execute_prepared_async(sql, params);
  }

  // The frame of the listings after their operation span is open: a connection, the query
  // span, the statement with its rows fetched, `query_elapsed_us` and `rows_returned`.
  boost::asio::awaitable<PgResult> fetch(StoreSpan& operation, Pool::Lease& lease, StoreSpan& query,
                                         const std::string& sql,
                                         std::span<const PgParam> params) const {
    lease = co_await acquire_connection(pool, settings, operation);
    if (query.enabled()) query.open("PostgresKvStore.query", {});
    const auto start = SteadyClock::now();
    PgResult result = co_await run(lease, sql, params);
    record_query_elapsed(query, operation, start);
    record_rows(query, operation, static_cast<std::uint64_t>(result.rows()));
    co_return result;
  }

  Pool pool;
  const std::string table;
  const PostgresPoolSettings settings;
  const OperationQueries queries;
};

PostgresKvStore::Awaitable<std::shared_ptr<PostgresKvStore>> PostgresKvStore::create(
    util::Runtime& runtime, std::string database_url, std::string table) {
  validate_identifier(table);
  const PostgresPoolSettings settings = PostgresPoolSettings::from_env();
  PoolOptions options;
  options.max_connections = settings.max_connections;
  Pool::Opener opener = [url = std::move(database_url)] {
    return std::make_unique<PgConnection>(url);
  };
  Pool pool = co_await Pool::open(runtime, std::move(options), std::move(opener));

  std::exception_ptr failure;
  {
    Pool::Lease connection;
    try {
      connection = co_await pool.acquire();
      auto work = [&connection, &table] { start_up(*connection, table); };
      co_await util::run_blocking(pool.blocking_pool(), std::move(work));
    } catch (...) {
      failure = std::current_exception();
      if (connection) connection.discard();
    }
  }
  if (failure) {
    pool.close();
    std::rethrow_exception(failure);
  }
  co_return std::shared_ptr<PostgresKvStore>(
      new PostgresKvStore(std::make_unique<State>(std::move(pool), std::move(table), settings)));
}

PostgresKvStore::PostgresKvStore(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}

PostgresKvStore::~PostgresKvStore() = default;

const std::string& PostgresKvStore::table() const noexcept { return state_->table; }

const PostgresPoolSettings& PostgresKvStore::settings() const noexcept { return state_->settings; }

PostgresKvStore::Awaitable<std::optional<std::string>> PostgresKvStore::get(keys::ResourceKey key) {
  const State& s = *state_;
  StoreSpan operation;
  operation.open_operation("PostgresKvStore.get", "get", s.table, key.kind,
                           s.settings.max_connections);
  Pool::Lease lease = co_await acquire_connection(s.pool, s.settings, operation);
  StoreSpan query;
  if (query.enabled()) query.open("PostgresKvStore.query", {});
  const auto start = SteadyClock::now();
  const PgParam params[] = {PgParam::text(key.ns), PgParam::text(key.path), PgParam::text(key.kind),
                            PgParam::text(key.name)};
  const PgResult result = co_await s.run(lease, s.queries.get, params);
  record_query_elapsed(query, operation, start);
  if (result.rows() == 0) {
    record_rows(query, operation, 0);
    co_return std::nullopt;
  }
  std::string value(result.bytes(0, result.column("value")));
  record_both(query, operation, "value_bytes", static_cast<std::uint64_t>(value.size()));
  record_rows(query, operation, 1);
  co_return value;
}

PostgresKvStore::Awaitable<void> PostgresKvStore::set(keys::ResourceKey key, std::string value) {
  const State& s = *state_;
  StoreSpan operation;
  operation.open_operation("PostgresKvStore.set", "set", s.table, key.kind,
                           s.settings.max_connections, {field("value_bytes", value.size())});
  Pool::Lease lease = co_await acquire_connection(s.pool, s.settings, operation);
  StoreSpan query;
  if (query.enabled()) query.open("PostgresKvStore.query", {});
  const auto start = SteadyClock::now();
  const PgParam params[] = {PgParam::text(key.ns), PgParam::text(key.path), PgParam::text(key.kind),
                            PgParam::text(key.name), PgParam::bytes(value)};
  const PgResult result = co_await s.run(lease, s.queries.set, params);
  record_query_elapsed(query, operation, start);
  record_both(query, operation, "rows_affected", result.rows_affected());
}

PostgresKvStore::Awaitable<bool> PostgresKvStore::compare_and_swap(
    keys::ResourceKey key, std::optional<std::string> expected, std::string new_value) {
  const State& s = *state_;
  StoreSpan operation;
  operation.open_operation(
      "PostgresKvStore.compare_and_swap", "compare_and_swap", s.table, key.kind,
      s.settings.max_connections,
      {field("expected_present", expected.has_value()), field("value_bytes", new_value.size())});
  // Parameters are bound before the connection is taken; the expected value is $6.
  std::vector<PgParam> params = {PgParam::text(key.ns), PgParam::text(key.path),
                                 PgParam::text(key.kind), PgParam::text(key.name),
                                 PgParam::bytes(new_value)};
  if (expected) params.push_back(PgParam::bytes(*expected));
  const std::string& sql = expected ? s.queries.compare_and_swap : s.queries.insert_if_absent;

  Pool::Lease lease = co_await acquire_connection(s.pool, s.settings, operation);
  StoreSpan query;
  if (query.enabled()) query.open("PostgresKvStore.query", {});
  const auto start = SteadyClock::now();
  const PgResult result = co_await s.run(lease, sql, params);
  record_query_elapsed(query, operation, start);
  const std::uint64_t affected = result.rows_affected();
  record_both(query, operation, "rows_affected", affected);
  co_return affected == 1;
}

PostgresKvStore::Awaitable<void> PostgresKvStore::remove(keys::ResourceKey key) {
  const State& s = *state_;
  StoreSpan operation;
  operation.open_operation("PostgresKvStore.delete", "delete", s.table, key.kind,
                           s.settings.max_connections);
  Pool::Lease lease = co_await acquire_connection(s.pool, s.settings, operation);
  StoreSpan query;
  if (query.enabled()) query.open("PostgresKvStore.query", {});
  const auto start = SteadyClock::now();
  const PgParam params[] = {PgParam::text(key.ns), PgParam::text(key.path), PgParam::text(key.kind),
                            PgParam::text(key.name)};
  const PgResult result = co_await s.run(lease, s.queries.remove, params);
  record_query_elapsed(query, operation, start);
  record_both(query, operation, "rows_affected", result.rows_affected());
}

PostgresKvStore::Awaitable<std::vector<keys::ResourceKey>> PostgresKvStore::list_keys(
    keys::ResourceList list) {
  const State& s = *state_;
  StoreSpan operation;
  operation.open_operation("PostgresKvStore.list_keys", "list_keys", s.table,
                           list.kind ? std::string_view(*list.kind) : "*",
                           s.settings.max_connections);
  std::vector<PgParam> params = {PgParam::text(list.ns), PgParam::text(list.path)};
  if (list.kind) params.push_back(PgParam::text(*list.kind));
  const std::string& sql = list.kind ? s.queries.list_keys_of_kind : s.queries.list_keys;
  Pool::Lease lease;
  StoreSpan query;
  const PgResult result = co_await s.fetch(operation, lease, query, sql, params);
  co_return keys_of(result);
}

PostgresKvStore::Awaitable<std::vector<keys::ResourceKey>> PostgresKvStore::list_keys_page(
    keys::ResourceList list, std::optional<std::string> before, std::uint64_t limit) {
  if (limit == 0) co_return std::vector<keys::ResourceKey>{};
  if (!list.kind) throw Error(std::string(kPagedListingNeedsKind));
  const State& s = *state_;
  StoreSpan operation;
  operation.open_operation("PostgresKvStore.list_keys_page", "list_keys_page", s.table, *list.kind,
                           s.settings.max_connections, {field("limit", limit)});
  std::vector<PgParam> params = {PgParam::text(list.ns), PgParam::text(list.path),
                                 PgParam::text(*list.kind)};
  if (before) params.push_back(PgParam::text(*before));
  params.push_back(PgParam::int64(limit_parameter(limit)));
  const std::string& sql = before ? s.queries.list_keys_page_before : s.queries.list_keys_page;
  Pool::Lease lease;
  StoreSpan query;
  const PgResult result = co_await s.fetch(operation, lease, query, sql, params);
  co_return keys_of(result);
}

PostgresKvStore::Awaitable<std::vector<Entry>> PostgresKvStore::list_entries_page(
    keys::ResourceList list, std::optional<std::string> before, std::uint64_t limit) {
  if (limit == 0) co_return std::vector<Entry>{};
  if (!list.kind) throw Error(std::string(kPagedListingNeedsKind));
  const State& s = *state_;
  StoreSpan operation;
  operation.open_operation("PostgresKvStore.list_entries_page", "list_entries_page", s.table,
                           *list.kind, s.settings.max_connections, {field("limit", limit)});
  std::vector<PgParam> params = {PgParam::text(list.ns), PgParam::text(list.path),
                                 PgParam::text(*list.kind)};
  if (before) params.push_back(PgParam::text(*before));
  params.push_back(PgParam::int64(limit_parameter(limit)));
  const std::string& sql =
      before ? s.queries.list_entries_page_before : s.queries.list_entries_page;
  Pool::Lease lease;
  StoreSpan query;
  const PgResult result = co_await s.fetch(operation, lease, query, sql, params);
  std::uint64_t value_bytes = 0;
  std::vector<Entry> entries = entries_of(result, value_bytes);
  record_both(query, operation, "value_bytes", value_bytes);
  co_return entries;
}

PostgresKvStore::Awaitable<std::vector<Entry>> PostgresKvStore::list_entries(
    keys::ResourceList list) {
  const State& s = *state_;
  StoreSpan operation;
  operation.open_operation("PostgresKvStore.list_entries", "list_entries", s.table,
                           list.kind ? std::string_view(*list.kind) : "*",
                           s.settings.max_connections);
  std::vector<PgParam> params = {PgParam::text(list.ns), PgParam::text(list.path)};
  if (list.kind) params.push_back(PgParam::text(*list.kind));
  const std::string& sql = list.kind ? s.queries.list_entries_of_kind : s.queries.list_entries;
  Pool::Lease lease;
  StoreSpan query;
  const PgResult result = co_await s.fetch(operation, lease, query, sql, params);
  std::uint64_t value_bytes = 0;
  std::vector<Entry> entries = entries_of(result, value_bytes);
  record_both(query, operation, "value_bytes", value_bytes);
  co_return entries;
}

}  // namespace kovra::control::kv::postgres
