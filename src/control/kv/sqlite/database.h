#pragma once

// A small RAII layer over the sqlite3 C API: a database handle, a prepared statement, a reset
// guard and a transaction. Every call blocks.
//
// Errors of the SQL layer are thrown as kovra::Error with the database's own text and no
// context: "error returned from database: (code: {extended result code}) {sqlite3_errmsg}",
// e.g. "error returned from database: (code: 5) database is locked". Column-read errors have the
// texts of kv/sqlite/statements.h ("no column found for name: {}", "error occurred while
// decoding column \"{}\": ...").
//
// A Database and its statements may be used from any thread, one thread at a time (the handle
// is opened without SQLite's own mutex; its owner hands it to one thread at a time).

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kovra::control::kv::sqlite {

class Statement;

class Database {
 public:
  // How to open the file.
  enum class Mode {
    kReadOnly,         // the file must exist
    kReadWrite,        // the file must exist
    kReadWriteCreate,  // created when missing
  };

  // Opens `filename` (a file path). Throws kovra::Error when it cannot be opened.
  Database(const std::string& filename, Mode mode);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const noexcept { return db_; }

  // Runs every statement of `sql` in turn; result rows are discarded.
  void execute(const std::string& sql);

  // Prepares the first statement of `sql`. `persistent` tells SQLite that the statement will be
  // kept and reused (for statement caches).
  Statement prepare(std::string_view sql, bool persistent = false) const;

  // Waits up to `ms` milliseconds for another connection's lock before a statement fails with
  // "database is locked"; 0 fails at once. Values above INT_MAX ms are cut to INT_MAX.
  void set_busy_timeout(std::uint64_t ms);

  // Rows changed by the last INSERT, UPDATE or DELETE on this handle.
  std::int64_t changes() const noexcept;

  // Whether an explicit transaction is open.
  bool in_transaction() const noexcept;

  // Throws the error that the last failed call on this handle left, for result code `code`.
  [[noreturn]] void fail(int code) const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. Text and blob parameters are bound without copying: the bound bytes
// must stay alive and unchanged until the statement is reset.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* handle() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }

  // Parameters are numbered from 1, as "?N" numbers them.
  void bind_text(int index, std::string_view text);
  // A zero-length value binds an empty blob, never NULL: an empty value is a value.
  void bind_bytes(int index, std::string_view bytes);
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);

  // Runs the statement to its next row: true when a row is ready, false when it is done.
  // Throws kovra::Error when the statement fails.
  bool step();

  // Ends the current run (and with it the read snapshot a SELECT holds) and clears the bindings;
  // the statement can run again.
  void reset() noexcept;

  // The column readers of kv/sqlite/statements.h over the current row: the index of the result
  // column `name`; column `index` as text (type TEXT, valid UTF-8) or as bytes (type BLOB or
  // TEXT), `name` being the column's name for error messages; column `name` as an INTEGER in
  // [min, max]. Throw kovra::Error with the texts given there.
  int column_index(std::string_view name) const;
  std::string text(int index, std::string_view name) const;
  std::string bytes(int index, std::string_view name) const;
  std::int64_t integer(std::string_view name,
                       std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;

  // The same, looking the column up by name.
  std::string text(std::string_view name) const { return text(column_index(name), name); }
  std::string bytes(std::string_view name) const { return bytes(column_index(name), name); }

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

  [[noreturn]] void fail(int code) const;

  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, however it ends, so that a cached statement never
// keeps its read snapshot (or its bound buffers) beyond one use.
class StatementUse {
 public:
  explicit StatementUse(Statement& statement) noexcept : statement_(statement) {}
  ~StatementUse() { statement_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  Statement& operator*() const noexcept { return statement_; }
  Statement* operator->() const noexcept { return &statement_; }

 private:
  Statement& statement_;
};

// An explicit transaction, begun as IMMEDIATE (the write lock is taken at once, so no statement
// of the transaction can fail later for want of upgrading its lock). Rolled back when it ends
// without commit().
class Transaction {
 public:
  explicit Transaction(Database& database);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Database& database_;
  bool open_ = true;
};

}  // namespace kovra::control::kv::sqlite
