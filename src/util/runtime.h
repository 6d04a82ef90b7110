#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/task.h"
#include "util/task_context.h"
#include "util/wait_queue.h"

namespace kovra::util {

// Runs `f()` on `pool` and resumes the awaiting coroutine on its own executor with f's result,
// or rethrows what f threw. The awaiting coroutine's thread is free meanwhile, so this is how
// blocking calls (SQLite, libpq, the file system) are made from coroutines. `f` runs under a
// fork of the caller's TaskContext: it sees the caller's task-local values (its log span), and
// what it sets stays its own. Results may be move-only; a reference result is returned as a copy.
//
// The wait cannot be cancelled: once started, f runs to its end. (An aborted task notices at its
// next co_await.)
template <typename F>
auto run_blocking(boost::asio::thread_pool& pool, F f)
    -> boost::asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>>;

struct RuntimeOptions {
  // Event loops, each an io_context run by one thread; 0 means one per core
  // (std::thread::hardware_concurrency(), at least 1).
  std::size_t threads = 0;
  // Threads of the blocking pool; 0 means max(4, the number of loops).
  std::size_t blocking_threads = 0;
};

// The node's runtime: N event loops, each an io_context run by one thread of its own, and a
// separate pool for blocking work, so that no loop ever blocks.
//
// A task lives on one loop: util::spawn from a loop's executor (or from a task on it) starts the
// new task on that same loop, and everything it awaits resumes there. State that one loop owns
// therefore needs no lock and no strand. Wake-ups from another loop (util's semaphores, queues,
// cancellation tokens, joins) are posted to the waiter's own loop.
//
// Members may be called from any thread unless they say otherwise.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down (see shutdown()); so it must not run on one of the runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t loop_count() const noexcept { return loops_.size(); }
  std::size_t thread_count() const noexcept { return loops_.size(); }

  // The executor of the loop that runs the calling thread when it is one of this runtime's
  // loops; otherwise the next loop in turn, so that work started from outside spreads evenly.
  boost::asio::io_context::executor_type executor() noexcept;

  // The executor of loop `index` (< loop_count()).
  boost::asio::io_context::executor_type loop_executor(std::size_t index) noexcept;

  // The index of this runtime's loop that runs the calling thread, or nullopt on any other
  // thread.
  std::optional<std::size_t> current_loop() const noexcept;

  // The first loop's io_context, for sockets opened outside a task (tests, start-up).
  boost::asio::io_context& io_context() noexcept;

  // The pool for blocking work; use it through run_blocking.
  boost::asio::thread_pool& blocking_pool() noexcept { return blocking_pool_; }

  // spawn(executor(), body, label).
  [[nodiscard]] Task spawn(boost::asio::awaitable<void> body, std::string label = {});

  // run_blocking(blocking_pool(), f).
  template <typename F>
  auto run_blocking(F f) {
    return util::run_blocking(blocking_pool_, std::move(f));
  }

  // Runs `body` as a task on the runtime (with a fork of the calling thread's TaskContext) and
  // blocks the calling thread until it ends; returns its value or rethrows its exception. For
  // threads outside the runtime (main, tests). Throws kovra::Error when called from a runtime
  // thread (it would block the runtime) or once the runtime is shut down, and when the runtime
  // shuts down before the body ends.
  template <typename T>
  T block_on(boost::asio::awaitable<T> body);

  // Stops the loops and the blocking pool and joins their threads. Coroutines that have not
  // finished are abandoned (destroyed with their io_context), as is queued blocking work.
  // Idempotent. Throws kovra::Error when called from a runtime or blocking-pool thread.
  void shutdown();

 private:
  struct Loop;

  // Runs `body`, which must not throw, as a task, and waits for it to end.
  void block_on_void(boost::asio::awaitable<void> body);
  boost::asio::awaitable<void> signal_when_done(boost::asio::awaitable<void> body,
                                                std::shared_ptr<bool> done);
  bool on_own_thread() noexcept;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_loop_{0};
  boost::asio::thread_pool blocking_pool_;

  std::mutex shutdown_mutex_;  // serialises shutdown()
  std::mutex mutex_;
  std::condition_variable changed_;  // a block_on body ended, or the runtime stopped
  bool stopped_ = false;             // guarded by mutex_
};

// Whether `executor`'s io_context is a loop of a Runtime, run by exactly one thread: work on it
// is serialised without a strand.
bool is_single_threaded_loop(const boost::asio::io_context::executor_type& executor);

// The Runtime whose loop `executor`'s io_context is, or null for any other io_context. Lets code
// that holds only its own executor (a listener) reach the runtime's other loops.
Runtime* runtime_of(const boost::asio::io_context::executor_type& executor);

// The loops of the runtime that runs an executor, in turn: what a listener or a consumer that
// holds only its own executor uses to spread the work it starts over the cores. For an executor
// that is no runtime loop (below its task's strand, see underlying_executor), every call gives
// that executor itself. One owner calls `next`; it takes no lock.
class LoopRotation {
 public:
  explicit LoopRotation(const boost::asio::any_io_executor& executor);

  // The next loop's executor, starting with loop 0; or the executor given.
  boost::asio::any_io_executor next();

 private:
  boost::asio::any_io_executor fallback_;
  Runtime* runtime_ = nullptr;
  std::size_t next_ = 0;
};

namespace detail {

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct Outcome<void> {
  std::exception_ptr error;
};

template <typename T>
boost::asio::awaitable<void> capture_outcome(boost::asio::awaitable<T> body,
                                             std::shared_ptr<Outcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      outcome->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
}

}  // namespace detail

template <typename T>
T Runtime::block_on(boost::asio::awaitable<T> body) {
  auto outcome = std::make_shared<detail::Outcome<T>>();
  block_on_void(detail::capture_outcome(std::move(body), outcome));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*outcome->value);
  }
}

template <typename F>
auto run_blocking(boost::asio::thread_pool& pool, F f)
    -> boost::asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  using Result = std::remove_cvref_t<std::invoke_result_t<F&>>;
  namespace asio = boost::asio;

  // Lives in this coroutine's frame, which stays suspended (and owned by the handler that the
  // pool holds) until the pool has written it.
  detail::Outcome<Result> outcome;
  std::shared_ptr<TaskContext> context = TaskContext::current().fork();
  auto initiation = [&pool, &outcome, &f, &context](auto handler) {
    // Work on the caller's executor keeps its io_context running while f runs.
    auto caller = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    asio::post(pool, [&outcome, &f, context = std::move(context), caller = std::move(caller),
                      handler = std::move(handler)]() mutable {
      {
        TaskContextScope scope(std::move(context));
        try {
          if constexpr (std::is_void_v<Result>) {
            f();
          } else {
            outcome.value.emplace(f());
          }
        } catch (...) {
          outcome.error = std::current_exception();
        }
      }
      detail::hand_over_releasing_work(std::move(caller), std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiation,
                                                                       asio::use_awaitable);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (std::is_void_v<Result>) {
    co_return;
  } else {
    co_return std::move(*outcome.value);
  }
}

}  // namespace kovra::util
