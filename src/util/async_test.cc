/*
 * Checks the semaphore, mutex, reader/writer lock and bounded queue in two ways. Cases about order
 * run on one io_context that the test drives with poll(), so the state at each check is fixed.
 * Cases about exclusion and lost items run on a multi-threaded runtime, and their totals are read
 * after the tasks have been joined. Cancellation tokens serve as gates that park coroutines at a
 * known point. The last tests cover waits that end without success: a race lost to a timer, an
 * aborted task and a destroyed primitive.
 */
#include "util/async.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/sleep.h"
#include "util/task.h"

namespace kovra::util {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// Gives up the thread; the coroutine may resume on another runtime thread.
asio::awaitable<void> yield() {
  // post() never runs its handler inline, so the coroutine really suspends here even when its
  // thread has nothing else to do.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Joins in vector order and rethrows the first failure it meets, so a task that threw does not
// pass unseen; the tasks behind it are then not joined. The vector is taken by reference and must
// live until the join ends.
asio::awaitable<void> join_all(const std::vector<Task>& tasks) {
  for (const Task& task : tasks) {
    if (auto outcome = co_await task.join()) std::rethrow_exception(outcome);
  }
}

// Contended cases run on a four-thread runtime, so waiters resume on other threads.
class AsyncContendedTest : public ::testing::Test {
 protected:
  void run(asio::awaitable<void> body) { testing::run_bounded(runtime_, std::move(body)); }

  Runtime runtime_{{.threads = 4, .blocking_threads = 1}};
};

TEST_F(AsyncContendedTest, MutexExcludesAcrossThreads) {
  AsyncMutex mutex;
  int counter = 0;  // deliberately not atomic: only the lock protects it
  int inside = 0;
  int most_inside = 0;
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so
  // `worker` and the locals it refers to must outlive the tasks. Joining them all before the test
  // returns ensures that.
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      most_inside = std::max(most_inside, ++inside);
      // The read and the write are split by a yield, so two tasks inside at once could both store
      // the same seen + 1 and lose a round. The total reaches 8 * 200 = 1600 only when no round is
      // lost.
      const int seen = counter;
      co_await yield();  // invite another thread in while the lock is held
      counter = seen + 1;
      --inside;
    }
  };
  std::vector<Task> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(runtime_.spawn(worker()));
  run(join_all(tasks));

  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(most_inside, 1);
  // Fails if the last guard did not give its permit back, or if the permit went to a waiter that
  // was no longer there.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncContendedTest, SemaphoreBoundsConcurrencyToItsPermits) {
  constexpr std::size_t kPermits = 3;
  AsyncSemaphore semaphore(kPermits);
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> most_in_flight{0};
  CancellationToken full;  // cancelled when kPermits holders are in
  CancellationToken gate;  // holders wait here until the test has looked
  auto worker = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      auto permit = co_await semaphore.acquire();
      const std::size_t now = ++in_flight;
      std::size_t most = most_in_flight.load();
      // Raises the maximum without a lock. A failed exchange reloads `most`: with now = 3 and most
      // = 1, if another thread stores 2 first, `most` becomes 2 and the loop tries again. It ends
      // when 3 is stored or a value at least as high is found.
      while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
      }
      if (now == kPermits) full.cancel();
      // The first three holders park here, which keeps in_flight at 3 while the test looks. Once
      // the gate has been cancelled, later rounds pass through it.
      co_await gate.cancelled();
      co_await yield();
      // Counted down while the permit is still held; it goes back at the end of the round. In the
      // other order a new holder could enter before this one was subtracted and the count could
      // show 4.
      --in_flight;
    }
  };
  std::vector<Task> tasks;
  for (int i = 0; i < 12; ++i) tasks.push_back(runtime_.spawn(worker()));

  // Returns once three workers hold permits; the other nine are queued or have yet to reach
  // acquire().
  run(full.cancelled());
  // Every permit is held and the holders are parked: nobody else may get in.
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_EQ(in_flight.load(), kPermits);
  gate.cancel();
  run(join_all(tasks));

  EXPECT_EQ(most_in_flight.load(), kPermits);
  EXPECT_EQ(semaphore.available(), kPermits);
}

TEST(AsyncSemaphoreTest, PermitIsReleasedOnceAndMayOutliveTheSemaphore) {
  std::optional<AsyncSemaphore::Permit> kept;
  {
    AsyncSemaphore semaphore(2);
    auto first = semaphore.try_acquire();
    auto second = semaphore.try_acquire();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(semaphore.try_acquire());

    AsyncSemaphore::Permit moved = std::move(*first);
    first->release();  // moved-from: holds nothing, gives nothing back
    EXPECT_FALSE(semaphore.try_acquire());
    moved.release();
    moved.release();
    // `second` still holds the other permit, so one of two is free; a repeated release() that
    // counted would make it 2.
    EXPECT_EQ(semaphore.available(), 1u);
    // The moved-from permit in `second` holds nothing, so leaving the block gives nothing back.
    // `kept` shares ownership of the semaphore's state and keeps it alive after the semaphore is
    // gone.
    kept = std::move(second);
  }
  kept.reset();  // releasing into a destroyed semaphore's state is harmless
  EXPECT_THROW(AsyncSemaphore(0), Error);
}

// Lock behaviour in a fixed order: one io_context driven by poll(), as for the queue below.
class AsyncRwLockTest : public ::testing::Test {
 protected:
  void start(asio::awaitable<void> body) { asio::co_spawn(io_, std::move(body), asio::detached); }
  // poll() stops the context when no work is left, and a stopped context runs nothing on a later
  // poll(). A test therefore needs some coroutine still suspended, or newly started, before each
  // settle() that is to have an effect.
  void settle() { io_.poll(); }

  // Takes the lock (exclusive: for writing), records `name` in `entered_`, and holds the lock
  // until `gate` is cancelled.
  asio::awaitable<void> holder(std::string name, bool exclusive, CancellationToken gate) {
    // The two guards have different types, so each branch holds its own. The guard is released
    // when its branch ends, before the name goes into left_.
    if (exclusive) {
      auto guard = co_await lock_.write();
      entered_.push_back(name);
      co_await gate.cancelled();
    } else {
      auto guard = co_await lock_.read();
      entered_.push_back(name);
      co_await gate.cancelled();
    }
    left_.push_back(std::move(name));
  }

  // Declared first and so destroyed last: the destructor of lock_ ends pending waits, whose
  // coroutines resume through this context's executor.
  asio::io_context io_;
  AsyncRwLock<int> lock_{0};
  std::vector<std::string> entered_;
  std::vector<std::string> left_;
};

TEST_F(AsyncRwLockTest, ReadersShareAWriterExcludes) {
  {
    auto first = lock_.try_read();
    auto second = lock_.try_read();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(lock_.try_write());
    first->release();
    // One reader leaving is not enough: the count goes from 2 to 1, and a writer enters only at 0.
    EXPECT_FALSE(lock_.try_write());
    second->release();
  }
  {
    auto writer = lock_.try_write();
    ASSERT_TRUE(writer);
    **writer = 7;
    EXPECT_FALSE(lock_.try_read());
    EXPECT_FALSE(lock_.try_write());
    // Ownership travels with the guard, so the lock stays taken until `moved` is destroyed at the
    // end of the block.
    auto moved = std::move(*writer);
    writer->release();  // moved-from: gives nothing back
    EXPECT_FALSE(lock_.try_read());
  }
  auto reader = lock_.try_read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(**reader, 7);
}

// A writer that waits for the readers inside holds back the readers that come after it; once it
// is done they enter together.
TEST_F(AsyncRwLockTest, WaitersEnterInArrivalOrder) {
  CancellationToken first_gate;
  CancellationToken writer_gate;
  CancellationToken later_gate;
  start(holder("r1", false, first_gate));
  settle();
  // r1 is already inside, and a single thread starts these three in spawn order, so the queue
  // becomes w, r2, r3.
  start(holder("w", true, writer_gate));
  start(holder("r2", false, later_gate));
  start(holder("r3", false, later_gate));
  settle();
  EXPECT_EQ(entered_, (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(lock_.try_read());  // would overtake the queued writer

  first_gate.cancel();
  settle();
  // When r1 leaves, the reader count falls to 0 and w is admitted alone; admission stops after an
  // exclusive waiter, so r2 and r3 stay queued.
  EXPECT_EQ(entered_, (std::vector<std::string>{"r1", "w"}));
  writer_gate.cancel();
  settle();
  // Both readers are let in by the one unlock of w, since a shared waiter at the front does not
  // end the admission loop.
  EXPECT_EQ(entered_, (std::vector<std::string>{"r1", "w", "r2", "r3"}));
  EXPECT_TRUE(lock_.try_read());  // readers inside, nobody waiting
  EXPECT_FALSE(lock_.try_write());
  later_gate.cancel();
  settle();
  EXPECT_EQ(left_, (std::vector<std::string>{"r1", "w", "r2", "r3"}));
  EXPECT_TRUE(lock_.try_write());
  // A context stops when it has no work left, so this shows that none of the four coroutines is
  // still suspended.
  EXPECT_TRUE(io_.stopped());
}

// A queued writer that gives up lets in the readers queued behind it, while the first reader is
// still inside.
TEST_F(AsyncRwLockTest, WriterThatGivesUpLetsLaterReadersIn) {
  CancellationToken gate;
  CancellationToken writer_stop;
  bool writer_aborted = false;
  start(holder("r1", false, gate));
  settle();
  auto writer = [&]() -> asio::awaitable<void> {
    // `||` starts both waits and cancels the one that loses. Index 1 means that the token ended
    // first and write() was withdrawn from the queue.
    const auto result = co_await (lock_.write() || writer_stop.cancelled());
    writer_aborted = result.index() == 1;
  };
  start(writer());
  start(holder("r2", false, gate));
  settle();
  EXPECT_EQ(entered_, (std::vector<std::string>{"r1"}));
  // Removing the writer puts r2 at the front with one reader inside and no writer, so the
  // cancellation itself must admit it. Without that step r2 would wait until r1 left.
  writer_stop.cancel();
  settle();
  EXPECT_TRUE(writer_aborted);
  EXPECT_EQ(entered_, (std::vector<std::string>{"r1", "r2"}));
  gate.cancel();
  settle();
  EXPECT_TRUE(lock_.try_write());
  EXPECT_TRUE(io_.stopped());
}

TEST_F(AsyncContendedTest, RwLockWritersExcludeEveryoneAcrossThreads) {
  // The two fields are equal whenever no writer is inside; a writer breaks this between its two
  // increments.
  struct Pair {
    int a = 0;
    int b = 0;
  };
  AsyncRwLock<Pair> lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> torn_reads{0};
  std::atomic<int> overlaps{0};
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto guard = co_await lock.write();
      // The writer counts itself first and then expects one writer and no readers. These counters
      // are atomic because they must stay meaningful even if the lock fails to exclude.
      if (++writers_inside != 1 || readers_inside.load() != 0) ++overlaps;
      ++guard->a;
      co_await yield();  // invite readers and writers in while the pair is torn
      ++guard->b;
      --writers_inside;
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await lock.read();
      ++readers_inside;
      if (writers_inside.load() != 0) ++overlaps;
      const int a = guard->a;
      co_await yield();
      // `a` was read before the yield and `b` is read after it. With both at 5, a writer that ran
      // in full in between would leave b = 6 against a = 5.
      if (guard->b != a) ++torn_reads;
      --readers_inside;
    }
  };
  std::vector<Task> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(runtime_.spawn(writer()));
  for (int i = 0; i < 5; ++i) tasks.push_back(runtime_.spawn(reader()));
  run(join_all(tasks));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  auto guard = lock.try_read();
  ASSERT_TRUE(guard);
  // Three writers of 100 rounds each make 300; a lower value would mean a lost increment.
  EXPECT_EQ((*guard)->a, 300);
  EXPECT_EQ((*guard)->b, 300);
}

// Queue behaviour in a fixed order: one io_context, driven by poll(), which runs exactly what is
// ready and returns once every coroutine is suspended.
class BoundedQueueTest : public ::testing::Test {
 protected:
  void start(asio::awaitable<void> body) { asio::co_spawn(io_, std::move(body), asio::detached); }
  void settle() { io_.poll(); }

  asio::io_context io_;
};

TEST_F(BoundedQueueTest, KeepsOrderAndHoldsBackProducersWhileFull) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.try_push(1));
  EXPECT_TRUE(queue.try_push(2));
  EXPECT_FALSE(queue.try_push(9));  // full

  // Empty means that the push has not finished, which a plain bool could not tell from a push
  // refused with false.
  std::optional<bool> pushed;
  auto producer = [&]() -> asio::awaitable<void> { pushed = co_await queue.push(3); };
  start(producer());
  settle();
  EXPECT_FALSE(pushed.has_value());  // waiting for room
  EXPECT_EQ(queue.size(), 2u);

  std::vector<int> popped;
  auto consumer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      if (auto item = co_await queue.pop()) popped.push_back(*item);
    }
  };
  start(consumer());
  // The first pop takes 1 and moves the blocked 3 into the freed place, which completes the push
  // with true. The next two pops take 2 and 3, and the fourth suspends.
  settle();
  EXPECT_EQ(pushed, true);
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3}));  // the fourth pop waits on an empty queue

  EXPECT_TRUE(queue.try_push(4));  // handed straight to the waiting consumer
  settle();
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(BoundedQueueTest, CloseDrainsWhatIsQueuedThenEnds) {
  BoundedQueue<std::string> queue(4);
  EXPECT_TRUE(queue.try_push("a"));
  EXPECT_TRUE(queue.try_push("b"));
  queue.close();
  queue.close();
  EXPECT_TRUE(queue.is_closed());
  EXPECT_FALSE(queue.try_push("refused"));

  std::optional<bool> pushed;
  std::vector<std::optional<std::string>> popped;
  auto body = [&]() -> asio::awaitable<void> {
    // Two of the four places are free, yet a closed queue refuses at once instead of queueing or
    // waiting.
    pushed = co_await queue.push("refused too");
    // Four pops for two items: the last two show that a drained, closed queue keeps giving nullopt
    // and does not suspend its caller.
    for (int i = 0; i < 4; ++i) popped.push_back(co_await queue.pop());
  };
  start(body());
  settle();
  EXPECT_EQ(pushed, false);
  EXPECT_EQ(popped,
            (std::vector<std::optional<std::string>>{"a", "b", std::nullopt, std::nullopt}));
}

TEST_F(BoundedQueueTest, CloseEndsBlockedProducersAndIdleConsumers) {
  BoundedQueue<int> full(1);
  BoundedQueue<int> empty(1);
  ASSERT_TRUE(full.try_push(1));
  std::vector<bool> pushes;
  std::vector<std::optional<int>> pops;
  auto producer = [&]() -> asio::awaitable<void> { pushes.push_back(co_await full.push(2)); };
  auto consumer = [&]() -> asio::awaitable<void> { pops.push_back(co_await empty.pop()); };
  start(producer());
  start(producer());
  start(consumer());
  start(consumer());
  settle();
  EXPECT_TRUE(pushes.empty());
  EXPECT_TRUE(pops.empty());

  full.close();
  empty.close();
  settle();
  // Closing is an ordinary end, so blocked pushes give false and idle pops nullopt; destroying a
  // queue ends them with operation_aborted instead.
  EXPECT_EQ(pushes, (std::vector<bool>{false, false}));
  EXPECT_EQ(pops, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(full.try_pop(), 1);  // what was queued before close still drains
}

TEST_F(BoundedQueueTest, MoveOnlyItems) {
  BoundedQueue<std::unique_ptr<int>> queue(1);
  std::unique_ptr<int> received;
  auto body = [&]() -> asio::awaitable<void> {
    co_await queue.push(std::make_unique<int>(5));
    received = *co_await queue.pop();
  };
  start(body());
  settle();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(*received, 5);

  auto item = std::make_unique<int>(6);
  EXPECT_TRUE(queue.try_push(std::move(item)));
  auto refused = std::make_unique<int>(7);
  // std::move only casts here; the pointer is moved from only on the paths where the queue accepts
  // it, and the single place is already taken by the 6.
  EXPECT_FALSE(queue.try_push(std::move(refused)));
  EXPECT_NE(refused, nullptr);  // a refused try_push leaves the value with the caller
}

TEST_F(AsyncContendedTest, QueueDeliversEveryItemOnceToManyConsumers) {
  // 1500 items pass through four places, so a push can find the queue full and have to wait.
  BoundedQueue<int> queue(4);
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 500;
  std::vector<std::vector<int>> received(3);
  auto producer = [&](int first) -> asio::awaitable<void> {
    for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await queue.push(first + i));
  };
  // Each consumer appends to a vector of its own, and `received` is never resized, so the vectors
  // need no lock and the references stay valid.
  auto consumer = [&](std::vector<int>& into) -> asio::awaitable<void> {
    while (auto item = co_await queue.pop()) into.push_back(*item);
  };
  std::vector<Task> producers;
  std::vector<Task> consumers;
  // The ranges cannot overlap, as 500 items is far less than the step of 10,000. Dividing recovers
  // the producer: 10,499 / 10,000 = 1.
  for (int p = 0; p < kProducers; ++p) producers.push_back(runtime_.spawn(producer(p * 10'000)));
  for (auto& into : received) consumers.push_back(runtime_.spawn(consumer(into)));
  auto body = [&]() -> asio::awaitable<void> {
    co_await join_all(producers);
    // Closing before the producers are joined could refuse a push; joining the consumers before
    // closing would wait forever, because their loops end only on nullopt.
    queue.close();
    co_await join_all(consumers);
  };
  run(body());

  std::vector<int> all;
  for (const auto& items : received) {
    // FIFO: each consumer sees any one producer's items in the order they were pushed.
    std::map<int, int> last_by_producer;
    for (int item : items) {
      const int producer_id = item / 10'000;
      if (last_by_producer.count(producer_id) != 0) {
        EXPECT_LT(last_by_producer[producer_id], item);
      }
      last_by_producer[producer_id] = item;
    }
    all.insert(all.end(), items.begin(), items.end());
  }
  // How the items were split between consumers is not fixed, so only the sorted whole is compared.
  // Equality rules out both a lost item and one delivered twice.
  std::sort(all.begin(), all.end());
  std::vector<int> expected;
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) expected.push_back(p * 10'000 + i);
  }
  EXPECT_EQ(all, expected);
}

// Pushes that gather their wake-ups in one batch: each consumer, whichever loop it waits on
// (two share each loop, one waits behind a strand), receives its own items in order, resumes on
// its own loop, and runs with its own task's context, although each loop gets one post for all
// of its consumers.
TEST(BoundedQueueWakeupsTest, BatchResumesEachConsumerOnItsLoopWithItsContext) {
  Runtime runtime({.threads = 4, .blocking_threads = 1});
  constexpr int kConsumers = 6;
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<BoundedQueue<int>>> queues;
  for (int i = 0; i < kConsumers; ++i) {
    // Room for every round, so try_push() is not refused even if a consumer never gets to run
    // while the producer is pushing.
    queues.push_back(std::make_unique<BoundedQueue<int>>(kRounds));
  }
  struct Seen {
    std::vector<int> items;
    bool wrong_loop = false;
    bool wrong_context = false;
  };
  std::vector<Seen> seen(kConsumers);
  auto consumer = [&](int index, std::size_t loop) -> asio::awaitable<void> {
    const std::string name = "consumer-" + std::to_string(index);
    // Set from inside the coroutine, under a name unique to this consumer. Being resumed with
    // another consumer's context would show up as a different name after pop().
    testing::Value::set(std::make_shared<const std::string>(name));
    while (auto item = co_await queues[index]->pop()) {
      seen[index].items.push_back(*item);
      if (runtime.current_loop() != loop) seen[index].wrong_loop = true;
      const auto value = testing::Value::get();
      if (!value || *value != name) seen[index].wrong_context = true;
    }
  };
  std::vector<Task> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    // Consumers 0 to 5 go to loops 1, 2, 3, 1, 2, 3.
    const std::size_t loop = 1 + static_cast<std::size_t>(i % 3);
    asio::any_io_executor executor = runtime.loop_executor(loop);
    // Consumer 5 shares loop 3 with consumer 2 but waits behind a strand, so its executor is not
    // the loop's plain one although it must resume on the same loop.
    if (i == kConsumers - 1) executor = asio::make_strand(runtime.loop_executor(loop));
    consumers.push_back(spawn(executor, consumer(i, loop), "consumer"));
  }
  auto producer = [&]() -> asio::awaitable<void> {
    BoundedQueue<int>::Wakeups wakeups;
    for (int round = 0; round < kRounds; ++round) {
      // int{round} makes a temporary, since the overload that takes a batch accepts only an
      // rvalue.
      for (auto& queue : queues) EXPECT_TRUE(queue->try_push(int{round}, wakeups));
      // Consumers taken off their wait queues in this round resume only through this flush. An
      // item for a consumer that was not waiting went into its queue and needs no wake-up.
      wakeups.flush();
      if (round % 10 == 0) co_await yield();
    }
    for (auto& queue : queues) queue->close();
    co_await join_all(consumers);
  };
  testing::run_bounded(runtime, producer());

  std::vector<int> expected(kRounds);
  std::iota(expected.begin(), expected.end(), 0);
  for (int i = 0; i < kConsumers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].items, expected);
    EXPECT_FALSE(seen[i].wrong_loop);
    EXPECT_FALSE(seen[i].wrong_context);
  }
}

// A wait that loses a race against a timer must leave nothing queued: a leftover waiter would
// swallow the next permit, lock or item, which each probe then misses.
TEST(AsyncCancelTest, WaitThatLosesToATimerLeavesNothingBehind) {
  const struct {
    const char* name;
    std::function<asio::awaitable<void>()> body;
  } cases[] = {
      {"mutex lock",
       []() -> asio::awaitable<void> {
         AsyncMutex mutex;
         auto held = mutex.try_lock();
         const auto result = co_await (mutex.lock() || util::sleep_for(1ms));
         EXPECT_EQ(result.index(), 1u);
         held->release();
         EXPECT_TRUE(mutex.try_lock().has_value());
       }},
      {"semaphore acquire",
       []() -> asio::awaitable<void> {
         AsyncSemaphore semaphore(2);
         auto first = semaphore.try_acquire();
         auto second = semaphore.try_acquire();
         const auto result = co_await (semaphore.acquire() || util::sleep_for(1ms));
         EXPECT_EQ(result.index(), 1u);
         first->release();
         // `second` still holds its permit, so one is free; a leftover waiter would have been
         // handed the released permit and left 0.
         EXPECT_EQ(semaphore.available(), 1u);
       }},
      {"rw lock write",
       []() -> asio::awaitable<void> {
         AsyncRwLock<int> lock;
         auto reader = lock.try_read();
         const auto result = co_await (lock.write() || util::sleep_for(1ms));
         EXPECT_EQ(result.index(), 1u);
         reader->release();
         EXPECT_TRUE(lock.try_write().has_value());
       }},
      {"rw lock read",
       []() -> asio::awaitable<void> {
         AsyncRwLock<int> lock;
         auto writer = lock.try_write();
         const auto result = co_await (lock.read() || util::sleep_for(1ms));
         EXPECT_EQ(result.index(), 1u);
         writer->release();
         // Probes with the write side on purpose: a leftover reader, let in by the release, would
         // not stop another reader but does stop a writer.
         EXPECT_TRUE(lock.try_write().has_value());
       }},
      {"queue pop",
       []() -> asio::awaitable<void> {
         BoundedQueue<int> queue(1);
         const auto result = co_await (queue.pop() || util::sleep_for(1ms));
         EXPECT_EQ(result.index(), 1u);
         // With a leftover consumer the 7 would be handed to it, and the try_pop() below would
         // find nothing.
         EXPECT_TRUE(queue.try_push(7));
         EXPECT_EQ(queue.try_pop(), 7);
       }},
      {"queue push",
       []() -> asio::awaitable<void> {
         BoundedQueue<int> queue(1);
         EXPECT_TRUE(queue.try_push(1));
         const auto result = co_await (queue.push(2) || util::sleep_for(1ms));
         EXPECT_EQ(result.index(), 1u);
         EXPECT_EQ(queue.try_pop(), 1);
         EXPECT_EQ(queue.try_pop(), std::nullopt);  // the cancelled push did not refill it
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    bool finished = false;
    auto body = [&]() -> asio::awaitable<void> {
      co_await c.body();
      finished = true;
    };
    asio::co_spawn(io, body(), asio::detached);
    // Returns as soon as the work runs out; the 30 s matter only when a wait hangs.
    io.run_for(30s);
    // `detached` discards an exception from the coroutine, so the flag is what shows that the body
    // ran to its end.
    EXPECT_TRUE(finished);
    EXPECT_TRUE(io.stopped());  // nothing left holding work
  }
}

TEST(AsyncCancelTest, AbortedTaskWaitingForTheLockLeavesTheQueue) {
  Runtime runtime({.threads = 2, .blocking_threads = 1});
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  // The mutex is a parameter, not a capture: this temporary closure dies at the end of the
  // statement, while parameters live in the coroutine's frame.
  Task waiter = runtime.spawn(
      [](AsyncMutex& m) -> asio::awaitable<void> { auto guard = co_await m.lock(); }(mutex));
  // The lock is held, so the task cannot finish by itself, whether the abort reaches it before or
  // after it has queued.
  waiter.abort();
  auto body = [&]() -> asio::awaitable<void> {
    const auto outcome = co_await waiter.join();
    EXPECT_NE(outcome, nullptr);
    // Released only after the join, so the aborted task can no longer be about to leave the queue
    // when the probe runs.
    held->release();
    EXPECT_TRUE(mutex.try_lock().has_value());
  };
  testing::run_bounded(runtime, body());
}

TEST(AsyncDestroyTest, DestroyingAPrimitiveEndsItsWaits) {
  asio::io_context io;
  std::vector<std::string> outcomes;
  auto record = [&](asio::awaitable<void> wait) -> asio::awaitable<void> {
    try {
      co_await std::move(wait);
      outcomes.push_back("completed");
    } catch (const boost::system::system_error& e) {
      outcomes.push_back(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
  };
  {
    auto semaphore = std::make_unique<AsyncSemaphore>(1);
    auto queue = std::make_unique<BoundedQueue<int>>(1);
    auto lock = std::make_unique<AsyncRwLock<int>>();
    auto permit = semaphore->try_acquire();
    auto writer = lock->try_write();
    auto acquire = [](AsyncSemaphore& s) -> asio::awaitable<void> { co_await s.acquire(); };
    auto pop = [](BoundedQueue<int>& q) -> asio::awaitable<void> { co_await q.pop(); };
    auto read = [](AsyncRwLock<int>& l) -> asio::awaitable<void> { co_await l.read(); };
    asio::co_spawn(io, record(acquire(*semaphore)), asio::detached);
    asio::co_spawn(io, record(pop(*queue)), asio::detached);
    asio::co_spawn(io, record(read(*lock)), asio::detached);
    // Runs all three up to their waits. They start lazily and use references to the primitives, so
    // this must happen before the resets.
    io.poll();
    EXPECT_TRUE(outcomes.empty());
    semaphore.reset();
    queue.reset();
    // Must precede the release of `writer`: with the lock still alive, that release would admit
    // the waiting read and record "completed".
    lock.reset();
    writer.reset();  // a guard may be given back after its lock is gone
  }
  // The destructors only schedule the aborted completions; the coroutines resume and record their
  // outcomes here.
  io.run_for(30s);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"aborted", "aborted", "aborted"}));
}

}  // namespace
}  // namespace kovra::util
