/*
 * Checks how cancellation spreads through a tree of tokens, how waits on a token end, and what a
 * parent keeps of its children. The waiting tests register a wait on a local io_context, then
 * cancel, drop the token or let a timer win, and run the context to see the outcome. Handlers run
 * only inside poll() and run_for() on the test's own thread, so plain locals carry the results.
 * The last two tests target the parent's child list, first by heap use, then with threads racing
 * cancel().
 */
#include "util/cancellation.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::util {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""h;

TEST(CancellationTokenTest, CancellingANodeCancelsExactlyItsSubtree) {
  // root -> {a -> {a1, a2}, b}
  const struct {
    // The node to cancel, followed by the full set expected to be cancelled: "a" must reach a1 and
    // a2 but neither its parent root nor its sibling b.
    std::string cancel;
    std::set<std::string> cancelled;
  } cases[] = {
      {"root", {"root", "a", "a1", "a2", "b"}},
      {"a", {"a", "a1", "a2"}},
      {"a1", {"a1"}},
      {"b", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cancel " + c.cancel);
    std::map<std::string, CancellationToken> tree;
    tree["root"] = CancellationToken();
    tree["a"] = tree["root"].child();
    tree["a1"] = tree["a"].child();
    tree["a2"] = tree["a"].child();
    tree["b"] = tree["root"].child();

    tree[c.cancel].cancel();
    tree[c.cancel].cancel();  // idempotent

    for (const auto& [name, token] : tree) {
      EXPECT_EQ(token.is_cancelled(), c.cancelled.count(name) == 1) << name;
    }
  }
}

TEST(CancellationTokenTest, ChildOfACancelledTokenStartsCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
  // The inner child was never linked into root's list, so the flag must pass on from one creation
  // to the next.
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancellationTokenTest, CopiesShareOneState) {
  CancellationToken token;
  const CancellationToken copy = token;
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(token, copy);
  EXPECT_FALSE(token == CancellationToken());
}

TEST(CancellationTokenTest, WaiterIsWokenByCancelFromAnotherThread) {
  asio::io_context io;
  CancellationToken root;
  // The middle token is a temporary, yet cancel() can still reach the grandchild through it,
  // because a child's state holds its parent's state strongly.
  const CancellationToken grandchild = root.child().child();
  bool woken = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await grandchild.cancelled();
    woken = true;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();  // suspended in cancelled()
  ASSERT_FALSE(woken);

  // Starts true so that the check below fails unless the thread stored its reading; join() then
  // makes that reading visible here.
  bool woken_inside_cancel = true;
  std::thread canceller([&] {
    root.cancel();
    // The waiter resumes on its own executor, which no thread runs yet.
    woken_inside_cancel = woken;
  });
  canceller.join();
  EXPECT_FALSE(woken_inside_cancel);

  io.run_for(30s);
  EXPECT_TRUE(woken);
}

TEST(CancellationTokenTest, WaitOnACancelledTokenCompletesAtOnce) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  bool woken = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await token.cancelled();
    woken = true;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();  // no timer involved: only ready handlers run
  EXPECT_TRUE(woken);
}

TEST(CancellationTokenTest, CancelledOrTimerEndsWithWhicheverComesFirst) {
  const struct {
    const char* name;
    bool cancel_first;
    std::chrono::milliseconds timer;
    // Index of the operand that ended first, in the variant that operator|| returns: 0 for the
    // token, 1 for the timer.
    std::size_t winner;
  } cases[] = {
      {"timer wins", false, 1ms, 1},
      {"cancellation wins", true, 1h, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    CancellationToken token;
    if (c.cancel_first) token.cancel();
    std::optional<std::size_t> winner;
    auto race = [&]() -> asio::awaitable<void> {
      // The 1h timer outlasts the 30s given to run_for(), so in that case only the token can
      // produce a winner.
      asio::steady_timer timer(co_await asio::this_coro::executor, c.timer);
      const auto result = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
      winner = result.index();
    };
    asio::co_spawn(io, race(), asio::detached);
    io.run_for(30s);

    EXPECT_EQ(winner, c.winner);
    // The loser was cancelled and left nothing holding work: a wait still registered with the
    // token, or a timer still pending, would keep the io_context from running out of work.
    EXPECT_TRUE(io.stopped());
    token.cancel();
  }
}

TEST(CancellationTokenTest, EveryCancellationTypeEndsAWait) {
  const asio::cancellation_type types[] = {asio::cancellation_type::terminal,
                                           asio::cancellation_type::partial,
                                           asio::cancellation_type::total};
  for (const auto type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    asio::io_context io;
    CancellationToken token;
    asio::cancellation_signal signal;
    std::vector<boost::system::error_code> results;
    token.async_wait(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(io, [&](boost::system::error_code error) {
          results.push_back(error);
        })));
    io.poll();
    EXPECT_TRUE(results.empty());

    // emit() aborts the wait through the bound slot, but the handler runs only in the next poll(),
    // because its executor is io's.
    signal.emit(type);
    io.poll();
    token.cancel();  // must not reach the wait a second time
    io.poll();

    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], asio::error::operation_aborted);
  }
}

TEST(CancellationTokenTest, WaitEndsAbortedWhenTheLastHandleGoes) {
  asio::io_context io;
  std::optional<boost::system::error_code> result;
  {
    CancellationToken token;
    // The handler captures no token, so leaving this block destroys the state with the wait still
    // queued, and the destructor completes it with operation_aborted.
    token.async_wait(
        asio::bind_executor(io, [&](boost::system::error_code error) { result = error; }));
  }
  io.run_for(30s);
  EXPECT_EQ(result, asio::error::operation_aborted);
}

TEST(CancellationTokenTest, DroppedChildrenAreNotKeptByTheParent) {
  CancellationToken root;
  const auto in_use = [] { return mallinfo2().uordblks; };
  const auto before = in_use();
  for (int i = 0; i < 200'000; ++i) {
    const CancellationToken child = root.child();
    const CancellationToken grandchild = child.child();
  }
  // The limit is 1,048,576 bytes for 200,000 rounds, about 5 bytes a round, so even one 8-byte
  // pointer kept per round (1.6 MB) would fail. The comparison guards the unsigned subtraction
  // when usage has fallen.
  const auto after = in_use();
  // A parent that kept anything per child would have grown by megabytes.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{1} << 20);

  const CancellationToken survivor = root.child();
  root.cancel();  // walks what the parent still knows of: must not touch dropped children
  EXPECT_TRUE(survivor.is_cancelled());
}

TEST(CancellationTokenTest, ChildrenMadeAndDroppedWhileTheParentIsCancelled) {
  CancellationToken root;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::vector<CancellationToken>> kept(4);
  for (std::size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 5'000; ++i) {
        CancellationToken child = root.child();
        CancellationToken grandchild = child.child();
        // Keeps 500 of the 5,000 grandchildren in each thread; their parents survive through them,
        // while the other pairs are destroyed, possibly as root.cancel() walks the list.
        if (i % 10 == 0) kept[t].push_back(grandchild);
      }
    });
  }
  go.store(true);
  root.cancel();
  for (auto& thread : threads) thread.join();

  // Whether made before or after the cancel, every child still alive is cancelled.
  for (const auto& tokens : kept) {
    // child() checks the flag and links under the parent's mutex, so a new token is either in the
    // list that cancel() walks or born cancelled.
    for (const auto& token : tokens) ASSERT_TRUE(token.is_cancelled());
  }
}

}  // namespace
}  // namespace kovra::util
