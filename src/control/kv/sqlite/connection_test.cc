/*
 * Tests URL parsing, the settings a connection is opened with, and the Database, Statement and
 * Transaction layer beneath it, all against real SQLite files. The parsing tests and the column
 * test are tables of cases, each run under a SCOPED_TRACE so that a failure names its case. Error
 * texts are mostly compared in full, so a change of wording in the code under test has to be made
 * here too. The connection tests share a fixture that supplies a temporary directory and the
 * options for a file in it.
 */
#include "control/kv/sqlite/connection.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/test_support.h"
#include "util/error.h"

namespace kovra::control::kv::sqlite {
namespace {

using ::testing::HasSubstr;

TEST(ParseUrlTest, AcceptsTheSqliteUrlForms) {
  struct Case {
    const char* url;
    const char* filename;
    Database::Mode mode;
  };
  const Case cases[] = {
      {"sqlite:///var/lib/kovra/kv.sqlite", "/var/lib/kovra/kv.sqlite",
       Database::Mode::kReadWriteCreate},
      {"sqlite://data/kv.sqlite", "data/kv.sqlite", Database::Mode::kReadWriteCreate},
      {"sqlite:kv.sqlite", "kv.sqlite", Database::Mode::kReadWriteCreate},
      // Taken as it stands, as sqlite_url_for_path writes it.
      {"sqlite:///tmp/my dir/100%25/kv.sqlite", "/tmp/my dir/100%25/kv.sqlite",
       Database::Mode::kReadWriteCreate},
      {"sqlite:///tmp/kv.sqlite?mode=ro", "/tmp/kv.sqlite", Database::Mode::kReadOnly},
      {"sqlite:///tmp/kv.sqlite?mode=rw", "/tmp/kv.sqlite", Database::Mode::kReadWrite},
      {"sqlite:///tmp/kv.sqlite?mode=rwc&", "/tmp/kv.sqlite", Database::Mode::kReadWriteCreate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ConnectOptions options = parse_url(c.url);
    EXPECT_EQ(options.filename, c.filename);
    EXPECT_EQ(options.mode, c.mode);
  }
}

TEST(ParseUrlTest, RefusesWhatItCannotOpen) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"postgres://localhost/kovra",
       "invalid SQLite URL 'postgres://localhost/kovra': expected it to start with sqlite: or "
       "sqlite://"},
      // A PostgreSQL address handed here by mistake: its password is not repeated.
      {"postgresql://kovra:hunter2@db/kovra",
       "invalid SQLite URL 'postgresql://kovra:***@db/kovra': expected it to start with sqlite: "
       "or sqlite://"},
      {"host=db password=hunter2",
       "invalid SQLite URL 'host=db password=***': expected it to start with sqlite: or "
       "sqlite://"},
      {"sqlite:///tmp/kv.sqlite?password=hunter2",
       "invalid SQLite URL 'sqlite:///tmp/kv.sqlite?password=***': unknown query parameter "
       "`password`"},
      {"/tmp/kv.sqlite",
       "invalid SQLite URL '/tmp/kv.sqlite': expected it to start with sqlite: "
       "or sqlite://"},
      {"sqlite://", "invalid SQLite URL 'sqlite://': no database file"},
      {"sqlite://?mode=rwc", "invalid SQLite URL 'sqlite://?mode=rwc': no database file"},
      {"sqlite::memory:",
       "invalid SQLite URL 'sqlite::memory:': in-memory databases are not supported by the store"},
      {"sqlite:///tmp/kv.sqlite?cache=shared",
       "invalid SQLite URL 'sqlite:///tmp/kv.sqlite?cache=shared': unknown query parameter "
       "`cache`"},
      {"sqlite:///tmp/kv.sqlite?mode=memory",
       "invalid SQLite URL 'sqlite:///tmp/kv.sqlite?mode=memory': unknown value `memory` of query "
       "parameter `mode`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      parse_url(c.url);
      // ADD_FAILURE records the failure and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << "expected an error";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

class SqliteConnectionTest : public ::testing::Test {
 protected:
  // Repeated calls within one test name the same file, so a second connection sees what the first
  // one left there.
  ConnectOptions options(std::uint64_t busy_timeout_ms = 5000) const {
    return {(dir_.path() / "db.sqlite").string(), Database::Mode::kReadWriteCreate,
            busy_timeout_ms};
  }

  testing::TempDir dir_;
};

TEST_F(SqliteConnectionTest, OpeningAppliesTheStoreSettings) {
  // Two values that both differ from the default of 5000 show that the option reaches SQLite. The
  // second round opens a file that is already in WAL mode, and the settings must read back the
  // same.
  for (const std::uint64_t busy_timeout : {std::uint64_t{1234}, std::uint64_t{0}}) {
    SCOPED_TRACE(busy_timeout);
    SqliteConnection connection(options(busy_timeout));
    EXPECT_EQ(testing::scalar(connection.database(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(testing::scalar(connection.database(), "PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(testing::scalar(connection.database(), "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(testing::scalar(connection.database(), "PRAGMA busy_timeout"),
              std::to_string(busy_timeout));
  }
}

TEST_F(SqliteConnectionTest, OpeningAMissingDirectoryFailsWithTheDatabaseError) {
  ConnectOptions missing = options();
  // The default mode creates a missing file but not its missing parent directories, so the open
  // fails even with kReadWriteCreate.
  missing.filename = (dir_.path() / "no" / "such" / "db.sqlite").string();
  try {
    SqliteConnection connection(missing);
    FAIL() << "expected an error";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(),
              "error returned from database: (code: 14) unable to open database file");
  }
}

TEST_F(SqliteConnectionTest, AnEmptyValueBindsAsAnEmptyBlobNotNull) {
  SqliteConnection connection(options());
  // length() gives an INTEGER, which the text and byte readers refuse; the cast to TEXT makes it
  // readable through bytes() below. Had the empty value been bound as NULL, typeof(?1) would be
  // "null".
  Statement statement =
      connection.database().prepare("SELECT typeof(?1), CAST(length(?1) AS TEXT), typeof(?2)");
  statement.bind_bytes(1, "");
  statement.bind_text(2, "");
  ASSERT_TRUE(statement.step());
  // Result columns are numbered from 0, while the parameters bound above are numbered from 1.
  EXPECT_EQ(statement.text(0, "type"), "blob");
  EXPECT_EQ(statement.bytes(1, "length"), "0");
  EXPECT_EQ(statement.text(2, "type"), "text");
}

TEST_F(SqliteConnectionTest, ColumnReadsReportWhatTheyFound) {
  SqliteConnection connection(options());
  // One row supplies every kind of value: `bad` is TEXT holding the single byte ff, which is not
  // valid UTF-8, and `big` fits 64 bits but lies above INT32_MAX, 2147483647.
  Statement statement = connection.database().prepare(
      "SELECT NULL AS n, 7 AS i, CAST(x'ff' AS TEXT) AS bad, 'ok' AS t, x'00ff' AS b, "
      "3000000000 AS big");
  ASSERT_TRUE(statement.step());
  enum Read { kBytes, kText, kInteger, kInt32 };
  struct Case {
    const char* column;
    Read read;
    const char* message;  // nullptr: reads fine
  };
  const Case cases[] = {
      {"n", kBytes, "error occurred while decoding column \"n\": unexpected null"},
      {"n", kText, "error occurred while decoding column \"n\": unexpected null"},
      {"n", kInteger, "error occurred while decoding column \"n\": unexpected null"},
      {"i", kBytes,
       "error occurred while decoding column \"i\": mismatched types; SQLite type INTEGER is not "
       "compatible with BLOB"},
      {"b", kText,
       "error occurred while decoding column \"b\": mismatched types; SQLite type BLOB is not "
       "compatible with TEXT"},
      {"t", kInteger,
       "error occurred while decoding column \"t\": mismatched types; SQLite type TEXT is not "
       "compatible with INTEGER"},
      {"bad", kText,
       "error occurred while decoding column \"bad\": invalid utf-8 sequence of 1 bytes from "
       "index 0"},
      {"big", kInt32, "error occurred while decoding column \"big\": 3000000000 is out of range"},
      {"missing", kBytes, "no column found for name: missing"},
      {"missing", kInteger, "no column found for name: missing"},
      {"t", kText, nullptr},
      {"t", kBytes, nullptr},  // TEXT reads as bytes
      {"b", kBytes, nullptr},
      {"i", kInt32, nullptr},
      {"big", kInteger, nullptr},
  };
  // Reading a column does not advance the statement, so all cases run against the single row
  // stepped to above, also after a read that threw.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.column << " read as " << c.read);
    try {
      switch (c.read) {
        case kBytes:
          statement.bytes(c.column);
          break;
        case kText:
          statement.text(c.column);
          break;
        case kInteger:
          statement.integer(c.column);
          break;
        case kInt32:
          statement.integer(c.column, INT32_MIN, INT32_MAX);
          break;
      }
      // Reached only when the read did not throw, so a case that expects a message fails here.
      EXPECT_EQ(c.message, nullptr);
    } catch (const Error& error) {
      // ASSERT stops the test before the next line would compare a string with a null pointer.
      ASSERT_NE(c.message, nullptr) << error.message();
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // The length is given because the value starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(statement.bytes("b"), std::string("\0\xff", 2));
  EXPECT_EQ(statement.integer("i"), 7);
  EXPECT_EQ(statement.integer("big"), 3000000000);
}

// The writer relies on in_transaction() to tell whether an error ended its group's transaction.
TEST_F(SqliteConnectionTest, ATransactionThatIsNotCommittedRollsBackAndLeavesNoneOpen) {
  SqliteConnection connection(options());
  Database& database = connection.database();
  // Outside an explicit transaction SQLite commits each statement by itself, so none is open after
  // this one.
  database.execute("CREATE TABLE t (v)");
  EXPECT_FALSE(database.in_transaction());
  {
    // The scope ends without commit(), so the destructor rolls the insert back.
    Transaction transaction(database);
    database.execute("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(database.in_transaction());
  }
  EXPECT_FALSE(database.in_transaction());
  EXPECT_EQ(testing::scalar(database, "SELECT count(*) FROM t"), "0");
  {
    Transaction transaction(database);
    database.execute("INSERT INTO t VALUES (1)");
    transaction.commit();
  }
  // The count is 1 and not 2: only the row of the committed transaction remains.
  EXPECT_EQ(testing::scalar(database, "SELECT count(*) FROM t"), "1");
}

// Covers both points at which a statement can fail: an unknown table is found while preparing, a
// violated constraint only when the statement runs.
TEST_F(SqliteConnectionTest, StatementErrorsCarryTheDatabaseText) {
  SqliteConnection connection(options());
  try {
    connection.database().prepare("SELECT * FROM missing_table");
    FAIL() << "expected an error";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(),
              "error returned from database: (code: 1) no such table: missing_table");
    EXPECT_TRUE(error.causes().empty());
  }
  connection.database().execute("CREATE TABLE t (v NOT NULL)");
  Statement insert = connection.database().prepare("INSERT INTO t VALUES (?1)");
  // Binding NULL succeeds by itself; the NOT NULL constraint is checked when step() performs the
  // insert.
  insert.bind_null(1);
  try {
    insert.step();
    FAIL() << "expected an error";
  } catch (const Error& error) {
    // The code is the extended one: 1299 is the plain constraint code 19 plus 5 * 256, which tells
    // NOT NULL from other constraints.
    EXPECT_THAT(error.message(), HasSubstr("(code: 1299) NOT NULL constraint failed: t.v"));
  }
}

}  // namespace
}  // namespace kovra::control::kv::sqlite
