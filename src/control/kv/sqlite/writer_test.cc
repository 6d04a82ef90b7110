#include "control/kv/sqlite/writer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "control/kv/sqlite/database.h"
#include "control/kv/sqlite/test_support.h"
#include "testing/async.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::kv::sqlite {
namespace {

namespace asio = boost::asio;
using kovra::testing::Latch;
using kovra::testing::run_bounded;
using kovra::testing::wait_or_die;
using ::testing::ElementsAre;

constexpr auto kBound = std::chrono::seconds(20);

// What one write came back with.
struct Outcome {
  bool done = false;
  std::optional<std::int64_t> value;
  std::string error;  // the message of the kovra::Error it threw
  WriteReport report;
  std::optional<std::size_t> loop_before;  // where the caller ran before and after its wait
  std::optional<std::size_t> loop_after;
  bool job_on_loop = true;  // whether the job itself ran on one of the runtime's loops
};

// The job of every write here: `v` names what it does. "orphan" inserts a child row whose
// parent is missing (a deferred constraint that only the commit checks); anything else inserts
// row `k` of t with value `v`, which the table's triggers refuse for "abort" and "rollback".
// Gives the key that the database stored.
std::int64_t insert(SqliteConnection& connection, std::int64_t k, const std::string& v) {
  Statement statement = connection.database().prepare(
      v == "orphan" ? "INSERT INTO child (id, parent) VALUES (?1, 999) RETURNING id AS k"
                    : "INSERT INTO t (k, v) VALUES (?1, ?2) RETURNING k");
  statement.bind_int64(1, k);
  if (v != "orphan") statement.bind_text(2, v);
  if (!statement.step()) throw Error("no row came back");
  const std::int64_t stored = statement.integer("k");
  while (statement.step()) {
  }
  return stored;
}

asio::awaitable<void> write_one(util::Runtime* runtime, Writer* writer, std::int64_t k,
                                std::string v, Outcome* out) {
  out->loop_before = runtime->current_loop();
  auto job = [runtime, k, v, out](SqliteConnection& connection) {
    out->job_on_loop = runtime->current_loop().has_value();
    return insert(connection, k, v);
  };
  try {
    out->value = co_await writer->write(job, &out->report);
  } catch (const Error& error) {
    out->error = error.message();
  }
  out->loop_after = runtime->current_loop();
  out->done = true;
}

asio::awaitable<void> join_all(std::vector<util::Task> tasks) {
  for (util::Task& task : tasks) {
    if (auto error = co_await task.join()) std::rethrow_exception(error);
  }
}

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() : raw_(path(), Database::Mode::kReadWriteCreate) {
    raw_.set_busy_timeout(5000);
    raw_.execute(
        "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
        "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL);"
        "CREATE TRIGGER refuse_abort BEFORE INSERT ON t WHEN NEW.v = 'abort' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER refuse_rollback BEFORE INSERT ON t WHEN NEW.v = 'rollback' "
        "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent (id) "
        "DEFERRABLE INITIALLY DEFERRED);");
  }

  std::string path() const { return (dir_.path() / "writer.sqlite").string(); }

  void open(WriterLimits limits = {}, std::uint64_t busy_timeout_ms = 5000) {
    writer_ = std::make_unique<Writer>(std::make_unique<SqliteConnection>(ConnectOptions{
                                           path(), Database::Mode::kReadWrite, busy_timeout_ms}),
                                       limits);
  }

  // Makes a caller off the loops (on the blocking pool) the writer's leader, with a job that
  // waits for release(), so that the writes started meanwhile queue up behind it.
  void hold() {
    held_ = std::make_shared<Latch>();
    released_ = std::make_shared<Latch>();
    auto gate = [](Writer* writer, std::shared_ptr<Latch> held,
                   std::shared_ptr<Latch> released) -> asio::awaitable<void> {
      auto job = [held, released](SqliteConnection&) {
        held->open();
        wait_or_die(*released, kBound, "the job that holds the writer");
      };
      co_await writer->write(job);
    };
    tasks_.push_back(util::spawn(runtime_.blocking_pool().get_executor(),
                                 gate(writer_.get(), held_, released_)));
    wait_or_die(*held_, kBound, "the writer taking up the holding job");
  }

  void release() { released_->open(); }

  // Starts one write per value, caller i on loop i mod the loop count, and returns once every
  // caller has reached its wait: each loop has run everything that was posted to it before.
  void start(const std::vector<std::string>& values) { start_on(runtime_, values); }

  void start_on(util::Runtime& runtime, const std::vector<std::string>& values) {
    outcomes_.assign(values.size(), Outcome{});
    for (std::size_t i = 0; i < values.size(); ++i) {
      tasks_.push_back(util::spawn(runtime.loop_executor(i % runtime.loop_count()),
                                   write_one(&runtime, writer_.get(), static_cast<std::int64_t>(i),
                                             values[i], &outcomes_[i])));
    }
    settle(runtime);
  }

  void settle(util::Runtime& runtime) {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t loop = 0; loop < runtime.loop_count(); ++loop) {
        auto passed = std::make_shared<Latch>();
        auto mark = [](std::shared_ptr<Latch> latch) -> asio::awaitable<void> {
          latch->open();
          co_return;
        };
        // Its end is learnt through `passed`, its last step.
        util::spawn(runtime.loop_executor(loop), mark(passed)).detach();
        wait_or_die(*passed, kBound, "a loop running what was posted to it");
      }
    }
  }

  void finish() {
    run_bounded(runtime_, join_all(std::move(tasks_)));
    tasks_.clear();
  }

  // The keys of t and of child, as a raw connection reads them after the writes.
  std::vector<std::int64_t> keys(const std::string& table) {
    Statement statement = raw_.prepare(table == "t" ? "SELECT k FROM t ORDER BY k"
                                                    : "SELECT id AS k FROM child ORDER BY id");
    std::vector<std::int64_t> out;
    while (statement.step()) out.push_back(statement.integer("k"));
    return out;
  }

  // How many writes each group held, by group.
  std::map<std::uint64_t, int> group_sizes() const {
    std::map<std::uint64_t, int> sizes;
    for (const Outcome& outcome : outcomes_) ++sizes[outcome.report.group];
    return sizes;
  }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 4}};
  testing::TempDir dir_;
  Database raw_;
  std::unique_ptr<Writer> writer_;
  std::shared_ptr<Latch> held_;
  std::shared_ptr<Latch> released_;
  std::vector<util::Task> tasks_;
  std::vector<Outcome> outcomes_;
};

// Writes that queue up together commit in one group, and each caller gets its own outcome: a
// write that fails fails alone, however its failure ends, and the others are stored.
TEST_F(WriterTest, AGroupCommitsTogetherAndAFailedWriteFailsOnlyItself) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::size_t failing;  // the index of the write that fails, or SIZE_MAX
    const char* error;
    bool one_transaction;  // whether the others still committed in the group's transaction
  };
  const std::vector<std::string> plain(12, "v");
  auto with = [&plain](std::size_t at, const char* v) {
    std::vector<std::string> values = plain;
    values[at] = v;
    return values;
  };
  const Case cases[] = {
      {"every write succeeds", plain, SIZE_MAX, "", true},
      {"a statement that fails is undone alone", with(5, "abort"), 5,
       "error returned from database: (code: 1811) refused", true},
      {"a statement that rolls the transaction back", with(0, "rollback"), 0,
       "error returned from database: (code: 1811) rolled back", false},
      {"a deferred constraint fails the commit", with(11, "orphan"), 11,
       "error returned from database: (code: 787) FOREIGN KEY constraint failed", false},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_.execute("DELETE FROM t; DELETE FROM child");
    hold();
    start(c.values);
    EXPECT_EQ(writer_->queued(), c.values.size());
    EXPECT_FALSE(writer_->idle());
    release();
    finish();

    std::vector<std::int64_t> stored;
    for (std::size_t i = 0; i < outcomes_.size(); ++i) {
      SCOPED_TRACE(i);
      const Outcome& outcome = outcomes_[i];
      ASSERT_TRUE(outcome.done);
      // Run by the leader that held the writer, on its thread.
      EXPECT_FALSE(outcome.job_on_loop);
      EXPECT_EQ(outcome.loop_after, outcome.loop_before) << "resumed on another loop";
      EXPECT_LE(outcome.report.started, outcome.report.finished);
      if (i == c.failing) {
        EXPECT_EQ(outcome.value, std::nullopt);
        EXPECT_EQ(outcome.error, c.error);
      } else {
        EXPECT_EQ(outcome.value, static_cast<std::int64_t>(i));
        EXPECT_EQ(outcome.error, "");
        stored.push_back(static_cast<std::int64_t>(i));
      }
    }
    EXPECT_EQ(keys("t"), stored);
    EXPECT_THAT(keys("child"), ::testing::IsEmpty());
    // All of them were taken up as one group; its commit finished them together unless the
    // transaction failed and they ran again one by one.
    EXPECT_EQ(group_sizes().size(), 1u);
    std::vector<WriteReport::Clock::time_point> finished;
    for (std::size_t i = 0; i < outcomes_.size(); ++i) {
      if (i != c.failing) finished.push_back(outcomes_[i].report.finished);
    }
    const bool together =
        std::all_of(finished.begin(), finished.end(), [&](auto at) { return at == finished[0]; });
    EXPECT_EQ(together, c.one_transaction);
    EXPECT_TRUE(writer_->idle());
  }
}

// Another connection that holds the write lock past the busy timeout fails the group's BEGIN,
// and with it every write of the group; the writer goes on once the lock is free.
TEST_F(WriterTest, AGroupThatCannotBeginFailsEachWriteWithTheLockError) {
  open({}, /*busy_timeout_ms=*/0);
  raw_.execute("BEGIN IMMEDIATE");
  hold();
  start({"a", "b", "c"});
  release();
  finish();
  for (const Outcome& outcome : outcomes_) {
    EXPECT_EQ(outcome.error, "error returned from database: (code: 5) database is locked");
  }
  raw_.execute("ROLLBACK");
  start({"d"});
  finish();
  EXPECT_EQ(outcomes_[0].value, 0);
  EXPECT_THAT(keys("t"), ElementsAre(0));
}

// A write that finds the writer idle runs on its caller's own thread and comes back without a
// hop; callers on every loop at once each get their own outcome on their own loop.
TEST_F(WriterTest, AWriteThatFindsTheWriterIdleRunsOnItsCallersLoop) {
  open();
  start({"a"});
  finish();
  EXPECT_EQ(outcomes_[0].value, 0);
  EXPECT_TRUE(outcomes_[0].job_on_loop);
  EXPECT_EQ(outcomes_[0].loop_after, outcomes_[0].loop_before);

  raw_.execute("DELETE FROM t");
  start(std::vector<std::string>(16, "v"));
  finish();
  for (const Outcome& outcome : outcomes_) {
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.loop_after, outcome.loop_before) << "resumed on another loop";
  }
  EXPECT_EQ(keys("t").size(), 16u);
  EXPECT_TRUE(writer_->idle());
}

// A job that is to run only on an idle writer runs at once on the calling thread when the writer
// is idle, and not at all while a write is in hand; what it throws comes out.
TEST_F(WriterTest, RunIfIdleRunsOnlyOnAnIdleWriter) {
  open();
  const auto count = [](SqliteConnection& connection) {
    Statement statement = connection.database().prepare("SELECT count(*) AS n FROM t");
    statement.step();
    return statement.integer("n");
  };
  EXPECT_EQ(writer_->run_if_idle(count), std::optional<std::int64_t>(0));
  hold();
  EXPECT_EQ(writer_->run_if_idle(count), std::nullopt);
  release();
  finish();
  EXPECT_EQ(writer_->run_if_idle(count), std::optional<std::int64_t>(0));
  EXPECT_THROW(writer_->run_if_idle([](SqliteConnection&) -> int { throw Error("refused"); }),
               Error);
  EXPECT_TRUE(writer_->idle());
}

// Groups hold at most the group limit. A leader runs at most kLeaderGroups groups; the writer's
// thread runs the rest, and every caller still gets its own outcome.
TEST_F(WriterTest, AGroupHoldsAtMostTheGroupLimit) {
  struct Case {
    std::uint32_t group_limit;
    std::size_t writes;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {3, 7, {3, 3, 1}},
      {1, 3 * Writer::kLeaderGroups, std::vector<int>(3 * Writer::kLeaderGroups, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group_limit);
    raw_.execute("DELETE FROM t");
    open({.max_queued_writes = 1024, .max_group_writes = c.group_limit});
    hold();
    start(std::vector<std::string>(c.writes, "v"));
    release();
    finish();
    std::vector<int> sizes;
    for (const auto& [group, size] : group_sizes()) sizes.push_back(size);
    EXPECT_EQ(sizes, c.sizes);
    std::vector<std::int64_t> expected;
    for (std::size_t i = 0; i < c.writes; ++i) {
      EXPECT_EQ(outcomes_[i].value, static_cast<std::int64_t>(i));
      EXPECT_FALSE(outcomes_[i].job_on_loop);  // the leader off the loops, or the thread
      expected.push_back(static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(keys("t"), expected);
    EXPECT_TRUE(writer_->idle());
  }
}

// The writer holds at most max_queued_writes writes, the running ones included; the callers
// beyond wait for room without holding a thread, and every write still completes.
TEST_F(WriterTest, CallersBeyondTheQueueLimitWaitForRoom) {
  open({.max_queued_writes = 3, .max_group_writes = 64});
  hold();  // one write in hand
  start(std::vector<std::string>(6, "v"));
  EXPECT_EQ(writer_->queued(), 2u);
  release();
  finish();
  for (const Outcome& outcome : outcomes_) EXPECT_EQ(outcome.error, "");
  for (const auto& [group, size] : group_sizes()) EXPECT_LE(size, 3) << "group " << group;
  EXPECT_EQ(keys("t"), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(WriterTest, TheDestructorRunsWhatIsQueued) {
  open();
  hold();
  start({"a", "b", "c"});
  release();
  writer_.reset();
  finish();
  for (const Outcome& outcome : outcomes_) EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(keys("t"), (std::vector<std::int64_t>{0, 1, 2}));
}

// The execution context of callers that still wait for their writes may go before the writer
// (a runtime torn down under an aborted task): its destruction waits until the writer has
// settled those writes, and the callers' coroutines, which can no longer resume, go with it.
// The writes themselves are done.
TEST_F(WriterTest, ACallersContextThatGoesFirstWaitsForItsWrites) {
  open();
  hold();
  auto context = std::make_unique<asio::io_context>();
  outcomes_.assign(3, Outcome{});
  std::vector<util::Task> callers;
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    callers.push_back(util::spawn(
        context->get_executor(),
        write_one(&runtime_, writer_.get(), static_cast<std::int64_t>(i), "v", &outcomes_[i])));
  }
  context->poll();  // each caller runs until it waits for its write
  EXPECT_EQ(writer_->queued(), 3u);
  // The handles hold the callers' strands, which must go before their context. The callers are
  // given up: their context abandons them, which is what this test is about.
  for (const util::Task& caller : callers) caller.detach();
  callers.clear();
  auto gone = std::make_shared<Latch>();
  std::thread teardown([&context, gone] {
    context.reset();
    gone->open();
  });
  release();
  wait_or_die(*gone, kBound, "the context's destruction");
  teardown.join();
  for (const Outcome& outcome : outcomes_) EXPECT_FALSE(outcome.done);
  EXPECT_EQ(keys("t"), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(writer_->idle());
  finish();
}

TEST_F(WriterTest, LimitsOfZeroAreRefused) {
  for (const WriterLimits limits : {WriterLimits{.max_queued_writes = 0, .max_group_writes = 1},
                                    WriterLimits{.max_queued_writes = 1, .max_group_writes = 0}}) {
    EXPECT_THROW(Writer(std::make_unique<SqliteConnection>(
                            ConnectOptions{path(), Database::Mode::kReadWrite, 5000}),
                        limits),
                 Error);
  }
}

}  // namespace
}  // namespace kovra::control::kv::sqlite
