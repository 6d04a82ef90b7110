#pragma once

// The PostgreSQL server of the test suite. scripts/test.sh starts a throwaway server and passes
// its libpq URL in KOVRA_TEST_POSTGRES_URL; a test that needs PostgreSQL takes the URL with
// KOVRA_POSTGRES_URL_OR_SKIP, and works in a database of its own (TestDatabase) so that tests
// running in parallel do not see each other's tables.

#include <string>

#include <gtest/gtest.h>

namespace kovra::testing {

inline constexpr const char* kPostgresUrlVariable = "KOVRA_TEST_POSTGRES_URL";
inline constexpr const char* kRequirePostgresVariable = "KOVRA_REQUIRE_POSTGRES";

enum class PostgresLookup {
  kFound,            // `url` holds the server's URL
  kMissing,          // no URL: the test is skipped
  kMissingRequired,  // no URL, but KOVRA_REQUIRE_POSTGRES is set: the test fails
};

// Reads KOVRA_TEST_POSTGRES_URL into `url` (an empty value counts as unset).
// KOVRA_REQUIRE_POSTGRES counts as set unless it is unset, empty or "0".
PostgresLookup look_up_postgres_url(std::string& url);

// The text that a skipped or failed test reports when the URL is missing.
std::string postgres_missing_message(PostgresLookup lookup);

// A database created for one test on the test server (from template0, encoding UTF8, collation
// and character type C, so text orders bytewise) and dropped with everything in it when the
// object goes, even while connections to it are still open. Throws std::runtime_error when the
// database cannot be created; a failed drop is reported as a test failure.
class TestDatabase {
 public:
  // `server_url`: a libpq URL or connection string of the server, as KOVRA_TEST_POSTGRES_URL.
  explicit TestDatabase(const std::string& server_url);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A postgresql:// URL of the new database, with the server's host, port, user and password.
  const std::string& url() const { return url_; }

 private:
  std::string server_url_;
  std::string name_;
  std::string url_;
};

}  // namespace kovra::testing

// Declares `std::string var` holding the test server's URL. Without one, skips the current test,
// or fails it when KOVRA_REQUIRE_POSTGRES is set. Use it in a test body or in SetUp(): it returns
// from the enclosing function.
#define KOVRA_POSTGRES_URL_OR_SKIP(var)                                                 \
  std::string var;                                                                      \
  if (const ::kovra::testing::PostgresLookup kovra_postgres_lookup_ =                   \
          ::kovra::testing::look_up_postgres_url(var);                                  \
      kovra_postgres_lookup_ == ::kovra::testing::PostgresLookup::kMissingRequired) {   \
    FAIL() << ::kovra::testing::postgres_missing_message(kovra_postgres_lookup_);       \
  } else if (kovra_postgres_lookup_ == ::kovra::testing::PostgresLookup::kMissing) {    \
    GTEST_SKIP() << ::kovra::testing::postgres_missing_message(kovra_postgres_lookup_); \
  }                                                                                     \
  static_assert(true, "")
