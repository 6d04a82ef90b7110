// The job table's operations on both dialects: schedule, cancel, claim under a lease, and the
// recording of outcomes with the retry delay and the attempt limit.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "control/scheduler/job_table_statements.h"
#include "control/scheduler/local_job_table.h"
#include "control/scheduler/local_test_support.h"
#include "testing/async.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::JobRow;
using testing::TestClock;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t kSecond = 1'000'000;
constexpr const char* kTable = "jobs";

ScheduleWakeupRequest request(std::string id, std::int64_t fire_at,
                              std::string payload = R"({"intended_run_at":1})") {
  return {"team:alpha", std::move(id), 42, fire_at, std::move(payload)};
}

std::vector<std::string> handles_of(const std::vector<DueWakeup>& claimed) {
  std::vector<std::string> handles;
  for (const DueWakeup& wakeup : claimed) handles.push_back(wakeup.handle);
  return handles;
}

template <typename Database>
class JobTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_START_JOB_DATABASE(database_);
    jobs_ = open();
  }

  std::shared_ptr<SchedulerJobTable> open() {
    LocalSchedulerOptions options;
    options.clock = clock_.clock();
    return run(database_.open_table(runtime_, kTable, options));
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    return kovra::testing::run_bounded(runtime_, std::move(body));
  }

  std::string schedule(std::string id, std::int64_t fire_at) {
    return *run(jobs_->schedule(request(std::move(id), fire_at))).handle;
  }

  std::vector<DueWakeup> claim(std::int64_t limit = kClaimBatchSize) {
    return run(jobs_->claim_due_wakeups(limit));
  }

  JobRow row(const std::string& handle) {
    auto found = database_.row(kTable, handle);
    EXPECT_TRUE(found) << handle;
    return found.value_or(JobRow{});
  }

  Database database_;
  TestClock clock_;
  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<SchedulerJobTable> jobs_;
};

TYPED_TEST_SUITE(JobTableTest, testing::JobDatabases, testing::JobDatabaseNames);

TYPED_TEST(JobTableTest, ScheduleInsertsOnePendingRowPerCall) {
  const std::string payload("{\"a\":1}\0\xff", 9);
  const ScheduledWakeup first =
      this->run(this->jobs_->schedule(request("daily", this->clock_.now() + kSecond, payload)));
  const ScheduledWakeup second =
      this->run(this->jobs_->schedule(request("daily", this->clock_.now() + kSecond, payload)));
  ASSERT_TRUE(first.handle && second.handle);
  EXPECT_TRUE(first.armed && second.armed);
  EXPECT_NE(*first.handle, *second.handle);
  EXPECT_LT(*first.handle, *second.handle);  // time-ordered
  EXPECT_EQ(first.handle->size(), 36u);
  EXPECT_EQ((*first.handle)[14], '7');

  const JobRow row = this->row(*first.handle);
  EXPECT_EQ(row.ns, "team:alpha");
  EXPECT_EQ(row.schedule_id, "daily");
  EXPECT_EQ(row.revision, 42);
  EXPECT_EQ(row.fire_at_micros, this->clock_.now() + kSecond);
  EXPECT_EQ(row.payload, payload);
  EXPECT_EQ(row.created_at_micros, this->clock_.now());
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.canceled_at_micros, std::nullopt);
  EXPECT_EQ(row.delivered_at_micros, std::nullopt);
  EXPECT_EQ(row.claimed_at_micros, std::nullopt);
  EXPECT_EQ(row.claim_until_micros, std::nullopt);
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(this->row(*second.handle).payload, payload);

  // An empty payload is a value, and extreme revisions and times survive.
  const std::string empty =
      *this->run(this->jobs_->schedule({"ns", "edge", INT64_MIN, INT64_MAX, std::string()})).handle;
  const JobRow edge = this->row(empty);
  EXPECT_EQ(edge.payload, "");
  EXPECT_EQ(edge.revision, INT64_MIN);
  EXPECT_EQ(edge.fire_at_micros, INT64_MAX);
}

TYPED_TEST(JobTableTest, ClaimTakesDueRowsEarliestFirstUnderALease) {
  const std::int64_t now = this->clock_.now();
  const std::string later = this->schedule("later", now - 1 * kSecond);
  const std::string earliest = this->schedule("earliest", now - 3600 * kSecond);
  const std::string at_now = this->schedule("now", now);
  const std::string future = this->schedule("future", now + 1);

  // The claim picks by fire time; the rows it returns come in no defined order.
  std::vector<DueWakeup> claimed = this->claim();
  EXPECT_THAT(handles_of(claimed), UnorderedElementsAre(earliest, later, at_now));
  std::sort(claimed.begin(), claimed.end(), [](const DueWakeup& a, const DueWakeup& b) {
    return a.fire_at_micros < b.fire_at_micros;
  });
  ASSERT_EQ(claimed.size(), 3u);
  EXPECT_EQ(claimed[0], (DueWakeup{earliest, "team:alpha", "earliest", 42, now - 3600 * kSecond,
                                   R"({"intended_run_at":1})", 1}));
  const JobRow row = this->row(earliest);
  EXPECT_EQ(row.claimed_at_micros, now);
  EXPECT_EQ(row.claim_until_micros, now + 60 * kSecond);
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(this->row(future).attempts, 0);

  // Nobody takes a leased row until its lease has passed (strictly).
  EXPECT_THAT(this->claim(), IsEmpty());
  this->clock_.advance(60 * kSecond);
  EXPECT_THAT(handles_of(this->claim()), ElementsAre(future));
  this->clock_.advance(1);
  const std::vector<DueWakeup> again = this->claim();
  EXPECT_THAT(handles_of(again), UnorderedElementsAre(earliest, later, at_now));
  for (const DueWakeup& wakeup : again) EXPECT_EQ(wakeup.attempts, 2);
}

TYPED_TEST(JobTableTest, ClaimHonoursTheLimitAndTheAttemptLimit) {
  const std::int64_t now = this->clock_.now();
  std::vector<std::string> handles;
  for (int i = 0; i < 12; ++i)
    handles.push_back(this->schedule("s" + std::to_string(i), now - 100 + i));
  EXPECT_EQ(this->claim(10).size(), 10u);
  // The first claim took the ten earliest.
  EXPECT_THAT(handles_of(this->claim(10)), UnorderedElementsAre(handles[10], handles[11]));

  // A row whose claims reached the limit without an outcome stays pending, never claimed again.
  const std::string worn = this->schedule("worn", now);
  const std::string almost = this->schedule("almost", now);
  this->database_.execute("UPDATE jobs SET attempts = 20 WHERE handle = '" + worn + "'");
  this->database_.execute("UPDATE jobs SET attempts = 19 WHERE handle = '" + almost + "'");
  const std::vector<DueWakeup> claimed = this->claim();
  ASSERT_THAT(handles_of(claimed), ElementsAre(almost));
  EXPECT_EQ(claimed[0].attempts, 20);
  const JobRow row = this->row(worn);
  EXPECT_EQ(row.canceled_at_micros, std::nullopt);
  EXPECT_EQ(row.delivered_at_micros, std::nullopt);
}

TYPED_TEST(JobTableTest, CancelStopsPendingRowsAndLeavesDeliveredOnes) {
  const std::int64_t now = this->clock_.now();
  const std::string pending = this->schedule("pending", now);
  const std::string delivered = this->schedule("delivered", now);
  ASSERT_EQ(this->claim().size(), 2u);
  this->run(this->jobs_->mark_delivered(delivered));

  this->clock_.advance(kSecond);
  this->run(this->jobs_->cancel(pending));
  EXPECT_EQ(this->row(pending).canceled_at_micros, now + kSecond);
  EXPECT_EQ(this->row(pending).claim_until_micros, std::nullopt);
  // A second cancel moves the time; neither a delivered row nor an unknown handle changes.
  this->clock_.advance(kSecond);
  this->run(this->jobs_->cancel(pending));
  EXPECT_EQ(this->row(pending).canceled_at_micros, now + 2 * kSecond);
  this->run(this->jobs_->cancel(delivered));
  this->run(this->jobs_->cancel("no-such-handle"));
  this->run(this->jobs_->cancel(""));
  const JobRow done = this->row(delivered);
  EXPECT_EQ(done.canceled_at_micros, std::nullopt);
  EXPECT_EQ(done.delivered_at_micros, now);

  // Neither is claimed again, whatever the time.
  this->clock_.advance(3600 * kSecond);
  EXPECT_THAT(this->claim(), IsEmpty());
}

TYPED_TEST(JobTableTest, FailuresWaitTheGrowingDelayAndTheLastAttemptGivesUp) {
  const std::int64_t now = this->clock_.now();
  const std::string handle = this->schedule("flaky", now);
  struct Case {
    std::int32_t attempts;
    std::int64_t delay_seconds;
  };
  const Case cases[] = {{1, 5}, {2, 10}, {5, 80}, {6, 160}, {7, 300}, {19, 300}};
  for (const Case& c : cases) {
    const bool gave_up =
        this->run(this->jobs_->mark_delivery_failed(handle, c.attempts, "HTTP 500 for attempt"));
    EXPECT_FALSE(gave_up);
    const JobRow row = this->row(handle);
    EXPECT_EQ(row.claim_until_micros, now + c.delay_seconds * kSecond) << c.attempts;
    EXPECT_EQ(row.last_error, "HTTP 500 for attempt");
    EXPECT_EQ(row.canceled_at_micros, std::nullopt);
  }
  // The row is claimable again only once the delay has passed.
  this->run(this->jobs_->mark_delivery_failed(handle, 1, "first"));
  EXPECT_THAT(this->claim(), IsEmpty());
  this->clock_.advance(5 * kSecond + 1);
  EXPECT_THAT(handles_of(this->claim()), ElementsAre(handle));

  const bool gave_up = this->run(this->jobs_->mark_delivery_failed(handle, 20, "last"));
  EXPECT_TRUE(gave_up);
  const JobRow row = this->row(handle);
  EXPECT_EQ(row.canceled_at_micros, this->clock_.now());
  EXPECT_EQ(row.claim_until_micros, std::nullopt);
  EXPECT_EQ(row.last_error, "last");
  this->clock_.advance(3600 * kSecond);
  EXPECT_THAT(this->claim(), IsEmpty());
}

TYPED_TEST(JobTableTest, TwoTablesClaimingAtOnceNeverShareARow) {
  constexpr int kRows = 60;
  const std::int64_t now = this->clock_.now();
  std::set<std::string> scheduled;
  for (int i = 0; i < kRows; ++i) scheduled.insert(this->schedule("r" + std::to_string(i), now));
  // A second pool on the same table stands in for another node process.
  const auto other = this->open();

  // Four claimers per table, each claiming until nothing is left; all start together.
  auto claimer = [](std::shared_ptr<SchedulerJobTable> jobs,
                    std::shared_ptr<std::vector<std::string>> out) -> asio::awaitable<void> {
    while (true) {
      auto claimed = co_await jobs->claim_due_wakeups(3);
      if (claimed.empty()) co_return;
      for (const DueWakeup& wakeup : claimed) out->push_back(wakeup.handle);
    }
  };
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::shared_ptr<std::vector<std::string>>> outputs;
    std::vector<util::Task> tasks;
    for (int i = 0; i < 8; ++i) {
      outputs.push_back(std::make_shared<std::vector<std::string>>());
      tasks.push_back(util::spawn(co_await asio::this_coro::executor,
                                  claimer(i % 2 ? other : this->jobs_, outputs.back())));
    }
    for (const util::Task& task : tasks) {
      if (auto error = co_await task.join()) std::rethrow_exception(error);
    }
    std::vector<std::string> all;
    for (const auto& output : outputs) all.insert(all.end(), output->begin(), output->end());
    co_return all;
  };
  std::vector<std::string> claimed = this->run(body());
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end())
      << "a row was claimed twice within its lease";
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()), scheduled);
}

TEST(RetryDelay, DoublesFromFiveSecondsUpToFiveMinutes) {
  struct Case {
    std::int32_t attempts;
    std::uint64_t delay;
  };
  const Case cases[] = {{INT32_MIN, 5}, {-1, 5},   {0, 5},    {1, 5},          {2, 10},
                        {3, 20},        {4, 40},   {5, 80},   {6, 160},        {7, 300},
                        {11, 300},      {12, 300}, {20, 300}, {INT32_MAX, 300}};
  for (const Case& c : cases)
    EXPECT_EQ(compute_retry_delay_seconds(c.attempts), c.delay) << c.attempts;
}

TEST(JobTableStatements, TheTableAndItsDueIndex) {
  const JobTableStatements sqlite = job_table_statements(LocalDialect::kSqlite, "jobs");
  EXPECT_EQ(sqlite.create_table,
            "CREATE TABLE IF NOT EXISTS jobs (handle TEXT PRIMARY KEY, namespace TEXT NOT NULL, "
            "schedule_id TEXT NOT NULL, revision INTEGER NOT NULL, fire_at_micros INTEGER NOT "
            "NULL, payload BLOB NOT NULL, canceled_at_micros INTEGER NULL, delivered_at_micros "
            "INTEGER NULL, claimed_at_micros INTEGER NULL, claim_until_micros INTEGER NULL, "
            "attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT NULL, created_at_micros "
            "INTEGER NOT NULL)");
  const JobTableStatements postgres = job_table_statements(LocalDialect::kPostgres, "jobs");
  EXPECT_EQ(postgres.create_index, sqlite.create_index);
  EXPECT_EQ(sqlite.create_index,
            "CREATE INDEX IF NOT EXISTS jobs_due_idx ON jobs (fire_at_micros) WHERE "
            "canceled_at_micros IS NULL AND delivered_at_micros IS NULL");
  EXPECT_EQ(postgres.cancel,
            "UPDATE jobs SET canceled_at_micros = $2, claim_until_micros = NULL WHERE handle = $1 "
            "AND delivered_at_micros IS NULL");
  EXPECT_EQ(sqlite.insert,
            "INSERT INTO jobs (handle, namespace, schedule_id, revision, fire_at_micros, payload, "
            "created_at_micros) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
}

}  // namespace
}  // namespace kovra::control::scheduler
