/*
 * Checks the PostgreSQL store's pool settings, start-up, legacy migration, locking and paged query
 * plans, largely against a real server. The settings and refused-start tests need no database; the
 * fixture's tests work in a TestDatabase made in SetUp. A separate admin connection plants tables
 * before a store opens and reads the catalogue and rows afterwards, so what start-up left behind
 * is seen without going through the store. Store coroutines are driven to their end on the
 * fixture's runtime by run_bounded, and an expected failure is caught as Error and its chain_text
 * checked.
 */
#include "control/kv/postgres/postgres_store.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/keys/resource_key.h"
#include "control/kv/identifiers.h"
#include "control/kv/postgres/connection.h"
#include "control/kv/postgres/queries.h"
#include "control/kv/postgres/statements.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/postgres.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::kv::postgres {
namespace {

using keys::ResourceKey;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_bounded;
using ::testing::UnorderedElementsAreArray;

// Several tests also spell this name out in SQL, in index names and in the advisory-lock key, so
// changing it here alone breaks them.
constexpr const char* kTable = "kovra_kv_store";
// Listed in table order, because columns_of sorts by ordinal position and the comparison is exact.
const std::vector<std::string> kCurrentColumns = {"namespace", "parent_path", "kind", "name",
                                                  "value"};

// A rejected text must give 12 (3 loops times 4) and not the struct's initial 10, which shows that
// the loop count reaches the fallback.
TEST(PostgresPoolSettingsTest, ReadsMaxConnectionsStrictly) {
  // The default of a runtime of 3 loops: 12.
  struct Case {
    std::optional<std::string> value;
    std::uint32_t expected;
  };
  // 4294967295 is the largest 32-bit value. One more would wrap to 0 in an unchecked conversion,
  // so it has to be refused and fall back to 12.
  const Case cases[] = {
      {std::nullopt, 12},
      {"", 12},
      {"0", 12},
      {"-1", 12},
      {"+", 12},
      {"abc", 12},
      {" 7", 12},
      {"7 ", 12},
      {"4294967296", 12},
      {"7", 7},
      {"+7", 7},
      {"0007", 7},
      {"4294967295", 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testing::ScopedEnv env;
    env.set(kMaxConnectionsVariable, c.value);
    EXPECT_EQ(PostgresPoolSettings::from_env(3).max_connections, c.expected);
  }
}

// Four connections per loop, no fewer than 10 and no more than 32 in all.
TEST(PostgresPoolSettingsTest, DefaultFollowsTheLoops) {
  // 2 loops ask for 8 and are raised to 10, 8 loops give exactly 32, and 9 would give 36 and are
  // cut to 32. The low 32 bits of 2^40 are all zero, so narrowing the count before applying the
  // upper bound would give 10 instead of 32.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {1, 10}, {2, 10}, {3, 12}, {8, 32}, {9, 32}, {64, 32}, {std::size_t{1} << 40, 32}};
  for (const auto& [loops, expected] : cases) {
    SCOPED_TRACE(loops);
    EXPECT_EQ(PostgresPoolSettings::default_max_connections(loops), expected);
  }
}

// No server needed: both fail before (or while) the first connection is made.
TEST(PostgresKvStoreStartTest, RefusesBadTableNameBeforeConnectingAndHidesPasswords) {
  util::Runtime runtime;
  // The host is an absolute path, which libpq takes as a Unix socket directory. As that directory
  // does not exist, connecting fails without any network.
  const std::string unreachable =
      "postgresql://kovra:hunter2secret@/db?host=/nonexistent-kovra-socket-dir";
  try {
    // No connection can be made to this address, so getting the table-name message rather than a
    // connection error shows that the name is checked first.
    run_bounded(runtime, PostgresKvStore::create(runtime, unreachable, "select"));
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.chain_text(),
              "Invalid table name 'select': SQL reserved keywords are not allowed");
  }

  // The password stands in the userinfo, in a URL whose IPv6 bracket is never closed (a parse
  // error, raised before connecting), in a key/value string and in a query parameter. Each takes a
  // different path to an error message that could quote the address.
  const std::string addresses[] = {
      unreachable,
      "postgresql://kovra:hunter2secret@[::1/db",
      "host=/nonexistent-kovra-socket-dir password=hunter2secret",
      "postgresql:///db?host=/nonexistent-kovra-socket-dir&password=hunter2secret",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    try {
      run_bounded(runtime, PostgresKvStore::create(runtime, address, kTable));
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_THAT(error.chain_text(), Not(HasSubstr("hunter2secret")));
    }
  }
}

// Set `ns` exactly when the layout has a namespace column, since make_legacy picks its INSERT by
// it.
struct LegacyRow {
  std::optional<std::string> ns;  // only for layouts with a namespace column
  std::string key;
  std::optional<std::string> value;  // nullopt: NULL
};

// Equality and printing are what the gmock matchers need to compare rows and to show the ones that
// differ.
struct Row {
  ResourceKey key;
  std::string value;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    // PrintToString escapes unprintable bytes, so binary values stay readable in a failure
    // message.
    return out << row.key << " = " << ::testing::PrintToString(row.value);
  }
};

class PostgresKvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_POSTGRES_URL_OR_SKIP(url);
    database_ = std::make_unique<testing::TestDatabase>(url);
    // A session apart from the store's pool: the SET, PREPARE and advisory lock issued through it
    // belong to this session alone. It connects to the test database, which must therefore exist
    // first.
    admin_ = std::make_unique<PgConnection>(database_->url());
  }

  // An Error from create passes through to the caller. Tests that need only the effect of start-up
  // drop the returned store at once.
  std::shared_ptr<PostgresKvStore> open(const std::string& table = kTable,
                                        PostgresPoolSettings settings = {}) {
    return run_bounded(runtime_,
                       PostgresKvStore::create(runtime_, database_->url(), table, settings));
  }

  // The message that opening fails with.
  std::string open_error(const std::string& table = kTable) {
    try {
      open(table);
    } catch (const Error& error) {
      return error.chain_text();
    }
    // Reached only when a store was opened. The empty text returned then also fails the caller's
    // own comparison.
    ADD_FAILURE() << "opening succeeded";
    return {};
  }

  PgResult sql(std::string_view text, std::vector<PgParam> params = {}) {
    return admin_->execute(text, params);
  }

  // A table of an older layout: `columns` as CREATE TABLE gives them, then the rows.
  void make_legacy(const std::string& table, const std::string& columns,
                   const std::vector<LegacyRow>& rows) {
    sql("CREATE TABLE " + quoted_identifier(table) + " (" + columns + ")");
    for (const LegacyRow& row : rows) {
      // Key and value are $1 and $2 in both INSERT forms; the namespace is appended last, as $3,
      // so that these two numbers hold with or without it.
      std::vector<PgParam> params = {PgParam::text(row.key),
                                     row.value ? PgParam::bytes(*row.value) : PgParam::null_text()};
      if (row.ns) {
        params.push_back(PgParam::text(*row.ns));
        // A null value is bound through null_text, so the statement casts it to the type of the
        // bytea column.
        sql("INSERT INTO " + quoted_identifier(table) + " (key, value, namespace) VALUES ($1, " +
                (row.value ? "$2" : "$2::bytea") + ", $3)",
            params);
      } else {
        sql("INSERT INTO " + quoted_identifier(table) + " (key, value) VALUES ($1, " +
                (row.value ? "$2" : "$2::bytea") + ")",
            params);
      }
    }
  }

  // Gives an empty list for a table that does not exist, which `exists` relies on. The name is
  // bound as a value, so its letter case must match exactly.
  std::vector<std::string> columns_of(const std::string& table) {
    const PgResult result =
        sql("SELECT column_name::text FROM information_schema.columns WHERE table_schema = "
            "current_schema() AND table_name = $1 ORDER BY ordinal_position",
            {PgParam::text(table)});
    std::vector<std::string> names;
    for (int row = 0; row < result.rows(); ++row) names.emplace_back(result.text(row, 0));
    return names;
  }

  std::vector<std::string> indexes_of(const std::string& table) {
    const PgResult result =
        sql("SELECT indexname::text FROM pg_indexes WHERE schemaname = current_schema() AND "
            "tablename = $1 ORDER BY 1",
            {PgParam::text(table)});
    std::vector<std::string> names;
    for (int row = 0; row < result.rows(); ++row) names.emplace_back(result.text(row, 0));
    return names;
  }

  // Looks in the current schema only, and a table without any column would count as missing.
  bool exists(const std::string& table) { return !columns_of(table).empty(); }

  // Works on the current layout only. The order follows the database's collation, so tests with
  // several rows compare without regard to order.
  std::vector<Row> rows_of(const std::string& table = kTable) {
    const PgResult result = sql("SELECT namespace, parent_path, kind, name, value FROM " +
                                quoted_identifier(table) + " ORDER BY 1, 2, 3, 4");
    std::vector<Row> rows;
    for (int row = 0; row < result.rows(); ++row) {
      // key_from_row takes the key from the row's leading columns, so the SELECT must keep the
      // four key columns first and the value at index 4. The value is copied because `result` ends
      // with this function.
      rows.push_back({key_from_row(result.raw(), row), std::string(result.bytes(row, 4))});
    }
    return rows;
  }

  // Needs a table that still has its `key` column, so a successful call also shows that the table
  // was not migrated.
  std::vector<std::string> legacy_keys(const std::string& table = kTable) {
    const PgResult result = sql("SELECT key FROM " + quoted_identifier(table) + " ORDER BY 1");
    std::vector<std::string> keys;
    for (int row = 0; row < result.rows(); ++row) keys.emplace_back(result.text(row, 0));
    return keys;
  }

  // Members are destroyed in reverse order: the admin connection closes before its database goes,
  // and the runtime ends last. Stores are locals of the test bodies, so the runtime outlives them
  // as create requires.
  util::Runtime runtime_;
  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<PgConnection> admin_;
};

// `value` allows NULL here, unlike in the current layout, which lets a test plant a row that
// cannot be converted.
constexpr const char* kWithNamespace =
    "namespace TEXT NOT NULL, key TEXT NOT NULL, value BYTEA, PRIMARY KEY (namespace, key)";
constexpr const char* kWithoutNamespace = "key TEXT PRIMARY KEY, value BYTEA";

TEST_F(PostgresKvStoreTest, StartUpCreatesTheTableAndServes) {
  auto store = open();
  EXPECT_EQ(columns_of(kTable), kCurrentColumns);
  EXPECT_THAT(indexes_of(kTable), ElementsAre("kovra_kv_store_pkey"));
  EXPECT_EQ(store->table(), kTable);

  const ResourceKey key = keys::agent("default", "bot");
  // The explicit length keeps the leading zero byte. Built from the literal alone, the string
  // would be empty, and the test would miss a value cut at its first zero.
  run_bounded(runtime_, store->set(key, std::string("\0v", 2)));
  EXPECT_EQ(run_bounded(runtime_, store->get(key)), std::string("\0v", 2));

  // A second start-up finds the current shape and keeps the data.
  store.reset();
  const auto again = open();
  EXPECT_EQ(run_bounded(runtime_, again->get(key)), std::string("\0v", 2));
}

// `expected` can be shorter than `rows`, because two legacy rows may convert to one key.
struct MigrationCase {
  const char* name;
  std::string columns;
  std::vector<LegacyRow> rows;
  std::vector<Row> expected;
};

// With a namespace column, the old pair is rewritten: "default" with
// "Agent/bot/Session/s1/Messages/m1" becomes a SessionMessage named m1 below that session, a "/"
// or ":" inside a name is percent-encoded, and McpServer rows move to the Sys namespace. Without
// that column the key is already canonical and is kept as it is. The two colliding rows hold equal
// values, so that case does not settle which one wins.
std::vector<MigrationCase> migration_cases() {
  const auto key = [](std::string_view canonical) {
    return ResourceKey::parse_canonical(canonical);
  };
  // A zero byte and 0xff, which is never valid in UTF-8, would not survive if the migration
  // handled values as text.
  const std::string binary("\0\x01\xff", 3);
  return {
      {"with namespace",
       kWithNamespace,
       {{"default", "Agent/bot/Session/s1/Messages/m1", "message"},
        {"kovra-system:ns", "Namespace/team:dev", ""},
        {"default", "Knowledge/docs/guide.md", binary},
        {"default", "McpServer/github", "mcp"}},
       {{key("@Namespace/default/Agent/bot/Session/s1/@/SessionMessage/m1"), "message"},
        {key("@Namespace/Sys/@/Namespace/team%3Adev"), ""},
        {key("@Namespace/default/@/Knowledge/docs%2Fguide.md"), binary},
        {key("@Namespace/Sys/@/MCPServer/github"), "mcp"}}},
      {"without namespace",
       kWithoutNamespace,
       {{std::nullopt, "@Namespace/team:dev/Agent/bot/Session/s1/@/SessionMessage/m1", binary},
        {std::nullopt, "@Namespace/default/@/Agent/", ""}},
       {{key("@Namespace/team:dev/Agent/bot/Session/s1/@/SessionMessage/m1"), binary},
        {key("@Namespace/default/@/Agent/"), ""}}},
      {"parent_path and key but no namespace",
       "key TEXT PRIMARY KEY, parent_path TEXT, value BYTEA",
       {{std::nullopt, "@Namespace/default/@/Agent/a", "a"}},
       {{key("@Namespace/default/@/Agent/a"), "a"}}},
      {"empty", kWithNamespace, {}, {}},
      {"two rows converting to one key",
       kWithNamespace,
       {{"kovra-system:ns", "Namespace/team:dev", "same"},
        {"Sys:ns", "Namespace/team:dev", "same"}},
       {{key("@Namespace/Sys/@/Namespace/team%3Adev"), "same"}}},
  };
}

TEST_F(PostgresKvStoreTest, MigratesLegacyLayouts) {
  for (const MigrationCase& c : migration_cases()) {
    SCOPED_TRACE(c.name);
    // Clears the table that the previous case migrated, since make_legacy creates it anew.
    sql("DROP TABLE IF EXISTS kovra_kv_store");
    make_legacy(kTable, c.columns, c.rows);

    const auto store = open();
    EXPECT_EQ(columns_of(kTable), kCurrentColumns);
    // The new table is built under another name, so its primary key index must be renamed too, to
    // match that of a freshly created table.
    EXPECT_THAT(indexes_of(kTable), ElementsAre("kovra_kv_store_pkey"));
    EXPECT_FALSE(exists(migration_table_name(kTable)));
    EXPECT_THAT(rows_of(), UnorderedElementsAreArray(c.expected));
    // Reading through the store as well shows that the converted columns are the ones its own
    // lookups bind.
    for (const Row& row : c.expected) {
      EXPECT_EQ(run_bounded(runtime_, store->get(row.key)), row.value) << row.key;
    }
  }
}

// The extra `key` column looks like a legacy sign, but a table that has all the current columns is
// left alone. Had it been migrated, `key` would be missing from the list below.
TEST_F(PostgresKvStoreTest, KeepsATableThatHasTheCurrentShape) {
  sql("CREATE TABLE kovra_kv_store (namespace TEXT NOT NULL, parent_path TEXT NOT NULL, kind "
      "TEXT NOT NULL, name TEXT NOT NULL, value BYTEA NOT NULL, key TEXT, PRIMARY KEY "
      "(namespace, parent_path, kind, name))");
  sql("INSERT INTO kovra_kv_store VALUES ('ns', '', 'Agent', 'a', 'x', 'old')");
  open();
  EXPECT_THAT(columns_of(kTable),
              ElementsAre("namespace", "parent_path", "kind", "name", "value", "key"));
  EXPECT_EQ(rows_of().size(), 1u);
}

TEST_F(PostgresKvStoreTest, RefusesATableWithoutKeyColumnAndLeavesIt) {
  sql("CREATE TABLE kovra_kv_store (id TEXT, value BYTEA)");
  sql("INSERT INTO kovra_kv_store VALUES ('a', 'x')");
  EXPECT_EQ(open_error(), "cannot migrate kovra_kv_store: expected legacy key column");
  EXPECT_THAT(columns_of(kTable), ElementsAre("id", "value"));
}

// A row that cannot be converted stops start-up; the legacy table keeps every row and no
// migration table is left. With the row gone, the next start-up migrates.
TEST_F(PostgresKvStoreTest, BadLegacyRowAbortsWithTheOldTableIntact) {
  struct Case {
    std::string columns;
    LegacyRow bad;
    std::string error;
  };
  // The cases fail at different points: an unknown shape (lower-case "agent"), the check that the
  // converted key reads back the same (the "/" in namespace "a/b" turns into a path separator), a
  // NULL value, and a key that is not canonical where no namespace column exists.
  const Case cases[] = {
      {kWithNamespace,
       {"default", "agent/x", "v"},
       "unknown legacy key shape namespace='default' key='agent/x'"},
      {kWithNamespace,
       {"a/b", "Agent/x", "v"},
       "legacy key namespace='a/b' key='Agent/x' converts to '@Namespace/a/b/@/Agent/x', which "
       "does not parse back to the same key"},
      {kWithNamespace,
       {"default", "Agent/nulled", std::nullopt},
       "error occurred while decoding column \"value\": unexpected null"},
      {kWithoutNamespace,
       {std::nullopt, "Agent/x", "v"},
       "key does not start with @Namespace: Agent/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    sql("DROP TABLE IF EXISTS kovra_kv_store");
    const bool with_ns = c.bad.ns.has_value();
    // The good row must fit the same layout as the bad one. It is what has to survive the failed
    // start and be the single row left after the later migration.
    const LegacyRow good = with_ns
                               ? LegacyRow{"default", "Agent/good", "g"}
                               : LegacyRow{std::nullopt, "@Namespace/default/@/Agent/good", "g"};
    make_legacy(kTable, c.columns, {good, c.bad});
    const std::vector<std::string> before = legacy_keys();

    EXPECT_EQ(open_error(), c.error);
    EXPECT_EQ(legacy_keys(), before);
    EXPECT_FALSE(exists(migration_table_name(kTable)));

    sql("DELETE FROM kovra_kv_store WHERE key = $1", {PgParam::text(c.bad.key)});
    open();
    EXPECT_EQ(columns_of(kTable), kCurrentColumns);
    EXPECT_EQ(rows_of().size(), 1u);
  }
}

// Under a transaction a failure after the legacy table was dropped undoes the drop: here the
// index rename, the last step, fails on a relation that already holds the index's name.
TEST_F(PostgresKvStoreTest, FailureAfterTheDropLeavesTheLegacyTable) {
  // This layout has no primary key on purpose: one would create an index named
  // kovra_kv_store_pkey, and the sequence below could not take that name.
  make_legacy(kTable, "key TEXT NOT NULL, value BYTEA NOT NULL",
              {{std::nullopt, "@Namespace/default/@/Agent/a", "a"}});
  // Sequences and indexes share one set of names within a schema, so this blocks the rename
  // without touching the table.
  sql("CREATE SEQUENCE kovra_kv_store_pkey");
  EXPECT_EQ(open_error(), "relation \"kovra_kv_store_pkey\" already exists");
  EXPECT_THAT(columns_of(kTable), ElementsAre("key", "value"));
  EXPECT_THAT(legacy_keys(), ElementsAre("@Namespace/default/@/Agent/a"));
  EXPECT_FALSE(exists(migration_table_name(kTable)));
}

TEST_F(PostgresKvStoreTest, RebuildsALeftoverMigrationTable) {
  // Neither the columns nor the row fit the migration, so start-up must replace this table rather
  // than fill it or stop at it.
  sql("CREATE TABLE kovra_kv_store_structured_key_migration (junk INT)");
  sql("INSERT INTO kovra_kv_store_structured_key_migration VALUES (1)");
  make_legacy(kTable, kWithoutNamespace, {{std::nullopt, "@Namespace/default/@/Agent/a", "a"}});
  open();
  EXPECT_THAT(rows_of(), ElementsAre(Row{keys::agent("default", "a"), "a"}));
  EXPECT_FALSE(exists(migration_table_name(kTable)));
}

// The derived names of a 34-byte table name do not fit in 63 bytes: refused before any drop.
// The same name without a legacy table needs no derived name and opens.
TEST_F(PostgresKvStoreTest, TooLongNameIsRefusedOnlyWhenItMustMigrate) {
  // 34 bytes plus the 25 of "_structured_key_migration" make 59, and "_pkey" brings that to 64,
  // one more than PostgreSQL keeps of an identifier.
  const std::string long_name(34, 't');
  make_legacy(long_name, kWithoutNamespace, {{std::nullopt, "@Namespace/default/@/Agent/a", "a"}});
  const std::string error = open_error(long_name);
  EXPECT_THAT(error, AllOf(HasSubstr("cannot migrate " + long_name), HasSubstr("too long")));
  EXPECT_THAT(columns_of(long_name), ElementsAre("key", "value"));

  // With 40 bytes even the migration table's name would be too long (65), but the table's own
  // index name takes only 45.
  const std::string fresh(40, 'f');
  open(fresh);
  EXPECT_EQ(columns_of(fresh), kCurrentColumns);
}

// PostgreSQL folds an unquoted KovraKV to kovrakv, so a start-up statement that left out the
// quotes would miss this table.
TEST_F(PostgresKvStoreTest, KeepsTheLetterCaseOfTheTableName) {
  make_legacy("KovraKV", kWithoutNamespace, {{std::nullopt, "@Namespace/default/@/Agent/a", "a"}});
  const auto store = open("KovraKV");
  EXPECT_EQ(columns_of("KovraKV"), kCurrentColumns);
  EXPECT_THAT(indexes_of("KovraKV"), ElementsAre("KovraKV_pkey"));
  EXPECT_FALSE(exists(kTable));
  EXPECT_EQ(run_bounded(runtime_, store->get(keys::agent("default", "a"))), "a");
}

TEST_F(PostgresKvStoreTest, PoolOfOneConnectionIsEnough) {
  make_legacy(kTable, kWithoutNamespace, {{std::nullopt, "@Namespace/default/@/Agent/a", "a"}});
  // Migration has to manage on the connection that holds the schema lock; waiting for a second one
  // from this pool would never end.
  const auto store = open(kTable, {.max_connections = 1});
  EXPECT_EQ(store->settings().max_connections, 1u);

  // Several callers at once queue for the one connection.
  auto body = [](std::shared_ptr<PostgresKvStore> s) -> boost::asio::awaitable<int> {
    std::vector<util::Task> tasks;
    for (int i = 0; i < 8; ++i) {
      // The lambda object is gone at the end of the iteration while its coroutine may still run.
      // It therefore captures nothing and takes what it needs as parameters, which live in the
      // coroutine's frame.
      auto write = [](std::shared_ptr<PostgresKvStore> s, int i) -> boost::asio::awaitable<void> {
        co_await s->set(keys::agent("default", "w" + std::to_string(i)), "v");
      };
      // All eight tasks run on the executor of this coroutine and so compete for the same loop's
      // pool.
      tasks.push_back(util::spawn(co_await boost::asio::this_coro::executor, write(s, i)));
    }
    int failures = 0;
    for (const util::Task& task : tasks) {
      // join yields the task's exception, or null on success. Counting instead of rethrowing lets
      // the remaining tasks be joined too.
      if (co_await task.join()) ++failures;
    }
    co_return failures;
  };
  EXPECT_EQ(run_bounded(runtime_, body(store)), 0);
  // Eight written rows and the migrated one.
  EXPECT_EQ(rows_of().size(), 9u);
}

// Several nodes starting at once against one legacy table: the schema lock lets one migrate;
// the others wait, find the current shape and open.
TEST_F(PostgresKvStoreTest, ConcurrentStartUpsMigrateOnce) {
  std::vector<LegacyRow> rows;
  std::vector<Row> expected;
  // The names are distinct, so a row lost or converted wrongly by competing start-ups shows in the
  // final comparison.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "agent" + std::to_string(i);
    rows.push_back({"default", "Agent/" + name, "v" + std::to_string(i)});
    expected.push_back({keys::agent("default", name), "v" + std::to_string(i)});
  }
  make_legacy(kTable, kWithNamespace, rows);

  auto body = [](util::Runtime& runtime, std::string url) -> boost::asio::awaitable<int> {
    std::vector<util::Task> tasks;
    for (int i = 0; i < 4; ++i) {
      auto start = [](util::Runtime& runtime, std::string url) -> boost::asio::awaitable<void> {
        // Each call opens its own pools, so the four compete on the server as separate nodes
        // would. The stores are dropped as soon as they are open.
        co_await PostgresKvStore::create(runtime, url, kTable);
      };
      tasks.push_back(util::spawn(co_await boost::asio::this_coro::executor, start(runtime, url)));
    }
    int failures = 0;
    for (const util::Task& task : tasks) {
      if (co_await task.join()) ++failures;
    }
    co_return failures;
  };
  EXPECT_EQ(run_bounded(runtime_, body(runtime_, database_->url())), 0);
  EXPECT_EQ(columns_of(kTable), kCurrentColumns);
  EXPECT_THAT(indexes_of(kTable), ElementsAre("kovra_kv_store_pkey"));
  EXPECT_THAT(rows_of(), UnorderedElementsAreArray(expected));
}

TEST_F(PostgresKvStoreTest, SchemaLockHoldsBackASecondStartUp) {
  // Must equal the text that start-up builds from the table name; with any other key the two sides
  // would not meet on one lock.
  const std::vector<PgParam> lock_key = {PgParam::text("kovra_kv_store:kovra_kv_store:schema")};
  // A session-level lock, which stays held after this statement until it is unlocked or the admin
  // session ends.
  sql("SELECT pg_advisory_lock(hashtext($1))", lock_key);

  // Shared with the coroutine, so that its result still has a place to go if a failed assertion
  // leaves the test while start-up is waiting.
  auto opened = std::make_shared<std::shared_ptr<PostgresKvStore>>();
  auto start =
      [](util::Runtime& runtime, std::string url,
         std::shared_ptr<std::shared_ptr<PostgresKvStore>> out) -> boost::asio::awaitable<void> {
    *out = co_await PostgresKvStore::create(runtime, url, kTable);
  };
  util::Task task = runtime_.spawn(start(runtime_, database_->url(), opened), "start-up");

  // Counts sessions of this database alone, so tests running in other databases on the server do
  // not disturb it.
  const auto waiting_for_lock = [this] {
    return sql("SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event_type = 'Lock' AND wait_event = 'advisory'")
               .text(0, 0) == "1";
  };
  // Waits until the server itself reports the blocked session. Without this, the two checks below
  // could pass merely because start-up had not got that far.
  ASSERT_TRUE(eventually(waiting_for_lock));
  EXPECT_FALSE(task.done());
  EXPECT_FALSE(exists(kTable));

  sql("SELECT pg_advisory_unlock(hashtext($1))", lock_key);
  // The join comes before `*opened` is read, because the task writes it.
  EXPECT_EQ(run_bounded(runtime_, task.join()), nullptr);
  ASSERT_NE(*opened, nullptr);
  EXPECT_EQ(columns_of(kTable), kCurrentColumns);
}

// A prepared statement soon runs on a generic plan. On one, the paged listings must still bound
// the index scan by the cursor and read the primary key backwards, with no sort and no filter,
// so that a page costs the same wherever its cursor stands.
TEST_F(PostgresKvStoreTest, PagedListingsReadThePrimaryKeyIndexFromTheCursor) {
  open();
  // 10 and 7 have no common factor, so namespace ns1 with parent Agent/a1 holds every 70th row: 1,
  // 71, up to 19951, 286 in all. The zero-padding makes the names sort as text in the order of
  // their numbers.
  sql("INSERT INTO kovra_kv_store SELECT 'ns' || (i % 10), 'Agent/a' || (i % 7), 'Session', "
      "'s' || lpad(i::text, 6, '0'), 'v' FROM generate_series(1, 20000) AS i");
  // Gives the planner real statistics, so that its choice rests on the 20000 rows.
  sql("ANALYZE kovra_kv_store");
  // By default the first executions get plans made for their actual arguments. The setting lasts
  // for the session, which also runs the PREPARE and EXPLAIN below.
  sql("SET plan_cache_mode = force_generic_plan");

  const OperationQueries queries = OperationQueries::for_table(kTable);
  struct Case {
    std::string sql;
    bool cursor;
  };
  const Case cases[] = {
      {queries.list_keys_page_before, true},
      {queries.list_entries_page_before, true},
      {queries.list_keys_page, false},
      {queries.list_entries_page, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Prepared statements last as long as the session, so each needs a name of its own.
    const std::string name = "page_" + std::to_string(++n);
    // Follows the parameter numbers in OperationQueries: the cursor takes $4 and moves the limit
    // to $5.
    const std::string types =
        c.cursor ? "text, text, text, text, bigint" : "text, text, text, bigint";
    const std::string arguments = c.cursor ? "'ns1', 'Agent/a1', 'Session', 's005000', 50"
                                           : "'ns1', 'Agent/a1', 'Session', 50";
    sql("PREPARE " + name + " (" + types + ") AS " + c.sql);
    const PgResult plan = sql("EXPLAIN EXECUTE " + name + " (" + arguments + ")");
    std::string text;
    for (int row = 0; row < plan.rows(); ++row) text += std::string(plan.text(row, 0)) + "\n";
    SCOPED_TRACE(text);
    // Matches both "Index Scan Backward" and "Index Only Scan Backward"; the latter is possible
    // for key listings, whose columns are all in the index.
    EXPECT_THAT(text, HasSubstr("Scan Backward using kovra_kv_store_pkey"));
    EXPECT_THAT(text, Not(HasSubstr("Sort")));
    EXPECT_THAT(text, Not(HasSubstr("Filter")));
    const std::string bound = "(namespace = $1) AND (parent_path = $2) AND (kind = $3)";
    // The "$1" in the condition shows that the plan is generic, as a custom one would show 'ns1'.
    // The closing parenthesis makes sure that no further condition follows.
    EXPECT_THAT(text, HasSubstr(c.cursor ? bound + " AND (name < $4))" : bound + ")"));
  }
}

// The store's spans write no lines of their own (the contract suite checks their fields), and
// start-up logs nothing.
TEST_F(PostgresKvStoreTest, WritesNoLogLinesWithItsSpansEnabled) {
  // Starts before the store opens, so that start-up is covered as well.
  testing::CapturedLog log("trace");
  auto store = open();
  run_bounded(runtime_, store->set(keys::agent("default", "bot"), "hello"));
  EXPECT_EQ(run_bounded(runtime_, store->get(keys::agent("default", "bot"))), "hello");
  EXPECT_EQ(log.text(), "");
  // Spans were recorded, so the empty text above does not come from their being switched off.
  EXPECT_EQ(log.spans().size(), 6u);
}

}  // namespace
}  // namespace kovra::control::kv::postgres
