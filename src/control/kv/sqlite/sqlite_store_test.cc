/*
 * Exercises the SQLite store against a real database file: start-up, migration of older tables,
 * locking, query plans, write marks and span fields. The fixture opens stores through create and
 * waits for each operation on a small runtime, while a second plain connection plants tables
 * beforehand, inspects what reached the file, or plays another program that locks or changes it.
 * Order matters in many tests, because that second connection creates the file itself when it is
 * missing, and because a store or connection that is still open keeps its locks and log.
 */
#include "control/kv/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/operation_statements.h"
#include "control/kv/sqlite/test_support.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::kv::sqlite {
namespace {

using keys::ResourceKey;
using kovra::testing::run_bounded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;

// Several tests write this name out inside their raw SQL, so changing it here means changing those
// strings too.
constexpr const char* kTable = "kovra_kv_store";

using Rows = std::vector<std::vector<std::string>>;

// A connection of the test's own to the store's file, beside the store's pool.
class RawDatabase {
 public:
  // Opening creates a missing file, so a test can plant a table before any store exists. For the
  // same reason a check that the file is absent, or that the store made it, has to come before one
  // of these is constructed.
  explicit RawDatabase(const std::filesystem::path& path)
      : database_(path.string(), Database::Mode::kReadWriteCreate) {
    // Five seconds lets the test's own statements wait out a lock the store holds briefly instead
    // of failing with a busy error.
    database_.set_busy_timeout(5000);
  }

  void execute(const std::string& sql) { database_.execute(sql); }

  // Every row of `sql` as text; NULL as "<null>".
  Rows rows(const std::string& sql) {
    // The loop steps until no row is left, so outside an explicit transaction the read has ended
    // when the rows are returned and this connection keeps no snapshot between calls.
    Statement statement = database_.prepare(sql);
    Rows rows;
    while (statement.step()) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(statement.handle()); ++i) {
        row.push_back(testing::column_text(statement, i));
      }
    }
    return rows;
  }

  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : rows("PRAGMA table_info(\"" + table + "\")")) names.push_back(row[1]);
    return names;
  }

  // Inserts one row of text (or NULL) parameters, values as blobs where `blobs` says so.
  void insert(const std::string& sql, const std::vector<std::optional<std::string>>& values,
              std::size_t first_blob = SIZE_MAX) {
    // `first_blob` is a zero-based position in `values`: with three values and 2, ?1 and ?2 are
    // bound as text and ?3 as a blob. The default lies past every position, so whatever is not
    // NULL is bound as text.
    Statement statement = database_.prepare(sql);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite numbers its parameters from 1, the vector from 0.
      const int index = static_cast<int>(i + 1);
      // The NULL check comes before the blob check, so a missing value stays NULL even at a blob
      // position; the migration case with a NULL value depends on that.
      if (!values[i]) {
        statement.bind_null(index);
      } else if (i >= first_blob) {
        statement.bind_bytes(index, *values[i]);
      } else {
        statement.bind_text(index, *values[i]);
      }
    }
    // An INSERT returns no rows, so a single step runs it to completion.
    statement.step();
  }

 private:
  Database database_;
};

// GoogleTest builds a new fixture for each test, so no test sees another's file or runtime. Stores
// are locals of the test bodies and go before the fixture's members, which keeps the rule that the
// runtime outlives the store.
class SqliteKvStoreTest : public ::testing::Test {
 protected:
  // Each call builds a separate store on the same path, so calling it twice gives either a restart
  // on the existing file or, while the first store is still held, two stores side by side.
  std::shared_ptr<SqliteKvStore> open(const std::string& table = kTable,
                                      SqlitePoolSettings settings = {}) {
    return run_bounded(
        runtime_, SqliteKvStore::create(runtime_, sqlite_url_for_path(path_), table, settings));
  }
  // Lets a test name only the settings it cares about, as in open({.max_connections = 2}), and
  // keep the default table.
  std::shared_ptr<SqliteKvStore> open(SqlitePoolSettings settings) {
    return open(kTable, settings);
  }

  // The error that opening the store fails with.
  Error open_error(const std::string& url, const std::string& table = kTable) {
    // Only kovra's Error is caught; an exception of another type leaves this function and fails
    // the test by itself.
    try {
      run_bounded(runtime_, SqliteKvStore::create(runtime_, url, table));
    } catch (const Error& error) {
      return error;
    }
    // ADD_FAILURE records the failure but does not stop the function, so a placeholder error is
    // returned, and the caller's comparison of messages then fails as well.
    ADD_FAILURE() << "opening the store succeeded";
    return Error("no error");
  }

  // Blocks the test's thread until the operation has finished and passes on what it throws, so
  // consecutive calls in a test are strictly one after another.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return run_bounded(runtime_, std::move(body));
  }

  // Declared first and therefore destroyed last of the members.
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2}};
  testing::TempDir dir_;
  // Initialized from `dir_`, so it must stay declared after it.
  std::filesystem::path path_ = dir_.path() / "kv.sqlite";
};

// The three counts (connections off the loops, queued writes, writes per group) follow one
// rule: each row sets all three to `count`.
TEST(SqlitePoolSettingsTest, ReadsTheEnvironmentStrictly) {
  struct Case {
    std::optional<std::string> count;
    std::optional<std::string> busy_timeout;
    std::optional<std::uint32_t> want_count;  // nullopt: each count's default
    std::uint64_t want_busy_ms;
  };
  // The last valid values and the first overflowing ones stand next to each other: 4294967295 is
  // kept as a count, while 4294967296 does not fit 32 bits and gives the defaults, neither wrapped
  // to 0 nor clamped. The busy timeout does the same at the 64-bit limit.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 5000},
      {"0", "0", std::nullopt, 0},  // 0 is kept for the busy timeout only
      {"-3", "1500", std::nullopt, 1500},
      {"ten", "1.5", std::nullopt, 5000},
      {"+8", "", 8, 5000},
      {" 8", "+250", std::nullopt, 250},
      {"8 ", " 250", std::nullopt, 5000},
      {"4294967295", "18446744073709551615", 4294967295u, 18446744073709551615u},
      {"4294967296", "18446744073709551616", std::nullopt, 5000},
      {"\xff", "\xff", std::nullopt, 5000},  // not UTF-8: unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.count.value_or("<unset>") << " / " << c.busy_timeout.value_or("<unset>"));
    // Every row sets all four variables, so a row's result does not depend on the row before it or
    // on the environment the test was started in.
    kovra::testing::ScopedEnv env;
    env.set(kMaxConnectionsVariable, c.count)
        .set(kMaxQueuedWritesVariable, c.count)
        .set(kMaxGroupWritesVariable, c.count)
        .set(kBusyTimeoutVariable, c.busy_timeout);
    const SqlitePoolSettings settings = SqlitePoolSettings::from_env();
    // A row without a wanted count expects three different numbers: "0" must give 5, 1024 and 64,
    // which shows that each count falls back to its own default.
    EXPECT_EQ(settings.max_connections, c.want_count.value_or(5));
    EXPECT_EQ(settings.max_queued_writes, c.want_count.value_or(1024));
    EXPECT_EQ(settings.max_group_writes, c.want_count.value_or(64));
    EXPECT_EQ(settings.busy_timeout.count(), c.want_busy_ms);
  }
}

TEST_F(SqliteKvStoreTest, StartUpCreatesTheFileAndAnEmptyTableInWalMode) {
  // Checked before the store opens, so that the file found afterwards is known to come from
  // start-up.
  ASSERT_FALSE(std::filesystem::exists(path_));
  auto store = open({.busy_timeout = SqlitePoolSettings::Millis(1500), .max_connections = 3});
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(store->table(), kTable);
  EXPECT_EQ(store->settings().max_connections, 3u);
  EXPECT_EQ(store->settings().busy_timeout.count(), 1500u);

  // Opened only after the existence check, since this connection would create the file too.
  RawDatabase raw(path_);
  EXPECT_THAT(raw.columns(kTable),
              ElementsAre("namespace", "parent_path", "kind", "name", "value"));
  // sqlite_schema keeps the text of the CREATE statement, so its ending shows the table option.
  // Without a rowid the rows are stored in the primary key's own tree.
  EXPECT_THAT(raw.rows("SELECT sql FROM sqlite_schema WHERE name = 'kovra_kv_store'").at(0).at(0),
              ::testing::EndsWith("WITHOUT ROWID"));
  EXPECT_THAT(raw.rows("SELECT count(*) FROM kovra_kv_store"), ElementsAre(ElementsAre("0")));
  // WAL mode is recorded in the database file, so a connection that never set it still reports it.
  EXPECT_THAT(raw.rows("PRAGMA journal_mode"), ElementsAre(ElementsAre("wal")));
}

// The store holds its file's SHARED lock while it is open, so that its connections take theirs
// without a system call, and lets go of it first when it goes, so that its last connection still
// folds the log into the file and removes it.
TEST_F(SqliteKvStoreTest, HoldsTheFilesSharedLockUntilItGoes) {
  auto store = open();
  run(store->set(keys::agent("default", "bot"), "v1"));
  EXPECT_TRUE(testing::process_holds_shared_lock(path_));
  // This is the only reference, so the destructor runs here and the checks below see the file
  // after the store has gone.
  store.reset();
  EXPECT_FALSE(testing::process_holds_shared_lock(path_));
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
  // The raw connection is opened only now: while it was open, it could keep a log file of its own
  // next to the database and spoil the check above.
  EXPECT_EQ(RawDatabase(path_).rows("SELECT value FROM kovra_kv_store"), Rows{{"v1"}});
}

// With WAL a reader is never blocked by a writer, and a writer meets a held write lock with the
// busy timeout of the settings: 0 fails at once.
TEST_F(SqliteKvStoreTest, TheBusyTimeoutOfTheSettingsMeetsAHeldLock) {
  // A timeout of 0 makes the blocked write below fail at once, so the test does not have to wait
  // out the default five seconds.
  auto store = open({.busy_timeout = SqlitePoolSettings::Millis(0)});
  const ResourceKey key = keys::agent("default", "bot");
  run(store->set(key, "v1"));

  RawDatabase raw(path_);
  // BEGIN IMMEDIATE takes the write lock straight away and holds it until the ROLLBACK. The update
  // after it stays uncommitted, so the store's read must still return "v1" and not the zero byte.
  raw.execute("BEGIN IMMEDIATE");
  raw.execute("UPDATE kovra_kv_store SET value = x'00'");
  EXPECT_EQ(run(store->get(key)), "v1");
  try {
    run(store->set(key, "v2"));
    ADD_FAILURE() << "a write went through a held lock";
  } catch (const Error& error) {
    // Code 5 is SQLITE_BUSY.
    EXPECT_EQ(error.message(), "error returned from database: (code: 5) database is locked");
    EXPECT_TRUE(error.causes().empty());
  }
  raw.execute("ROLLBACK");
  // The same store writes again once the lock is gone, which shows that the failed write left its
  // writer connection usable.
  run(store->set(key, "v2"));
  EXPECT_EQ(run(store->get(key)), "v2");
}

TEST_F(SqliteKvStoreTest, ATableNameThatFailsTheCheckStopsStartUpBeforeAnyFileExists) {
  // The name uses only allowed characters and is refused purely as a keyword; the URL is valid, so
  // the missing file at the end shows that nothing was opened.
  EXPECT_EQ(open_error(sqlite_url_for_path(path_), "select").message(),
            "Invalid table name 'select': SQL reserved keywords are not allowed");
  // Both arguments are bad here. Getting the table's error rather than the URL's pins the order of
  // the two checks.
  EXPECT_EQ(open_error("not a url", "bad-name").message(),
            "Invalid table name 'bad-name': only ASCII letters, numbers, and underscores are "
            "allowed");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SqliteKvStoreTest, UrlAndOpenErrorsEndStartUp) {
  EXPECT_THAT(open_error("postgresql://localhost/kovra").message(),
              HasSubstr("expected it to start with sqlite:"));
  // SQLite creates a missing file but not a missing directory, so the open fails with code 14,
  // SQLITE_CANTOPEN.
  const Error error = open_error(sqlite_url_for_path(dir_.path() / "missing" / "kv.sqlite"));
  EXPECT_EQ(error.message(),
            "error returned from database: (code: 14) unable to open database file");
  EXPECT_TRUE(error.causes().empty());
}

TEST_F(SqliteKvStoreTest, ACurrentTableIsKeptAsItIs) {
  const ResourceKey key = keys::agent("default", "bot");
  // The store returned by open() is a temporary that ends with the statement, so the next line
  // reads the value through a second start-up on the existing table.
  run(open()->set(key, "kept"));
  EXPECT_EQ(run(open()->get(key)), "kept");

  // namespace and parent_path make a table current, whatever else it has.
  RawDatabase raw(path_);
  // The extra `key` column would mark the table as legacy if that were tested first; unchanged
  // columns after opening show that namespace and parent_path decide.
  raw.execute(
      "CREATE TABLE odd (namespace TEXT, parent_path TEXT, key TEXT, kind TEXT, name TEXT, "
      "value BLOB)");
  raw.execute("INSERT INTO odd VALUES ('default', '', 'k', 'Agent', 'bot', x'01')");
  auto store = open("odd");
  EXPECT_THAT(raw.columns("odd"),
              ElementsAre("namespace", "parent_path", "key", "kind", "name", "value"));
  EXPECT_EQ(run(store->get(key)), std::string("\x01", 1));
}

// The older layouts, built by hand, and what start-up turns them into.
TEST_F(SqliteKvStoreTest, MigratesTablesOfTheOlderLayouts) {
  // The length is given because the text starts with a NUL, which would otherwise end it at zero
  // characters. The 0xff byte is not valid UTF-8, so the value survives only if it is carried as
  // raw bytes.
  const std::string binary("\0\xff\x01", 3);
  struct Row {
    std::optional<std::string> ns;  // the namespace column, when the layout has one
    std::string key;
    std::string value;
  };
  struct Case {
    const char* name;
    std::string table;
    const char* create;  // "{}" stands for the table
    std::vector<Row> rows;
    std::vector<Entry> want;
  };
  const std::string long_name(63, 'k');
  // The same key is spelled differently in the two older layouts: canonical text escapes the
  // colon, so team%3Adev must come out as the name team:dev, while the namespaced layout holds
  // team:dev as it is.
  const std::vector<Case> cases = {
      {"canonical keys",
       kTable,
       "CREATE TABLE {} (key TEXT PRIMARY KEY, value BLOB)",
       {{std::nullopt, "@Namespace/default/@/Agent/bot", "agent"},
        {std::nullopt, "@Namespace/default/Agent/bot/@/Session/s1", binary},
        {std::nullopt, "@Namespace/Sys/@/Namespace/team%3Adev", ""}},
       {{keys::agent("default", "bot"), "agent"},
        {keys::session("default", "bot", "s1"), binary},
        {keys::namespace_metadata("team:dev"), ""}}},
      {"namespaced keys",
       kTable,
       "CREATE TABLE {} (namespace TEXT, key TEXT, value BLOB, PRIMARY KEY (namespace, key))",
       {{"default", "Agent/bot", "agent"},
        {"default", "Agent/bot/Session/s1/Messages/m1", binary},
        {"kovra-system:ns", "Namespace/team:dev", "ns"},
        {"team:ns:internal", "NamespaceRef/team:dev", "edge"}},
       {{keys::session_message("default", "bot", "s1", "m1"), binary},
        {keys::agent("default", "bot"), "agent"},
        {keys::namespace_metadata("team:dev"), "ns"},
        {keys::namespace_ref("team", "dev"), "edge"}}},
      {"a parent_path column without a namespace column",
       kTable,
       "CREATE TABLE {} (parent_path TEXT, key TEXT, value BLOB)",
       {{std::nullopt, "@Namespace/default/@/Agent/bot", "agent"}},
       {{keys::agent("default", "bot"), "agent"}}},
      {"two rows that convert to one key: the later one wins",
       kTable,
       "CREATE TABLE {} (namespace TEXT, key TEXT, value BLOB)",
       {{"default", "Agent/bot", "first"}, {"default", "Agent/bot", "second"}},
       {{keys::agent("default", "bot"), "second"}}},
      {"an empty legacy table", kTable, "CREATE TABLE {} (key TEXT, value BLOB)", {}, {}},
      {"the longest table name",
       long_name,
       "CREATE TABLE {} (key TEXT, value BLOB)",
       {{std::nullopt, "@Namespace/default/@/Agent/bot", "agent"}},
       {{keys::agent("default", "bot"), "agent"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a database without tables. The store and raw connection of the previous case
    // were local to the loop body, so they are closed by now; a missing file is no error.
    std::filesystem::remove(path_);
    {
      // The block closes this connection before the store opens and migrates the table.
      RawDatabase raw(path_);
      // The CREATE text comes from the case table at run time, so fmt needs fmt::runtime to accept
      // it as a format string.
      raw.execute(fmt::format(fmt::runtime(c.create), quoted_identifier(c.table)));
      for (const Row& row : c.rows) {
        // The value is bound as a blob in both layouts, but its position moves: 2 after namespace
        // and key, 1 after key alone.
        if (row.ns) {
          raw.insert(fmt::format("INSERT INTO {} (namespace, key, value) VALUES (?1, ?2, ?3)",
                                 quoted_identifier(c.table)),
                     {row.ns, row.key, row.value}, 2);
        } else {
          raw.insert(fmt::format("INSERT INTO {} (key, value) VALUES (?1, ?2)",
                                 quoted_identifier(c.table)),
                     {row.key, row.value}, 1);
        }
      }
    }
    auto store = open(c.table);
    RawDatabase raw(path_);
    EXPECT_THAT(raw.columns(c.table),
                ElementsAre("namespace", "parent_path", "kind", "name", "value"));
    std::vector<ResourceKey> stored;
    for (const auto& row : raw.rows(fmt::format(
             "SELECT namespace, parent_path, kind, name, typeof(value) FROM {} ORDER BY "
             "namespace, parent_path, kind, name",
             quoted_identifier(c.table)))) {
      // SQLite would also store text in this column, so the type is checked separately from the
      // bytes.
      EXPECT_EQ(row[4], "blob");
      stored.push_back({row[0], row[1], row[2], row[3]});
    }
    std::vector<Entry> want = c.want;
    // The query orders rows by namespace, parent_path, kind and name; sorting the wanted entries
    // by key puts both lists in one order, so they can be compared index by index.
    std::sort(want.begin(), want.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // An ASSERT, because the loop below uses one index for both lists.
    ASSERT_EQ(stored.size(), want.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i], want[i].key);
      EXPECT_EQ(run(store->get(want[i].key)), want[i].value) << want[i].key;
    }
    // A second start-up finds the table current and changes nothing.
    open(c.table);
    // The count is that of the wanted entries, not of the planted rows: the case with two rows for
    // one key must end with 1.
    EXPECT_EQ(raw.rows(fmt::format("SELECT count(*) FROM {}", quoted_identifier(c.table))),
              Rows{{std::to_string(c.want.size())}});
  }
}

TEST_F(SqliteKvStoreTest, ATableOfAnotherLayoutIsRefusedAndLeftAlone) {
  {
    RawDatabase raw(path_);
    raw.execute("CREATE TABLE kovra_kv_store (id INTEGER, data BLOB)");
    raw.execute("INSERT INTO kovra_kv_store VALUES (1, x'01')");
  }
  EXPECT_EQ(open_error(sqlite_url_for_path(path_)).message(),
            "cannot migrate kovra_kv_store: expected legacy key column");
  RawDatabase raw(path_);
  EXPECT_THAT(raw.columns(kTable), ElementsAre("id", "data"));
  EXPECT_EQ(raw.rows("SELECT id, hex(data) FROM kovra_kv_store"), (Rows{{"1", "01"}}));
}

// One row that cannot be converted fails start-up, and the transaction leaves the old table
// exactly as it was: same layout, every row, even those that did convert.
TEST_F(SqliteKvStoreTest, ARowThatCannotBeConvertedAbortsTheMigrationWithTheOldTableIntact) {
  // `ns` is used only when `with_namespace` is set; the other layout has no column for it.
  struct Case {
    const char* name;
    bool with_namespace;
    std::optional<std::string> ns;
    std::optional<std::string> key;
    std::optional<std::string> value;
    std::string message;
  };
  const Case cases[] = {
      {"a key that is not canonical text", false, std::nullopt, "Agent/bot", "v",
       "key does not start with @Namespace: Agent/bot"},
      {"an older key of unknown shape", true, "default", "agent/x", "v",
       "unknown legacy key shape namespace='default' key='agent/x'"},
      {"a key that would land under another key", true, "a/b", "Agent/x", "v",
       "legacy key namespace='a/b' key='Agent/x' converts to '@Namespace/a/b/@/Agent/x', which "
       "does not parse back to the same key"},
      {"a NULL value", false, std::nullopt, "@Namespace/default/@/Agent/y", std::nullopt,
       "error occurred while decoding column \"value\": unexpected null"},
      {"a NULL key", true, "default", std::nullopt, "v",
       "error occurred while decoding column \"key\": unexpected null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    // The convertible row is spelled in the layout of its case and inserted first, so the old
    // table holds one good and one bad row and both must still be there after the failure.
    const std::string good_key =
        c.with_namespace ? "Agent/good" : "@Namespace/default/@/Agent/good";
    Rows before;
    {
      RawDatabase raw(path_);
      if (c.with_namespace) {
        raw.execute("CREATE TABLE kovra_kv_store (namespace TEXT, key TEXT, value BLOB)");
        raw.insert("INSERT INTO kovra_kv_store VALUES (?1, ?2, ?3)", {"default", good_key, "g"}, 2);
        raw.insert("INSERT INTO kovra_kv_store VALUES (?1, ?2, ?3)", {c.ns, c.key, c.value}, 2);
      } else {
        raw.execute("CREATE TABLE kovra_kv_store (key TEXT, value BLOB)");
        raw.insert("INSERT INTO kovra_kv_store VALUES (?1, ?2)", {good_key, "g"}, 1);
        raw.insert("INSERT INTO kovra_kv_store VALUES (?1, ?2)", {c.key, c.value}, 1);
      }
      before = raw.rows("SELECT * FROM kovra_kv_store");
    }
    const Error error = open_error(sqlite_url_for_path(path_));
    EXPECT_EQ(error.message(), c.message);
    EXPECT_TRUE(error.causes().empty());

    RawDatabase raw(path_);
    EXPECT_EQ(raw.rows("SELECT * FROM kovra_kv_store"), before);
    // Comparing rows alone would not name the layout, so the old `key` column must be present and
    // the new `parent_path` absent.
    EXPECT_THAT(raw.columns(kTable), ::testing::Contains("key"));
    EXPECT_THAT(raw.columns(kTable), ::testing::Not(::testing::Contains("parent_path")));
  }
}

// Every statement is answered from the primary key in key order: no table scan, no sort, and
// the paged listings start their walk at the cursor.
TEST_F(SqliteKvStoreTest, EveryStatementSearchesThePrimaryKey) {
  // Opened only to create the table, without which the statements below could not be prepared.
  open();
  RawDatabase raw(path_);
  const OperationStatements statements = operation_statements(kTable);
  // These are the constraints as SQLite prints them in a plan. An equality on each leading key
  // column narrows the search, and `name<?` in the cursor form bounds it to names below the
  // cursor.
  constexpr const char* kKey = "namespace=? AND parent_path=? AND kind=? AND name=?";
  constexpr const char* kParent = "namespace=? AND parent_path=?";
  constexpr const char* kKind = "namespace=? AND parent_path=? AND kind=?";
  constexpr const char* kCursor = "namespace=? AND parent_path=? AND kind=? AND name<?";
  struct Case {
    Slot slot;
    const char* search;
  };
  const Case cases[] = {
      {kGet, kKey},
      {kCompareAndSwapUpdate, kKey},
      {kDelete, kKey},
      {kListKeys, kParent},
      {kListEntries, kParent},
      {kListKeysOfKind, kKind},
      {kListEntriesOfKind, kKind},
      {kPageKeysFirst, kKind},
      {kPageEntriesFirst, kKind},
      {kPageKeysAfter, kCursor},
      {kPageEntriesAfter, kCursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(statements[c.slot]);
    std::vector<std::string> plan;
    // EXPLAIN QUERY PLAN describes a statement without running it, so the parameters can stay
    // unbound and the update and delete change nothing. The description is the last column.
    for (const auto& row : raw.rows("EXPLAIN QUERY PLAN " + statements[c.slot])) {
      plan.push_back(row.back());
    }
    // Exactly one plan line is accepted, so an added sorting step such as a temporary B-tree fails
    // the test just as a SCAN would.
    EXPECT_THAT(plan,
                ElementsAre(fmt::format("SEARCH kovra_kv_store USING PRIMARY KEY ({})", c.search)));
  }
}

// The store names the writes it made itself, and nothing once another connection has committed
// (another store object on the file, or a program of its own): its marks say which.
TEST_F(SqliteKvStoreTest, WritesSinceNamesItsOwnWritesUntilAnotherConnectionCommits) {
  auto store = open();
  const keys::ResourceList list("ns", "p", "k");
  const auto key = [](std::string name) { return ResourceKey("ns", "p", "k", std::move(name)); };
  // Two kinds of empty must be kept apart: no answer at all, which fails the test here, and an
  // answer whose `names` is empty, which means the writes cannot be named. An empty default keeps
  // the test running after a failure.
  const auto since = [&](const std::shared_ptr<SqliteKvStore>& of, std::optional<WriteMark> mark) {
    std::optional<WritesSince> answer = run(of->writes_since(list, mark));
    EXPECT_TRUE(answer.has_value()) << "an idle writer answers";
    return answer.value_or(WritesSince{});
  };

  // Without an earlier mark there is nothing to compare with, so no names come back, but `now`
  // supplies the starting mark for the next question.
  const WritesSince first = since(store, std::nullopt);
  EXPECT_EQ(first.names, std::nullopt);
  run(store->set(key("a"), "1"));
  // Key b does not exist, so expecting "x" fails; the removal of c likewise finds no row.
  EXPECT_FALSE(run(store->compare_and_swap(key("b"), std::string("x"), "2")));
  run(store->remove(key("c")));
  // Another kind, outside the list: it must not be named but still counts as a write.
  run(store->set(ResourceKey("ns", "p", "other", "d"), "3"));
  const WritesSince second = since(store, first.now);
  // Writes that changed nothing are named all the same.
  EXPECT_THAT(second.names, Optional(ElementsAre("a", "b", "c")));
  // Set a, the failed swap of b, the removal of c and the set of d make 4, although only three
  // names belong to the list.
  EXPECT_EQ(second.now.writes, first.now.writes + 4);
  const WritesSince third = since(store, second.now);
  // An empty list says that nothing was written since the mark; nullopt would say that it cannot
  // be told.
  EXPECT_THAT(third.names, Optional(IsEmpty()));

  auto other = open();
  // A mark taken from one store object means nothing to another, even on the same file.
  EXPECT_EQ(since(store, since(other, std::nullopt).now).names, std::nullopt);
  run(other->set(key("e"), "4"));
  EXPECT_EQ(since(store, third.now).names, std::nullopt);
  // Takes a fresh mark after the other store's commit. With the older mark the last check would
  // get no names anyway and would prove nothing about the raw connection's update.
  const WritesSince fourth = since(store, third.now);
  RawDatabase raw(path_);
  raw.execute("UPDATE kovra_kv_store SET value = x'00' WHERE name = 'a'");
  EXPECT_EQ(since(store, fourth.now).names, std::nullopt);

  run(store->close());
  EXPECT_THROW(run(store->writes_since(list, std::nullopt)), Error);
}

// A cached statement is reset after each use: the store's idle connections hold no read
// snapshot, so they see the writes of others and never hold up a checkpoint.
TEST_F(SqliteKvStoreTest, IdleConnectionsHoldNoReadSnapshot) {
  auto store = open();
  const ResourceKey key = keys::agent("default", "bot");
  run(store->set(key, "old"));
  EXPECT_EQ(run(store->get(key)), "old");
  EXPECT_THAT(run(store->list_entries_page({"default", "", "Agent"}, std::nullopt, 1)),
              ::testing::SizeIs(1));

  RawDatabase raw(path_);
  // The cast keeps the value a blob, as the store writes it; a plain 'new' would be stored as
  // text.
  raw.execute("UPDATE kovra_kv_store SET value = CAST('new' AS BLOB)");
  // busy, log frames, checkpointed frames: busy is 1 when a reader holds an old snapshot.
  EXPECT_EQ(raw.rows("PRAGMA wal_checkpoint(TRUNCATE)").at(0).at(0), "0");
  // A connection still holding the snapshot of its earlier read would return "old" here.
  EXPECT_EQ(run(store->get(key)), "new");
}

// One caller off the runtime's loops: a write, a read of it, a swap and a listing.
boost::asio::awaitable<void> call_off_the_loops(std::shared_ptr<SqliteKvStore> store, int i,
                                                std::shared_ptr<std::vector<std::string>> failures,
                                                std::shared_ptr<std::mutex> mutex) {
  // Each caller has a key of its own, so concurrent callers cannot spoil each other's swap and any
  // mismatch is a real failure.
  const ResourceKey key = keys::agent("off", "bot-" + std::to_string(i));
  const std::string value = "v" + std::to_string(i);
  std::string failure;
  co_await store->set(key, value);
  if (co_await store->get(key) != value) failure = "the read missed the write";
  // Caller 3, for example, swaps "v3" for "v3+", so the read after it can tell the swapped value
  // from the first one.
  if (!co_await store->compare_and_swap(key, value, value + "+")) failure = "the swap failed";
  if (co_await store->get(key) != value + "+") failure = "the read missed the swap";
  const auto listed = co_await store->list_keys({"off", "", "Agent"});
  // Other callers add keys to the same namespace meanwhile, so only the presence of this caller's
  // key is checked, not the whole list.
  if (std::find(listed.begin(), listed.end(), key) == listed.end()) failure = "not listed";
  if (!failure.empty()) {
    // Callers run on several threads of the pool and share this vector.
    std::lock_guard lock(*mutex);
    failures->push_back(std::to_string(i) + ": " + failure);
  }
}

// A thread that is no loop of the runtime reads on one of at most max_connections shared
// connections, under a lock, and writes through the writer like any caller; its read spans
// count the shared connections.
TEST_F(SqliteKvStoreTest, CallersOffTheLoopsShareAFewConnections) {
  auto store = open({.max_connections = 2});
  // Four threads and eight callers against two connections, so callers can outnumber the
  // connections and have to share them. The pool is separate from the runtime, which makes its
  // threads foreign to the store's loops.
  boost::asio::thread_pool pool(4);
  auto failures = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // The lambda captures nothing and takes everything by value: a coroutine copies its parameters
  // into its own frame, whereas captures stay in the lambda object and depend on its lifetime.
  auto callers = [](std::shared_ptr<SqliteKvStore> store, boost::asio::any_io_executor executor,
                    std::shared_ptr<std::vector<std::string>> failures,
                    std::shared_ptr<std::mutex> mutex) -> boost::asio::awaitable<void> {
    std::vector<util::Task> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(util::spawn(executor, call_off_the_loops(store, i, failures, mutex)));
    }
    for (util::Task& task : tasks) {
      // Rethrows a caller's exception, so an operation that throws fails the test instead of being
      // lost with its task.
      if (auto error = co_await task.join()) std::rethrow_exception(error);
    }
  };
  kovra::testing::run_bounded(pool.get_executor(),
                              callers(store, pool.get_executor(), failures, mutex));
  EXPECT_THAT(*failures, IsEmpty());

  // Capturing starts only after all eight callers have finished, so the spans below belong to the
  // single read that follows.
  kovra::testing::CapturedLog log("info,kovra::control::kv=debug");
  EXPECT_EQ(
      kovra::testing::run_bounded(pool.get_executor(), store->get(keys::agent("off", "bot-0"))),
      "v0+");
  const auto spans = log.spans();
  ASSERT_EQ(spans.size(), 3u);
  // The operation is read from index 2, after its two children, which is why the count above is an
  // ASSERT.
  const auto& operation = spans[2];
  EXPECT_EQ(operation.value("sqlite.pool.max_connections"), "2");
  const auto count = [&](const char* name) {
    // A missing field reads as 999, which breaks the upper bound of 2 below rather than passing
    // unnoticed.
    return std::stoull(operation.value(std::string("sqlite.pool.") + name).value_or("999"));
  };
  // Whether the second connection was ever opened depends on how the callers overlapped, so 1 and
  // 2 are both right.
  EXPECT_GE(count("size_before"), 1u);
  EXPECT_LE(count("size_before"), 2u);
  // Nobody else is reading now, so all open connections are idle. The read takes one of them
  // without opening another: with 2 open, idle goes from 2 to 1 while the size stays 2.
  EXPECT_EQ(count("idle_before"), count("size_before"));
  EXPECT_EQ(count("size_after"), count("size_before"));
  EXPECT_EQ(count("idle_after") + 1, count("idle_before"));
  pool.join();
}

TEST_F(SqliteKvStoreTest, OperationsWriteNoLogEventsWithTheirSpansEnabled) {
  // Capture starts at the lowest level and before the store opens, so start-up is held to the same
  // silence as the operations.
  kovra::testing::CapturedLog log("trace");
  auto store = open();
  const ResourceKey key = keys::agent("default", "bot");
  run(store->set(key, "v"));
  EXPECT_EQ(run(store->get(key)), "v");
  EXPECT_TRUE(run(store->compare_and_swap(key, "v", "w")));
  // No kind is given, so the listing covers every kind under that parent.
  EXPECT_THAT(run(store->list_keys({"default", "", std::nullopt})), ElementsAre(key));
  EXPECT_THAT(run(store->list_entries({"default", "", "Agent"})), ElementsAre(Entry{key, "w"}));
  // The cursor "z" sorts after "bot", so the page still contains the key; a cursor of "bot" itself
  // would leave it out.
  EXPECT_THAT(run(store->list_keys_page({"default", "", "Agent"}, "z", 3)), ElementsAre(key));
  EXPECT_THAT(run(store->list_entries_page({"default", "", "Agent"}, std::nullopt, 3)),
              ElementsAre(Entry{key, "w"}));
  run(store->remove(key));
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace kovra::control::kv::sqlite
