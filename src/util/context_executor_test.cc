#include "util/context_executor.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/task_context.h"

namespace kovra::util {
namespace {

namespace asio = boost::asio;
using testing::set_value;
using testing::value;
using std::chrono_literals::operator""s;

using IoContextExecutor = ContextExecutor<asio::io_context::executor_type>;

// The test thread has a value of its own, which no task may see or change.
class ContextExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { set_value("test thread"); }
  void TearDown() override { testing::Value::set(nullptr); }

  // A timer that only a cancel() ends.
  static asio::steady_timer endless_timer(asio::io_context& io) {
    return asio::steady_timer(io, asio::steady_timer::time_point::max());
  }
};

TEST_F(ContextExecutorTest, ValueSurvivesResumingOnAnotherThread) {
  asio::io_context io;
  auto timer = endless_timer(io);
  std::thread::id suspended_on;
  std::thread::id resumed_on;
  std::string before;
  std::string after;
  bool finished = false;
  auto body = [&]() -> asio::awaitable<void> {
    set_value("task");
    before = value();
    suspended_on = std::this_thread::get_id();
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    resumed_on = std::this_thread::get_id();
    after = value();
    finished = true;
  };
  asio::co_spawn(IoContextExecutor(io.get_executor(), std::make_shared<TaskContext>()), body(),
                 asio::detached);

  // T1 runs the coroutine up to its suspension and stops running the io_context. It stays
  // alive until the end, so that T2 cannot be given the same thread id.
  testing::Latch polled;
  testing::Latch release_first;
  std::thread first([&] {
    io.poll();
    polled.open();
    testing::wait_or_die(release_first, 60s, "the test to release T1");
  });
  const auto first_id = first.get_id();
  testing::wait_or_die(polled, 30s, "T1's poll");
  EXPECT_FALSE(finished);
  EXPECT_EQ(suspended_on, first_id);

  // No thread runs the io_context now, so the timer may be touched from here.
  timer.cancel();

  // T2, with a value of its own, resumes it.
  std::string second_own_after;
  std::thread second([&] {
    set_value("second thread");
    io.run_for(30s);
    second_own_after = value();
  });
  const auto second_id = second.get_id();
  second.join();
  release_first.open();
  first.join();

  ASSERT_TRUE(finished);
  EXPECT_EQ(resumed_on, second_id);
  EXPECT_NE(resumed_on, first_id);
  EXPECT_EQ(before, "task");
  EXPECT_EQ(after, "task");
  EXPECT_EQ(second_own_after, "second thread");
  EXPECT_EQ(value(), "test thread");
}

TEST_F(ContextExecutorTest, InterleavedTasksEachSeeTheirOwnValue) {
  asio::io_context io;
  auto timer_a = endless_timer(io);
  auto timer_b = endless_timer(io);
  std::string a_initial, a_after, b_initial, b_after;
  auto body = [](asio::steady_timer& timer, std::string name, std::string& initial,
                 std::string& after) -> asio::awaitable<void> {
    initial = value();
    set_value(name);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    after = value();
  };
  asio::co_spawn(IoContextExecutor(io.get_executor(), std::make_shared<TaskContext>()),
                 body(timer_a, "a", a_initial, a_after), asio::detached);
  asio::co_spawn(IoContextExecutor(io.get_executor(), std::make_shared<TaskContext>()),
                 body(timer_b, "b", b_initial, b_after), asio::detached);

  io.poll();  // both set their values and suspend
  EXPECT_EQ(value(), "test thread");
  timer_a.cancel();
  timer_b.cancel();
  io.run_for(30s);

  EXPECT_EQ(a_initial, "<none>");  // a fresh context: nothing from the thread that runs it
  EXPECT_EQ(b_initial, "<none>");
  EXPECT_EQ(a_after, "a");
  EXPECT_EQ(b_after, "b");
  EXPECT_EQ(value(), "test thread");
}

TEST_F(ContextExecutorTest, SpawnedChildInheritsAtSpawnTimeAndKeepsItsChanges) {
  asio::io_context io;
  std::string parent_initial, parent_after_join, child_initial, child_after;
  auto child = [&]() -> asio::awaitable<void> {
    child_initial = value();
    set_value("child");
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    child_after = value();
  };
  auto parent = [&]() -> asio::awaitable<void> {
    parent_initial = value();
    set_value("parent");
    Task task = spawn(co_await asio::this_coro::executor, child(), "child");
    // Changed after the fork: the child must not see this.
    set_value("parent, later");
    EXPECT_EQ(co_await task.join(), nullptr);
    parent_after_join = value();
  };
  Task task = spawn(io.get_executor(), parent(), "parent");
  io.run_for(30s);

  ASSERT_TRUE(task.done());
  EXPECT_EQ(parent_initial, "test thread");  // forked from the spawning thread's own context
  EXPECT_EQ(child_initial, "parent");
  EXPECT_EQ(child_after, "child");
  EXPECT_EQ(parent_after_join, "parent, later");
  EXPECT_EQ(value(), "test thread");
}

TEST_F(ContextExecutorTest, BlockingWorkSeesTheCallersValue) {
  Runtime runtime({.threads = 1, .blocking_threads = 1});
  auto body = [&]() -> asio::awaitable<void> {
    set_value("caller");
    const std::string seen = co_await runtime.run_blocking([] {
      std::string seen = value();
      set_value("changed by the blocking work");
      return seen;
    });
    EXPECT_EQ(seen, "caller");
    EXPECT_EQ(value(), "caller");
  };
  testing::run_bounded(runtime, body());

  // The pool thread's own context was not touched either.
  auto own = std::make_shared<std::promise<std::string>>();
  auto own_value = own->get_future();
  asio::post(runtime.blocking_pool(), [own] { own->set_value(value()); });
  ASSERT_EQ(own_value.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(own_value.get(), "<none>");
}

}  // namespace
}  // namespace kovra::util
