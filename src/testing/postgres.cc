/*
 * Looks up the test server's URL and manages a database on it for the life of an object. The
 * constructor makes a name, creates the database and builds its URL from the settings of the live
 * connection; the destructor drops it by that name. Each of the two opens a short connection to
 * the server's own URL, so none is held while the test runs.
 */
#include "testing/postgres.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>

#include <libpq-fe.h>

#include "util/text.h"

namespace kovra::testing {
namespace {

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
using Result = std::unique_ptr<PGresult, ResultClearer>;

// libpq returns a connection object even when connecting fails, and null only when out of memory,
// so both are checked.
Connection connect(const std::string& url) {
  Connection connection(PQconnectdb(url.c_str()));
  if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error(
        "cannot connect to the PostgreSQL test server: " +
        std::string(connection ? PQerrorMessage(connection.get()) : "out of memory"));
  }
  return connection;
}

// For statements that return no rows: a SELECT ends in another status and would throw. A null
// result reads as a fatal error, so it throws as well.
void execute(PGconn* connection, const std::string& sql) {
  Result result(PQexec(connection, sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(connection));
  }
}

// Unique across the processes that CTest runs at once and across runs against one server.
std::string new_database_name() {
  // The counter separates names within a process, the pid separates live processes, and the random
  // part covers a reused pid. The result has only lowercase letters, digits and underscores, so it
  // can be quoted in SQL without escaping.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  char name[64];
  std::snprintf(name, sizeof name, "kovra_test_%ld_%u_%08x", static_cast<long>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned>(random()));
  return name;
}

}  // namespace

PostgresLookup look_up_postgres_url(std::string& url) {
  if (const char* value = std::getenv(kPostgresUrlVariable); value != nullptr && *value != '\0') {
    url = value;
    return PostgresLookup::kFound;
  }
  const char* require = std::getenv(kRequirePostgresVariable);
  const bool required = require != nullptr && *require != '\0' && std::string_view(require) != "0";
  return required ? PostgresLookup::kMissingRequired : PostgresLookup::kMissing;
}

std::string postgres_missing_message(PostgresLookup lookup) {
  std::string message = std::string(kPostgresUrlVariable) + " is not set";
  if (lookup == PostgresLookup::kMissingRequired) {
    message += std::string(" but ") + kRequirePostgresVariable + " is";
  }
  return message + "; run scripts/test.sh, which starts a PostgreSQL server for the tests";
}

TestDatabase::TestDatabase(const std::string& server_url)
    : server_url_(server_url), name_(new_database_name()) {
  const Connection server = connect(server_url_);
  // Only template0 may be copied with an encoding or locale that differs from the template's own.
  execute(server.get(), "CREATE DATABASE \"" + name_ +
                            "\" TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");

  const std::string user = PQuser(server.get());
  const std::string password = PQpass(server.get()) ? PQpass(server.get()) : "";
  // Encoded because a character such as "@" or ":" in the user or password would otherwise split
  // the URL in the wrong place.
  url_ = "postgresql://" + util::percent_encode(user);
  if (!password.empty()) url_ += ":" + util::percent_encode(password);
  // The host goes in the query, where libpq also accepts a unix socket directory.
  url_ += "@/" + name_ + "?host=" + util::percent_encode(PQhost(server.get()), "/") +
          "&port=" + util::percent_encode(PQport(server.get()));
}

TestDatabase::~TestDatabase() {
  // An exception leaving a destructor would end the whole test program, so it becomes a test
  // failure here.
  try {
    const Connection server = connect(server_url_);
    execute(server.get(), "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  } catch (const std::exception& error) {
    ADD_FAILURE() << "cannot drop test database " << name_ << ": " << error.what();
  }
}

}  // namespace kovra::testing
