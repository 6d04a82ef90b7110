#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kovra::util {

namespace detail {
struct TaskState;
}

// How Task::join_with_grace ended.
struct JoinResult {
  enum class Status {
    kFinished,  // the task ended within the grace period; `outcome` is how
    kTimedOut,  // the grace period ran out; the task was aborted and its outcome discarded
  };

  Status status = Status::kFinished;
  // For kFinished: null when the body returned, else the exception it ended with (an aborted
  // task ends with boost::system::system_error carrying operation_aborted). Null for kTimedOut.
  std::exception_ptr outcome;

  bool finished() const noexcept { return status == Status::kFinished; }
  bool timed_out() const noexcept { return status == Status::kTimedOut; }
};

// A handle to a running coroutine started with spawn().
//
// Stopping a task comes in two forms. The cooperative form is a CancellationToken that the body
// checks or awaits; the body then finishes its work and returns normally. The forced form is
// abort(): the task's pending asynchronous operation ends with operation_aborted, and so does
// every later co_await of the body, so the coroutine unwinds (destructors run; asynchronous
// clean-up needs asio::this_coro::reset_cancellation_state first). Work that cannot be
// interrupted, such as run_blocking, runs to its end first. join_with_grace combines the two:
// wait for a cooperative end, then force it.
//
// Copies share one task. Dropping every handle does not stop the task: it runs to its end and
// its outcome is discarded. All members may be called from any thread, before or after the
// task has finished.
class Task {
 public:
  // An empty handle: valid() and done() are false, label() is empty, and abort() and the joins
  // throw kovra::Error.
  Task() = default;

  bool valid() const noexcept { return state_ != nullptr; }

  // The label given to spawn (for logs and diagnostics).
  const std::string& label() const;

  // Whether the body has ended (returned, thrown or unwound after abort()).
  bool done() const noexcept;

  // Asks the task to stop by force; see the class comment. Returns at once; the task ends
  // later. Does nothing once the task is done. Idempotent.
  void abort() const;

  // Waits for the task to end and gives its outcome: null when the body returned, else the
  // exception it ended with. Any number of callers may join. The wait itself supports
  // per-operation cancellation (it then throws operation_aborted and leaves the task alone).
  boost::asio::awaitable<std::exception_ptr> join() const;

  // Waits at most `grace` for the task to end. If it has not, aborts it and reports kTimedOut
  // without waiting for it to unwind. Throws operation_aborted, leaving the task alone, when the
  // wait itself is cancelled.
  boost::asio::awaitable<JoinResult> join_with_grace(std::chrono::milliseconds grace) const;

 private:
  friend Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                    std::string label);

  explicit Task(std::shared_ptr<detail::TaskState> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` as a task on `executor` and returns at once; the body never starts inside this
// call.
//
// The body runs with a fork of the spawner's TaskContext (TaskContext::current() at this call):
// it starts with the spawner's task-local values (its log span, its principal), and what it sets
// later stays its own. It runs on a strand of its own over `executor`, so its code never runs on
// two threads at once, and per-operation cancellation inside it (abort(), awaitable operators
// such as `a || b`) is safe on a multi-threaded runtime.
//
// When `executor` is the executor of another task (asio::this_coro::executor inside a task), the
// new task runs on that task's underlying executor, not on its strand: a child task runs
// alongside its parent.
Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
           std::string label = {});

// An executor on the same strand as `executor` (the executor of a task started by spawn) with a
// fork of the calling thread's TaskContext: coroutines started on it interleave with the task
// without a lock, while what they set in their context (their log spans) stays their own. For any
// other executor, `executor` with that fork.
boost::asio::any_io_executor strand_sibling_executor(const boost::asio::any_io_executor& executor);

// The executor below a task's strand and context when `executor` belongs to a task started by
// spawn (or is a ContextExecutor); otherwise `executor` itself.
boost::asio::any_io_executor underlying_executor(const boost::asio::any_io_executor& executor);

}  // namespace kovra::util
