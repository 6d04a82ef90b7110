/*
 * Runs tasks, task groups and abort detection on real multi-threaded runtimes. A typical test
 * spawns a coroutine, steers it with a CancellationToken or an abort, then joins it through a
 * bounded run on the test thread and checks the outcome, which is null for success. Tokens serve
 * as stop requests and also as one-shot signals by which a coroutine tells the test how far it has
 * got. Tests about dropped handles and groups read ownership_faults() before and after, so that
 * only the difference counts.
 */
#include "util/task.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "testing/async.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/sleep.h"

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
  // Rethrowing a null exception_ptr is undefined, hence the early return above. system_error
  // derives from std::exception, so its handler must stand first for an abort to come out as
  // "aborted". A thrown value that is no std::exception passes through to the caller.
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Posting to the coroutine's own executor makes it suspend and come back through the queue, so
// code after it no longer runs in the first resumption.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Tasks run on a two-thread runtime; the test thread drives it through bounded runs.
class TaskTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the body has ended and hands back its value. An exception from
  // the body comes out of this call, which the error context test relies on.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body));
  }

  Task spawn_task(asio::awaitable<void> body) { return runtime_.spawn(std::move(body), "test"); }

  // Two threads give loops 0 and 1. The test that finds the other loop as 1 minus the current one
  // depends on that number.
  Runtime runtime_{{.threads = 2, .blocking_threads = 2}};
};

// The cases cross ending at once with ending after a suspension, and returning with throwing.
// join() gives a failure back as a value, so no case needs a try block here.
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
         // The co_return below is never reached, but it makes this lambda a coroutine. Without it
         // the throw would happen in c.body(), before there is a task to carry the error.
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
  // Plain bools are enough, since the test reads them only after join() has returned.
  bool reached_end = false;
  bool unwound = false;
  auto body = [&]() -> asio::awaitable<void> {
    // The abort surfaces as an exception from the sleep, and this destructor shows that the
    // frame's locals are destroyed on that way out.
    struct Unwind {
      bool& flag;
      ~Unwind() { flag = true; }
    } unwind{unwound};
    started.cancel();
    co_await util::sleep_for(1h);
    reached_end = true;
  };
  Task task = spawn_task(body());
  // Waits until the body is running, so that the abort meets a task that has started. The next
  // test leaves this step out.
  run(started.cancelled());

  task.abort();  // from the test thread, not a runtime thread
  // A repeated abort has to be harmless and must not change the outcome.
  task.abort();

  EXPECT_EQ(describe(run(task.join())), "aborted");
  EXPECT_FALSE(reached_end);
  EXPECT_TRUE(unwound);
}

TEST_F(TaskTest, AbortBeforeTheBodyFirstSuspends) {
  std::atomic<bool> reached_end{false};
  auto body = [&]() -> asio::awaitable<void> {
    co_await util::sleep_for(1h);
    reached_end = true;
  };
  Task task = spawn_task(body());
  // Nothing tells whether the body has started by now. The abort may come before its first step or
  // during the sleep, and both must end as "aborted".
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
      // Releasing the task from inside the joining coroutine starts the grace period right after.
      // The minute is only an upper bound; the join returns as soon as the task ends.
      release.cancel();
      co_return co_await task.join_with_grace(1min);
    };
    const JoinResult result = run(join());
    // finished() only says that the task ended within the grace, so it is true for the throwing
    // case too. The outcome tells failure from success.
    EXPECT_TRUE(result.finished());
    EXPECT_EQ(describe(result.outcome), c.outcome);
  }
}

TEST_F(TaskTest, TaskThatHonoursItsTokenEndsCleanlyWithinTheGrace) {
  CancellationToken stop;
  auto body = [&]() -> asio::awaitable<void> {
    while (!stop.is_cancelled()) {
      // The || ends with whichever side completes first and cancels the other. Cancelling the
      // token therefore cuts the hour short without an exception, the loop condition turns false
      // and the task returns normally.
      co_await (stop.cancelled() || util::sleep_for(1h));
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
    co_await util::sleep_for(1h);
  };
  Task task = spawn_task(body());
  stop.cancel();
  const JoinResult result = run(task.join_with_grace(20ms));
  EXPECT_TRUE(result.timed_out());
  // A null outcome means success only together with finished(). Here the grace ran out before the
  // task had ended, and the abort shows up in the later plain join().
  EXPECT_EQ(result.outcome, nullptr);
  EXPECT_EQ(describe(run(task.join())), "aborted");
}

TEST_F(TaskTest, JoinWithGraceDoesNotWaitForTheAbortedTaskToUnwind) {
  // The body sits in blocking work, which abort cannot interrupt, until the test opens the gate.
  auto gate = std::make_shared<testing::Latch>();
  // Should the test leave early through an exception, this still opens the gate, so the blocking
  // thread does not sit out its minute. On the normal path the latch is opened twice.
  struct OpenAtExit {
    std::shared_ptr<testing::Latch> gate;
    ~OpenAtExit() { gate->open(); }
  } open_at_exit{gate};
  auto body = [this, gate]() -> asio::awaitable<void> {
    // The copy of the shared pointer keeps the latch alive for the blocking thread, whatever
    // happens to the test's own share.
    auto wait_at_gate = [gate] { testing::wait_or_die(*gate, 1min, "gate"); };
    co_await runtime_.run_blocking(wait_at_gate);
  };
  Task task = spawn_task(body());

  const JoinResult result = run(task.join_with_grace(20ms));
  EXPECT_TRUE(result.timed_out());
  // The result came back while the task was still held at the gate. After a timeout the task's
  // frame may thus still be alive, and whatever it refers to must be kept until a plain join()
  // returns.
  EXPECT_FALSE(task.done());

  gate->open();
  run(task.join());
  EXPECT_TRUE(task.done());
}

// Dropping a running task's last handle does not stop it, but is reported unless the task was
// given up, or the task is the one that drops it.
TEST_F(TaskTest, DroppingARunningTaskIsReportedUnlessItWasDetached) {
  struct Case {
    const char* name;
    bool detach;
    bool keep_a_copy;
    std::size_t faults;
  };
  for (const Case& c : {Case{"dropped", false, false, 1}, Case{"detached", true, false, 0},
                        Case{"a copy still held", false, true, 0}}) {
    SCOPED_TRACE(c.name);
    CancellationToken release;
    CancellationToken ended;
    // The lambda captures nothing, and its arguments are copied into the coroutine frame. That
    // matters because the test waits for `ended`, not for the end of the frame, which may come a
    // little later.
    auto body = [](CancellationToken release, CancellationToken ended,
                   std::string* how) -> asio::awaitable<void> {
      try {
        co_await release.cancelled();
        *how = "released";
      } catch (const std::exception& e) {
        *how = e.what();
      }
      // Signalled after `how` has been written, so the test may read the string once it has seen
      // `ended`.
      ended.cancel();
    };
    std::string how;
    const std::size_t before = ownership_faults();
    Task copy;
    ::testing::internal::CaptureStderr();
    {
      // This handle dies at the end of the inner block while the body still waits for `release`.
      // Stderr is captured around just that moment, so the report can be matched to the drop.
      Task task = spawn_task(body(release, ended, &how));
      if (c.detach) task.detach();
      if (c.keep_a_copy) copy = task;
    }
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ownership_faults() - before, c.faults);
    // One line, with the mark that tests of the node binary look for.
    EXPECT_EQ(
        reported.starts_with(kOwnershipFaultReport) && reported.find("'test'") != reported.npos,
        c.faults == 1)
        << reported;
    // The body can still be released and ends by itself, which shows that dropping the handle did
    // not abort it.
    release.cancel();
    run(ended.cancelled());
    EXPECT_EQ(how, "released");
    // Only the third case fills `copy`, and join() on an empty handle throws. Joining also makes
    // sure the task has ended before this last handle goes.
    if (copy.valid()) run(copy.join());
  }

  // Neither a handle dropped once the task has ended, nor one the task drops itself: a task
  // kept alive by what holds its handle.
  const std::size_t before = ownership_faults();
  {
    Task task = spawn_task(yield());
    run(task.join());
  }
  struct Holder {
    Task self;
  };
  auto holder = std::make_shared<Holder>();
  CancellationToken go;
  CancellationToken ended;
  // The body never uses `holder`; the parameter is there so that the frame owns a share. The frame
  // owns the holder and the holder owns the task's handle, a ring that comes apart when the frame
  // is destroyed.
  auto owned = [](std::shared_ptr<Holder> holder, CancellationToken go,
                  CancellationToken ended) -> asio::awaitable<void> {
    co_await go.cancelled();
    ended.cancel();
  };
  holder->self = spawn_task(owned(holder, go, ended));
  holder.reset();  // the task's frame holds the last share of its own handle
  go.cancel();
  run(ended.cancelled());
  EXPECT_EQ(ownership_faults(), before);
}

TEST(TaskOwnershipTest, TasksThatAStoppingRuntimeAbandonsAreNoFault) {
  const std::size_t before = ownership_faults();
  Task task;
  {
    Runtime runtime{{.threads = 1}};
    task = runtime.spawn(util::sleep_for(1h), "abandoned");
  }
  // The runtime has been destroyed while the task was still in its sleep. This drops the last
  // handle after that, so the handle must neither need the runtime any more nor count as a fault.
  task = Task();
  EXPECT_EQ(ownership_faults(), before);
}

TEST_F(TaskTest, CancelledJoinLeavesTheTaskAlone) {
  CancellationToken release;
  auto body = [&]() -> asio::awaitable<void> { co_await release.cancelled(); };
  Task task = spawn_task(body());

  auto give_up = [&]() -> asio::awaitable<std::size_t> {
    // The || gives a variant whose index names the winner: 0 for the join, 1 for the sleep. The
    // task waits for `release`, so the sleep wins after 1 ms and the join is cancelled.
    const auto result = co_await (task.join() || util::sleep_for(1ms));
    co_return result.index();
  };
  EXPECT_EQ(run(give_up()), 1u);
  auto give_up_with_grace = [&]() -> asio::awaitable<std::size_t> {
    const auto result = co_await (task.join_with_grace(1min) || util::sleep_for(1ms));
    co_return result.index();
  };
  EXPECT_EQ(run(give_up_with_grace()), 1u);
  // Neither cancelled join may reach through to the task. In particular, join_with_grace must not
  // take its own cancellation for the end of the grace and abort the task; the empty outcome below
  // confirms it.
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
    // i % 7 gives each body between 0 and 6 yields, so the tasks end at different times and the
    // aborts that follow can meet them running, ending or ended.
    tasks.push_back(spawn_task(body(i % 7)));
  }
  for (const Task& task : tasks) task.abort();
  auto join_all = [&]() -> asio::awaitable<void> {
    for (const Task& task : tasks) {
      // Which tasks the abort catches differs from run to run, so both outcomes are accepted. Any
      // other text would mean that the race had damaged an outcome.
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
    // The two executors must differ, while the checks below show that both unwrap to the runtime's
    // own. Parent and child thus share the runtime's threads without being serialized with each
    // other.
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
      // exchange() returns the value from before, so true means that another sibling was between
      // here and the reset at that moment.
      if (inside.exchange(true)) ++overlaps;
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
      // Spins on purpose. A co_await here would let the next sibling in on the same strand and
      // count an overlap although no two ran at once.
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
    // Detached coroutines cannot be joined, so the count is polled. The body must not return
    // earlier, because the siblings use the lambda in its frame. Waiting on a timer suspends the
    // body and leaves the strand free for them; blocking would hold it. One after another, 20
    // spins of 500 microseconds take at least 10 ms, so a few rounds are normal.
    while (finished < 20) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  testing::run_bounded(runtime, spawn(runtime.executor(), body()).join());
  EXPECT_EQ(overlaps, 0);
}

TEST(TaskSpawnTest, TasksOnALoopStayOnItsThreadAndSpawnFromItStaysThere) {
  Runtime runtime({.threads = 3, .blocking_threads = 1});
  for (std::size_t loop = 0; loop < runtime.loop_count(); ++loop) {
    auto body = [&runtime, loop]() -> asio::awaitable<void> {
      const std::thread::id thread = std::this_thread::get_id();
      EXPECT_EQ(runtime.current_loop(), loop);
      for (int i = 0; i < 5; ++i) {
        // Resuming from the queue and resuming from a timer are two separate ways back into the
        // coroutine, and both must lead to the thread it started on.
        co_await yield();
        co_await util::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(std::this_thread::get_id(), thread);
      }
      // A child started from the task, or from runtime.executor() on its loop, runs there too.
      std::optional<std::size_t> from_task;
      std::optional<std::size_t> from_runtime;
      auto where = [&runtime](std::optional<std::size_t>& out) -> asio::awaitable<void> {
        out = runtime.current_loop();
        co_return;
      };
      // The child writes to this frame through a reference, which is sound because the frame waits
      // for the join before it goes on.
      co_await spawn(co_await asio::this_coro::executor, where(from_task)).join();
      co_await runtime.spawn(where(from_runtime)).join();
      // An optional compares equal to a plain number only when it holds that number, so a child
      // that ran on no loop fails here as well.
      EXPECT_EQ(from_task, loop);
      EXPECT_EQ(from_runtime, loop);
    };
    testing::run_bounded(runtime, spawn(runtime.loop_executor(loop), body()).join());
  }
}

TEST(TaskSpawnTest, TheRuntimeSpreadsTasksStartedFromOutsideOverItsLoops) {
  Runtime runtime({.threads = 4, .blocking_threads = 1});
  // The test thread is not one of the runtime's loops, so spawning from it gives no loop to stay
  // on and the runtime has to choose.
  EXPECT_EQ(runtime.current_loop(), std::nullopt);
  std::vector<int> hits(runtime.loop_count());
  auto body = [](Runtime& runtime, std::vector<int>& hits) -> asio::awaitable<void> {
    ++hits[*runtime.current_loop()];  // each loop writes only its own element
    co_return;
  };
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(runtime.spawn(body(runtime, hits)));
  // Each join comes before the comparison below, so no task is still writing to `hits` when it is
  // read.
  for (const Task& task : tasks) testing::run_bounded(runtime, task.join());
  // Eight tasks over four loops must leave exactly two on each. An uneven spread fails even if
  // every task ran, and changing either number means changing the expected 2.
  EXPECT_EQ(hits, std::vector<int>(runtime.loop_count(), 2));
}

TEST(AbortTest, TellsAbortsFromOtherErrors) {
  const auto aborted =
      std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "wait"));
  constexpr auto kCancelled = asio::cancellation_type::terminal;
  constexpr auto kNotCancelled = asio::cancellation_type::none;
  // operation_aborted counts as an abort only together with a cancellation, also when
  // multiple_exceptions wraps it, as an || does when both sides fail. Aborted counts by its type
  // alone. An Error with a similar text does not count, and a thrown int or a null pointer must
  // give false and not throw.
  const struct {
    const char* name;
    std::exception_ptr error;
    asio::cancellation_type cancelled;
    bool expected;
  } cases[] = {
      {"abort", aborted, kCancelled, true},
      {"both sides of an || aborted", std::make_exception_ptr(asio::multiple_exceptions(aborted)),
       kCancelled, true},
      {"the shape of an abort without a cancellation", aborted, kNotCancelled, false},
      {"an abort passed on after a reset", std::make_exception_ptr(Aborted()), kNotCancelled, true},
      {"other system error",
       std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset)),
       kCancelled, false},
      {"kovra error", std::make_exception_ptr(Error("operation aborted")), kCancelled, false},
      {"not an exception class", std::make_exception_ptr(42), kCancelled, false},
      {"null", nullptr, kCancelled, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_aborted(c.error, c.cancelled), c.expected) << c.name;
}

// Only the coroutine's own cancellation makes an operation_aborted an abort: a wait that
// something else cancelled (as a connect whose socket could not be opened reports it) is an
// ordinary failure of that operation.
TEST_F(TaskTest, AnAbortIsTheCoroutinesOwnCancellationNotTheErrorCode) {
  struct Seen {
    std::atomic<bool> waiting{false};
    // The start value matches neither expected verdict, so a wait that ended without throwing
    // fails the test in both rounds.
    std::atomic<int> verdict{-1};  // is_aborted of what the wait threw
  };
  auto waits = [](asio::steady_timer& timer, Seen& seen) -> asio::awaitable<void> {
    // Taken before the wait because co_await is not allowed inside a catch handler. The object
    // refers to the coroutine's live state, so an abort that comes during the wait is visible
    // through it afterwards.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    seen.waiting = true;
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::exception& error) {
      seen.verdict = is_aborted(error, cancellation) ? 1 : 0;
    }
  };
  for (const bool abort_the_task : {false, true}) {
    SCOPED_TRACE(abort_the_task ? "the task is aborted" : "the timer is cancelled elsewhere");
    asio::steady_timer timer(runtime_.loop_executor(0), 1h);
    Seen seen;
    const Task task = util::spawn(runtime_.loop_executor(0), waits(timer, seen));
    ASSERT_TRUE(testing::eventually([&] { return seen.waiting.load(); }));
    if (abort_the_task) {
      task.abort();
    } else {
      // A timer must not be used from two threads at once, so the cancel runs on the loop that
      // waits on it. The body does not suspend between setting `waiting` and starting the wait, so
      // the posted cancel cannot run too early and find nothing to cancel.
      asio::post(runtime_.loop_executor(0), [&timer] { timer.cancel(); });
    }
    run(task.join());
    // Both rounds interrupt the same wait with the same error code; only the coroutine's
    // cancellation state differs, and the verdict has to follow it.
    EXPECT_EQ(seen.verdict, abort_the_task ? 1 : 0);
    EXPECT_EQ(task.abort_requested(), abort_the_task);
  }
}

TEST_F(TaskTest, ErrorContextWrapsErrorsAndLetsAbortsPass) {
  auto failing = []() -> asio::awaitable<int> {
    throw Error("connection refused");
    co_return 0;
  };
  auto answering = []() -> asio::awaitable<int> { co_return 7; };
  auto aborted = []() -> asio::awaitable<void> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  };
  EXPECT_EQ(run(with_error_context(answering(), "reading")), 7);
  try {
    run(with_error_context(failing(), "reading the record"));
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    // The context comes first and the cause after it, joined by a colon, so the original error is
    // kept rather than replaced.
    EXPECT_EQ(error.chain_text(), "reading the record: connection refused");
  }
  try {
    run(with_error_context(aborted(), "reading the record"));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    // This abort was thrown by hand with no cancellation behind it, so the test supplies
    // `terminal` itself. Had the error been wrapped in an Error, is_aborted would give false.
    EXPECT_TRUE(is_aborted(error, asio::cancellation_type::terminal)) << error.what();
  }
}

TEST_F(TaskTest, GroupJoinWaitsForEveryTaskAndFinishedOnesLeave) {
  auto body = [this]() -> asio::awaitable<void> {
    TaskGroup group(runtime_.executor());
    std::atomic<int> ended = 0;
    auto worker = [&ended](std::chrono::milliseconds pause) -> asio::awaitable<void> {
      co_await util::sleep_for(pause);
      ++ended;
    };
    for (int i = 0; i < 10; ++i) group.spawn(worker(std::chrono::milliseconds(i)), "worker");
    // A task that spawns another into the group while join() waits.
    auto spawner = [&group, &worker]() -> asio::awaitable<void> {
      co_await util::sleep_for(std::chrono::milliseconds(5));
      group.spawn(worker(std::chrono::milliseconds(5)), "late");
    };
    group.spawn(spawner(), "spawner");
    co_await group.join();
    // Ten workers and the late one make 11; the spawner does not count itself. The late worker
    // joins the group about 5 ms into the wait, so a join() that looked only at the tasks present
    // at its start could return too soon.
    EXPECT_EQ(ended, 11);
    EXPECT_EQ(group.size(), 0u);
  };
  run(body());
}

TEST_F(TaskTest, GroupAbortAllAndGraceStopTasksThatIgnoreCancellation) {
  auto body = [this]() -> asio::awaitable<void> {
    // Declared before the group and so destroyed after it, because the group's failure handler
    // writes to it.
    std::vector<std::string> failures;
    TaskGroup group(runtime_.executor(), [&failures](const std::string& label, std::exception_ptr) {
      failures.push_back(label);
    });
    CancellationToken stop;
    auto stubborn = []() -> asio::awaitable<void> {
      co_await util::sleep_for(std::chrono::hours(1));
    };
    auto polite = [](CancellationToken token) -> asio::awaitable<void> {
      co_await token.cancelled();
    };
    auto failing = []() -> asio::awaitable<void> {
      co_await yield();
      throw Error("broken");
    };
    const Task slow = group.spawn(stubborn(), "stubborn");
    const Task fine = group.spawn(polite(stop), "polite");
    group.spawn(failing(), "failing");
    stop.cancel();
    // False says that at least one task had to be aborted, here "stubborn", although the other two
    // ended in time. Unlike the join of a single task with grace, the group is already empty when
    // this returns.
    EXPECT_FALSE(co_await group.join_with_grace(std::chrono::milliseconds(20)));
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(ended_by_abort(slow, co_await slow.join()));
    EXPECT_EQ(co_await fine.join(), nullptr);
    // Only the real failure reaches the handler; the abort does not.
    EXPECT_EQ(failures, std::vector<std::string>{"failing"});

    // A group can take new tasks after a join, even one that ran out of grace.
    const Task again = group.spawn(stubborn(), "again");
    group.abort_all();
    EXPECT_TRUE(ended_by_abort(again, co_await again.join()));
  };
  run(body());
}

// A body that never suspends can end inside spawn when it starts on the spawner's own loop.
TEST_F(TaskTest, GroupTasksThatEndAtOnceLeaveTheGroup) {
  auto body = []() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    std::atomic<int> ended = 0;
    auto instant = [](std::atomic<int>* counter) -> asio::awaitable<void> {
      ++*counter;
      co_return;
    };
    std::vector<Task> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(group.spawn(instant(&ended), "instant"));
    co_await group.join();
    // The tasks may have left the group before spawn returned, yet the handles must still give
    // their outcomes.
    for (const Task& task : tasks) EXPECT_EQ(co_await task.join(), nullptr);
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(group.size(), 0u);
    // The handle given back may be dropped at once, before the task has quite ended: the group
    // owns it.
    const std::size_t before = ownership_faults();
    (void)group.spawn(instant(&ended), "instant");
    EXPECT_EQ(ownership_faults(), before);
    co_await group.join();
  };
  run(body());
}

// A group task spawned on another loop may end there between spawn and the drop of the handle
// it gave back, which is then the last: the group has seen it end, so that is no fault either.
TEST_F(TaskTest, GroupTasksOnAnotherLoopMayEndBeforeTheirHandleIsDropped) {
  auto body = [this]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    // With loops 0 and 1, 1 - 0 gives 1 and 1 - 1 gives 0, so this is the loop the body does not
    // run on.
    const asio::any_io_executor other = runtime_.loop_executor(1 - *runtime_.current_loop());
    auto instant = []() -> asio::awaitable<void> { co_return; };
    const std::size_t before = ownership_faults();
    // Whether a task ends before or after its handle is dropped is a matter of timing. Many rounds
    // give both orders a chance to occur.
    for (int i = 0; i < 2000; ++i) (void)group.spawn(other, instant(), "instant");
    co_await group.join();
    EXPECT_EQ(ownership_faults(), before);
  };
  run(body());
}

TEST_F(TaskTest, DestroyingAGroupThatStillRunsTasksIsReportedAndAbortsThem) {
  auto body = [this]() -> asio::awaitable<void> {
    auto stubborn = []() -> asio::awaitable<void> {
      co_await util::sleep_for(std::chrono::hours(1));
    };
    const std::size_t before = ownership_faults();
    {
      TaskGroup group(runtime_.executor());
      // The group in this block is aborted and joined before it is destroyed, which must count no
      // fault. The block after it leaves out both steps.
      group.spawn(stubborn(), "joined");
      group.abort_all();
      co_await group.join();
    }
    EXPECT_EQ(ownership_faults(), before);
    Task left;
    {
      TaskGroup group(runtime_.executor());
      // The handle outlives the group, so the fault counted next comes from destroying the group
      // and not from dropping a handle. The handle also lets the test see that the task was
      // aborted.
      left = group.spawn(stubborn(), "left");
    }
    EXPECT_EQ(ownership_faults(), before + 1);
    EXPECT_TRUE(ended_by_abort(left, co_await left.join()));
    left = Task();
    EXPECT_EQ(ownership_faults(), before + 1);  // the group's report was the one
  };
  run(body());
}

// What the tasks of a group saw when join_after, or abort_and_join, returned.
struct Children {
  // Atomic because the tasks of one group may run on different threads of the runtime.
  std::atomic<int> running = 0;
  std::atomic<int> aborted = 0;
};

// A task of the group: runs until `release` or its abort, counted in `children`.
asio::awaitable<void> child(Children* children, CancellationToken release) {
  ++children->running;
  try {
    co_await release.cancelled();
  } catch (...) {
    ++children->aborted;
    --children->running;
    // Passing the exception on keeps the task's outcome an abort; swallowing it would make the
    // task look as if it had returned normally.
    throw;
  }
  co_await yield();  // the end takes a while
  --children->running;
}

TEST_F(TaskTest, JoinAfterWaitsForTheTasksHowEverTheWorkEnds) {
  auto body = [this]() -> asio::awaitable<void> {
    // The work returns: its value, once the tasks have ended by themselves.
    {
      Children children;
      CancellationToken release;
      TaskGroup group(runtime_.executor());
      for (int i = 0; i < 3; ++i) group.spawn(child(&children, release), "child");
      auto work = [](CancellationToken release) -> asio::awaitable<int> {
        co_await yield();
        release.cancel();
        co_return 7;
      };
      EXPECT_EQ(co_await group.join_after(work(release)), 7);
      // Each child still yields after `release` before it lowers the count, so zero here shows
      // that join_after waited for the tasks to end and not just for the work.
      EXPECT_EQ(children.running, 0);
      EXPECT_EQ(children.aborted, 0);
      EXPECT_EQ(group.size(), 0u);
    }
    // The work fails: the tasks are aborted, and the failure comes once they have unwound.
    {
      Children children;
      TaskGroup group(runtime_.executor());
      // Each child gets a fresh token that nobody cancels, so an abort is its only way to end.
      // That is why `aborted` must reach exactly 3.
      for (int i = 0; i < 3; ++i) group.spawn(child(&children, CancellationToken()), "child");
      auto fails = []() -> asio::awaitable<int> {
        co_await yield();
        throw Error("disk full");
      };
      try {
        (void)co_await group.join_after(fails());
        ADD_FAILURE() << "no failure";
      } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "disk full");
      }
      EXPECT_EQ(children.running, 0);
      EXPECT_EQ(children.aborted, 3);
    }
  };
  run(body());
}

TEST_F(TaskTest, AnAbortedOwnerReturnsOnlyOnceItsTasksHaveUnwound) {
  // Names the place where the owner is suspended when the test aborts it. For during_the_wait the
  // work returns at once, and join_after is left waiting for children that cannot end by
  // themselves.
  enum class When {
    during_the_work,
    during_the_wait,
    during_abort_and_join,
    joining_one_task,
    during_abort_and_join_of_handles,
  };
  for (const When when : {When::during_the_work, When::during_the_wait, When::during_abort_and_join,
                          When::joining_one_task, When::during_abort_and_join_of_handles}) {
    SCOPED_TRACE(static_cast<int>(when));
    Children children;
    CancellationToken started;
    CancellationToken release;  // never needed by a stubborn task that works
    auto owner = [](Children* children, When when, CancellationToken started,
                    CancellationToken release,
                    asio::any_io_executor executor) -> asio::awaitable<void> {
      if (when == When::joining_one_task) {
        // The child's token is never cancelled, so the owner can only finish if join_or_abort
        // passes the owner's abort on to this task and then waits for it.
        const Task one = util::spawn(executor, child(children, CancellationToken()), "one");
        started.cancel();
        (void)co_await one.join_or_abort();
        co_return;
      }
      // A task that outlives its first abort keeps the wait going until the owner's abort has
      // come, and ends with the second abort that the owner's brings. It tells `waiting` once
      // its first abort is behind it, so that the test aborts the owner only then.
      auto stubborn = [](Children* children, CancellationToken waiting,
                         CancellationToken release) -> asio::awaitable<void> {
        ++children->running;
        try {
          co_await util::sleep_for(1h);
        } catch (...) {
          ++children->aborted;
        }
        // Once cancelled, an asio coroutine throws at its next co_await. Clearing the state lets
        // the wait below really suspend until the second abort.
        co_await asio::this_coro::reset_cancellation_state();
        // Must come after the reset. Signalled earlier, the owner's abort could arrive before the
        // reset and be wiped out by it, and the wait below would then not be interrupted.
        waiting.cancel();
        try {
          co_await release.cancelled();
        } catch (...) {
        }
        --children->running;
      };
      if (when == When::during_abort_and_join_of_handles) {
        std::vector<Task> handles;
        for (int i = 0; i < 3; ++i) {
          handles.push_back(util::spawn(executor, child(children, CancellationToken()), "child"));
        }
        handles.push_back(util::spawn(executor, stubborn(children, started, release), "stubborn"));
        co_await util::abort_and_join(std::move(handles));
        co_return;
      }
      TaskGroup group(executor);
      for (int i = 0; i < 3; ++i) group.spawn(child(children, CancellationToken()), "child");
      if (when == When::during_abort_and_join) {
        group.spawn(stubborn(children, started, release), "stubborn");
        co_await group.abort_and_join();
        co_return;
      }
      auto work = [](When when, CancellationToken started) -> asio::awaitable<void> {
        started.cancel();
        // In the other cases that get here the work returns straight away, which moves the owner
        // on to waiting for its tasks.
        if (when == When::during_the_work) co_await util::sleep_for(1h);
      };
      co_await group.join_after(work(when, started));
    };
    const Task task =
        runtime_.spawn(owner(&children, when, started, release, runtime_.executor()), "owner");
    run(started.cancelled());
    task.abort();
    const std::exception_ptr outcome = run(task.join());
    release.cancel();
    EXPECT_TRUE(ended_by_abort(task, outcome));
    // ended_by_abort alone would not show which exception carries the abort. The owner must end
    // with Aborted, the type that is still recognized without a cancellation state at hand.
    try {
      if (outcome) std::rethrow_exception(outcome);
      ADD_FAILURE() << "the owner returned";
    } catch (const Aborted&) {
    } catch (...) {
      ADD_FAILURE() << "not Aborted: " << describe(outcome);
    }
    // Read right after the owner's join, so a child that outlived its owner would still be counted
    // here.
    EXPECT_EQ(children.running, 0);
    // The case with a single task has just one child to abort while the others have several, so
    // the check is a lower bound that fits them all.
    EXPECT_GE(children.aborted, 1);
  }
}

TEST(TaskSpawnTest, EmptyHandle) {
  const Task task;
  EXPECT_FALSE(task.valid());
  EXPECT_FALSE(task.done());
  EXPECT_THROW(task.abort(), Error);
  EXPECT_THROW(task.detach(), Error);
  // The awaitable is never awaited, so the Error has to come from the call itself and not from a
  // coroutine that would start later. The queries above simply answer false on an empty handle.
  EXPECT_THROW((void)task.join(), Error);
  EXPECT_THROW((void)task.join_or_abort(), Error);
}

}  // namespace
}  // namespace kovra::util
