/*
 * Keeps scheduled wakeups in a SQLite table: each table operation binds its values to a prepared
 * statement inside a closure and hands that closure to the one writer in State. The time comes
 * from the options' clock before the write is handed over, so a write that has to queue still
 * carries the time of its call. The backend forwards schedule and cancel to the store, and a
 * delivery loop, when one is started, gets the same store and so the same writer. open() must
 * create the table before a State exists, because the cached statements refer to it.
 */
#include "control/scheduler/local_sqlite.h"

#include <limits>
#include <utility>

#include "control/kv/identifiers.h"
#include "control/kv/sqlite/connection.h"
#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/writer.h"
#include "control/scheduler/delivery_loop.h"
#include "control/scheduler/job_table_statements.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/text.h"
#include "util/uuid.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
using kv::sqlite::Database;
using kv::sqlite::SqliteConnection;
using kv::sqlite::Statement;
using kv::sqlite::StatementUse;

constinit telemetry::LogTarget kLog{"kovra::control::scheduler::local_sqlite"};

// How long SQLite waits for a lock that another connection to the same file holds before it
// reports busy.
constexpr std::uint64_t kBusyTimeoutMs = 5000;

// Slots of the statement cache of the writer's connection (the writer is this table's own).
enum Slot : std::size_t { kInsert, kCancel, kClaim, kMarkDelivered, kRetryLater, kGiveUp };

// The connection options of the URL. parse_url's errors show the URL without its passwords (a
// PostgreSQL address handed to this backend by mistake may hold one).
kv::sqlite::ConnectOptions connect_options(const std::string& database_url) {
  kv::sqlite::ConnectOptions options = kv::sqlite::parse_url(database_url);
  // Read-only is the one mode of the URL that is kept. Each other mode becomes read-write-create,
  // so that a missing file is made.
  if (options.mode != Database::Mode::kReadOnly) options.mode = Database::Mode::kReadWriteCreate;
  options.busy_timeout_ms = kBusyTimeoutMs;
  return options;
}

// Text that is not valid UTF-8 counts as not blank, so such a target URL or token is passed on,
// not dropped. The validity check stands first so that is_blank sees only valid UTF-8.
bool is_blank_text(std::string_view text) {
  return util::is_valid_utf8(text) && util::is_blank(text);
}

}  // namespace

// The write closures hold raw pointers to this state, so the store that owns it must outlive each
// call in progress.
struct LocalSqliteSchedulerStore::State {
  State(std::string table, JobTableStatements statements,
        std::unique_ptr<SqliteConnection> connection, LocalSchedulerOptions options)
      : table(std::move(table)),
        options(std::move(options)),
        statements(std::move(statements)),
        writer(std::move(connection), kv::sqlite::WriterLimits{}) {}

  // Gives the SQL of a slot. Callers hand the slot and this text to the statement cache together,
  // so the two must stay paired: a new slot without a case here would run the give_up text.
  const std::string& text(Slot slot) const {
    switch (slot) {
      case kInsert:
        return statements.insert;
      case kCancel:
        return statements.cancel;
      case kClaim:
        return statements.claim;
      case kMarkDelivered:
        return statements.mark_delivered;
      case kRetryLater:
        return statements.retry_later;
      case kGiveUp:
        break;
    }
    return statements.give_up;
  }

  // One UPDATE of `slot` with a handle and a time (and an error text).
  asio::awaitable<void> update(Slot slot, std::string handle, std::int64_t time,
                               std::optional<std::string> error = std::nullopt) {
    // The closure borrows the handle, the time and the error from this coroutine's frame, which
    // stays alive because the write is awaited below.
    auto work = [this, slot, &handle, time, &error](SqliteConnection& connection) {
      StatementUse statement(connection.cached(slot, text(slot)));
      statement->bind_text(1, handle);
      statement->bind_int64(2, time);
      // Cancel and mark-delivered pass no error, so for them only two values are bound.
      if (error) statement->bind_text(3, *error);
      // The UPDATE runs inside step(), so the loop is needed although its body is empty.
      while (statement->step()) {
      }
    };
    // The number of changed rows is not looked at, so a handle without a matching row raises no
    // error here.
    co_await writer.write(work);
  }

  // The name, the options and the statements stay fixed after construction, so concurrent calls
  // read them without a lock.
  const std::string table;
  const LocalSchedulerOptions options;
  const JobTableStatements statements;
  kv::sqlite::Writer writer;
};

LocalSqliteSchedulerStore::LocalSqliteSchedulerStore(std::shared_ptr<State> state) noexcept
    : state_(std::move(state)) {}

LocalSqliteSchedulerStore::~LocalSqliteSchedulerStore() = default;

asio::awaitable<std::shared_ptr<LocalSqliteSchedulerStore>> LocalSqliteSchedulerStore::open(
    util::Runtime& runtime, std::string database_url, std::string table,
    LocalSchedulerOptions options) {
  // Parsed before any work goes to the pool, so a malformed URL is the first failure.
  const kv::sqlite::ConnectOptions connect = connect_options(database_url);
  // Connects first, so that a database that cannot be opened fails before the name check.
  auto prepare = [&connect, &table] {
    auto connection = std::make_unique<SqliteConnection>(connect);
    kv::validate_identifier(table);
    // A table name cannot be a bound parameter and becomes part of the SQL text, so the check
    // above has to come first.
    JobTableStatements statements = job_table_statements(LocalDialect::kSqlite, table);
    connection->database().execute(statements.create_table);
    // The index refers to the table, so it is created second.
    connection->database().execute(statements.create_index);
    return std::pair(std::move(connection), std::move(statements));
  };
  // Opening the file and creating the table block on disk, so they run on the blocking pool and
  // not on the caller's loop.
  auto [connection, statements] = co_await util::run_blocking(runtime.blocking_pool(), prepare);
  // The table name is moved only now, because prepare borrowed it until the await ended. The
  // connection used for the set-up becomes the writer's.
  co_return std::make_shared<LocalSqliteSchedulerStore>(std::make_shared<State>(
      std::move(table), std::move(statements), std::move(connection), std::move(options)));
}

const std::string& LocalSqliteSchedulerStore::table() const noexcept { return state_->table; }

asio::awaitable<ScheduledWakeup> LocalSqliteSchedulerStore::schedule(
    ScheduleWakeupRequest request) {
  // The handle is made here and not by the database, so the insert has no value to read back.
  std::string handle = util::new_uuid_v7();
  const std::int64_t now = state_->options.clock();
  auto work = [state = state_.get(), &handle, &request, now](SqliteConnection& connection) {
    StatementUse statement(connection.cached(kInsert, state->text(kInsert)));
    statement->bind_text(1, handle);
    statement->bind_text(2, request.ns);
    statement->bind_text(3, request.schedule_id);
    statement->bind_int64(4, request.revision);
    statement->bind_int64(5, request.fire_at_us);
    // Bound as bytes, so a payload with zero bytes or invalid UTF-8 is accepted; claim_due_wakeups
    // reads it back with bytes().
    statement->bind_bytes(6, request.payload);
    statement->bind_int64(7, now);
    while (statement->step()) {
    }
  };
  co_await state_->writer.write(work);
  // Armed means that the row is stored, whether or not a delivery loop runs.
  co_return ScheduledWakeup{std::move(handle), true};
}

asio::awaitable<void> LocalSqliteSchedulerStore::cancel(std::string_view handle) {
  co_await state_->update(kCancel, std::string(handle), state_->options.clock());
}

asio::awaitable<std::vector<DueWakeup>> LocalSqliteSchedulerStore::claim_due_wakeups(
    std::int64_t limit) {
  const std::int64_t now = state_->options.clock();
  auto work = [state = state_.get(), limit, now](SqliteConnection& connection) {
    StatementUse statement(connection.cached(kClaim, state->text(kClaim)));
    statement->bind_int64(1, now);
    statement->bind_int64(2, kMaxDeliveryAttempts);
    statement->bind_int64(3, limit);
    // The end of the lease in microseconds. With a lease of 30 seconds and now at
    // 1'700'000'000'000'000, it is 1'700'000'030'000'000.
    statement->bind_int64(4, now + state->options.lease_seconds * 1'000'000);
    std::vector<DueWakeup> claimed;
    // The rows are copied out here because the statement is in use only inside this closure.
    // Without a due row the result is an empty vector.
    while (statement->step()) {
      DueWakeup wakeup;
      wakeup.handle = statement->text("handle");
      wakeup.ns = statement->text("namespace");
      wakeup.schedule_id = statement->text("schedule_id");
      wakeup.revision = statement->integer("revision");
      wakeup.fire_at_micros = statement->integer("fire_at_micros");
      wakeup.payload = statement->bytes("payload");
      // The bounds passed to integer() are those of the target type, so that the cast cannot cut a
      // stored 64-bit number.
      wakeup.attempts = static_cast<std::int32_t>(
          statement->integer("attempts", std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max()));
      claimed.push_back(std::move(wakeup));
    }
    return claimed;
  };
  co_return co_await state_->writer.write(work);
}

asio::awaitable<void> LocalSqliteSchedulerStore::mark_delivered(std::string_view handle) {
  co_await state_->update(kMarkDelivered, std::string(handle), state_->options.clock());
}

asio::awaitable<bool> LocalSqliteSchedulerStore::mark_delivery_failed(std::string_view handle,
                                                                      std::int32_t attempts,
                                                                      std::string_view error) {
  const std::int64_t now = state_->options.clock();
  // The decision rests on the count the caller passes, not on the stored row. True tells the
  // caller that the wakeup is given up, false that another attempt is planned.
  if (attempts >= kMaxDeliveryAttempts) {
    co_await state_->update(kGiveUp, std::string(handle), now, std::string(error));
    co_return true;
  }
  const auto delay = static_cast<std::int64_t>(compute_retry_delay_seconds(attempts));
  // Here the bound time lies in the future, unlike on the path above, which binds now. A delay of
  // 8 seconds gives now + 8'000'000.
  co_await state_->update(kRetryLater, std::string(handle), now + delay * 1'000'000,
                          std::string(error));
  co_return false;
}

// Leaves the writer open, so the store still accepts calls afterwards; the writer goes with the
// last share of the State.
asio::awaitable<void> LocalSqliteSchedulerStore::close() { co_return; }

// --- LocalSqliteSchedulerBackend ---

LocalSqliteSchedulerBackend::LocalSqliteSchedulerBackend(
    std::shared_ptr<LocalSqliteSchedulerStore> store,
    std::unique_ptr<DeliveryRunner> runner) noexcept
    : store_(std::move(store)), runner_(std::move(runner)) {}

// Members are destroyed in reverse order, so the runner goes while the backend still holds its
// share of the store.
LocalSqliteSchedulerBackend::~LocalSqliteSchedulerBackend() = default;

asio::awaitable<std::shared_ptr<LocalSqliteSchedulerBackend>> LocalSqliteSchedulerBackend::create(
    util::Runtime& runtime, std::string database_url, LocalSchedulerSettings settings,
    LocalSchedulerOptions options) {
  std::string table =
      settings.table ? std::move(*settings.table) : std::string(kDefaultLocalSchedulerTable);
  // Copied because the store takes the options by move, and the runner needs the same clock and
  // lease.
  const LocalSchedulerOptions loop_options = options;
  auto store = co_await LocalSqliteSchedulerStore::open(runtime, std::move(database_url),
                                                        std::move(table), std::move(options));
  std::unique_ptr<DeliveryRunner> runner;
  if (settings.runner) {
    // Not an error: the backend is still built and stores wakeups, but has no loop of its own to
    // deliver them.
    if (!settings.target_url || is_blank_text(*settings.target_url)) {
      KOVRA_WARN(kLog,
                 "local_sqlite scheduler runner enabled without target URL; wakeups will not fire");
    } else {
      std::optional<std::string> token = std::move(settings.scheduler_token);
      if (token && is_blank_text(*token)) token.reset();
      // The store is copied into the runner, not moved, since the backend built below needs its
      // share too.
      runner = std::make_unique<DeliveryRunner>(runtime.executor(), store,
                                                std::move(*settings.target_url), std::move(token),
                                                loop_options);
    }
  }
  co_return std::make_shared<LocalSqliteSchedulerBackend>(std::move(store), std::move(runner));
}

asio::awaitable<ScheduledWakeup> LocalSqliteSchedulerBackend::schedule(
    ScheduleWakeupRequest request) {
  co_return co_await store_->schedule(std::move(request));
}

asio::awaitable<void> LocalSqliteSchedulerBackend::cancel(std::string_view handle) {
  co_await store_->cancel(handle);
}

asio::awaitable<void> LocalSqliteSchedulerBackend::close() {
  // Only the loop stops; schedule and cancel still reach the store after this.
  if (runner_) co_await runner_->stop();
}

}  // namespace kovra::control::scheduler
