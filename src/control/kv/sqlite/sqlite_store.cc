#include "control/kv/sqlite/sqlite_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include "control/kv/identifiers.h"
#include "control/kv/sqlite/checkpointer.h"
#include "control/kv/sqlite/connection.h"
#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/operation_statements.h"
#include "control/kv/sqlite/readers.h"
#include "control/kv/sqlite/shared_lock_hold.h"
#include "control/kv/sqlite/statements.h"
#include "control/kv/sqlite/write_log.h"
#include "control/kv/sqlite/writer.h"
#include "control/kv/store_spans.h"
#include "telemetry/log.h"
#include "util/env.h"
#include "util/error.h"
#include "util/file.h"
#include "util/runtime.h"

namespace kovra::control::kv::sqlite {
namespace asio = boost::asio;

namespace {

constinit telemetry::LogTarget kLog{"kovra::control::kv::sqlite"};
// The ids of the process's stores, which tell their write marks apart.
constinit std::atomic<std::uint64_t> next_store_id{1};
constinit StoreSpanNames kSpans{kLog,
                                "SqliteKvStore",
                                "sqlite",
                                "sqlite.pool.max_connections",
                                "sqlite.pool.size_before",
                                "sqlite.pool.idle_before",
                                "sqlite.pool.size_after",
                                "sqlite.pool.idle_after",
                                "sqlite.busy_timeout_ms"};

void bind_key(Statement& statement, const keys::ResourceKey& key) {
  statement.bind_text(1, key.ns);
  statement.bind_text(2, key.path);
  statement.bind_text(3, key.kind);
  statement.bind_text(4, key.name);
}

// The column names of `table` by "PRAGMA table_info"; empty when there is no such table. A row
// whose name cannot be read as text is skipped.
std::set<std::string, std::less<>> table_columns(Database& database, std::string_view table) {
  std::set<std::string, std::less<>> columns;
  Statement info = database.prepare("PRAGMA table_info(" + quoted_identifier(table) + ")");
  const int name = info.column_index("name");
  while (info.step()) {
    try {
      columns.insert(info.text(name, "name"));
    } catch (const Error&) {
      // Not a name; nothing to compare against.
    }
  }
  return columns;
}

// Inspects `table` and migrates a table of an older layout in place (see SqliteKvStore::create).
// Every legacy row is read and converted before anything is written, and the drop, the
// re-creation and the inserts share one transaction, so any failure leaves the old table intact.
void migrate_legacy_table(Database& database, const std::string& table) {
  const auto columns = table_columns(database, table);
  if (columns.empty()) return;
  if (columns.contains("namespace") && columns.contains("parent_path")) return;
  if (!columns.contains("key")) throw Error("cannot migrate {}: expected legacy key column", table);
  validate_migration_identifiers(SqlDialect::kSqlite, table);
  const bool with_namespace = columns.contains("namespace");

  Transaction transaction(database);
  std::vector<Entry> rows;
  {
    const std::string q = quoted_identifier(table);
    Statement select = database.prepare(with_namespace ? "SELECT namespace, key, value FROM " + q
                                                       : "SELECT key, value FROM " + q);
    while (select.step()) {
      std::string key = select.text("key");
      std::string value = select.bytes("value");
      std::optional<std::string> ns;
      if (with_namespace) ns = select.text("namespace");
      rows.push_back(Entry{legacy_row_key(ns, key), std::move(value)});
    }
  }  // the select is finalized before its table is dropped

  database.execute("DROP TABLE " + quoted_identifier(table));
  database.execute(create_migration_table_statement(table));
  Statement insert = database.prepare(set_query(table));
  for (const Entry& row : rows) {
    StatementUse use(insert);
    bind_key(insert, row.key);
    insert.bind_bytes(5, row.value);
    insert.step();
  }
  transaction.commit();
}

}  // namespace

SqlitePoolSettings SqlitePoolSettings::from_env() {
  SqlitePoolSettings settings;
  settings.max_connections =
      util::env::integer_or<std::uint32_t>(kMaxConnectionsVariable, settings.max_connections);
  settings.busy_timeout =
      Millis(util::env::integer_or_keep_zero<std::uint64_t>(kBusyTimeoutVariable, 5000));
  settings.max_queued_writes =
      util::env::integer_or<std::uint32_t>(kMaxQueuedWritesVariable, settings.max_queued_writes);
  settings.max_group_writes =
      util::env::integer_or<std::uint32_t>(kMaxGroupWritesVariable, settings.max_group_writes);
  return settings;
}

struct SqliteKvStore::Impl {
  Impl(std::string table, SqlitePoolSettings settings, std::unique_ptr<Checkpointer> checkpointer,
       std::unique_ptr<Readers> readers, std::unique_ptr<Writer> writer,
       std::unique_ptr<SharedLockHold> shared_lock)
      : table(std::move(table)),
        settings(settings),
        statements(operation_statements(this->table)),
        checkpointer(std::move(checkpointer)),
        readers(std::move(readers)),
        writer(std::move(writer)),
        shared_lock(std::move(shared_lock)) {}

  // Opens the operation span of `operation` on a key of (or a list of) `kind`, drawing on a
  // source of at most `max_connections` connections.
  void open(StoreSpan& span, StoreOperation operation, std::string_view kind,
            std::uint32_t max_connections, OperationStart start = {}) const {
    start.table = table;
    start.kind = kind;
    start.max_connections = max_connections;
    start.busy_timeout_ms = settings.busy_timeout.count();
    span.open_operation(operation, start);
  }

  // One read of `operation` on a key of (or a list of) `kind`, inline on the calling thread:
  // the operation span, a read connection inside the acquire span, `work(connection)` inside the
  // query span, `query_elapsed_us`, then `handle(outcome, query, operation span)` with the query
  // span still open.
  template <typename Work, typename Handle>
  auto read(StoreOperation operation, std::string_view kind, OperationStart start, Work work,
            Handle handle) const {
    check_open();
    StoreSpan span(kSpans);
    const bool on_loop = readers->on_loop();
    open(span, operation, kind, on_loop ? 1 : settings.max_connections, start);
    Readers::Lease lease = read_connection(span, on_loop);
    StoreSpan query(kSpans);
    query.open_query(operation);
    // The clock is read only for a span that shows it: a read is short enough for two clock
    // reads to count.
    const bool traced = tracing();
    const auto began = traced ? SteadyClock::now() : SteadyClock::time_point();
    auto outcome = work(*lease);
    if (traced) record_query_elapsed(query, span, began);
    return handle(std::move(outcome), query, span);
  }

  // A read connection for the calling thread, inside its acquire span.
  Readers::Lease read_connection(StoreSpan& span, bool on_loop) const {
    if (!tracing()) return readers->acquire();
    const Readers::Counts before = readers->counts();
    StoreSpan acquire(kSpans);
    begin_acquire(acquire, span, before.max, {before.size, before.idle});
    const auto asked = SteadyClock::now();
    Readers::Lease lease = readers->acquire();
    const auto waited = saturating_micros(SteadyClock::now() - asked);
    // A loop's own connection is in use now; the shared ones say for themselves.
    const Readers::Counts after = on_loop ? Readers::Counts{1, 0, 1} : readers->counts();
    end_acquire(acquire, span, waited, {after.size, after.idle});
    return lease;
  }

  // One write of `operation` on a key of `kind` through the writer: the operation span, the
  // acquire span around the wait for the writer, `work(connection)` run by the writer, and
  // the query span with the write's `query_elapsed_us` and `rows_affected`. Gives the rows that
  // the write changed.
  template <typename Work>
  asio::awaitable<std::int64_t> write(StoreOperation operation, std::string_view kind,
                                      OperationStart start, Work work) const {
    check_open();
    StoreSpan span(kSpans);
    open(span, operation, kind, 1, start);
    std::optional<StoreSpan> acquire;
    acquire.emplace(kSpans);
    begin_acquire(*acquire, span, 1, {1, tracing() && writer->idle() ? 1u : 0u});
    const auto asked = SteadyClock::now();
    WriteReport report;
    std::int64_t changes = 0;
    std::exception_ptr error;
    try {
      changes = co_await writer->write(std::move(work), &report);
    } catch (...) {
      error = std::current_exception();
    }
    // A write that never reached the writer (its wait for room was cancelled) records nothing
    // after the wait.
    if (report.started == WriteReport::Clock::time_point()) std::rethrow_exception(error);
    end_acquire(*acquire, span, saturating_micros(report.started - asked), {1, 0});
    acquire.reset();
    StoreSpan query(kSpans);
    query.open_query(operation);
    if (error) std::rethrow_exception(error);
    record_query_elapsed(query, span, report.started, report.finished);
    record_both(query, span, "rows_affected", static_cast<std::uint64_t>(changes));
    co_return changes;
  }

  static bool tracing() noexcept { return kLog.enabled(telemetry::Level::debug); }

  void check_open() const {
    if (closed.load(std::memory_order_acquire)) throw Error(std::string(kStoreClosed));
  }

  const std::string& text(Slot slot) const noexcept { return statements[slot]; }

  const std::string table;
  const SqlitePoolSettings settings;
  const OperationStatements statements;
  // The writer goes first: it finishes what is queued before the readers close, and its
  // connection closes before the checkpointer it hands its checkpoints to.
  const std::unique_ptr<Checkpointer> checkpointer;
  const std::unique_ptr<Readers> readers;
  const std::unique_ptr<Writer> writer;
  // Spares the connections above the system calls of the file's SHARED lock. Released first,
  // so that the last connection to close can fold the log into the file as it would without.
  const std::unique_ptr<SharedLockHold> shared_lock;
  // The writer's account of its writes (used only by its jobs), and the id of its marks.
  const std::unique_ptr<WriteLog> write_log = std::make_unique<WriteLog>();
  const std::uint64_t id = next_store_id.fetch_add(1, std::memory_order_relaxed);
  // Set by close; read by every operation as it starts.
  std::atomic<bool> closed{false};
};

namespace {

using Impl = SqliteKvStore::Impl;

// Steps through one listing (unpaged or paged) on `connection`: runs `slot` with its parameters
// bound by `bind` and hands each row to `row(key, value)` (the value empty unless kValues), both
// valid only during the call; the first row that cannot be read fails the whole call. With
// `of_kind`, a listing whose query matches its namespace, path and kind exactly, those three
// are taken from it and only each row's name is read (the query need select no other column
// of the key).
template <bool kValues, typename Bind, typename Row>
void step_listing(SqliteConnection& connection, const Impl& store, Slot slot, Bind bind,
                  const keys::ResourceList* of_kind, Row row) {
  StatementUse statement(connection.cached(slot, store.text(slot)));
  bind(*statement);
  // The columns are looked up at the first row, as each row's read would: a listing of no rows
  // never fails on them.
  int value_column = -1;
  int name_column = -1;               // of_kind's
  std::optional<KeyColumns> columns;  // the others'
  keys::ResourceKey key;              // one row's, refilled for the next
  while (statement->step()) {
    sqlite3_stmt* handle = statement->handle();
    std::string_view value;
    if constexpr (kValues) {
      if (value_column < 0) value_column = statement->column_index("value");
      value = column_bytes_view(handle, value_column, "value");
    }
    if (of_kind == nullptr) {
      if (!columns) columns = key_columns(handle);
      key = key_from_row(handle, *columns);
    } else {
      if (name_column < 0) name_column = statement->column_index("name");
      key.ns.assign(of_kind->ns);
      key.path.assign(of_kind->path);
      key.kind.assign(*of_kind->kind);
      key.name.assign(column_text_view(handle, name_column, "name"));
    }
    if (!row(key, value)) break;
  }
}

// One listing gathered: its keys, or its entries, with room for `expected` rows made first.
template <typename Result, typename Bind>
std::vector<Result> run_listing(SqliteConnection& connection, const Impl& store, Slot slot,
                                Bind bind, const keys::ResourceList* of_kind,
                                std::size_t expected = 0) {
  constexpr bool kEntries = std::is_same_v<Result, Entry>;
  std::vector<Result> rows;
  rows.reserve(expected);
  step_listing<kEntries>(connection, store, slot, std::move(bind), of_kind,
                         [&rows](keys::ResourceKey& key, std::string_view value) {
                           if constexpr (kEntries) {
                             rows.push_back(Entry{std::move(key), std::string(value)});
                           } else {
                             rows.push_back(std::move(key));
                           }
                           return true;
                         });
  return rows;
}

// What an unpaged listing binds: the list's namespace, path and kind when it has one.
auto bind_list(const keys::ResourceList& list) {
  return [&list](Statement& statement) {
    statement.bind_text(1, list.ns);
    statement.bind_text(2, list.path);
    if (list.kind) statement.bind_text(3, *list.kind);
  };
}

// The rows a listing handed over and the bytes of their values, for its spans.
struct ListingCounts {
  std::uint64_t rows = 0;
  std::uint64_t value_bytes = 0;
};

// A row of step_listing handed to `visit`, and counted in `counts` first.
auto counted(EntryVisitor& visit, ListingCounts& counts) {
  return [&visit, &counts](const keys::ResourceKey& key, std::string_view value) {
    ++counts.rows;
    counts.value_bytes += value.size();
    return visit(key, value);
  };
}

void record_counts(ListingCounts counts, StoreSpan& query, StoreSpan& span) {
  record_rows(query, span, counts.rows);
  record_both(query, span, "value_bytes", counts.value_bytes);
}

// Records a listing's `rows_returned`, and for entries the `value_bytes` of all its values.
template <typename Result>
std::vector<Result> record_listing(std::vector<Result> rows, StoreSpan& query, StoreSpan& span) {
  if constexpr (std::is_same_v<Result, Entry>) {
    ListingCounts counts{.rows = rows.size()};
    for (const Entry& entry : rows) counts.value_bytes += entry.value.size();
    record_counts(counts, query, span);
  } else {
    record_rows(query, span, rows.size());
  }
  return rows;
}

// list_keys and list_entries.
template <typename Result>
asio::awaitable<std::vector<Result>> run_list(const Impl& store, keys::ResourceList list) {
  constexpr bool kEntries = std::is_same_v<Result, Entry>;
  constexpr StoreOperation operation =
      kEntries ? StoreOperation::list_entries : StoreOperation::list_keys;
  const Slot slot = list.kind ? (kEntries ? kListEntriesOfKind : kListKeysOfKind)
                              : (kEntries ? kListEntries : kListKeys);
  auto work = [&store, &list, slot](SqliteConnection& connection) {
    return run_listing<Result>(connection, store, slot, bind_list(list),
                               list.kind ? &list : nullptr);
  };
  co_return store.read(operation, list.kind ? std::string_view(*list.kind) : "*", {}, work,
                       record_listing<Result>);
}

// What a paged listing binds: the list's namespace, path and kind, the cursor when there is one
// and the limit.
auto bind_page(const keys::ResourceList& list, const std::optional<std::string>& before_name,
               std::uint64_t limit) {
  // LIMIT takes a signed 64-bit value; any limit beyond it means "all of them" just as well.
  const auto bound_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  return [&list, &before_name, bound_limit](Statement& statement) {
    statement.bind_text(1, list.ns);
    statement.bind_text(2, list.path);
    statement.bind_text(3, *list.kind);
    if (before_name) statement.bind_text(4, *before_name);
    statement.bind_int64(5, bound_limit);
  };
}

// list_keys_page and list_entries_page.
template <typename Result>
asio::awaitable<std::vector<Result>> run_page(const Impl& store, keys::ResourceList list,
                                              std::optional<std::string> before_name,
                                              std::uint64_t limit) {
  if (limit == 0) co_return std::vector<Result>{};
  if (!list.kind) throw Error(std::string(kPagedListingNeedsKind));
  constexpr bool kEntries = std::is_same_v<Result, Entry>;
  constexpr StoreOperation operation =
      kEntries ? StoreOperation::list_entries_page : StoreOperation::list_keys_page;
  const Slot slot = before_name ? (kEntries ? kPageEntriesAfter : kPageKeysAfter)
                                : (kEntries ? kPageEntriesFirst : kPageKeysFirst);
  // A page is usually full: room for as many rows as it may hold, within a bound that a large
  // limit on a short listing does not pass.
  constexpr std::uint64_t kMaxReservedRows = 512;
  const auto expected = static_cast<std::size_t>(std::min(limit, kMaxReservedRows));
  auto work = [&store, &list, &before_name, slot, limit, expected](SqliteConnection& connection) {
    return run_listing<Result>(connection, store, slot, bind_page(list, before_name, limit), &list,
                               expected);
  };
  co_return store.read(operation, *list.kind, {.limit = limit}, work, record_listing<Result>);
}

// The store's files hold every tenant's records and the MCP servers' credentials: only this
// user may read them. Creates the database file with mode 0600 when it is missing (SQLite gives
// the -wal, -shm and -journal files it creates the mode of the database file), and takes the
// access of others away from the ones that exist and belong to this user (left by an earlier
// node, say). A file that cannot be restricted is logged and left to SQLite, which reports its
// own error when the file cannot be opened either. Blocks.
void make_store_files_private(const std::string& filename) {
  for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = filename + std::string(suffix);
    const int error = util::restrict_file_to_owner(path, suffix.empty());
    // ENOENT for the database file: its folder is missing, which SQLite reports.
    if (error == 0 || error == ENOENT) continue;
    KOVRA_WARN(kLog, "Failed to restrict a store file to its owner",
               telemetry::quoted("path", path), telemetry::field("error", std::strerror(error)));
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<SqliteKvStore>> SqliteKvStore::create(util::Runtime& runtime,
                                                                      std::string url,
                                                                      std::string table,
                                                                      SqlitePoolSettings settings) {
  validate_identifier(table);
  ConnectOptions options = parse_url(url);
  if (options.mode != Database::Mode::kReadOnly) options.mode = Database::Mode::kReadWriteCreate;
  options.busy_timeout_ms = settings.busy_timeout.count();

  // The checkpointer first, so that it outlives the connection whose commits it serves.
  struct Opened {
    std::unique_ptr<Checkpointer> checkpointer;
    std::unique_ptr<SqliteConnection> connection;
    std::unique_ptr<Readers> readers;
    std::unique_ptr<SharedLockHold> shared_lock;
  };
  auto open = [&runtime, &options, &table, &settings] {
    if (options.mode != Database::Mode::kReadOnly) make_store_files_private(options.filename);
    Opened opened;
    opened.connection = std::make_unique<SqliteConnection>(options);
    migrate_legacy_table(opened.connection->database(), table);
    opened.connection->database().execute(create_table_statement(table));
    opened.checkpointer =
        std::make_unique<Checkpointer>(std::make_unique<SqliteConnection>(options));
    opened.checkpointer->attach(opened.connection->database());
    opened.readers = std::make_unique<Readers>(runtime, options, settings.max_connections);
    // Once the file is in WAL mode: switching a new file to it takes the EXCLUSIVE lock.
    opened.shared_lock = std::make_unique<SharedLockHold>(options);
    return opened;
  };
  Opened opened = co_await util::run_blocking(runtime.blocking_pool(), open);
  auto writer =
      std::make_unique<Writer>(std::move(opened.connection),
                               WriterLimits{settings.max_queued_writes, settings.max_group_writes});
  auto impl = std::make_unique<Impl>(std::move(table), settings, std::move(opened.checkpointer),
                                     std::move(opened.readers), std::move(writer),
                                     std::move(opened.shared_lock));
  co_return std::shared_ptr<SqliteKvStore>(new SqliteKvStore(std::move(impl)));
}

SqliteKvStore::SqliteKvStore(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

SqliteKvStore::~SqliteKvStore() = default;

const std::string& SqliteKvStore::table() const noexcept { return impl_->table; }

const SqlitePoolSettings& SqliteKvStore::settings() const noexcept { return impl_->settings; }

asio::awaitable<std::optional<std::string>> SqliteKvStore::get(keys::ResourceKey key) {
  const Impl& store = *impl_;
  auto work = [&store, &key](SqliteConnection& connection) -> std::optional<std::string> {
    StatementUse statement(connection.cached(kGet, store.text(kGet)));
    bind_key(*statement, key);
    if (!statement->step()) return std::nullopt;
    return statement->bytes(0, "value");
  };
  auto handle = [](std::optional<std::string> value, StoreSpan& query, StoreSpan& span) {
    if (value) record_both(query, span, "value_bytes", value->size());
    record_rows(query, span, value ? 1 : 0);
    return value;
  };
  co_return store.read(StoreOperation::get, key.kind, {}, work, handle);
}

asio::awaitable<void> SqliteKvStore::set(keys::ResourceKey key, std::string value) {
  const Impl& store = *impl_;
  auto work = [&store, &key, &value](SqliteConnection& connection) {
    store.write_log->wrote(key);
    StatementUse statement(connection.cached(kSet, store.text(kSet)));
    bind_key(*statement, key);
    statement->bind_bytes(5, value);
    statement->step();
    return connection.database().changes();
  };
  co_await store.write(StoreOperation::set, key.kind, {.value_bytes = value.size()}, work);
}

asio::awaitable<bool> SqliteKvStore::compare_and_swap(keys::ResourceKey key,
                                                      std::optional<std::string> expected,
                                                      std::string new_value) {
  const Impl& store = *impl_;
  auto work = [&store, &key, &expected, &new_value](SqliteConnection& connection) {
    store.write_log->wrote(key);
    const Slot slot = expected ? kCompareAndSwapUpdate : kCompareAndSwapInsert;
    StatementUse statement(connection.cached(slot, store.text(slot)));
    bind_key(*statement, key);
    statement->bind_bytes(5, new_value);
    if (expected) statement->bind_bytes(6, *expected);
    statement->step();
    return connection.database().changes();
  };
  const OperationStart start{.expected_present = expected.has_value(),
                             .value_bytes = new_value.size()};
  co_return co_await store.write(StoreOperation::compare_and_swap, key.kind, start, work) == 1;
}

asio::awaitable<void> SqliteKvStore::remove(keys::ResourceKey key) {
  const Impl& store = *impl_;
  auto work = [&store, &key](SqliteConnection& connection) {
    store.write_log->wrote(key);
    StatementUse statement(connection.cached(kDelete, store.text(kDelete)));
    bind_key(*statement, key);
    statement->step();
    return connection.database().changes();
  };
  co_await store.write(StoreOperation::remove, key.kind, {}, work);
}

asio::awaitable<std::vector<keys::ResourceKey>> SqliteKvStore::list_keys(keys::ResourceList list) {
  return run_list<keys::ResourceKey>(*impl_, std::move(list));
}

asio::awaitable<std::vector<keys::ResourceKey>> SqliteKvStore::list_keys_page(
    keys::ResourceList list, std::optional<std::string> before, std::uint64_t limit) {
  return run_page<keys::ResourceKey>(*impl_, std::move(list), std::move(before), limit);
}

asio::awaitable<std::vector<Entry>> SqliteKvStore::list_entries_page(
    keys::ResourceList list, std::optional<std::string> before, std::uint64_t limit) {
  return run_page<Entry>(*impl_, std::move(list), std::move(before), limit);
}

asio::awaitable<std::vector<Entry>> SqliteKvStore::list_entries(keys::ResourceList list) {
  return run_list<Entry>(*impl_, std::move(list));
}

// As list_entries, with each row's key and value handed to `visit` as the statement stands on
// it: no row is copied or kept.
asio::awaitable<void> SqliteKvStore::visit_entries(keys::ResourceList list, EntryVisitor visit) {
  const Impl& store = *impl_;
  const Slot slot = list.kind ? kListEntriesOfKind : kListEntries;
  auto work = [&store, &list, &visit, slot](SqliteConnection& connection) {
    ListingCounts counts;
    step_listing<true>(connection, store, slot, bind_list(list), list.kind ? &list : nullptr,
                       counted(visit, counts));
    return counts;
  };
  store.read(StoreOperation::list_entries, list.kind ? std::string_view(*list.kind) : "*", {}, work,
             record_counts);
  co_return;
}

// As list_entries_page, with each row handed to `visit` as the statement stands on it. The
// statement's order (name DESC, SQLite's BINARY collation) is the bytes' order.
asio::awaitable<void> SqliteKvStore::visit_entries_page(keys::ResourceList list,
                                                        std::optional<std::string> before,
                                                        std::uint64_t limit, EntryVisitor visit) {
  if (limit == 0) co_return;
  if (!list.kind) throw Error(std::string(kPagedListingNeedsKind));
  const Impl& store = *impl_;
  const Slot slot = before ? kPageNamedValuesAfter : kPageNamedValuesFirst;
  auto work = [&store, &list, &before, &visit, slot, limit](SqliteConnection& connection) {
    ListingCounts counts;
    step_listing<true>(connection, store, slot, bind_page(list, before, limit), &list,
                       counted(visit, counts));
    return counts;
  };
  store.read(StoreOperation::list_entries_page, *list.kind, {.limit = limit}, work, record_counts);
}

// On the writer's connection, so that the mark falls between two writes and the database's count
// of others' commits leaves this store's own out. A writer with writes in hand is not waited for.
asio::awaitable<std::optional<WritesSince>> SqliteKvStore::writes_since(
    keys::ResourceList list, std::optional<WriteMark> since) {
  const Impl& store = *impl_;
  store.check_open();
  auto work = [&store, &list, &since](SqliteConnection& connection) {
    StatementUse statement(connection.cached(kDataVersion, store.text(kDataVersion)));
    if (!statement->step()) throw Error("PRAGMA data_version gave no row");
    WritesSince answer{.now = {.store = store.id,
                               .writes = store.write_log->writes(),
                               .others = statement->integer("data_version")}};
    if (since && since->store == answer.now.store && since->others == answer.now.others) {
      answer.names = store.write_log->names_since(list, since->writes);
    }
    return answer;
  };
  co_return store.writer->run_if_idle(std::move(work));
}

asio::awaitable<void> SqliteKvStore::close() {
  impl_->closed.store(true, std::memory_order_release);
  // The writer settles its writes in the order they queued: once a write queued now is settled,
  // so is every write that started before the store closed.
  co_await impl_->writer->write([](SqliteConnection&) {});
}

}  // namespace kovra::control::kv::sqlite
