#include "control/scheduler/factory.h"

#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/kv/sqlite/test_support.h"
#include "control/scheduler/cloud_tasks.h"
#include "control/scheduler/local_job_table.h"
#include "control/scheduler/local_postgres.h"
#include "control/scheduler/local_sqlite.h"
#include "control/scheduler/noop.h"
#include "control/scheduler/selection.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/postgres.h"
#include "testing/scoped_env.h"
#include "util/runtime.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
using config::proto::CloudTasksSchedulerConfig;
using config::proto::SchedulerConfig;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every setting of the selection and of the local backends unset, warnings captured, and a
// SQLite file for the store's address.
class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() {
    for (const char* name :
         {kSchedulerDriverVariable, kSchedulerProjectIdVariable, kSchedulerLocationVariable,
          kSchedulerQueueVariable, kSchedulerTargetUrlVariable, kSchedulerAuthTokenVariable,
          kSchedulerAudienceVariable, kSchedulerServiceAccountEmailVariable, kGcpProjectIdVariable,
          kLocalSchedulerTableVariable, kLocalSchedulerTargetUrlVariable,
          kLocalSchedulerRunnerVariable}) {
      env_.unset(name);
    }
  }

  CloudTasksServices services() {
    CloudTasksServices services;
    services.credentials = []() -> AccessTokenSource {
      return []() -> asio::awaitable<std::string> { co_return "token"; };
    };
    return services;
  }

  SchedulerBackendPtr build(const std::string& store_address,
                            const std::optional<SchedulerConfig>& section = std::nullopt) {
    return kovra::testing::run_bounded(
        runtime_, build_scheduler_backend(runtime_, store_address, section, services()));
  }

  std::string sqlite_address() const {
    return "sqlite://" + (directory_.path() / "control.db").string();
  }

  static std::optional<SchedulerConfig> section() {
    CloudTasksSchedulerConfig settings;
    settings.project_id = "p";
    settings.location = "l";
    settings.queue = "q";
    settings.target_url = "https://receiver.example/wake";
    return SchedulerConfig{settings};
  }

  kovra::testing::ScopedEnv env_;
  kv::sqlite::testing::TempDir directory_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
};

template <typename T>
bool is(const SchedulerBackendPtr& backend) {
  return std::dynamic_pointer_cast<T>(backend) != nullptr;
}

TEST_F(FactoryTest, NothingConfiguredGivesTheNoopBackendQuietly) {
  kovra::testing::CapturedLog log("trace");
  EXPECT_EQ(build(sqlite_address()), NoopSchedulerBackend::shared());
  env_.set(kSchedulerDriverVariable, "  ");
  EXPECT_EQ(build(sqlite_address()), NoopSchedulerBackend::shared());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(FactoryTest, LocalDriversAreMatchedExactlyAndTakeTheStoreAddress) {
  kovra::testing::CapturedLog log("kovra::control=info");
  env_.set(kSchedulerDriverVariable, "local_sqlite");
  EXPECT_TRUE(is<LocalSqliteSchedulerBackend>(build(sqlite_address(), section())));
  EXPECT_THAT(log.lines(), IsEmpty());

  // With a blank before it the name is no local driver; the section then decides.
  env_.set(kSchedulerDriverVariable, " local_sqlite");
  EXPECT_TRUE(is<CloudTasksSchedulerBackend>(build(sqlite_address(), section())));
  // Without a section, the unsupported-driver warning and the noop backend.
  EXPECT_EQ(build(sqlite_address()), NoopSchedulerBackend::shared());
  EXPECT_THAT(log.text(), HasSubstr(" WARN kovra::control: Unsupported scheduler backend "
                                    "configured; using noop driver=local_sqlite expected=one of "
                                    "`local_sqlite`, `local_postgres`, `cloud_tasks`\n"));
}

TEST_F(FactoryTest, LocalPostgresIgnoresTheSection) {
  KOVRA_POSTGRES_URL_OR_SKIP(server);
  kovra::testing::TestDatabase database(server);
  env_.set(kSchedulerDriverVariable, "local_postgres");
  kovra::testing::CapturedLog log("kovra::control=info");
  EXPECT_TRUE(is<LocalPostgresSchedulerBackend>(build(database.url(), section())));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(FactoryTest, ABackendThatCannotBeBuiltFallsBackToNoopWithAWarning) {
  struct Case {
    const char* name;
    std::optional<std::string> driver;
    std::string address;
    std::optional<std::string> table;
    bool with_section;
    std::string warning;
    std::string error;
  };
  const std::string pg_address = "postgresql://kovra:pw-secret@127.0.0.1:1/kovra";
  const Case cases[] = {
      {"local_sqlite on a PostgreSQL store", "local_sqlite", pg_address, std::nullopt, true,
       "Failed to initialize local_sqlite scheduler; using noop", "invalid SQLite URL"},
      {"local_postgres on a SQLite store", "local_postgres", sqlite_address(), std::nullopt, true,
       "Failed to initialize local_postgres scheduler; using noop", "error="},
      {"an empty table name", "local_sqlite", sqlite_address(), "", false,
       "Failed to initialize local_sqlite scheduler; using noop",
       "must be between 1 and 63 characters"},
      {"incomplete Cloud Tasks settings", "cloud_tasks", sqlite_address(), std::nullopt, false,
       "Failed to initialize Cloud Tasks scheduler; using noop",
       "error=cloud_tasks scheduler requires project_id, location, queue, and target_url"},
  };
  for (const Case& c : cases) {
    env_.set(kSchedulerDriverVariable, c.driver).set(kLocalSchedulerTableVariable, c.table);
    kovra::testing::CapturedLog log("kovra::control=info");
    EXPECT_EQ(build(c.address, c.with_section ? section() : std::nullopt),
              NoopSchedulerBackend::shared())
        << c.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_THAT(lines[0], HasSubstr("WARN kovra::control: " + c.warning)) << c.name;
    EXPECT_THAT(lines[0], HasSubstr(c.error)) << c.name;
    EXPECT_THAT(lines[0], Not(HasSubstr("pw-secret"))) << c.name;
  }
}

TEST_F(FactoryTest, CloudTasksFromTheSectionOrTheEnvironment) {
  kovra::testing::CapturedLog log("kovra::control=info");
  env_.set(kSchedulerDriverVariable, "noop");
  EXPECT_TRUE(is<CloudTasksSchedulerBackend>(build(sqlite_address(), section())));
  EXPECT_THAT(log.lines(), IsEmpty());

  env_.set(kSchedulerDriverVariable, " cloud_tasks ")
      .set(kSchedulerProjectIdVariable, "p")
      .set(kSchedulerLocationVariable, "l")
      .set(kSchedulerQueueVariable, "q")
      .set(kSchedulerTargetUrlVariable, "https://receiver.example/wake");
  const auto backend =
      std::dynamic_pointer_cast<CloudTasksSchedulerBackend>(build(sqlite_address()));
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->fields().queue_path, "projects/p/locations/l/queues/q");
}

}  // namespace
}  // namespace kovra::control::scheduler
