/*
 * Checks the SQL texts the store builds and the reading of resource keys out of result rows. The
 * texts are first compared as plain strings, without a database; the fixture then runs them on a
 * real SQLite connection, so a text that reads well but does not work is caught too. A fixture
 * test holds one row at a time: first_row replaces the statement behind the row it gave before, so
 * a test finishes with one row before it asks for the next.
 */
#include "control/kv/sqlite/statements.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::control::kv::sqlite {
namespace {

TEST(SqliteStatements, StatementTextsAreExact) {
  EXPECT_EQ(create_table_statement("kovra_kv_store"),
            "CREATE TABLE IF NOT EXISTS \"kovra_kv_store\" (namespace TEXT NOT NULL, parent_path "
            "TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL, PRIMARY "
            "KEY (namespace, parent_path, kind, name)) WITHOUT ROWID");
  EXPECT_EQ(create_migration_table_statement("kovra_kv_store"),
            "CREATE TABLE \"kovra_kv_store\" (namespace TEXT NOT NULL, parent_path TEXT NOT NULL, "
            "kind TEXT NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL, PRIMARY KEY (namespace, "
            "parent_path, kind, name)) WITHOUT ROWID");
  EXPECT_TRUE(create_migration_table_statement("kovra_kv_store")
                  .starts_with("CREATE TABLE \"kovra_kv_store\""));
  EXPECT_TRUE(create_migration_table_statement("kovra_kv_store").ends_with("WITHOUT ROWID"));
  // The parameters ?1 to ?5 stand in the order in which upsert below binds them; a change of order
  // here has to be made there as well.
  EXPECT_EQ(
      set_query("kv"),
      "INSERT INTO \"kv\" (namespace, parent_path, kind, name, value) VALUES (?1, ?2, ?3, ?4, "
      "?5) ON CONFLICT (namespace, parent_path, kind, name) DO UPDATE SET value = "
      "excluded.value");
}

// An in-memory database and one statement at a time.
class SqliteRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override {
    // The statement goes before the connection: sqlite3_close refuses with SQLITE_BUSY while a
    // statement is left, and the connection would stay open. Finalizing a null statement does
    // nothing.
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    // The text is copied before SQLite's buffer is freed; on success the pointer stays null.
    const std::string text = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) throw Error(text);
  }

  // Prepares `sql` and steps to its first row.
  sqlite3_stmt* first_row(const std::string& sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    EXPECT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
    return stmt_;
  }

  void upsert(const keys::ResourceKey& key, const std::string& value) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, set_query("kv").c_str(), -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, key.ns.data(), static_cast<int>(key.ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, key.path.data(), static_cast<int>(key.path.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, key.kind.data(), static_cast<int>(key.kind.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, key.name.data(), static_cast<int>(key.name.size()),
                      SQLITE_TRANSIENT);
    // An empty std::string still gives a non-null pointer, so it is bound as a blob of zero bytes;
    // a null pointer would bind NULL, which the NOT NULL column refuses.
    sqlite3_bind_blob(stmt, 5, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }

  // The error of reading the key of `stmt`'s row, the same whether its columns are looked up
  // with the read or once beforehand.
  std::string error_of(sqlite3_stmt* stmt) {
    const auto read_error = [stmt](auto read) {
      try {
        read();
      } catch (const Error& error) {
        EXPECT_TRUE(error.causes().empty());
        return error.message();
      }
      ADD_FAILURE() << "no error";
      return std::string();
    };
    const std::string error = read_error([stmt] { key_from_row(stmt); });
    EXPECT_EQ(read_error([stmt] { key_from_row(stmt, key_columns(stmt)); }), error);
    return error;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

TEST_F(SqliteRows, TheStatementsRunAndKeysComeBackEqual) {
  exec(create_table_statement("kv"));
  exec(create_table_statement("kv"));  // IF NOT EXISTS
  // The table is there already and this text has no IF NOT EXISTS, so SQLite fails it and exec
  // throws.
  EXPECT_THROW(exec(create_migration_table_statement("kv")), Error);

  const keys::ResourceKey nested = keys::session_message("team:dev", "a/b", "s 1", "m'1");
  upsert(nested, "first");
  // The length is given because the literal holds a zero byte: without it the string would end
  // after "se", 2 bytes instead of 7.
  upsert(nested, std::string("se\0cond", 7));  // the upsert replaces
  upsert(keys::agent("default", ""), "");

  sqlite3_stmt* row = first_row(
      "SELECT namespace, parent_path, kind, name, value FROM \"kv\" WHERE kind = 'SessionMessage'");
  EXPECT_EQ(key_from_row(row), nested);
  EXPECT_EQ(key_from_row(row, key_columns(row)), nested);
  EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(row, 4)),
                        static_cast<std::size_t>(sqlite3_column_bytes(row, 4))),
            std::string("se\0cond", 7));
  row = first_row("SELECT count(*) FROM \"kv\"");
  // Three upserts, two of them under one key, leave two rows.
  EXPECT_EQ(sqlite3_column_int(row, 0), 2);

  // A top-level key: the empty parent path.
  row = first_row("SELECT name, kind, parent_path, namespace FROM \"kv\" WHERE kind = 'Agent'");
  // The query gives the key's columns in reverse, so this holds only if they are found by name and
  // not by position.
  EXPECT_EQ(key_from_row(row), keys::agent("default", ""));
  EXPECT_EQ(key_from_row(row, key_columns(row)), keys::agent("default", ""));
}

TEST_F(SqliteRows, MissingOrUnreadableColumnsFail) {
  EXPECT_EQ(error_of(first_row("SELECT 'ns' AS namespace, '' AS parent_path, 'x' AS name")),
            "no column found for name: kind");
  // Three columns are missing here, and the error names parent_path, the first of them in key
  // order.
  EXPECT_EQ(error_of(first_row("SELECT 'ns' AS namespace")),
            "no column found for name: parent_path");
  EXPECT_EQ(
      error_of(first_row("SELECT 'ns' AS namespace, '' AS parent_path, NULL AS kind, 'x' AS name")),
      "error occurred while decoding column \"kind\": unexpected null");
  EXPECT_EQ(
      error_of(first_row("SELECT 1 AS namespace, '' AS parent_path, 'k' AS kind, 'x' AS name")),
      "error occurred while decoding column \"namespace\": mismatched types; SQLite type "
      "INTEGER is not compatible with TEXT");
  EXPECT_EQ(
      error_of(first_row("SELECT 'n' AS namespace, '' AS parent_path, 'k' AS kind, x'00' AS name")),
      "error occurred while decoding column \"name\": mismatched types; SQLite type BLOB is "
      "not compatible with TEXT");
  // The cast keeps the byte and changes only the type, so the column passes the type check that
  // stopped the blob above; 0xFF can begin no UTF-8 sequence, hence index 0.
  EXPECT_EQ(error_of(first_row("SELECT 'n' AS namespace, '' AS parent_path, 'k' AS kind, "
                               "CAST(x'FF' AS TEXT) AS name")),
            "error occurred while decoding column \"name\": invalid utf-8 sequence of 1 bytes from "
            "index 0");
}

}  // namespace
}  // namespace kovra::control::kv::sqlite
