/*
 * Tests the connection pool and the per-loop pools with fake connections that do no I/O. A test
 * thread drives coroutines on a runtime through run_bounded, while the opener, the pings and the
 * destructors of the fakes report to a shared Journal, which also holds the switches for failures
 * and a manual clock. Connections are numbered from 1 in opening order, so an id tells whether a
 * lease got a reused connection or a new one. Closing happens on another thread, so a test that
 * expects it waits on the journal instead of reading the counter at once.
 */
#include "control/kv/pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/log.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::kv {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::run_bounded;

// The log target of the span that the slow-acquisition test opens around its acquire call.
constinit telemetry::LogTarget kTestLog{"kovra::control::kv::pool_test"};

// What the fake connections of one test did.
struct Journal {
  // Also the source of the connection ids: the opener increments it and uses the new value, so the
  // first connection is 1 and 0 can stand for none.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> ping_result{true};
  std::atomic<bool> ping_throws{false};
  std::atomic<bool> ping_blocks{false};
  std::atomic<bool> fail_open{false};
  // Once set it stays set, so one check at the end of a test covers the opener and blocking ping
  // calls made so far.
  std::atomic<bool> blocking_on_runtime_thread{false};
  // Must be set before the opener runs, because note_blocking_call dereferences it. A test that
  // replaces the journal or uses a runtime of its own sets it again.
  util::Runtime* runtime = nullptr;

  // Called from the destructor of a connection, whose own reference keeps the journal alive until
  // the notification is done, even if the fixture has moved on to another journal.
  void note_closed() {
    {
      // The counter is atomic, but the increment still needs the mutex: without it, a closing
      // could fall between the waiter's test of the predicate and its sleep, and the wake-up would
      // be lost.
      std::lock_guard lock(mutex);
      ++closed;
    }
    changed.notify_all();
  }
  // Whether `count` connections have been closed within a generous bound (closing happens on
  // the blocking pool, after the call that caused it has returned).
  bool wait_closed(int count) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so connections closed before the call count too. It
    // asks for at least `count`, and a false result means the bound ran out.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return closed >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;

  // A clock that moves only when a test says so.
  std::atomic<std::int64_t> now_ms{0};
  std::atomic<std::int64_t> open_takes_ms{0};  // the clock moves this much while opening

  // Records a call that may block if it runs on a thread of the runtime's io_context. It only sets
  // a flag, so the test thread can report the failure later.
  void note_blocking_call() {
    if (runtime->io_context().get_executor().running_in_this_thread()) {
      blocking_on_runtime_thread = true;
    }
  }
};

class FakeConnection final : public PooledConnection {
 public:
  // Shares ownership of the journal, since the pool may destroy a connection on the blocking pool
  // after the test has let go of that journal.
  FakeConnection(std::shared_ptr<Journal> journal, int id)
      : journal_(std::move(journal)), id_(id) {}
  ~FakeConnection() override { journal_->note_closed(); }

  // The thread is checked only for a ping that claims to block, because the pool may run the other
  // kind inline on a runtime thread. A throw takes precedence over `ping_result`.
  bool ping() override {
    if (journal_->ping_blocks) journal_->note_blocking_call();
    if (journal_->ping_throws) throw Error("connection reset");
    return journal_->ping_result;
  }
  bool ping_blocks() const noexcept override { return journal_->ping_blocks; }

  int id() const { return id_; }

 private:
  std::shared_ptr<Journal> journal_;
  int id_;
};

using FakePool = ConnectionPool<FakeConnection>;
using FakeLoopPools = LoopPools<FakeConnection>;

// Supplies options, an opener and blocking helpers that share one journal. `journal_` is declared
// after `runtime_`, so both exist when the constructor body links them.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() { journal_->runtime = &runtime_; }

  // The clock captures the journal that is current at the time of the call. A test that replaces
  // `journal_` must do so before it calls this or opener(), or the pool would follow the old clock
  // while advance() moves the new one.
  PoolOptions options(std::uint32_t max_connections) const {
    PoolOptions options;
    options.max_connections = max_connections;
    options.clock = [journal = journal_] {
      return std::chrono::steady_clock::time_point(milliseconds(journal->now_ms.load()));
    };
    return options;
  }

  // The steps have an order: the thread is checked even when the opening then fails, and a failed
  // opening neither moves the clock nor uses up an id. Moving the clock here makes the acquisition
  // in progress appear to take `open_takes_ms`.
  FakePool::Opener opener() const {
    return [journal = journal_] {
      journal->note_blocking_call();
      if (journal->fail_open) throw Error("unable to open database file");
      journal->now_ms += journal->open_takes_ms.load();
      return std::make_unique<FakeConnection>(journal, ++journal->opened);
    };
  }

  FakePool open_pool(PoolOptions pool_options) {
    return run_bounded(runtime_, FakePool::open(runtime_, std::move(pool_options), opener()));
  }

  // Blocks the test thread until the acquisition ends, and rethrows its error there. The pool is
  // passed as a parameter because a coroutine copies its parameters into its frame, whereas
  // captures would stay in the lambda object.
  FakePool::Lease acquire(const FakePool& pool) {
    auto body = [](FakePool pool) -> asio::awaitable<FakePool::Lease> {
      co_return co_await pool.acquire();
    };
    return run_bounded(runtime_, body(pool));
  }

  // Moves the manual clock only. A pool with default options reads the real clock and does not
  // notice.
  void advance(milliseconds by) { journal_->now_ms += by.count(); }

  util::Runtime runtime_{util::RuntimeOptions{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

TEST_F(PoolTest, OpeningMakesOneIdleConnectionAtOnce) {
  FakePool pool = open_pool(options(3));
  EXPECT_EQ(journal_->opened, 1);
  EXPECT_EQ(pool.counts().size, 1u);
  EXPECT_EQ(pool.counts().idle, 1u);
  EXPECT_FALSE(journal_->blocking_on_runtime_thread) << "the opener ran on a runtime thread";
}

TEST_F(PoolTest, OpeningFailsWithTheOpenersError) {
  journal_->fail_open = true;
  try {
    open_pool(options(3));
    FAIL() << "expected an error";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "unable to open database file");
    // No causes means that the pool passed the opener's error on without wrapping it in context of
    // its own.
    EXPECT_TRUE(error.causes().empty());
  }
}

TEST_F(PoolTest, RefusesAPoolWithoutRoom) { EXPECT_THROW(open_pool(options(0)), Error); }

TEST_F(PoolTest, ReusesAnIdleConnectionAndOpensOnlyWhenNoneIsIdle) {
  FakePool pool = open_pool(options(3));
  {
    FakePool::Lease first = acquire(pool);
    EXPECT_EQ(first->id(), 1);
    EXPECT_EQ(pool.counts().size, 1u);
    EXPECT_EQ(pool.counts().idle, 0u);

    FakePool::Lease second = acquire(pool);
    EXPECT_EQ(second->id(), 2);
    EXPECT_EQ(pool.counts().size, 2u);
  }
  EXPECT_EQ(pool.counts().idle, 2u);
  // The connection given back last is handed out first.
  FakePool::Lease again = acquire(pool);
  // Locals are destroyed in reverse order, so `second` returned connection 2 before `first`
  // returned connection 1, which makes 1 the latest.
  EXPECT_EQ(again->id(), 1);
  EXPECT_EQ(journal_->opened, 2);
  EXPECT_EQ(journal_->closed, 0);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  // Declared before the pool, so that it is destroyed after it: a runtime must outlive its pools.
  util::Runtime single{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  journal_->runtime = &single;
  auto pool = run_bounded(single, FakePool::open(single, options(1), opener()));

  auto body = [](FakePool pool, util::Runtime& runtime) -> asio::awaitable<std::vector<int>> {
    auto order = std::make_shared<std::vector<int>>();
    FakePool::Lease held = co_await pool.acquire();
    std::vector<util::Task> waiters;
    for (int i = 0; i < 5; ++i) {
      auto waiter = [](FakePool pool, std::shared_ptr<std::vector<int>> order,
                       int i) -> asio::awaitable<void> {
        FakePool::Lease lease = co_await pool.acquire();
        order->push_back(i);  // one runtime thread: no data race
      };
      waiters.push_back(runtime.spawn(waiter(pool, order, i)));
    }
    held.release();
    for (auto& waiter : waiters) {
      // A failure inside a waiter surfaces only through join, so it is rethrown here to reach the
      // test.
      if (auto error = co_await waiter.join()) std::rethrow_exception(error);
    }
    co_return *order;
  };
  // With a single connection, a waiter records its number while it holds the only lease, so the
  // recorded order is the order of service.
  EXPECT_THAT(run_bounded(single, body(pool, single)), ::testing::ElementsAre(0, 1, 2, 3, 4));
}

// Many more callers than connections on one runtime thread: a waiting caller must hold no thread,
// or the first waiter would block the only thread and nobody could give a connection back.
TEST_F(PoolTest, WaitersHoldNoThread) {
  util::Runtime single{util::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  journal_->runtime = &single;
  auto pool = run_bounded(single, FakePool::open(single, options(2), opener()));

  auto body = [](FakePool pool, util::Runtime& runtime) -> asio::awaitable<int> {
    auto served = std::make_shared<std::atomic<int>>(0);
    std::vector<util::Task> callers;
    for (int i = 0; i < 40; ++i) {
      auto caller = [](FakePool pool, std::shared_ptr<std::atomic<int>> served,
                       util::Runtime& runtime) -> asio::awaitable<void> {
        FakePool::Lease lease = co_await pool.acquire();
        auto work = [] {};
        co_await runtime.run_blocking(std::move(work));  // hold it across a suspension
        ++*served;
      };
      callers.push_back(runtime.spawn(caller(pool, served, runtime)));
    }
    for (auto& caller : callers) {
      if (auto error = co_await caller.join()) std::rethrow_exception(error);
    }
    co_return served->load();
  };
  EXPECT_EQ(run_bounded(single, body(pool, single)), 40);
  // The 40 callers share the two permits, so connections must be reused: the one from opening the
  // pool and at most one more.
  EXPECT_LE(journal_->opened, 2);
  EXPECT_LE(pool.counts().size, 2u);
}

TEST_F(PoolTest, AWaitThatOutlastsTheAcquireTimeoutFails) {
  PoolOptions pool_options = options(1);
  // This is real time: the manual clock of the options governs the idle, lifetime and slow-acquire
  // rules, not the timed wait.
  pool_options.acquire_timeout = milliseconds(20);
  FakePool pool = open_pool(std::move(pool_options));
  FakePool::Lease held = acquire(pool);
  try {
    acquire(pool);
    FAIL() << "expected a time-out";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), kPoolTimedOut);
    EXPECT_TRUE(error.causes().empty());
  }
  // The abandoned wait left its place: the connection goes to the next caller.
  held.release();
  // The temporary lease lives until the end of the full expression, so the id is read while the
  // connection is still leased.
  EXPECT_EQ(acquire(pool)->id(), 1);
}

TEST_F(PoolTest, AnAbortedWaiterLeavesNoPermitBehind) {
  FakePool pool = open_pool(options(1));
  FakePool::Lease held = acquire(pool);
  auto waiter = [](FakePool pool) -> asio::awaitable<void> {
    FakePool::Lease lease = co_await pool.acquire();
    ADD_FAILURE() << "the aborted waiter got a connection";
  };
  util::Task task = runtime_.spawn(waiter(pool));
  task.abort();
  auto join = [](util::Task task) -> asio::awaitable<bool> {
    co_return co_await task.join() != nullptr;
  };
  // A non-null result means that the task ended with an exception. Joining before the release
  // makes sure the waiter has gone before the connection becomes free.
  EXPECT_TRUE(run_bounded(runtime_, join(task)));
  held.release();
  // The pool has one permit. Had the aborted waiter kept it, this call would fail after the
  // acquire timeout instead of getting connection 1.
  EXPECT_EQ(acquire(pool)->id(), 1);
}

TEST_F(PoolTest, AClosedPoolRefusesCallersAndClosesItsConnections) {
  FakePool pool = open_pool(options(2));
  FakePool::Lease held = acquire(pool);
  FakePool::Lease idle = acquire(pool);
  idle.release();
  pool.close();
  EXPECT_TRUE(pool.is_closed());
  try {
    acquire(pool);
    FAIL() << "expected an error";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), kPoolClosed);
  }
  // Only connection 2, the idle one, is closed at this point; connection 1 is still leased and
  // must survive until its release.
  EXPECT_TRUE(journal_->wait_closed(1));
  EXPECT_EQ(pool.counts().idle, 0u);
  held.release();  // closed as it comes back
  EXPECT_TRUE(journal_->wait_closed(2));
  EXPECT_EQ(pool.counts().idle, 0u);
}

// An idle connection that fails its check is closed and replaced, whether the check says no,
// throws, or runs on the blocking pool.
TEST_F(PoolTest, AConnectionThatFailsItsPingIsReplaced) {
  struct Case {
    const char* name;
    bool result;
    bool throws;
    bool blocks;
  };
  const Case cases[] = {
      {"ping says no", false, false, false},
      {"ping throws", true, true, false},
      {"blocking ping says no", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new journal per case resets counters, switches and clock, so the ids start at 1 again. It
    // must be in place before options() and opener() capture it.
    journal_ = std::make_shared<Journal>();
    journal_->runtime = &runtime_;
    FakePool pool = open_pool(options(2));
    journal_->ping_result = c.result;
    journal_->ping_throws = c.throws;
    journal_->ping_blocks = c.blocks;
    FakePool::Lease lease = acquire(pool);
    // The ping switches are still set to fail, so getting connection 2 also shows that a newly
    // opened connection is handed out without a ping.
    EXPECT_EQ(lease->id(), 2);
    EXPECT_EQ(journal_->opened, 2);
    EXPECT_TRUE(journal_->wait_closed(1));
    EXPECT_FALSE(journal_->blocking_on_runtime_thread);
  }
}

TEST_F(PoolTest, AHealthyIdleConnectionIsPingedAndReused) {
  FakePool pool = open_pool(options(2));
  journal_->ping_blocks = true;
  EXPECT_EQ(acquire(pool)->id(), 1);
  EXPECT_FALSE(journal_->blocking_on_runtime_thread) << "a blocking ping ran on a runtime thread";
}

// try_acquire_idle hands out only what acquire would hand out without waiting, and otherwise
// takes nothing: no permit, no idle connection, nothing opened.
TEST_F(PoolTest, TryAcquireIdleTakesAnIdleConnectionOrNothing) {
  struct Case {
    const char* name;
    std::uint32_t max_connections;
    bool hold_one;  // a lease of the pool's first connection is held meanwhile
    bool ping_blocks;
    bool ping_result;
    bool close;
    int handed_out;  // the connection's id, 0 for none
    std::uint64_t idle_after;
  };
  // A connection whose ping would block is left idle, hence 1 afterwards. One whose ping says no
  // is closed, hence 0. With none idle there is room for a second connection, yet none may be
  // opened.
  const Case cases[] = {
      {"an idle connection", 2, false, false, true, false, 1, 0},
      {"none idle", 2, true, false, true, false, 0, 0},
      {"no permit free", 1, true, false, true, false, 0, 0},
      {"its ping would block", 2, false, true, true, false, 0, 1},
      {"its ping says no", 2, false, false, false, false, 0, 0},
      {"a closed pool", 2, false, false, true, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = std::make_shared<Journal>();
    journal_->runtime = &runtime_;
    FakePool pool = open_pool(options(c.max_connections));
    FakePool::Lease held;
    if (c.hold_one) held = acquire(pool);
    // Set after the held lease is taken, so that acquiring it is not affected by the case's ping
    // settings.
    journal_->ping_blocks = c.ping_blocks;
    journal_->ping_result = c.ping_result;
    if (c.close) pool.close();
    std::optional<FakePool::Lease> lease = pool.try_acquire_idle();
    EXPECT_EQ(lease ? (*lease)->id() : 0, c.handed_out);
    EXPECT_EQ(pool.counts().idle, c.idle_after);
    EXPECT_EQ(journal_->opened, 1);
    EXPECT_FALSE(journal_->blocking_on_runtime_thread);
  }
}

TEST_F(PoolTest, ConnectionsPastTheirLifetimeOrIdleTimeoutAreNotHandedOut) {
  struct Case {
    const char* name;
    milliseconds idle_for;    // how long it lies idle before the next acquire
    milliseconds in_use_for;  // how long it was in use before it came back
    bool replaced;
  };
  // Both limits apply from the exact value on: 10 minutes idle is too long, and so is an age of 30
  // minutes. In the third case 21 minutes in use plus 9 idle make 30, so the lifetime rule alone
  // rejects the connection.
  const Case cases[] = {
      {"fresh", std::chrono::minutes(9), milliseconds(0), false},
      {"idle too long", std::chrono::minutes(10), milliseconds(0), true},
      {"too old when handed out", std::chrono::minutes(9), std::chrono::minutes(21), true},
      {"too old when given back", milliseconds(0), std::chrono::minutes(30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = std::make_shared<Journal>();
    journal_->runtime = &runtime_;
    FakePool pool = open_pool(options(2));
    {
      FakePool::Lease lease = acquire(pool);
      advance(c.in_use_for);
    }
    advance(c.idle_for);
    EXPECT_EQ(acquire(pool)->id(), c.replaced ? 2 : 1);
  }
}

TEST_F(PoolTest, AnIdleConnectionClosesByItselfAfterTheIdleTimeout) {
  PoolOptions pool_options;  // the real clock
  pool_options.max_connections = 2;
  pool_options.idle_timeout = milliseconds(20);
  FakePool pool = run_bounded(runtime_, FakePool::open(runtime_, pool_options, opener()));
  // No call touches the pool between opening and this wait, so the closing must come from the
  // pool's own reaping on its loop.
  EXPECT_TRUE(journal_->wait_closed(1));
  EXPECT_EQ(pool.counts().idle, 0u);
  EXPECT_EQ(acquire(pool)->id(), 2);
}

TEST_F(PoolTest, ADiscardedConnectionIsClosedNotReused) {
  FakePool pool = open_pool(options(2));
  {
    FakePool::Lease lease = acquire(pool);
    lease.discard();
  }
  EXPECT_TRUE(journal_->wait_closed(1));
  EXPECT_EQ(acquire(pool)->id(), 2);
}

TEST_F(PoolTest, ASlowAcquisitionIsLoggedAsAWarningInsideTheCallersSpan) {
  testing::CapturedLog log("warn");
  FakePool pool = open_pool(options(3));
  // Takes the only idle connection, so the next acquire has to open one and the clock moves during
  // it.
  FakePool::Lease held = acquire(pool);
  journal_->open_takes_ms = 2001;
  auto body = [](FakePool pool) -> asio::awaitable<void> {
    telemetry::Span span(kTestLog, telemetry::Level::warn, "Caller.op", {});
    FakePool::Lease lease = co_await pool.acquire();
  };
  run_bounded(runtime_, body(pool));
  const std::string text = log.text();
  EXPECT_THAT(text, ::testing::HasSubstr("WARN Caller.op: kovra::control::kv::pool: "
                                         "connection acquisition took longer than the "
                                         "slow-acquire threshold acquired_after_ms=2001 "
                                         "slow_acquire_threshold_ms=2000"));

  // At the threshold itself nothing is logged.
  FakePool::Lease second = acquire(pool);
  journal_->open_takes_ms = 2000;
  EXPECT_EQ(acquire(pool)->id(), 3);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(LoopShareTest, SpreadsTheTotalEvenlyWithAtLeastOnePerLoop) {
  struct Case {
    std::uint32_t total;
    std::size_t loops;
    std::vector<std::uint32_t> shares;
  };
  // For 10 over 4 the even share is 2 with 2 left over, so the first two loops get 3. For 3 over 5
  // the last two would get 0 and are raised to 1, giving 5 in total. The largest 32-bit total
  // checks that the division does not overflow.
  const Case cases[] = {
      {10, 1, {10}},
      {10, 2, {5, 5}},
      {10, 3, {4, 3, 3}},
      {10, 4, {3, 3, 2, 2}},
      {1, 3, {1, 1, 1}},
      {3, 5, {1, 1, 1, 1, 1}},
      {4294967295u, 2, {2147483648u, 2147483647u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " over " << c.loops);
    std::vector<std::uint32_t> shares;
    for (std::size_t loop = 0; loop < c.loops; ++loop) {
      shares.push_back(loop_share(c.total, c.loops, loop));
    }
    EXPECT_EQ(shares, c.shares);
  }
}

// Runs the pools on a second runtime with three loops. The base constructor points the journal at
// its own runtime first, so this constructor redirects it for the thread check.
class LoopPoolsTest : public PoolTest {
 protected:
  LoopPoolsTest() { journal_->runtime = &loops_; }

  FakeLoopPools open_loop_pools(PoolOptions pool_options) {
    return run_bounded(loops_, FakeLoopPools::open(loops_, std::move(pool_options), opener()));
  }

  util::Runtime loops_{util::RuntimeOptions{.threads = 3, .blocking_threads = 2}};
};

// Takes a connection on loop `loop`: it must come from that loop's pool and from no other.
asio::awaitable<void> draw_on(FakeLoopPools pools, std::size_t loop) {
  const FakePool* pool = pools.current();
  EXPECT_EQ(pool, &pools.pool(loop));
  // EXPECT_EQ does not end the coroutine, so a null pool must be caught before it is dereferenced.
  if (pool == nullptr) co_return;
  FakePool::Lease lease = co_await pool->acquire();
  // While the lease is held, only this loop's pool has lost its idle connection. The lease ends
  // with the coroutine, so the pool is full again before the next loop is tried.
  for (std::size_t other = 0; other < pools.loop_count(); ++other) {
    EXPECT_EQ(pools.pool(other).counts().idle, other == loop ? 0u : 1u) << "pool " << other;
  }
}

TEST_F(LoopPoolsTest, EachLoopDrawsFromAPoolOfItsOwn) {
  FakeLoopPools pools = open_loop_pools(options(4));
  ASSERT_EQ(pools.loop_count(), 3u);
  EXPECT_EQ(journal_->opened, 3);
  EXPECT_FALSE(journal_->blocking_on_runtime_thread) << "an opener ran on a loop";
  // 4 over 3 loops is 1 each with 1 left over, which goes to the first loop.
  const std::uint32_t shares[] = {2, 1, 1};
  for (std::size_t loop = 0; loop < 3; ++loop) {
    EXPECT_EQ(pools.pool(loop).options().max_connections, shares[loop]);
    EXPECT_EQ(pools.pool(loop).counts().idle, 1u);
  }
  // The test thread belongs to no loop.
  EXPECT_EQ(pools.current(), nullptr);

  for (std::size_t loop = 0; loop < 3; ++loop) {
    SCOPED_TRACE(loop);
    // Naming the loop's executor puts the coroutine on that loop's thread, which is what current()
    // looks up.
    run_bounded(asio::any_io_executor(loops_.loop_executor(loop)), draw_on(pools, loop));
  }
  EXPECT_EQ(journal_->opened, 3) << "every loop had an idle connection of its own";
}

// One loop that cannot open its connection fails the whole opening, with the opener's error,
// and the connections the other loops opened are closed.
TEST_F(LoopPoolsTest, OpeningFailsWholeWhenOneLoopFails) {
  // The atomic increment gives the number 2 to exactly one of the three openings, whichever loop
  // it serves, so the test does not depend on their order. The other two succeed and must be
  // closed again.
  auto fail_second = [journal = journal_]() -> std::unique_ptr<FakeConnection> {
    const int id = ++journal->opened;
    if (id == 2) throw Error("too many connections for role");
    return std::make_unique<FakeConnection>(journal, id);
  };
  try {
    run_bounded(loops_, FakeLoopPools::open(loops_, options(3), fail_second));
    FAIL() << "expected an error";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "too many connections for role");
  }
  EXPECT_TRUE(journal_->wait_closed(2));
}

// Callers on every loop at once, more of them than connections: each loop's waiters are served
// by its own pool, which never grows past its share.
TEST_F(LoopPoolsTest, CallersOnSeveralLoopsAtOnceStayWithinTheirShares) {
  FakeLoopPools pools = open_loop_pools(options(5));  // shares 2, 2, 1
  // The handle is taken by value because `pool` refers into the vector it shares, which must stay
  // alive across the suspensions.
  auto caller = [](FakeLoopPools pools, std::shared_ptr<std::atomic<int>> served,
                   std::size_t loop) -> asio::awaitable<void> {
    const FakePool& pool = pools.pool(loop);
    for (int round = 0; round < 20; ++round) {
      FakePool::Lease lease = co_await pool.acquire();
      EXPECT_LE(pool.counts().size, pool.options().max_connections);
      // Holds the connection across a suspension, so that the other callers wait.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++*served;
    }
  };
  auto all = [](util::Runtime& runtime, FakeLoopPools pools,
                decltype(caller) caller) -> asio::awaitable<int> {
    auto served = std::make_shared<std::atomic<int>>(0);
    std::vector<util::Task> tasks;
    for (std::size_t loop = 0; loop < runtime.loop_count(); ++loop) {
      for (int i = 0; i < 6; ++i) {
        tasks.push_back(util::spawn(runtime.loop_executor(loop), caller(pools, served, loop)));
      }
    }
    for (const util::Task& task : tasks) {
      if (auto error = co_await task.join()) std::rethrow_exception(error);
    }
    co_return served->load();
  };
  // Three loops with 6 callers of 20 rounds each make 360 leases; a lost wake-up or a leaked
  // permit would leave callers waiting and the total short.
  EXPECT_EQ(run_bounded(loops_, all(loops_, pools, caller)), 3 * 6 * 20);
  // The shares 2, 2 and 1 add up to 5, and none of these connections expires or is discarded, so
  // none needs replacing.
  EXPECT_LE(journal_->opened, 5);
}

}  // namespace
}  // namespace kovra::control::kv
