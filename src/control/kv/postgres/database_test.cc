#include "control/kv/postgres/database.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "testing/async.h"
#include "testing/postgres.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/sleep.h"
#include "util/task.h"

namespace kovra::control::kv::postgres {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using ::testing::Not;
using testing::run_bounded;
using ::testing::StartsWith;

constexpr const char* kSleep = "SELECT pg_sleep(30)";

// The session that runs one statement: its backend id.
asio::awaitable<std::string> backend_of(PgDatabase database) {
  const PgResult result = co_await database.run("SELECT pg_backend_pid()::text", {});
  co_return std::string(result.text(0, 0));
}

asio::awaitable<void> sleep_on(PgDatabase database) { co_await database.run(kSleep, {}); }

class PgDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_POSTGRES_URL_OR_SKIP(url);
    database_ = std::make_unique<testing::TestDatabase>(url);
    admin_ = std::make_unique<PgConnection>(database_->url());
  }

  PgDatabase open(PgDatabaseOptions options = {.max_connections = 1}) {
    return run_bounded(runtime_, PgDatabase::open(runtime_, database_->url(), options));
  }

  std::string query(std::string_view sql, std::vector<PgParam> params = {}) {
    return std::string(admin_->execute(sql, params).text(0, 0));
  }

  // The backend of this test's database that runs the sleep now, or "" when none does.
  std::string sleeping_backend() {
    return query(
        "SELECT coalesce(min(pid)::text, '') FROM pg_stat_activity WHERE datname = "
        "current_database() AND state = 'active' AND query = $1",
        {PgParam::text(kSleep)});
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 1}};
  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<PgConnection> admin_;
};

// A statement given up half-way (its task aborted, or its time-out reached) leaves nothing on
// the connection for the next caller: the next statement runs on a fresh session, and the
// server was told to stop the old statement rather than finish it for a caller who is gone.
TEST_F(PgDatabaseTest, AStatementGivenUpHalfWayLeavesNothingForTheNextCaller) {
  struct Case {
    const char* name;
    bool abort;  // else the time-out ends it
  };
  for (const Case c : {Case{"aborted", true}, Case{"timed out", false}}) {
    SCOPED_TRACE(c.name);
    PgDatabase database =
        open({.max_connections = 1,
              .statement_timeout = c.abort ? std::chrono::seconds(60) : std::chrono::seconds(1)});
    // One connection on the one loop: the sleep runs on the session that served this.
    const std::string sleeping = run_bounded(runtime_, backend_of(database));
    util::Task sleeper = runtime_.spawn(sleep_on(database), "sleeper");
    if (c.abort) {
      ASSERT_TRUE(eventually([&] { return sleeping_backend() == sleeping; }))
          << "the statement never ran";
      sleeper.abort();
    }
    const std::exception_ptr outcome = run_bounded(runtime_, sleeper.join());
    ASSERT_NE(outcome, nullptr);
    if (c.abort) {
      EXPECT_TRUE(util::ended_by_abort(sleeper, outcome));
    } else {
      try {
        std::rethrow_exception(outcome);
      } catch (const Error& error) {
        EXPECT_EQ(error.message(), std::string(kStatementTimedOut) + " after 1000 ms");
      }
    }

    const PgResult next = run_bounded(runtime_, database.run("SELECT 'next'::text", {}));
    ASSERT_EQ(next.rows(), 1);
    EXPECT_EQ(next.text(0, 0), "next");
    EXPECT_NE(run_bounded(runtime_, backend_of(database)), sleeping);
    EXPECT_TRUE(eventually([&] { return sleeping_backend().empty(); }))
        << "the server still runs the abandoned statement";
  }
}

// A session that the server ends fails the statement it was running; a session ended while
// idle is noticed before the next statement goes out, which then runs on a fresh session of the
// pool (here a pool of one, whose only connection must be given back first).
TEST_F(PgDatabaseTest, ASessionTheServerEndsIsReplaced) {
  // A statement whose session ended unnoticed fails at this time-out, within the test's waits.
  PgDatabase database = open({.max_connections = 1, .statement_timeout = std::chrono::seconds(10)});
  {
    SCOPED_TRACE("while idle");
    const std::string first = run_bounded(runtime_, backend_of(database));
    EXPECT_EQ(query("SELECT pg_terminate_backend($1::int, 10000)::text", {PgParam::text(first)}),
              "true");
    // A pause on the loop, whose reactor meanwhile sees what the ending session sent.
    run_bounded(runtime_, util::sleep_for(std::chrono::milliseconds(1)));
    EXPECT_NE(run_bounded(runtime_, backend_of(database)), first);
  }
  {
    SCOPED_TRACE("mid-statement");
    // Ended before the test's database goes, also when a wait below runs out.
    const testing::EndedFirst sleeper(runtime_.spawn(sleep_on(database), "sleeper"),
                                      runtime_.executor());
    std::string sleeping;
    ASSERT_TRUE(eventually([&] { return !(sleeping = sleeping_backend()).empty(); }));
    query("SELECT pg_terminate_backend($1::int)::text", {PgParam::text(sleeping)});
    const std::exception_ptr outcome = run_bounded(runtime_, sleeper.task().join());
    ASSERT_NE(outcome, nullptr);
    EXPECT_FALSE(util::ended_by_abort(sleeper.task(), outcome));
    try {
      std::rethrow_exception(outcome);
    } catch (const Error& error) {
      EXPECT_FALSE(error.message().empty());
      EXPECT_THAT(error.message(), Not(StartsWith(std::string(kStatementTimedOut))));
    }
    EXPECT_NE(run_bounded(runtime_, backend_of(database)), sleeping);
  }
}

TEST_F(PgDatabaseTest, BlockingWorkThatBreaksItsConnectionDiscardsIt) {
  PgDatabase database = open();
  auto breaking = [](PgConnection& connection) -> std::string {
    std::string backend(connection.execute("SELECT pg_backend_pid()::text").text(0, 0));
    connection.close();
    throw Error("failed after closing " + backend);
  };
  std::string broken;
  try {
    run_bounded(runtime_, database.run_blocking(breaking));
    FAIL() << "expected an error";
  } catch (const Error& error) {
    EXPECT_THAT(error.message(), StartsWith("failed after closing "));
    broken = error.message().substr(std::string("failed after closing ").size());
  }
  auto healthy = [](PgConnection& connection) {
    return std::string(connection.execute("SELECT pg_backend_pid()::text").text(0, 0));
  };
  EXPECT_NE(run_bounded(runtime_, database.run_blocking(healthy)), broken);
}

// Many callers on several loops at once: every call succeeds, each loop's sessions are its own
// (a connection never serves another loop), and no loop holds more than its share.
TEST_F(PgDatabaseTest, CallersOnSeveralLoopsUseTheirOwnLoopsConnections) {
  util::Runtime loops{util::RuntimeOptions{.threads = 3}};
  PgDatabase database =
      run_bounded(loops, PgDatabase::open(loops, database_->url(), {.max_connections = 6}));
  admin_->execute("CREATE TABLE calls (loop BIGINT NOT NULL, caller BIGINT NOT NULL, n BIGINT)");

  // backends[loop]: the sessions that loop's callers ran on; each touched by its loop alone.
  using Backends = std::vector<std::set<std::string>>;
  auto caller = [](PgDatabase database, std::shared_ptr<Backends> backends, std::size_t loop,
                   int caller) -> asio::awaitable<void> {
    const std::string insert =
        "INSERT INTO calls (loop, caller, n) VALUES ($1, $2, $3) RETURNING pg_backend_pid()::text";
    for (int n = 0; n < 15; ++n) {
      const PgParam params[] = {PgParam::int64(static_cast<std::int64_t>(loop)),
                                PgParam::int64(caller), PgParam::int64(n)};
      const PgResult result = co_await database.run(insert, params);
      (*backends)[loop].emplace(result.text(0, 0));
      EXPECT_LE(database.loop_pool().counts().size, 2u);
    }
  };
  auto all = [](util::Runtime& runtime, PgDatabase database,
                decltype(caller) caller) -> asio::awaitable<Backends> {
    auto backends = std::make_shared<Backends>(runtime.loop_count());
    std::vector<util::Task> tasks;
    for (std::size_t loop = 0; loop < runtime.loop_count(); ++loop) {
      for (int i = 0; i < 5; ++i) {
        tasks.push_back(
            util::spawn(runtime.loop_executor(loop), caller(database, backends, loop, i)));
      }
    }
    for (const util::Task& task : tasks) {
      if (auto error = co_await task.join()) std::rethrow_exception(error);
    }
    co_return *backends;
  };
  const Backends backends = run_bounded(loops, all(loops, database, caller));
  EXPECT_EQ(query("SELECT count(*)::text FROM calls"), std::to_string(3 * 5 * 15));
  std::set<std::string> seen;
  for (std::size_t loop = 0; loop < backends.size(); ++loop) {
    SCOPED_TRACE(loop);
    EXPECT_GE(backends[loop].size(), 1u);
    EXPECT_LE(backends[loop].size(), 2u);
    for (const std::string& backend : backends[loop]) {
      EXPECT_TRUE(seen.insert(backend).second) << "session " << backend << " served two loops";
    }
  }
}

// A caller on an executor that is no loop of the runtime has its statement run on one; when it
// is aborted, the statement is given up like a loop caller's.
TEST_F(PgDatabaseTest, ACallerOffTheLoopsIsServedOnALoop) {
  PgDatabase database = open();
  asio::io_context other;
  auto guard = asio::make_work_guard(other);
  std::thread thread([&other] { other.run(); });

  auto read = [](PgDatabase database) -> asio::awaitable<std::string> {
    const PgResult result = co_await database.run("SELECT 'from afar'::text", {});
    co_return std::string(result.text(0, 0));
  };
  auto value = std::make_shared<std::string>();
  auto store = [](asio::awaitable<std::string> read,
                  std::shared_ptr<std::string> value) -> asio::awaitable<void> {
    *value = co_await std::move(read);
  };
  util::Task reader = util::spawn(other.get_executor(), store(read(database), value));
  EXPECT_EQ(run_bounded(runtime_, reader.join()), nullptr);
  EXPECT_EQ(*value, "from afar");

  util::Task sleeper = util::spawn(other.get_executor(), sleep_on(database));
  std::string sleeping;
  ASSERT_TRUE(eventually([&] { return !(sleeping = sleeping_backend()).empty(); }));
  sleeper.abort();
  EXPECT_TRUE(util::ended_by_abort(sleeper, run_bounded(runtime_, sleeper.join())));
  EXPECT_NE(run_bounded(runtime_, backend_of(database)), sleeping);
  EXPECT_TRUE(eventually([&] { return sleeping_backend().empty(); }));

  guard.reset();
  thread.join();
}

// Reads that come while a read runs on their loop wait for it, then go out together on its
// connection: each gets its own rows, and a statement the server refuses fails its own caller
// alone, whether prepared in the batch (a new statement) or before. When the running read
// fails instead, it serves none of them: they are given back, to run on their own.
TEST_F(PgDatabaseTest, ReadsThatComeWhileAReadRunsGoOutTogether) {
  PgDatabase database = open();
  struct Read {
    std::string sql;
    std::string param;
  };
  using Outcomes = std::vector<std::string>;
  // Runs `running` (which takes a moment), then, while it runs, `riders` in the loop's backlog;
  // each rider's rows, "error: ..." or "given back".
  auto scenario = [](PgDatabase database, Read running,
                     std::vector<Read> riders) -> asio::awaitable<Outcomes> {
    const auto executor = co_await asio::this_coro::executor;
    auto run_first = [](PgDatabase database, Read read) -> asio::awaitable<void> {
      PgDatabase::Lease lease = co_await database.loop_pool().acquire();
      const PgParam params[] = {PgParam::text(read.param)};
      co_await database.read(lease, read.sql, params);
    };
    const util::Task first = util::spawn(executor, run_first(database, running));
    for (int i = 0; i < 2000 && !database.can_ride(); ++i) {
      co_await util::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(database.can_ride()) << "the first read never ran";
    auto outcomes = std::make_shared<Outcomes>(riders.size());
    auto ride = [](PgDatabase database, Read read, std::shared_ptr<Outcomes> outcomes,
                   std::size_t i) -> asio::awaitable<void> {
      const PgParam params[] = {PgParam::text(read.param)};
      try {
        const std::optional<PgResult> result = co_await database.ride(read.sql, params);
        (*outcomes)[i] = result ? std::string(result->text(0, 0)) : "given back";
      } catch (const Error& error) {
        (*outcomes)[i] = "error: " + error.message();
      }
    };
    std::vector<util::Task> tasks;
    for (std::size_t i = 0; i < riders.size(); ++i) {
      tasks.push_back(util::spawn(executor, ride(database, riders[i], outcomes, i)));
    }
    for (const util::Task& task : tasks) co_await task.join();
    co_await first.join();
    co_return *outcomes;
  };
  const std::vector<Read> riders = {
      {"SELECT $1::text", "a"},
      {"SELECT (1 / $1::int)::text", "0"},
      {"SELECT $1::text", "b"},
      {"SELECT $1::text || '!'", "c"},
      {"SELECT $1::text FROM no_such_table", "d"},
      {"SELECT (1 / $1::int)::text", "1"},
  };
  struct Case {
    const char* name;
    Read running;
    Outcomes expected;
  };
  const Case cases[] = {
      {"the running read is answered",
       {"SELECT $1::text FROM pg_sleep(0.2)", "x"},
       {"a", "error: division by zero", "b", "c!",
        "error: relation \"no_such_table\" does not exist", "1"}},
      {"the running read fails",
       {"SELECT (1 / $1::int)::text FROM pg_sleep(0.2)", "0"},
       Outcomes(riders.size(), "given back")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_bounded(runtime_, scenario(database, c.running, riders)), c.expected);
    // The connection serves the next caller as before.
    EXPECT_EQ(query("SELECT 'still here'::text"), "still here");
    EXPECT_FALSE(run_bounded(runtime_, backend_of(database)).empty());
  }
}

}  // namespace
}  // namespace kovra::control::kv::postgres
