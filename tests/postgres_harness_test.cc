// The PostgreSQL server that scripts/test.sh starts, and the harness that hands it to tests:
// later store tests rely on UTF8 text, bytewise ordering and a database of their own.

#include "testing/postgres.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "testing/scoped_env.h"

namespace kovra::testing {
namespace {

// PQfinish has to run for failed connections too: PQconnectdb still hands back an object then,
// holding the error text.
struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// A failed connection is reported with EXPECT, because ASSERT cannot return from a function that
// has a result. The test goes on after such a failure, so callers check PQstatus again with ASSERT
// before they use the connection.
Connection connect(const std::string& url) {
  Connection connection(PQconnectdb(url.c_str()));
  EXPECT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
  return connection;
}

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` with text parameters and returns every row as text (NULL as "<null>").
Rows query(PGconn* connection, const std::string& sql,
           const std::vector<std::string>& params = {}) {
  std::vector<const char*> values;
  // The pointers borrow from `params`, which outlives the PQexecParams call.
  for (const auto& param : params) values.push_back(param.c_str());
  // Null types let the server infer each parameter's type, null lengths and formats mean
  // zero-terminated text, and the final 0 asks for text results.
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                   nullptr, nullptr, 0),
      &PQclear);
  // Only statements that return a result set pass, even an empty one; others go through execute().
  // After a failure PQntuples is 0, so the caller gets no rows, with the failure already recorded.
  EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK)
      << sql << ": " << PQerrorMessage(connection);
  Rows rows;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    auto& out = rows.emplace_back();
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      // PQgetvalue returns an empty string for NULL, so without this test NULL and '' would look
      // alike.
      out.push_back(PQgetisnull(result.get(), row, column) ? "<null>"
                                                           : PQgetvalue(result.get(), row, column));
    }
  }
  return rows;
}

// The counterpart of query() for statements without a result set: a SELECT would fail here, as it
// yields PGRES_TUPLES_OK.
void execute(PGconn* connection, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, sql.c_str()), &PQclear);
  EXPECT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK)
      << sql << ": " << PQerrorMessage(connection);
}

// Encoding, collation and character type of the connection's database.
void expect_utf8_and_c(PGconn* connection) {
  // The server reports this value while connecting, so no query is sent; the catalog row below
  // gives the same fact as stored for the database.
  EXPECT_STREQ(PQparameterStatus(connection, "server_encoding"), "UTF8");
  const Rows rows = query(connection,
                          "SELECT pg_encoding_to_char(encoding), datcollate, datctype FROM "
                          "pg_database WHERE datname = current_database()");
  // Guards rows[0]. In a helper ASSERT leaves only the helper, and the calling test runs on.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"UTF8", "C", "C"}));
}

bool database_exists(PGconn* connection, const std::string& name) {
  return !query(connection, "SELECT 1 FROM pg_database WHERE datname = $1", {name}).empty();
}

// Works on environment variables alone and needs no server. By the table, an unset, empty or "0"
// requirement allows a skip, while "1" and "yes" turn a missing URL into a failure.
TEST(PostgresLookupTest, ReadsUrlAndDecidesBetweenSkipAndFailure) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> require;
    PostgresLookup expected;
  };
  const Case cases[] = {
      {"postgresql://u@/db?host=/tmp/x", std::nullopt, PostgresLookup::kFound},
      {"postgresql://u@/db?host=/tmp/x", "1", PostgresLookup::kFound},
      {std::nullopt, std::nullopt, PostgresLookup::kMissing},
      {std::nullopt, "1", PostgresLookup::kMissingRequired},
      {std::nullopt, "yes", PostgresLookup::kMissingRequired},
      {std::nullopt, "0", PostgresLookup::kMissing},
      {std::nullopt, "", PostgresLookup::kMissing},
      {"", "1", PostgresLookup::kMissingRequired},  // an empty URL is no URL
      {"", std::nullopt, PostgresLookup::kMissing},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(kPostgresUrlVariable, c.url).set(kRequirePostgresVariable, c.require);
    // A marker value: the lookup must leave its argument alone unless it finds a URL.
    std::string url = "untouched";
    EXPECT_EQ(look_up_postgres_url(url), c.expected)
        << "url=" << c.url.value_or("<unset>") << " require=" << c.require.value_or("<unset>");
    // `*c.url` is evaluated only for kFound, and both such cases have a URL.
    EXPECT_EQ(url, c.expected == PostgresLookup::kFound ? *c.url : "untouched");
  }
}

// Takes the URL with the macro; `reached` tells whether the code after the macro ran.
void take_url(std::string& seen, bool& reached) {
  // The macro declares `url` and may return from the enclosing function, so it sits in a void
  // function of its own, where an early return leaves `reached` false.
  KOVRA_POSTGRES_URL_OR_SKIP(url);
  seen = url;
  reached = true;
}

TEST(PostgresLookupTest, MacroSkipsFailsOrGoesOn) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> require;
    std::optional<::testing::TestPartResult::Type> reported;  // nullopt: nothing reported
  };
  const Case cases[] = {
      {"postgresql://u@/db", "1", std::nullopt},
      {std::nullopt, std::nullopt, ::testing::TestPartResult::kSkip},
      {std::nullopt, "1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(kPostgresUrlVariable, c.url).set(kRequirePostgresVariable, c.require);
    std::string seen;
    bool reached = false;
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // The reporter catches the skip or failure that would otherwise count for this test. It must
      // be gone before the checks below, or their own failures would land in `results` as well.
      take_url(seen, reached);
    }
    const std::string label = c.url.value_or("<unset>") + " / " + c.require.value_or("<unset>");
    if (!c.reported) {
      EXPECT_EQ(results.size(), 0) << label;
      EXPECT_TRUE(reached) << label;
      EXPECT_EQ(seen, *c.url) << label;
      continue;
    }
    ASSERT_EQ(results.size(), 1) << label;
    EXPECT_EQ(results.GetTestPartResult(0).type(), *c.reported) << label;
    // A skip and a failure alike must tell the developer how to get a server.
    EXPECT_THAT(results.GetTestPartResult(0).message(), ::testing::HasSubstr("run scripts/test.sh"))
        << label;
    EXPECT_FALSE(reached) << label;
  }
}

TEST(PostgresServerTest, DatabaseIsUtf8WithCollationC) {
  KOVRA_POSTGRES_URL_OR_SKIP(url);
  const Connection connection = connect(url);
  ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK);
  expect_utf8_and_c(connection.get());
}

TEST(PostgresServerTest, TextOrdersBytewise) {
  KOVRA_POSTGRES_URL_OR_SKIP(url);
  const Connection connection = connect(url);
  ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK);
  // Returns 0 on success. The parameter below holds raw UTF-8 bytes; under a client encoding such
  // as LATIN1 the server would take 0xC3 0xA9 for two characters.
  ASSERT_EQ(PQsetClientEncoding(connection.get(), "UTF8"), 0);
  // Capitals before small letters, "a/b" before "a0" ('/' is 0x2F), "é" (0xC3 0xA9) after "z".
  const Rows rows = query(connection.get(), "SELECT v FROM unnest($1::text[]) AS t(v) ORDER BY v",
                          {"{z,\xC3\xA9,a0,a/b,B,a,A}"});
  // "a" precedes "a/b" and "a0" because it is a prefix of both. A language-aware collation could
  // put "é" near "e" and mix capitals with small letters.
  Rows expected;
  for (const char* value : {"A", "B", "a", "a/b", "a0", "z", "\xC3\xA9"})
    expected.push_back({value});
  EXPECT_EQ(rows, expected);
}

TEST(TestDatabaseTest, GivesEachTestItsOwnUtf8DatabaseAndDropsIt) {
  KOVRA_POSTGRES_URL_OR_SKIP(url);
  // Connected to neither test database, so it can still look into pg_database after they are
  // dropped.
  const Connection server = connect(url);
  ASSERT_EQ(PQstatus(server.get()), CONNECTION_OK);

  std::string first_name;
  Connection held;  // outlives `first`: the drop must not wait for open connections
  {
    TestDatabase first(url);
    TestDatabase second(url);
    // Copied, as `first` no longer exists at the last check.
    first_name = first.name();
    EXPECT_NE(first.name(), second.name());

    held = connect(first.url());
    ASSERT_EQ(PQstatus(held.get()), CONNECTION_OK) << first.url();
    EXPECT_EQ(query(held.get(), "SELECT current_database()"), (Rows{{first.name()}}));
    expect_utf8_and_c(held.get());

    // A table in one database is not seen from the other.
    execute(held.get(), "CREATE TABLE only_here (k text)");
    // Declared after both databases, so it closes before either is dropped; only `held` stays open
    // across the drop.
    const Connection other = connect(second.url());
    ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK);
    EXPECT_TRUE(
        query(other.get(), "SELECT 1 FROM pg_tables WHERE tablename = 'only_here'").empty());
    // Shows that the query does find the table where it exists, which gives the empty result above
    // its meaning.
    EXPECT_FALSE(
        query(held.get(), "SELECT 1 FROM pg_tables WHERE tablename = 'only_here'").empty());

    // Without this, a wrong name would also pass the check after the block.
    EXPECT_TRUE(database_exists(server.get(), first_name));
  }
  // The destructors ran at the closing brace with `held` still connected, a state in which a plain
  // DROP DATABASE is refused.
  EXPECT_FALSE(database_exists(server.get(), first_name));
}

}  // namespace
}  // namespace kovra::testing
