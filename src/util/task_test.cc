#include "util/task.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "testing/async.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::util {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""h;
using std::chrono_literals::operator""min;

// The message of an outcome: "" for success, the error text otherwise.
std::string describe(const std::exception_ptr& outcome) {
  if (!outcome) return "";
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Tasks run on a two-thread runtime; the test thread drives it through bounded runs.
class TaskTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body));
  }

  Task spawn_task(asio::awaitable<void> body) { return runtime_.spawn(std::move(body), "test"); }

  Runtime runtime_{{.threads = 2, .blocking_threads = 2}};
};

TEST_F(TaskTest, JoinGivesTheOutcome) {
  const struct {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    std::string outcome;
  } cases[] = {
      {"returns at once", []() -> asio::awaitable<void> { co_return; }, ""},
      {"returns after suspending", []() -> asio::awaitable<void> { co_await yield(); }, ""},
      {"throws at once",
       []() -> asio::awaitable<void> {
         throw Error("boom");
         co_return;
       },
       "boom"},
      {"throws after suspending",
       []() -> asio::awaitable<void> {
         co_await yield();
         throw Error("late boom");
       },
       "late boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = spawn_task(c.body());
    EXPECT_EQ(describe(run(task.join())), c.outcome);
    EXPECT_TRUE(task.done());
    // After the end, from the test thread's side again: the same outcome, at once.
    EXPECT_EQ(describe(run(task.join())), c.outcome);
    task.abort();  // a no-op once done
    EXPECT_EQ(describe(run(task.join())), c.outcome);
  }
}

TEST_F(TaskTest, AbortFromAnotherThreadInterruptsALongWait) {
  CancellationToken started;
  bool reached_end = false;
  bool unwound = false;
  auto body = [&]() -> asio::awaitable<void> {
    struct Unwind {
      bool& flag;
      ~Unwind() { flag = true; }
    } unwind{unwound};
    started.cancel();
    co_await sleep_for(1h);
    reached_end = true;
  };
  Task task = spawn_task(body());
  run(started.cancelled());

  task.abort();  // from the test thread, not a runtime thread
  task.abort();

  EXPECT_EQ(describe(run(task.join())), "aborted");
  EXPECT_FALSE(reached_end);
  EXPECT_TRUE(unwound);
}

TEST_F(TaskTest, AbortBeforeTheBodyFirstSuspends) {
  std::atomic<bool> reached_end{false};
  auto body = [&]() -> asio::awaitable<void> {
    co_await sleep_for(1h);
    reached_end = true;
  };
  Task task = spawn_task(body());
  task.abort();
  EXPECT_EQ(describe(run(task.join())), "aborted");
  EXPECT_FALSE(reached_end);
}

TEST_F(TaskTest, JoinWithGraceReportsFinishedWhenTheTaskEndsInTime) {
  const struct {
    const char* name;
    bool fails;
    std::string outcome;
  } cases[] = {
      {"returns", false, ""},
      {"throws", true, "gave up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken release;
    auto body = [&]() -> asio::awaitable<void> {
      co_await release.cancelled();
      if (c.fails) throw Error("gave up");
    };
    Task task = spawn_task(body());
    auto join = [&]() -> asio::awaitable<JoinResult> {
      release.cancel();
      co_return co_await task.join_with_grace(1min);
    };
    const JoinResult result = run(join());
    EXPECT_TRUE(result.finished());
    EXPECT_EQ(describe(result.outcome), c.outcome);
  }
}

TEST_F(TaskTest, TaskThatHonoursItsTokenEndsCleanlyWithinTheGrace) {
  CancellationToken stop;
  auto body = [&]() -> asio::awaitable<void> {
    while (!stop.is_cancelled()) {
      co_await (stop.cancelled() || sleep_for(1h));
    }
  };
  Task task = spawn_task(body());
  auto shut_down = [&]() -> asio::awaitable<JoinResult> {
    stop.cancel();
    co_return co_await task.join_with_grace(1min);
  };
  const JoinResult result = run(shut_down());
  EXPECT_TRUE(result.finished());
  EXPECT_EQ(result.outcome, nullptr);
}

TEST_F(TaskTest, TaskThatIgnoresItsTokenIsAbortedAfterTheGrace) {
  CancellationToken stop;
  auto body = [&]() -> asio::awaitable<void> {
    (void)stop;  // handed to the task, never looked at
    co_await sleep_for(1h);
  };
  Task task = spawn_task(body());
  stop.cancel();
  const JoinResult result = run(task.join_with_grace(20ms));
  EXPECT_TRUE(result.timed_out());
  EXPECT_EQ(result.outcome, nullptr);
  EXPECT_EQ(describe(run(task.join())), "aborted");
}

TEST_F(TaskTest, JoinWithGraceDoesNotWaitForTheAbortedTaskToUnwind) {
  // The body sits in blocking work, which abort cannot interrupt, until the test opens the gate.
  auto gate = std::make_shared<testing::Latch>();
  struct OpenAtExit {
    std::shared_ptr<testing::Latch> gate;
    ~OpenAtExit() { gate->open(); }
  } open_at_exit{gate};
  auto body = [this, gate]() -> asio::awaitable<void> {
    // Named: see the g++ 12 note on run_blocking.
    auto wait_at_gate = [gate] { testing::wait_or_die(*gate, 1min, "gate"); };
    co_await runtime_.run_blocking(wait_at_gate);
  };
  Task task = spawn_task(body());

  const JoinResult result = run(task.join_with_grace(20ms));
  EXPECT_TRUE(result.timed_out());
  EXPECT_FALSE(task.done());

  gate->open();
  run(task.join());
  EXPECT_TRUE(task.done());
}

TEST_F(TaskTest, DroppingTheHandleDoesNotStopTheTask) {
  CancellationToken release;
  CancellationToken ended;
  std::string how;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      co_await release.cancelled();
      how = "released";
    } catch (const std::exception& e) {
      how = e.what();
    }
    ended.cancel();
  };
  spawn_task(body());  // handle dropped at once

  release.cancel();
  run(ended.cancelled());
  EXPECT_EQ(how, "released");
}

TEST_F(TaskTest, CancelledJoinLeavesTheTaskAlone) {
  CancellationToken release;
  auto body = [&]() -> asio::awaitable<void> { co_await release.cancelled(); };
  Task task = spawn_task(body());

  auto give_up = [&]() -> asio::awaitable<std::size_t> {
    const auto result = co_await (task.join() || sleep_for(1ms));
    co_return result.index();
  };
  EXPECT_EQ(run(give_up()), 1u);
  auto give_up_with_grace = [&]() -> asio::awaitable<std::size_t> {
    const auto result = co_await (task.join_with_grace(1min) || sleep_for(1ms));
    co_return result.index();
  };
  EXPECT_EQ(run(give_up_with_grace()), 1u);
  EXPECT_FALSE(task.done());

  release.cancel();
  EXPECT_EQ(describe(run(task.join())), "");
}

TEST_F(TaskTest, AbortsRacingWithTheEndOfManyTasks) {
  std::vector<Task> tasks;
  for (int i = 0; i < 200; ++i) {
    auto body = [](int rounds) -> asio::awaitable<void> {
      for (int r = 0; r < rounds; ++r) co_await yield();
    };
    tasks.push_back(spawn_task(body(i % 7)));
  }
  for (const Task& task : tasks) task.abort();
  auto join_all = [&]() -> asio::awaitable<void> {
    for (const Task& task : tasks) {
      const std::string outcome = describe(co_await task.join());
      EXPECT_TRUE(outcome.empty() || outcome == "aborted") << outcome;
    }
  };
  run(join_all());
}

TEST(TaskSpawnTest, ChildOfATaskRunsBesideItsParentNotOnItsStrand) {
  Runtime runtime({.threads = 2, .blocking_threads = 1});
  auto body = [&]() -> asio::awaitable<void> {
    const auto parent_executor = co_await asio::this_coro::executor;
    asio::any_io_executor child_executor;
    auto child = [&]() -> asio::awaitable<void> {
      child_executor = co_await asio::this_coro::executor;
    };
    Task task = spawn(parent_executor, child());
    co_await task.join();
    EXPECT_NE(child_executor, parent_executor);
    EXPECT_EQ(underlying_executor(parent_executor), asio::any_io_executor(runtime.executor()));
    EXPECT_EQ(underlying_executor(child_executor), asio::any_io_executor(runtime.executor()));
  };
  testing::run_bounded(runtime, body());
}

TEST(TaskSpawnTest, StrandSiblingsOfATaskNeverRunAtOnce) {
  Runtime runtime({.threads = 4, .blocking_threads = 1});
  std::atomic<bool> inside = false;
  std::atomic<int> overlaps = 0;
  std::atomic<int> finished = 0;
  auto body = [&]() -> asio::awaitable<void> {
    const auto task_executor = co_await asio::this_coro::executor;
    auto sibling = [&]() -> asio::awaitable<void> {
      // Through the executor's queue, where other threads can pick it up.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (inside.exchange(true)) ++overlaps;
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
      while (std::chrono::steady_clock::now() < until) {
      }
      inside = false;
      ++finished;
      co_return;
    };
    const asio::any_io_executor first = strand_sibling_executor(task_executor);
    EXPECT_EQ(underlying_executor(first), asio::any_io_executor(runtime.executor()));
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(strand_sibling_executor(task_executor), sibling(), asio::detached);
    }
    asio::steady_timer timer(task_executor);
    while (finished < 20) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  testing::run_bounded(runtime, spawn(runtime.executor(), body()).join());
  EXPECT_EQ(overlaps, 0);
}

TEST(TaskSpawnTest, EmptyHandle) {
  const Task task;
  EXPECT_FALSE(task.valid());
  EXPECT_FALSE(task.done());
  EXPECT_THROW(task.abort(), Error);
  EXPECT_THROW((void)task.join(), Error);
}

}  // namespace
}  // namespace kovra::util
