/*
 * Lets one typed test check a job table on both databases. The test starts the database, opens a
 * table or a backend through it, and then inspects the rows over a separate connection that the
 * database class opens on first use. Both classes select with row_query, which turns numbers into
 * text, and parse that text with job_row, so expectations are written once for both dialects. On
 * PostgreSQL start() must come first, because url() has no database to name before it.
 */
#pragma once

// Test support for the local scheduler (test executables only): one job database per dialect
// behind the same small interface, so that each test runs on SQLite and on a real PostgreSQL
// server, a clock the test moves, and a raw view of the job rows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "control/kv/postgres/connection.h"
#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/test_support.h"
#include "control/scheduler/local_job_table.h"
#include "control/scheduler/local_postgres.h"
#include "control/scheduler/local_sqlite.h"
#include "testing/async.h"
#include "testing/postgres.h"
#include "util/runtime.h"

namespace kovra::control::scheduler::testing {

// A clock that stands still until the test moves it; copies share the time.
class TestClock {
 public:
  // The time is in microseconds, so advance(1'000'000) moves it by one second.
  explicit TestClock(std::int64_t start = 1'700'000'000'000'000)
      : now_(std::make_shared<std::atomic<std::int64_t>>(start)) {}

  std::int64_t now() const { return now_->load(); }
  // Const because it changes the shared time and not the pointer, so a const copy can move the
  // clock too.
  void set(std::int64_t time) const { now_->store(time); }
  void advance(std::int64_t micros) const { now_->fetch_add(micros); }
  util::Clock clock() const {
    // Captures the shared time and not this object, so the function may outlive the TestClock and
    // still follows later moves.
    return [now = now_] { return now->load(); };
  }

 private:
  // Shared so that copies and the functions from clock() see one time, and atomic because the test
  // may move it while a runtime thread reads it.
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// One job row as stored.
struct JobRow {
  std::string ns;
  std::string schedule_id;
  std::int64_t revision = 0;
  std::int64_t fire_at_micros = 0;
  // Raw bytes, which may include zero bytes.
  std::string payload;
  // A NULL column becomes nullopt, so a test can tell an unset time from a time of 0.
  std::optional<std::int64_t> canceled_at_micros;
  std::optional<std::int64_t> delivered_at_micros;
  std::optional<std::int64_t> claimed_at_micros;
  std::optional<std::int64_t> claim_until_micros;
  std::int64_t attempts = 0;
  // Keeps a NULL error apart from a stored empty one.
  std::optional<std::string> last_error;
  std::int64_t created_at_micros = 0;
};

// Every column as text in both dialects: "" for a NULL number, "N" or "V" and the text for
// last_error.
inline std::string row_query(const std::string& table) {
  // For attempts this gives CASE WHEN attempts IS NULL THEN '' ELSE CAST(attempts AS TEXT) END AS
  // attempts. The alias keeps the column's own name, by which job_row asks for it.
  const auto number = [](const char* column) {
    return std::string("CASE WHEN ") + column + " IS NULL THEN '' ELSE CAST(" + column +
           " AS TEXT) END AS " + column;
  };
  // The table name goes into the SQL as it stands, so it must be a plain identifier. The query
  // ends after it, so each caller can add a WHERE clause with its dialect's placeholder, ?1 or $1.
  return "SELECT namespace, schedule_id, " + number("revision") + ", " + number("fire_at_micros") +
         ", payload, " + number("canceled_at_micros") + ", " + number("delivered_at_micros") +
         ", " + number("claimed_at_micros") + ", " + number("claim_until_micros") + ", " +
         number("attempts") +
         ", CASE WHEN last_error IS NULL THEN 'N' ELSE 'V' || last_error END AS last_error, " +
         number("created_at_micros") + " FROM " + table;
}

// Builds a JobRow from `column(name)`, which gives a column's text (bytes for payload).
template <typename Column>
JobRow job_row(Column column) {
  // Empty text can only mean NULL, since a number never casts to empty text; "0" therefore stays
  // the number 0.
  const auto optional_number = [&](const char* name) -> std::optional<std::int64_t> {
    const std::string text = column(name);
    if (text.empty()) return std::nullopt;
    return std::stoll(text);
  };
  JobRow row;
  row.ns = column("namespace");
  row.schedule_id = column("schedule_id");
  // Columns read without optional_number must hold a value: std::stoll throws on empty text, so a
  // NULL there fails the test instead of passing as 0.
  row.revision = std::stoll(column("revision"));
  row.fire_at_micros = std::stoll(column("fire_at_micros"));
  row.payload = column("payload");
  row.canceled_at_micros = optional_number("canceled_at_micros");
  row.delivered_at_micros = optional_number("delivered_at_micros");
  row.claimed_at_micros = optional_number("claimed_at_micros");
  row.claim_until_micros = optional_number("claim_until_micros");
  row.attempts = std::stoll(column("attempts"));
  const std::string error = column("last_error");
  // "N" leaves the error unset, "V" alone gives an empty error, and "Vtimeout" gives "timeout".
  if (error.starts_with("V")) row.last_error = error.substr(1);
  row.created_at_micros = std::stoll(column("created_at_micros"));
  return row;
}

// Works on a file in a temporary directory of its own, which the code under test and this class
// open through separate connections.
class SqliteJobDatabase {
 public:
  static constexpr LocalDialect kDialect = LocalDialect::kSqlite;
  static constexpr const char* kName = "Sqlite";

  // Takes the same argument as the PostgreSQL class so that tests can call either. The file needs
  // no preparation, as the first connection creates it.
  void start(const std::string&) {}

  // Must name the same file as database() below, or the test would inspect a different database
  // from the one the scheduler writes.
  std::string url() const { return "sqlite://" + (directory_.path() / "control.db").string(); }

  void execute(const std::string& sql) { database().execute(sql); }

  // The first column of the first row of `sql` (a TEXT value), or nullopt without a row.
  std::optional<std::string> text_of(const std::string& sql) {
    kv::sqlite::Statement statement = database().prepare(sql);
    if (!statement.step()) return std::nullopt;
    return statement.text(0, "first column");
  }

  std::optional<JobRow> row(const std::string& table, const std::string& handle) {
    kv::sqlite::Statement statement = database().prepare(row_query(table) + " WHERE handle = ?1");
    statement.bind_text(1, handle);
    if (!statement.step()) return std::nullopt;
    // The payload is read as bytes because it need not be valid text; row_query delivers the other
    // columns as text.
    return job_row([&](const char* name) {
      return std::string_view(name) == "payload" ? statement.bytes(name) : statement.text(name);
    });
  }

  boost::asio::awaitable<std::shared_ptr<SchedulerJobTable>> open_table(
      util::Runtime& runtime, std::string table, LocalSchedulerOptions options) {
    // Opens the store alone, so no delivery loop claims rows behind the test's back.
    co_return co_await LocalSqliteSchedulerStore::open(runtime, url(), std::move(table),
                                                       std::move(options));
  }

  boost::asio::awaitable<std::shared_ptr<SchedulerBackend>> create_backend(
      util::Runtime& runtime, LocalSchedulerSettings settings, LocalSchedulerOptions options) {
    co_return co_await LocalSqliteSchedulerBackend::create(runtime, url(), std::move(settings),
                                                           std::move(options));
  }

 private:
  // Connects on first use and creates the file if needed, so a test can prepare tables before or
  // after the scheduler opens it.
  kv::sqlite::Database& database() {
    if (!database_) {
      database_.emplace((directory_.path() / "control.db").string(),
                        kv::sqlite::Database::Mode::kReadWriteCreate);
      // Waits up to 5 seconds for a lock of the scheduler's connection instead of failing at once.
      database_->set_busy_timeout(5000);
    }
    return *database_;
  }

  // Declared before the connection, which is therefore destroyed first and does not outlive its
  // directory.
  kv::sqlite::testing::TempDir directory_;
  std::optional<kv::sqlite::Database> database_;
};

class PostgresJobDatabase {
 public:
  static constexpr LocalDialect kDialect = LocalDialect::kPostgres;
  static constexpr const char* kName = "Postgres";

  // Must run before url() and before anything that connects, since both need database_.
  void start(const std::string& server_url) {
    database_ = std::make_unique<kovra::testing::TestDatabase>(server_url);
  }

  std::string url() const { return database_->url(); }

  void execute(const std::string& sql) { connection().execute(sql); }

  // The first column of the first row of `sql` (a text value), or nullopt without a row.
  std::optional<std::string> text_of(const std::string& sql) {
    const kv::postgres::PgResult result = connection().execute(sql);
    if (result.rows() == 0) return std::nullopt;
    // Copied into a string of its own, because the result ends with this function.
    return std::string(result.text(0, 0));
  }

  std::optional<JobRow> row(const std::string& table, const std::string& handle) {
    const kv::postgres::PgParam params[] = {kv::postgres::PgParam::text(handle)};
    const kv::postgres::PgResult result =
        connection().execute(row_query(table) + " WHERE handle = $1", params);
    if (result.rows() == 0) return std::nullopt;
    return job_row([&](const char* name) {
      // Found by name, which works for the computed columns because row_query gives each an alias.
      const int column = result.column(name);
      return std::string(std::string_view(name) == "payload" ? result.bytes(0, column)
                                                             : result.text(0, column));
    });
  }

  boost::asio::awaitable<std::shared_ptr<SchedulerJobTable>> open_table(
      util::Runtime& runtime, std::string table, LocalSchedulerOptions options) {
    // In this dialect the backend is itself the job table, so there is no separate store to open.
    // Only the table name is set; the other settings keep their defaults.
    LocalSchedulerSettings settings;
    settings.table = std::move(table);
    co_return co_await LocalPostgresSchedulerBackend::create(runtime, url(), std::move(settings),
                                                             std::move(options));
  }

  boost::asio::awaitable<std::shared_ptr<SchedulerBackend>> create_backend(
      util::Runtime& runtime, LocalSchedulerSettings settings, LocalSchedulerOptions options) {
    co_return co_await LocalPostgresSchedulerBackend::create(runtime, url(), std::move(settings),
                                                             std::move(options));
  }

  // Closes the test's own connection before the database is dropped.
  ~PostgresJobDatabase() { connection_.reset(); }

 private:
  kv::postgres::PgConnection& connection() {
    // Opened on first use, because the URL exists only after start().
    if (!connection_) connection_ = std::make_unique<kv::postgres::PgConnection>(url());
    return *connection_;
  }

  std::unique_ptr<kovra::testing::TestDatabase> database_;
  std::unique_ptr<kv::postgres::PgConnection> connection_;
};

// Skips the test when the dialect's server is missing (see KOVRA_POSTGRES_URL_OR_SKIP), else
// starts the database. For SetUp().
#define KOVRA_START_JOB_DATABASE(database)                                \
  do {                                                                    \
    if constexpr (std::decay_t<decltype(database)>::kDialect ==           \
                  ::kovra::control::scheduler::LocalDialect::kPostgres) { \
      KOVRA_POSTGRES_URL_OR_SKIP(kovra_job_database_url_);                \
      (database).start(kovra_job_database_url_);                          \
    }                                                                     \
  } while (false)

// Names the typed tests "Sqlite" and "Postgres".
struct JobDatabaseNames {
  template <typename T>
  static std::string GetName(int) {
    // The index that GoogleTest passes is ignored; the name comes from the type, so reordering
    // JobDatabases does not change test names.
    return T::kName;
  }
};

using JobDatabases = ::testing::Types<SqliteJobDatabase, PostgresJobDatabase>;

using ::kovra::testing::eventually;

}  // namespace kovra::control::scheduler::testing
