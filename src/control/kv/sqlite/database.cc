/*
 * Wraps SQLite handles and prepared statements in move-only owners and turns failing result codes
 * into kovra::Error. Opening a Database first applies the process-wide SQLite settings, then
 * yields a handle from which prepare() makes Statements; these are bound, stepped, read and reset.
 * Failures of both classes end in throw_database_error, which takes its text from the handle, so
 * it has to run before another call on that handle replaces the text. Transaction brackets
 * statements on one Database by running BEGIN, COMMIT and ROLLBACK on it.
 */
#include "control/kv/sqlite/database.h"

#include <sqlite3.h>

#include <climits>
#include <mutex>
#include <utility>

#include "control/kv/sqlite/mutexes.h"
#include "control/kv/sqlite/statements.h"
#include "util/error.h"

namespace kovra::control::kv::sqlite {
namespace {

[[noreturn]] void throw_database_error(sqlite3* db, int code) {
  // With a handle, `code` is not used: the handle knows the extended code, such as 1299 where the
  // plain one is 19. Without one, only the generic text for `code` is available.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw Error("error returned from database: (code: {}) {}", extended, message);
}

// Process-wide settings, applied once before SQLite's first use. Without memory statistics no
// allocation of any connection takes SQLite's global memory mutex, which every loop's reader
// would otherwise contend for on each statement; the mutexes that remain spin briefly before
// they sleep (kv/sqlite/mutexes.h). When something initialised SQLite before, sqlite3_config
// refuses and the defaults stay.
void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_MUTEX, &adaptive_mutex_methods());
    sqlite3_initialize();
  });
}

}  // namespace

Database::Database(const std::string& filename, Mode mode) {
  // Has to precede the open, which would initialise SQLite with its defaults, after which
  // sqlite3_config refuses.
  configure_sqlite();
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case Mode::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case Mode::kReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Mode::kReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which holds the error text and must be closed;
    // it is null only when SQLite could not allocate it.
    if (db == nullptr) throw_database_error(nullptr, rc);
    sqlite3_extended_result_codes(db, 1);
    // The text belongs to the handle, so the error is built first and the handle closed after. The
    // destructor does not run for a constructor that throws.
    try {
      throw_database_error(db, rc);
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
  }
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
}

Database::~Database() {
  // Statements are finalized by their owners first; close_v2 defers the close until then.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Database::execute(const std::string& sql) {
  // Execution stops at the first statement that fails; outside a transaction, those before it stay
  // in effect.
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Statement Database::prepare(std::string_view sql, bool persistent) const {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` need not end in a zero byte. Text with only blanks or comments
  // succeeds with a null statement, and the Statement then tests false.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail(rc);
  }
  return Statement(stmt);
}

void Database::set_busy_timeout(std::uint64_t ms) {
  // The cut comes before the cast: 3000000000 would otherwise become a negative int, which SQLite
  // takes as no waiting at all.
  const int rc = sqlite3_busy_timeout(db_, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  if (rc != SQLITE_OK) fail(rc);
}

std::int64_t Database::changes() const noexcept { return sqlite3_changes64(db_); }

// Autocommit is off from BEGIN until COMMIT or ROLLBACK. Some errors, such as a full disk, can
// make SQLite roll back by itself, which turns it on again.
bool Database::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

void Database::fail(int code) const { throw_database_error(db_, code); }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::bind_text(int index, std::string_view text) {
  // A non-null pointer even for the empty text, which SQLite would otherwise bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_bytes(int index, std::string_view bytes) {
  // An empty view may hold a null pointer, which sqlite3_bind_blob64 would bind as NULL; a
  // zeroblob of length 0 avoids that.
  const int rc = bytes.empty()
                     ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

void Statement::reset() noexcept {
  if (stmt_ == nullptr) return;
  // The result is ignored because it only repeats the error of the last step, which step() has
  // already thrown.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_index(std::string_view name) const {
  // The qualified name is needed: unqualified, it would find this member and not the free
  // function.
  return sqlite::column_index(stmt_, name);
}

std::string Statement::text(int index, std::string_view name) const {
  return column_text(stmt_, index, name);
}

std::string Statement::bytes(int index, std::string_view name) const {
  return column_bytes(stmt_, index, name);
}

std::int64_t Statement::integer(std::string_view name, std::int64_t min, std::int64_t max) const {
  return column_integer(stmt_, column_index(name), name, min, max);
}

// The handle is taken from the statement itself, so a Statement needs no reference to its
// Database, which may have been moved since.
void Statement::fail(int code) const { throw_database_error(sqlite3_db_handle(stmt_), code); }

Transaction::Transaction(Database& database) : database_(database) {
  // If this throws, for instance because the lock stayed busy, the object never exists and no
  // rollback runs.
  database_.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  // A failed rollback leaves nothing to do: SQLite rolls back what a failed statement began.
  sqlite3_exec(database_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  database_.execute("COMMIT");
  // Cleared only after COMMIT succeeded; when it throws, the destructor still rolls back.
  open_ = false;
}

}  // namespace kovra::control::kv::sqlite
