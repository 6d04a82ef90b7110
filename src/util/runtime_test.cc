/*
 * Exercises Runtime from a plain test thread and from coroutines on its loops: loop rotation,
 * block_on, run_blocking and shutdown. Helper threads make the blocking calls and carry exceptions
 * back as exception_ptr, while latches put a time limit on the waits. Coroutine bodies capture the
 * test's locals by reference, so each test keeps those locals alive until the body has ended or
 * its runtime has been shut down.
 */
#include "util/runtime.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "testing/async.h"
#include "util/cancellation.h"
#include "util/error.h"

namespace kovra::util {
namespace {

namespace asio = boost::asio;
using testing::Latch;
using testing::set_value;
using testing::value;
using testing::wait_or_die;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// Calls `f` (which blocks, as block_on does) on a thread of its own, so that a hang ends the
// process instead of the test running forever. Gives f's result or rethrows what it threw.
template <typename F>
auto call_bounded(F f) -> decltype(f()) {
  using Result = decltype(f());
  detail::Outcome<Result> outcome;
  Latch done;
  std::thread caller([&] {
    try {
      if constexpr (std::is_void_v<Result>) {
        f();
      } else {
        outcome.value.emplace(f());
      }
    } catch (...) {
      // An exception that left the thread's function would call std::terminate, so it is kept here
      // and rethrown on the calling thread.
      outcome.error = std::current_exception();
    }
    // Reached after a throw as well, so a failing f does not look like a hang.
    done.open();
  });
  wait_or_die(done, std::chrono::seconds(30), "a blocking call");
  // The thread writes `outcome` through a reference: joining it comes before the reads below, and
  // before the std::thread is destroyed, which terminates the process while it is still joinable.
  caller.join();
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<Result>) return std::move(*outcome.value);
}

// `error` must not be null, since rethrowing a null exception_ptr is undefined; an exception not
// derived from std::exception passes through to the caller.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(RuntimeTest, ThreadCount) {
  EXPECT_EQ(Runtime({.threads = 3}).thread_count(), 3u);
  EXPECT_EQ(Runtime().thread_count(),
            std::max<std::size_t>(1, std::thread::hardware_concurrency()));
}

// Each executor's io_context, as a rotation hands them out.
std::vector<asio::execution_context*> rotated_contexts(LoopRotation& rotation, int count) {
  std::vector<asio::execution_context*> contexts;
  for (int i = 0; i < count; ++i) {
    // any_io_executor hides the concrete context type, so loops are told apart by the address of
    // their execution_context.
    contexts.push_back(&asio::query(rotation.next(), asio::execution::context));
  }
  return contexts;
}

TEST(RuntimeTest, LoopRotationGoesOverTheLoopsOfTheExecutorsRuntime) {
  Runtime runtime({.threads = 3, .blocking_threads = 1});
  std::vector<asio::execution_context*> loops;
  for (std::size_t i = 0; i < 3; ++i) loops.push_back(&runtime.loop_executor(i).context());
  // Five calls over three loops: 0 to 4 modulo 3 gives 0, 1, 2, 0, 1.
  const std::vector<asio::execution_context*> in_turn = {loops[0], loops[1], loops[2], loops[0],
                                                         loops[1]};

  // From any loop of the runtime, and from a task's executor on one.
  LoopRotation from_loop(runtime.loop_executor(2));
  // Built from loop 2, the rotation still starts at loop 0: the executor only serves to find the
  // runtime.
  EXPECT_EQ(rotated_contexts(from_loop, 5), in_turn);
  const asio::any_io_executor task_executor =
      runtime.block_on([]() -> asio::awaitable<asio::any_io_executor> {
        co_return co_await asio::this_coro::executor;
      }());
  LoopRotation from_task(task_executor);
  EXPECT_EQ(rotated_contexts(from_task, 5), in_turn);

  // Anything else gives itself.
  asio::io_context other;
  // This io_context carries no LoopMarker, so the rotation has no runtime and falls back to the
  // executor it was given.
  LoopRotation outside(other.get_executor());
  EXPECT_EQ(rotated_contexts(outside, 3), std::vector<asio::execution_context*>(3, &other));
}

TEST(RuntimeTest, BlockOnGivesTheValueOrRethrows) {
  Runtime runtime({.threads = 2});
  EXPECT_EQ(call_bounded(
                [&] { return runtime.block_on([]() -> asio::awaitable<int> { co_return 42; }()); }),
            42);

  // A unique_ptr cannot be copied, so this compiles only while each step from the coroutine to
  // call_bounded's return moves the value.
  auto moved = call_bounded([&] {
    return runtime.block_on([]() -> asio::awaitable<std::unique_ptr<std::string>> {
      co_return std::make_unique<std::string>("move-only");
    }());
  });
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(*moved, "move-only");

  bool ran = false;
  // Named rather than a temporary: the captures live in the lambda object, not in the coroutine
  // frame, so the object must outlive the coroutine.
  auto void_body = [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  call_bounded([&] { runtime.block_on(void_body()); });
  EXPECT_TRUE(ran);

  try {
    call_bounded([&] {
      return runtime.block_on([]() -> asio::awaitable<int> {
        throw Error("no value");
        // Never reached, but it makes the lambda a coroutine; without it the throw would happen
        // before block_on is even called.
        co_return 0;
      }());
    });
    ADD_FAILURE() << "block_on did not rethrow";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no value");
  }
}

TEST(RuntimeTest, BlockOnRunsUnderAForkOfTheCallersContext) {
  Runtime runtime({.threads = 1});
  set_value("caller");
  const std::string seen = call_bounded([&] {
    set_value("blocking thread");
    auto body = []() -> asio::awaitable<std::string> {
      std::string seen = value();
      set_value("changed inside");
      co_return seen;
    };
    std::string seen = runtime.block_on(body());
    // The body ran under a fork, so its "changed inside" has not reached the thread that called
    // block_on.
    EXPECT_EQ(value(), "blocking thread");
    return seen;
  });
  EXPECT_EQ(seen, "blocking thread");
  EXPECT_EQ(value(), "caller");
  // Clears what this test set on the thread, which later tests may share.
  testing::Value::set(nullptr);
}

TEST(RuntimeTest, BlockOnFromARuntimeThreadThrows) {
  Runtime runtime({.threads = 1});
  auto body = [&]() -> asio::awaitable<void> {
    // With a single loop, waiting here would block the only thread able to run the inner
    // coroutine; block_on checks for this before it spawns anything.
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> { co_return; }()), Error);
    co_return;
  };
  testing::run_bounded(runtime, body());
}

TEST(RuntimeTest, ShutdownAbandonsUnfinishedTasksAndIsIdempotent) {
  CancellationToken never;
  // Declared first, so that the runtime that abandons the task goes before its handle.
  Task task;
  Runtime runtime({.threads = 2});
  task = runtime.spawn(never.cancelled(), "waits forever");
  call_bounded([&] {
    runtime.shutdown();
    // Finds stopped_ already set and returns without touching the loops again.
    runtime.shutdown();
  });
  EXPECT_FALSE(task.done());
  // Refused by the stopped_ check before anything is spawned, so it does not wait on a loop that
  // no longer runs.
  EXPECT_THROW(call_bounded([&] { runtime.block_on(never.cancelled()); }), Error);
  never.cancel();  // lets the abandoned wait go with the io_context
}

TEST(RuntimeTest, ShutdownEndsAWaitingBlockOn) {
  CancellationToken never;
  Runtime runtime({.threads = 1});
  Latch started;
  Latch ended;
  std::exception_ptr error;
  auto body = [&]() -> asio::awaitable<void> {
    started.open();
    co_await never.cancelled();
  };
  std::thread caller([&] {
    try {
      runtime.block_on(body());
    } catch (...) {
      error = std::current_exception();
    }
    ended.open();
  });
  // Without this wait shutdown could come first, and block_on would then fail with its "after
  // shutdown" error instead of the one expected below.
  wait_or_die(started, 30s, "block_on's body to start");
  // Destroys the suspended body without setting `done`, then sets stopped_ and notifies, which
  // wakes block_on to throw.
  runtime.shutdown();
  wait_or_die(ended, 30s, "block_on to see the shutdown");
  caller.join();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error_text(error), "The runtime shut down before block_on's coroutine finished");
  never.cancel();
}

TEST(RuntimeTest, RunBlockingGivesResultsAndRethrows) {
  Runtime runtime({.threads = 1, .blocking_threads = 2});
  auto body = [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await runtime.run_blocking([] { return 7; }), 7);

    bool ran = false;
    co_await runtime.run_blocking([&ran] { ran = true; });
    EXPECT_TRUE(ran);

    auto moved = co_await runtime.run_blocking([] { return std::make_unique<int>(3); });
    EXPECT_EQ(*moved, 3);

    const std::string kept = "by reference";
    // The lambda returns a reference, but run_blocking strips it from the result type and hands
    // back a std::string of its own.
    const std::string copy =
        co_await runtime.run_blocking([&kept]() -> const std::string& { return kept; });
    EXPECT_EQ(copy, kept);

    try {
      co_await runtime.run_blocking([]() -> int { throw Error("disk full"); });
      ADD_FAILURE() << "run_blocking did not rethrow";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "disk full");
    }
  };
  testing::run_bounded(runtime, body());
}

TEST(RuntimeTest, RunBlockingRunsOnThePoolAndResumesOnTheRuntime) {
  Runtime runtime({.threads = 2, .blocking_threads = 1});
  auto body = [&]() -> asio::awaitable<void> {
    const auto [on_runtime, on_pool] = co_await runtime.run_blocking([&] {
      // A pool thread is no loop, so executor() picks the next loop in turn, which is not running
      // here; after the resume it gives the current loop, hence true.
      return std::pair(runtime.executor().running_in_this_thread(),
                       runtime.blocking_pool().get_executor().running_in_this_thread());
    });
    EXPECT_FALSE(on_runtime);
    EXPECT_TRUE(on_pool);
    EXPECT_TRUE(runtime.executor().running_in_this_thread());
  };
  testing::run_bounded(runtime, body());
}

TEST(RuntimeTest, RunBlockingKeepsTheCallersIoContextRunning) {
  asio::io_context io;
  asio::thread_pool pool(1);
  // Shared with both the pool's work and the timer's handler, so the latch lives as long as either
  // may use it.
  auto gate = std::make_shared<Latch>();
  bool finished = false;
  auto body = [&]() -> asio::awaitable<void> {
    auto wait_at_gate = [gate] { wait_or_die(*gate, 30s, "gate"); };
    co_await run_blocking(pool, wait_at_gate);
    finished = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  // Opens the gate from the io_context; after that only the pending run_blocking keeps it busy.
  asio::steady_timer timer(io, 1ms);
  timer.async_wait([gate](boost::system::error_code) { gate->open(); });
  // Returns once the context is out of work. If run_blocking did not track work on the caller's
  // executor, this could return right after the timer fired, with `finished` still false.
  io.run_for(30s);
  EXPECT_TRUE(finished);
  // Frees the pool's thread even if the timer never fired; the pool's destructor joins that
  // thread.
  gate->open();
}

}  // namespace
}  // namespace kovra::util
