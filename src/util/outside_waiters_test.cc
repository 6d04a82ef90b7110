#include "util/outside_waiters.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::util {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""s;

// The waits an outside thread holds, in the order they started.
struct Held {
  std::mutex mutex;
  std::vector<std::pair<OutsideWaiters*, detail::PendingHandler<>>> waits;  // guarded by mutex

  std::size_t size() {
    std::lock_guard lock(mutex);
    return waits.size();
  }
};

// Hands the awaiting coroutine's wait to `held`; fails with operation_aborted when its context
// has shut down.
asio::awaitable<void> wait_outside(Held* held) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [held](auto handler) {
        auto& waiters = OutsideWaiters::of(asio::get_associated_executor(handler));
        detail::PendingHandler<> waiter(std::move(handler));
        if (!waiters.enter()) return std::move(waiter).complete(asio::error::operation_aborted);
        std::lock_guard lock(held->mutex);
        held->waits.emplace_back(&waiters, std::move(waiter));
      },
      asio::use_awaitable);
}

void complete_from_outside(Held& held,
                           OutsideCompletions::Fanout fanout = OutsideCompletions::Fanout::kRelay) {
  std::thread outside([&held, fanout] {
    OutsideCompletions completions;
    std::lock_guard lock(held.mutex);
    for (auto& [waiters, waiter] : held.waits) completions.add(*waiters, std::move(waiter));
    held.waits.clear();
    completions.flush(fanout);
  });
  outside.join();
}

struct Resumed {
  std::optional<std::size_t> loop;
  std::string value;
};

// Waits of callers on two loops, completed together by a thread outside the runtime: each caller
// resumes on its own loop with its own task context, those of one loop in the order they waited.
TEST(OutsideWaitersTest, CompletionsResumeEachCallerOnItsOwnLoopInOrder) {
  Runtime runtime({.threads = 2, .blocking_threads = 1});
  Held held;
  std::mutex mutex;
  std::vector<std::pair<int, Resumed>> resumed;  // guarded by mutex
  auto caller = [](int id, Held* held, std::mutex* mutex,
                   std::vector<std::pair<int, Resumed>>* resumed,
                   Runtime* runtime) -> asio::awaitable<void> {
    testing::set_value("caller-" + std::to_string(id));
    co_await wait_outside(held);
    std::lock_guard lock(*mutex);
    resumed->emplace_back(id, Resumed{runtime->current_loop(), testing::value()});
  };
  TaskGroup callers(runtime.loop_executor(0));
  // Callers 0 and 2 wait on loop 0, 1 and 3 on loop 1; each starts once the one before waits.
  for (int id = 0; id < 4; ++id) {
    callers.spawn(runtime.loop_executor(id % 2), caller(id, &held, &mutex, &resumed, &runtime));
    ASSERT_TRUE(
        testing::eventually([&] { return held.size() == static_cast<std::size_t>(id + 1); }));
  }
  complete_from_outside(held);
  testing::run_bounded(runtime, callers.join());
  ASSERT_EQ(resumed.size(), 4u);
  std::vector<int> order[2];
  for (const auto& [id, where] : resumed) {
    EXPECT_EQ(where.loop, std::optional<std::size_t>(id % 2)) << id;
    EXPECT_EQ(where.value, "caller-" + std::to_string(id));
    order[id % 2].push_back(id);
  }
  EXPECT_EQ(order[0], (std::vector<int>{0, 2}));
  EXPECT_EQ(order[1], (std::vector<int>{1, 3}));
}

// Callers on five loops, two each, completed in one flush with `fanout`.
void complete_callers_on_five_loops(OutsideCompletions::Fanout fanout) {
  constexpr std::size_t kLoops = 5;
  Runtime runtime({.threads = kLoops, .blocking_threads = 1});
  Held held;
  std::mutex mutex;
  std::vector<std::pair<int, Resumed>> resumed;  // guarded by mutex
  auto caller = [](int id, Held* held, std::mutex* mutex,
                   std::vector<std::pair<int, Resumed>>* resumed,
                   Runtime* runtime) -> asio::awaitable<void> {
    testing::set_value("caller-" + std::to_string(id));
    co_await wait_outside(held);
    std::lock_guard lock(*mutex);
    resumed->emplace_back(id, Resumed{runtime->current_loop(), testing::value()});
  };
  TaskGroup callers(runtime.loop_executor(0));
  constexpr int kCallers = 2 * static_cast<int>(kLoops);
  for (int id = 0; id < kCallers; ++id) {
    callers.spawn(runtime.loop_executor(static_cast<std::size_t>(id) % kLoops),
                  caller(id, &held, &mutex, &resumed, &runtime));
  }
  ASSERT_TRUE(testing::eventually([&] { return held.size() == kCallers; }));
  complete_from_outside(held, fanout);
  testing::run_bounded(runtime, callers.join());
  ASSERT_EQ(resumed.size(), static_cast<std::size_t>(kCallers));
  for (const auto& [id, where] : resumed) {
    EXPECT_EQ(where.loop, std::optional<std::size_t>(static_cast<std::size_t>(id) % kLoops)) << id;
    EXPECT_EQ(where.value, "caller-" + std::to_string(id));
  }
}

// Callers on five loops completed in one flush, relayed (the outside thread posts to the first
// loop only and the others are handed on from loop to loop) or posted to each loop directly:
// either way every caller resumes, on its own loop, with its own task context.
TEST(OutsideWaitersTest, CompletionsOfOneFlushReachEveryLoop) {
  for (const auto fanout :
       {OutsideCompletions::Fanout::kRelay, OutsideCompletions::Fanout::kDirect}) {
    SCOPED_TRACE(fanout == OutsideCompletions::Fanout::kRelay ? "relayed" : "direct");
    complete_callers_on_five_loops(fanout);
  }
}

// A context whose services can be shut down while it exists, as a runtime does with its loops.
class ClosingContext : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

// A context that shuts down under a waiting caller waits until the outside thread has completed
// the wait, then destroys the caller's coroutine, which can no longer resume; a wait that starts
// afterwards is refused.
TEST(OutsideWaitersTest, AContextThatShutsDownWaitsForItsWaitsAndRefusesNewOnes) {
  auto context = std::make_unique<ClosingContext>();
  Held held;
  auto frame_alive = std::make_shared<int>(0);
  bool resumed = false;
  auto caller = [](Held* held, std::shared_ptr<int> alive, bool* resumed) -> asio::awaitable<void> {
    co_await wait_outside(held);
    *resumed = true;
  };
  Task task = spawn(context->get_executor(), caller(&held, frame_alive, &resumed));
  std::weak_ptr<int> frame = frame_alive;
  frame_alive.reset();
  context->poll();
  ASSERT_EQ(held.size(), 1u);

  auto closed = std::make_shared<testing::Latch>();
  std::thread closing([&context, closed] {
    context->shutdown();
    closed->open();
  });
  complete_from_outside(held);
  testing::wait_or_die(*closed, std::chrono::milliseconds(10s), "the context's shutdown");
  closing.join();
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(frame.expired());
  EXPECT_FALSE(OutsideWaiters::of(context->get_executor()).enter());
  // The handle holds the task's strand, which must go before its context.
  task = Task();
  context.reset();
}

// When the context that would hand the others on has shut down, the outside thread hands them
// on itself: the callers of the other loops still resume.
TEST(OutsideWaitersTest, ABatchBehindAShutDownContextStillReachesTheOthers) {
  auto closed_context = std::make_unique<ClosingContext>();
  Runtime runtime({.threads = 2, .blocking_threads = 1});
  Held held;
  Task stranded = spawn(closed_context->get_executor(), wait_outside(&held));
  closed_context->poll();
  ASSERT_EQ(held.size(), 1u);
  TaskGroup callers(runtime.loop_executor(0));
  for (std::size_t loop = 0; loop < 2; ++loop) {
    callers.spawn(runtime.loop_executor(loop), wait_outside(&held));
    ASSERT_TRUE(testing::eventually([&] { return held.size() == loop + 2; }));
  }
  std::thread closing([&] { closed_context->shutdown(); });
  // The stranded wait comes first, so the batch starts at the context that is shutting down.
  complete_from_outside(held);
  closing.join();
  testing::run_bounded(runtime, callers.join());
  stranded = Task();
  closed_context.reset();
}

// A batch handed on through another context's queue: the context it is for may shut down
// first, with the carrying context neither running nor gone yet. Its shutdown takes the batch
// back rather than waiting for the carrier.
TEST(OutsideWaitersTest, AContextShutsDownWhileItsBatchWaitsInAnotherContextsQueue) {
  auto carrier = std::make_unique<ClosingContext>();
  auto target = std::make_unique<ClosingContext>();
  Held held;
  std::vector<Task> tasks;
  for (ClosingContext* context : {carrier.get(), target.get()}) {
    tasks.push_back(spawn(context->get_executor(), wait_outside(&held)));
    context->poll();
  }
  ASSERT_EQ(held.size(), 2u);
  // The carrier's wait comes first: its context gets the post, with the target's batch in it.
  complete_from_outside(held);
  auto closed = std::make_shared<testing::Latch>();
  std::thread closing([&target, closed] {
    target->shutdown();
    closed->open();
  });
  testing::wait_or_die(*closed, std::chrono::milliseconds(10s), "the target's shutdown");
  closing.join();
  EXPECT_FALSE(OutsideWaiters::of(target->get_executor()).enter());
  carrier->shutdown();
  tasks.clear();
  carrier.reset();
  target.reset();
}

}  // namespace
}  // namespace kovra::util
