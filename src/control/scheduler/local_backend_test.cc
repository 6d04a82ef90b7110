// Construction of the two local backends: settings, table names, the runner switch, and the
// life of the delivery loop they start.

#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "control/scheduler/local_job_table.h"
#include "control/scheduler/local_postgres.h"
#include "control/scheduler/local_sqlite.h"
#include "control/scheduler/local_test_support.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/http_server.h"
#include "testing/postgres.h"
#include "testing/scoped_env.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
using kovra::testing::HttpTestServer;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JobRow;
using ::testing::Not;
using testing::TestClock;
using namespace std::chrono_literals;

const std::string kDefaultTable(kDefaultLocalSchedulerTable);

TEST(LocalSchedulerSettings, ReadFromTheEnvironmentUntrimmed) {
  kovra::testing::ScopedEnv env;
  env.unset(kLocalSchedulerTableVariable)
      .unset(kLocalSchedulerTargetUrlVariable)
      .unset(kLocalSchedulerTokenVariable)
      .unset(kLocalSchedulerRunnerVariable);
  LocalSchedulerSettings unset = LocalSchedulerSettings::from_env();
  EXPECT_EQ(unset.table, std::nullopt);
  EXPECT_EQ(unset.target_url, std::nullopt);
  EXPECT_EQ(unset.scheduler_token, std::nullopt);
  EXPECT_FALSE(unset.runner);

  env.set(kLocalSchedulerTableVariable, "")
      .set(kLocalSchedulerTargetUrlVariable, " http://127.0.0.1:9/wake ")
      .set(kLocalSchedulerTokenVariable, "  ");
  LocalSchedulerSettings set = LocalSchedulerSettings::from_env();
  EXPECT_EQ(set.table, "");
  EXPECT_EQ(set.target_url, " http://127.0.0.1:9/wake ");
  EXPECT_EQ(set.scheduler_token, "  ");

  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true},      {"true", true}, {"TRUE", true}, {"True", true},
                        {" true", false}, {"yes", false}, {"on", false},  {"0", false},
                        {"", false},      {"1 ", false}};
  for (const Case& c : cases) {
    env.set(kLocalSchedulerRunnerVariable, c.value);
    EXPECT_EQ(LocalSchedulerSettings::from_env().runner, c.on) << c.value;
  }
}

TEST(LocalPostgresIdentifier, LettersDigitsAndUnderscoresOnly) {
  for (const char* name : {"jobs", "1jobs", "select", "Jobs_2024", "_",
                           "a_very_long_name_of_more_than_sixty_three_characters_which_passes_"}) {
    EXPECT_NO_THROW(local_postgres::validate_identifier(name)) << name;
  }
  for (const char* name : {"", "jobs-1", "jobs 1", "jobs;drop", "j\"obs", "t\xc3\xa9"}) {
    try {
      local_postgres::validate_identifier(name);
      ADD_FAILURE() << name;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), std::string("invalid identifier: ") + name);
    }
  }
}

template <typename Database>
class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_START_JOB_DATABASE(database_);
    options_.clock = clock_.clock();
    options_.poll_interval = 10ms;
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  std::shared_ptr<SchedulerBackend> create(LocalSchedulerSettings settings) {
    return run(database_.create_backend(runtime_, std::move(settings), options_));
  }

  std::string failure(LocalSchedulerSettings settings) {
    try {
      create(std::move(settings));
    } catch (const Error& error) {
      return error.message();
    }
    ADD_FAILURE() << "construction succeeded";
    return {};
  }

  std::string schedule(SchedulerBackend& backend, std::string payload = "{}") {
    const ScheduledWakeup armed =
        run(backend.schedule({"default", "s", 1, clock_.now(), std::move(payload)}));
    EXPECT_TRUE(armed.armed);
    return armed.handle.value_or("");
  }

  // Whether the default table and its due index exist.
  bool table_and_index_exist() {
    if constexpr (Database::kDialect == LocalDialect::kSqlite) {
      return database_.text_of("SELECT name FROM sqlite_master WHERE type = 'index' AND name = '" +
                               kDefaultTable + "_due_idx' AND tbl_name = '" + kDefaultTable +
                               "'") == kDefaultTable + "_due_idx";
    } else {
      return database_.text_of("SELECT indexname::text FROM pg_indexes WHERE tablename = '" +
                               kDefaultTable + "' AND indexname = '" + kDefaultTable +
                               "_due_idx'") == kDefaultTable + "_due_idx";
    }
  }

  static std::string name() { return std::string(dialect_name(Database::kDialect)); }

  Database database_;
  TestClock clock_;
  LocalSchedulerOptions options_;
  HttpTestServer server_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
};

TYPED_TEST_SUITE(LocalBackendTest, testing::JobDatabases, testing::JobDatabaseNames);

TYPED_TEST(LocalBackendTest, TheDefaultTableAndItsIndexAreCreatedOnce) {
  auto backend = this->create({});
  EXPECT_TRUE(this->table_and_index_exist());
  const std::string handle = this->schedule(*backend, "kept");
  // A second construction on the same database changes nothing.
  auto again = this->create({});
  EXPECT_TRUE(this->table_and_index_exist());
  ASSERT_TRUE(this->database_.row(kDefaultTable, handle));
  EXPECT_EQ(this->database_.row(kDefaultTable, handle)->payload, "kept");
}

TYPED_TEST(LocalBackendTest, TableNames) {
  const bool sqlite = TypeParam::kDialect == LocalDialect::kSqlite;
  struct Case {
    std::string table;
    std::string sqlite_error;    // empty: accepted
    std::string postgres_error;  // empty: accepted; "server": passes the check, the server refuses
  };
  const Case cases[] = {
      {"jobs2024", "", ""},
      {"", "Invalid table name '': must be between 1 and 63 characters", "invalid identifier: "},
      {"1jobs", "Invalid table name '1jobs': must start with a letter or underscore", "server"},
      {"select", "Invalid table name 'select': SQL reserved keywords are not allowed", "server"},
      {"jobs-1",
       "Invalid table name 'jobs-1': only ASCII letters, numbers, and underscores are allowed",
       "invalid identifier: jobs-1"},
  };
  for (const Case& c : cases) {
    LocalSchedulerSettings settings;
    settings.table = c.table;
    const std::string& expected = sqlite ? c.sqlite_error : c.postgres_error;
    if (expected.empty()) {
      auto backend = this->create(settings);
      EXPECT_NE(this->schedule(*backend), "") << c.table;
    } else if (expected == "server") {
      const std::string error = this->failure(settings);
      EXPECT_FALSE(error.empty()) << c.table;
      EXPECT_THAT(error, Not(HasSubstr("invalid identifier"))) << c.table;
    } else {
      EXPECT_EQ(this->failure(settings), expected) << c.table;
    }
  }
}

TYPED_TEST(LocalBackendTest, RunnerWithoutATargetUrlWarnsOnceAndStillArms) {
  const std::string warning = "WARN kovra::control::scheduler::" + this->name() + ": " +
                              this->name() +
                              " scheduler runner enabled without target URL; wakeups will not fire";
  for (const std::optional<std::string>& url :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t ")}) {
    kovra::testing::CapturedLog log("kovra::control=info");
    LocalSchedulerSettings settings;
    settings.target_url = url;
    settings.runner = true;
    auto backend = this->create(settings);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(warning));
    const std::string handle = this->schedule(*backend);
    EXPECT_EQ(this->database_.row(kDefaultTable, handle)->attempts, 0);
  }
  // With the runner off there is nothing to warn about.
  kovra::testing::CapturedLog log("kovra::control=info");
  auto quiet = this->create({});
  EXPECT_THAT(log.lines(), IsEmpty());
}

TYPED_TEST(LocalBackendTest, TheRunnerDropsABlankTokenAndKeepsTheUrlAsGiven) {
  LocalSchedulerSettings settings;
  settings.runner = true;
  settings.target_url = this->server_.url("/wake");
  settings.scheduler_token = "   ";
  auto backend = this->create(settings);
  const std::string handle = this->schedule(*backend);
  ASSERT_TRUE(eventually(
      [&] { return this->database_.row(kDefaultTable, handle)->delivered_at_micros.has_value(); }));
  const auto requests = this->server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Kovra-Scheduler-Token"), std::nullopt);

  // Blanks around the URL are not trimmed away: the client refuses such a URL.
  LocalSchedulerSettings blanks;
  blanks.table = "padded";
  blanks.runner = true;
  blanks.target_url = " " + this->server_.url("/wake") + " ";
  blanks.scheduler_token = " t ";
  auto padded = this->create(blanks);
  const std::string failing = this->schedule(*padded);
  ASSERT_TRUE(
      eventually([&] { return this->database_.row("padded", failing)->last_error.has_value(); }));
  EXPECT_THAT(*this->database_.row("padded", failing)->last_error, HasSubstr("invalid URL"));
  this->run(padded->close());
  this->run(backend->close());
}

TYPED_TEST(LocalBackendTest, ADatabaseUrlOfTheOtherKindFailsWithoutShowingItsPassword) {
  std::string url;
  if constexpr (TypeParam::kDialect == LocalDialect::kSqlite) {
    url = "postgresql://kovra:pw-secret@127.0.0.1:1/kovra?password=pw-secret";
  } else {
    url = "sqlite:///tmp/kovra-not-a-postgres-database.db";
  }
  try {
    if constexpr (TypeParam::kDialect == LocalDialect::kSqlite) {
      this->run(LocalSqliteSchedulerBackend::create(this->runtime_, url, {}, this->options_));
    } else {
      this->run(LocalPostgresSchedulerBackend::create(this->runtime_, url, {}, this->options_));
    }
    ADD_FAILURE() << "construction succeeded";
  } catch (const Error& error) {
    EXPECT_THAT(error.chain_text(), Not(HasSubstr("pw-secret")));
    EXPECT_FALSE(error.message().empty());
  }
}

// A backend owns the runner it started: close() stops it and returns once it has ended; the
// backend still arms wake-ups afterwards, and a second close changes nothing.
TYPED_TEST(LocalBackendTest, CloseStopsTheRunnerAndWaitsForIt) {
  LocalSchedulerSettings settings;
  settings.runner = true;
  settings.target_url = this->server_.url("/wake");
  kovra::testing::CapturedLog log("kovra::control=debug");
  auto backend = this->create(settings);
  const std::string first = this->schedule(*backend, "first");
  ASSERT_TRUE(eventually(
      [&] { return this->database_.row(kDefaultTable, first)->delivered_at_micros.has_value(); }));

  this->run(backend->close());
  EXPECT_THAT(log.text(), HasSubstr(this->name() + " scheduler runner stopped"));
  this->run(backend->close());
  EXPECT_NE(this->schedule(*backend, "second"), "");
  EXPECT_EQ(this->server_.request_count(), 1u);
}

}  // namespace
}  // namespace kovra::control::scheduler
