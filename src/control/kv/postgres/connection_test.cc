#include "control/kv/postgres/connection.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "testing/async.h"
#include "testing/postgres.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/sleep.h"
#include "util/task.h"

namespace kovra::control::kv::postgres {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A statement time-out that no statement of these tests reaches.
constexpr std::chrono::milliseconds kNoHurry = std::chrono::seconds(60);
// A statement time-out within run_bounded's bound: a statement whose end goes unnoticed fails
// with it, rather than outlasting the test's wait.
constexpr std::chrono::milliseconds kWithinTheBound = std::chrono::seconds(10);

// Whether the process `pid` exists on this machine (EPERM: it does, as another user's).
bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Runs `sql` (no parameters) as an asynchronous statement within kWithinTheBound: nullopt once
// answered, else the message of its error.
asio::awaitable<std::optional<std::string>> failure_of(PgConnection& connection, std::string sql) {
  try {
    co_await connection.execute_prepared_async(sql, {}, kWithinTheBound);
    co_return std::nullopt;
  } catch (const Error& error) {
    co_return error.message();
  }
}

// Keeps the loop of `executor` busy while it lives (its thread waits on a latch), so that its
// reactor reads no socket meanwhile.
class LoopHeld {
 public:
  explicit LoopHeld(const asio::any_io_executor& executor) {
    auto held = std::make_shared<testing::Latch>();
    asio::post(executor, [held, released = released_] {
      held->open();
      released->wait_for(std::chrono::seconds(60));
    });
    testing::wait_or_die(*held, std::chrono::seconds(20), "the hold of the loop");
  }
  ~LoopHeld() { released_->open(); }
  LoopHeld(const LoopHeld&) = delete;
  LoopHeld& operator=(const LoopHeld&) = delete;

 private:
  const std::shared_ptr<testing::Latch> released_ = std::make_shared<testing::Latch>();
};

// Addresses that libpq refuses, each carrying a password that its message must not show. libpq
// quotes tokens, or the whole address, when it cannot parse one.
TEST(PgConnectionTest, RefusalsNeverShowThePassword) {
  struct Case {
    std::string address;
    std::string password;
  };
  const Case cases[] = {
      {"postgresql://u:s3%zzcret@h/db", "s3%zzcret"},
      {"postgresql://u:hunter22@[::1/db", "hunter22"},
      {"postgresql://u:topsecret@h/db?password=topsecret&bogus_option=1", "topsecret"},
      {"postgresql://u:pa%00ss@h/db", "pa%00ss"},
      {"postgresql://u:pw9pw9@h/db?x", "pw9pw9"},
      {"host=/nonexistent password='quoted secret' bogus", "quoted secret"},
      {"host=/nonexistent password=plainsecret port=1", "plainsecret"},
      {"postgresql://u:nosuchserver@/db?host=/nonexistent-kovra-socket-dir", "nosuchserver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    try {
      PgConnection connection(c.address);
      ADD_FAILURE() << "connected";
    } catch (const Error& error) {
      EXPECT_THAT(error.chain_text(), Not(HasSubstr(c.password)));
      EXPECT_FALSE(error.message().empty());
    }
  }
}

class PgConnectionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_POSTGRES_URL_OR_SKIP(url);
    database_ = std::make_unique<testing::TestDatabase>(url);
    connection_ = std::make_unique<PgConnection>(database_->url());
  }

  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<PgConnection> connection_;
};

TEST_F(PgConnectionServerTest, BindsEmptyValuesAsValuesAndBytesUnchanged) {
  connection_->execute("CREATE TABLE t (k TEXT NOT NULL, v BYTEA NOT NULL)");
  const std::string binary("\0\x01\xff'\\x\"", 7);
  const std::vector<std::string> values = {"", binary, "plain"};
  for (const std::string& value : values) {
    const PgParam params[] = {PgParam::text(""), PgParam::bytes(value)};
    // NOT NULL on both columns: an empty value sent as NULL would fail here.
    connection_->execute_prepared("INSERT INTO t (k, v) VALUES ($1, $2)", params);
    const PgParam key[] = {PgParam::bytes(value)};
    PgResult result =
        connection_->execute_prepared("SELECT k, v, length(v) AS n FROM t WHERE v = $1", key);
    ASSERT_EQ(result.rows(), 1);
    EXPECT_EQ(result.text(0, result.column("k")), "");
    EXPECT_EQ(result.bytes(0, result.column("v")), value);
    connection_->execute("DELETE FROM t");
  }
  EXPECT_EQ(connection_->prepared_count(), 2u);  // prepared once each, reused afterwards
}

TEST_F(PgConnectionServerTest, BindsNullAndIntegers) {
  const PgParam params[] = {PgParam::null_text(), PgParam::int64(-5'000'000'000)};
  PgResult result = connection_->execute_prepared(
      "SELECT ($1::text IS NULL)::text AS is_null, ($2 + 1)::text AS next", params);
  ASSERT_EQ(result.rows(), 1);
  EXPECT_EQ(result.text(0, result.column("is_null")), "true");
  EXPECT_EQ(result.text(0, result.column("next")), "-4999999999");
}

TEST_F(PgConnectionServerTest, ReportsRowsAffectedAndServerErrors) {
  connection_->execute("CREATE TABLE t (k TEXT PRIMARY KEY)");
  PgResult inserted = connection_->execute("INSERT INTO t VALUES ('a'), ('b')");
  EXPECT_EQ(inserted.rows_affected(), 2u);

  try {
    connection_->execute("SELECT * FROM missing_table");
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "relation \"missing_table\" does not exist");
    EXPECT_TRUE(error.causes().empty());
  }
  // The connection is still good after a failed statement.
  EXPECT_TRUE(connection_->is_usable());
}

TEST_F(PgConnectionServerTest, RefusesCellsOfTheWrongKind) {
  PgResult result = connection_->execute("SELECT NULL::text AS a, 1::int4 AS b, 'x'::bytea AS c");
  EXPECT_THROW(result.text(0, result.column("a")), Error);
  EXPECT_THROW(result.text(0, result.column("b")), Error);
  EXPECT_THROW(result.text(0, result.column("c")), Error);
  EXPECT_THROW(result.bytes(0, result.column("b")), Error);
  EXPECT_THROW(result.column("d"), Error);
}

TEST_F(PgConnectionServerTest, TerminatedSessionIsNotUsable) {
  PgResult pid = connection_->execute("SELECT pg_backend_pid()::text AS pid");
  const std::string backend(pid.text(0, 0));
  EXPECT_TRUE(connection_->is_usable());

  PgConnection other(database_->url());
  const PgParam params[] = {PgParam::text(backend)};
  other.execute("SELECT pg_terminate_backend($1::int, 10000)", params);
  EXPECT_FALSE(connection_->is_usable());
}

// The asynchronous path shares the prepared statements with the blocking one, reports server
// errors the same way and leaves the connection idle after them; a session that the server ends
// mid-way fails the statement and leaves the connection unusable.
TEST_F(PgConnectionServerTest, AsynchronousStatementsBehaveLikeBlockingOnes) {
  util::Runtime runtime;
  // After the runtime, so that it leaves the reactor before the runtime goes.
  PgConnection connection(database_->url());
  connection.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v BYTEA NOT NULL)");
  const std::string insert = "INSERT INTO t (k, v) VALUES ($1, $2)";
  const std::string large(1 << 20, '\x7f');  // more than a socket buffer holds
  auto body = [](PgConnection& connection, const std::string& insert,
                 const std::string& large) -> boost::asio::awaitable<std::string> {
    const PgParam first[] = {PgParam::text("a"), PgParam::bytes("")};
    co_await connection.execute_prepared_async(insert, first, kNoHurry);
    const PgParam second[] = {PgParam::text("b"), PgParam::bytes(large)};
    co_await connection.execute_prepared_async(insert, second, kNoHurry);
    try {
      co_await connection.execute_prepared_async(insert, first, kNoHurry);  // a duplicate key
      co_return std::string("no error");
    } catch (const Error& error) {
      co_return error.message();
    }
  };
  EXPECT_EQ(testing::run_bounded(runtime, body(connection, insert, large)),
            "duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_TRUE(connection.is_usable());
  EXPECT_EQ(connection.prepared_count(), 1u);
  const PgParam key[] = {PgParam::text("b")};
  PgResult stored = connection.execute_prepared("SELECT v FROM t WHERE k = $1", key);
  EXPECT_EQ(stored.bytes(0, 0), large);

  PgResult pid = connection.execute("SELECT pg_backend_pid()::text");
  const PgParam backend[] = {PgParam::text(pid.text(0, 0))};
  auto sleeper = [](PgConnection& connection) -> boost::asio::awaitable<void> {
    co_await connection.execute_prepared_async("SELECT pg_sleep(30)", {}, kNoHurry);
  };
  // Ended before the connection it awaits goes, also when a wait below runs out.
  const testing::EndedFirst sleeping(runtime.spawn(sleeper(connection)), runtime.executor());
  PgConnection other(database_->url());
  // Waits (bounded) for the sleep to run, then ends the session under it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (other
             .execute("SELECT count(*)::text FROM pg_stat_activity WHERE pid = $1::int AND "
                      "state = 'active' AND query LIKE 'SELECT pg_sleep(30)%'",
                      backend)
             .text(0, 0) != "1") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the statement never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  other.execute("SELECT pg_terminate_backend($1::int)", backend);
  EXPECT_NE(testing::run_bounded(runtime, sleeping.task().join()), nullptr);
  EXPECT_FALSE(connection.is_usable());
}

// A session that the server ends while it lies idle is found by the next asynchronous
// statement before that statement goes out, whether it is prepared already or new: the call
// fails with libpq's message, ended_before_sending() says that nothing reached the server, and
// the connection is unusable.
TEST_F(PgConnectionServerTest, ASessionEndedWhileIdleIsFoundBeforeTheStatementGoesOut) {
  connection_->execute("CREATE TABLE t (k TEXT PRIMARY KEY)");
  const std::string insert = "INSERT INTO t (k) VALUES ($1)";
  auto run = [](PgConnection& connection, std::string sql,
                std::string key) -> boost::asio::awaitable<std::optional<std::string>> {
    const PgParam params[] = {PgParam::text(key)};
    try {
      co_await connection.execute_prepared_async(sql, params, kNoHurry);
      co_return std::nullopt;
    } catch (const Error& error) {
      co_return error.message();
    }
  };
  struct Case {
    const char* name;
    std::string sql_after;  // the statement sent once the session has ended
  };
  const Case cases[] = {
      {"a prepared statement", insert},
      {"a new statement", "INSERT INTO t (k) VALUES ($1) ON CONFLICT DO NOTHING"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Runtime runtime{util::RuntimeOptions{.threads = 1}};
    PgConnection connection(database_->url());
    const std::string before = "before" + std::to_string(round);
    const std::string after = "after" + std::to_string(round++);
    ASSERT_EQ(testing::run_bounded(runtime, run(connection, insert, before)), std::nullopt);
    EXPECT_FALSE(connection.ended_before_sending());

    const PgParam backend[] = {
        PgParam::text(std::string(connection.execute("SELECT pg_backend_pid()::text").text(0, 0)))};
    connection_->execute("SELECT pg_terminate_backend($1::int, 10000)", backend);
    // A pause on the loop, whose reactor meanwhile sees what the ending session sent.
    testing::run_bounded(runtime, util::sleep_for(std::chrono::milliseconds(1)));

    const std::optional<std::string> failure =
        testing::run_bounded(runtime, run(connection, c.sql_after, after));
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->empty());
    EXPECT_TRUE(connection.ended_before_sending());
    EXPECT_FALSE(connection.is_usable());
    const PgParam key[] = {PgParam::text(after)};
    EXPECT_EQ(connection_->execute("SELECT count(*)::text FROM t WHERE k = $1", key).text(0, 0),
              "0");
  }
}

// The server ends the session while the connection's loop is busy elsewhere, so that its reactor
// finds the server's last message and the end of the stream waiting together, and libpq reads
// the message but not yet the end. A statement under way then fails at once rather than at its
// time-out; after a statement that the server answered just before, the next one finds the
// session ended before it goes out.
TEST_F(PgConnectionServerTest, ASessionEndedWhileItsLoopIsBusyIsNoticed) {
  // The statement waits for a lock that `holder` keeps until the case releases it.
  const std::string locking = "SELECT pg_advisory_xact_lock(46)";
  struct Case {
    const char* name;
    bool answered;  // the server answers the statement before it ends the session
  };
  for (const Case c : {Case{"mid-statement", false}, Case{"after the answer", true}}) {
    SCOPED_TRACE(c.name);
    PgConnection holder(database_->url());
    holder.execute("SELECT pg_advisory_lock(46)");
    util::Runtime runtime{util::RuntimeOptions{.threads = 1}};
    PgConnection connection(database_->url());
    const std::string backend(connection.execute("SELECT pg_backend_pid()::text").text(0, 0));
    if (!process_exists(std::stoi(backend))) {
      GTEST_SKIP() << "the test server runs on another machine";
    }
    auto session_is = [&](const char* state, const char* wait_event) {
      const PgParam params[] = {PgParam::text(backend), PgParam::text(state),
                                PgParam::text(wait_event)};
      return holder
                 .execute(
                     "SELECT count(*)::text FROM pg_stat_activity WHERE pid = $1::int AND "
                     "state = $2 AND wait_event = $3",
                     params)
                 .text(0, 0) == "1";
    };
    auto outcome = std::make_shared<std::optional<std::string>>();
    auto statement =
        [](PgConnection& connection, std::string sql,
           std::shared_ptr<std::optional<std::string>> outcome) -> asio::awaitable<void> {
      *outcome = co_await failure_of(connection, std::move(sql));
    };
    const testing::EndedFirst waiting(
        util::spawn(runtime.loop_executor(0), statement(connection, locking, outcome)),
        runtime.loop_executor(0));
    ASSERT_TRUE(testing::eventually([&] { return session_is("active", "advisory"); }))
        << "the statement never waited for the lock";
    {
      const LoopHeld held(runtime.loop_executor(0));
      if (c.answered) {
        holder.execute("SELECT pg_advisory_unlock(46)");
        ASSERT_TRUE(testing::eventually([&] { return session_is("idle", "ClientRead"); }))
            << "the statement was never answered";
      }
      const PgParam params[] = {PgParam::text(backend)};
      holder.execute("SELECT pg_terminate_backend($1::int)", params);
      // Gone whole: its socket is closed, the end of the stream is there to read.
      ASSERT_TRUE(testing::eventually([&] { return !process_exists(std::stoi(backend)); }))
          << "the server's process never ended";
    }
    EXPECT_EQ(testing::run_bounded(runtime, waiting.task().join()), nullptr);
    if (c.answered) {
      EXPECT_EQ(*outcome, std::nullopt);
      const std::optional<std::string> next =
          testing::run_bounded(runtime, failure_of(connection, locking));  // prepared already
      ASSERT_TRUE(next.has_value());
      EXPECT_TRUE(connection.ended_before_sending()) << *next;
    } else {
      ASSERT_TRUE(outcome->has_value());
      EXPECT_THAT(**outcome, Not(StartsWith(std::string(kStatementTimedOut))));
    }
    EXPECT_FALSE(connection.is_usable());
  }
}

// libpq closes the socket of a session it found ended, and the next socket the process opens
// takes that descriptor's number. Closing the ended connection afterwards leaves the new socket
// alone: the new connection's statements, awaited on the same loop, are still answered.
TEST_F(PgConnectionServerTest, ClosingAnEndedSessionLeavesTheSocketThatTookItsNumberAlone) {
  const std::string select = "SELECT 'answered'::text";
  util::Runtime runtime{util::RuntimeOptions{.threads = 1}};
  auto ended = std::make_unique<PgConnection>(database_->url());
  const std::string backend(ended->execute("SELECT pg_backend_pid()::text").text(0, 0));
  if (!process_exists(std::stoi(backend))) {
    GTEST_SKIP() << "the test server runs on another machine";
  }
  // Its socket is watched by the loop from here on.
  ASSERT_EQ(testing::run_bounded(runtime, failure_of(*ended, select)), std::nullopt);
  const PgParam params[] = {PgParam::text(backend)};
  connection_->execute("SELECT pg_terminate_backend($1::int)", params);
  ASSERT_TRUE(testing::eventually([&] { return !process_exists(std::stoi(backend)); }))
      << "the server's process never ended";
  // libpq reads the end of the session, and closes its socket.
  ASSERT_TRUE(testing::run_bounded(runtime, failure_of(*ended, select)).has_value());
  ASSERT_TRUE(ended->ended_before_sending());

  // Opened now, its socket takes the lowest free number: the one the ended session had.
  PgConnection next(database_->url());
  ASSERT_EQ(testing::run_bounded(runtime, failure_of(next, select)), std::nullopt);
  ended.reset();
  EXPECT_EQ(testing::run_bounded(runtime, failure_of(next, select)), std::nullopt);
}

// The answers of a batch, all waiting when the loop's reactor first reads, and more than libpq
// reads at once: libpq reads them in parts, and what it leaves in the kernel after a statement's
// answer is read by the wait for the next one.
TEST_F(PgConnectionServerTest, ABatchWhoseAnswersWaitTogetherIsReadWhole) {
  // Waits for the lock `holder` keeps, then answers with more than libpq's first read takes.
  const std::string sql = "SELECT repeat('x', 50000) AS v FROM pg_advisory_xact_lock(47)";
  auto batch = [](PgConnection& connection,
                  const std::string& sql) -> asio::awaitable<std::vector<std::size_t>> {
    PgBatchItem first{.sql = &sql};
    PgBatchItem second{.sql = &sql};
    PgBatchItem* const items[] = {&first, &second};
    co_await connection.execute_batch_async(items, kWithinTheBound);
    co_return std::vector<std::size_t>{first.result.text(0, 0).size(),
                                       second.result.text(0, 0).size()};
  };
  PgConnection holder(database_->url());
  holder.execute("SELECT pg_advisory_lock(47)");
  util::Runtime runtime{util::RuntimeOptions{.threads = 1}};
  PgConnection connection(database_->url());
  const std::string backend(connection.execute("SELECT pg_backend_pid()::text").text(0, 0));
  auto session_is = [&](const char* wait_event) {
    const PgParam params[] = {PgParam::text(backend), PgParam::text(wait_event)};
    return holder
               .execute(
                   "SELECT count(*)::text FROM pg_stat_activity WHERE pid = $1::int AND "
                   "wait_event = $2",
                   params)
               .text(0, 0) == "1";
  };
  // The lengths of the two values, or the batch's error.
  using Outcome = std::variant<std::vector<std::size_t>, std::string>;
  auto outcome = std::make_shared<Outcome>();
  auto store = [](decltype(batch) batch, PgConnection& connection, const std::string& sql,
                  std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
    try {
      *outcome = co_await batch(connection, sql);
    } catch (const Error& error) {
      *outcome = error.message();
    }
  };
  const testing::EndedFirst waiting(
      util::spawn(runtime.loop_executor(0), store(batch, connection, sql, outcome)),
      runtime.loop_executor(0));
  ASSERT_TRUE(testing::eventually([&] { return session_is("advisory"); }))
      << "the batch never waited for the lock";
  {
    const LoopHeld held(runtime.loop_executor(0));
    holder.execute("SELECT pg_advisory_unlock(47)");
    ASSERT_TRUE(testing::eventually([&] { return session_is("ClientRead"); }))
        << "the batch was never answered";
  }
  EXPECT_EQ(testing::run_bounded(runtime, waiting.task().join()), nullptr);
  EXPECT_EQ(*outcome, Outcome(std::vector<std::size_t>{50000, 50000}));
  EXPECT_TRUE(connection.is_usable());
}

}  // namespace
}  // namespace kovra::control::kv::postgres
