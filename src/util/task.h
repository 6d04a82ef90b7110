#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "util/error.h"

namespace kovra::util {

namespace detail {
struct TaskState;

// While it lives, this thread destroys the tasks that a stopping runtime abandons: the handles
// and groups they hold are dropped without fault (see Task).
class AbandoningTasks {
 public:
  AbandoningTasks() noexcept;
  ~AbandoningTasks();
  AbandoningTasks(const AbandoningTasks&) = delete;
  AbandoningTasks& operator=(const AbandoningTasks&) = delete;

 private:
  bool outer_;
};
}  // namespace detail

// How Task::join_with_grace ended.
struct JoinResult {
  enum class Status {
    kFinished,  // the task ended within the grace period; `outcome` is how
    kTimedOut,  // the grace period ran out; the task was aborted and given up (Task::detach)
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
// Copies share one task. A task has an owner that waits for its end: whoever holds its handle
// joins it (or a TaskGroup does, see below), so that nothing it uses goes away while it runs.
// Dropping the last handle of a task that still runs is a fault of the owner, unless the task
// was given up with detach(): the task runs on to its end all the same, but the drop is reported
// (a line on standard error, counted by ownership_faults()). A task may drop its own handle (an
// object it keeps alive holds it), and the handles of the tasks a stopping runtime abandons are
// no fault either. All members may be called from any thread, before or after the task has
// finished.
class Task {
 public:
  // An empty handle: valid() and done() are false, label() is empty, and abort(), detach() and
  // the joins throw kovra::Error.
  Task() = default;
  Task(const Task& other) noexcept;
  Task(Task&& other) noexcept = default;
  Task& operator=(const Task& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  bool valid() const noexcept { return state_ != nullptr; }

  // The label given to spawn (for logs and diagnostics).
  const std::string& label() const;

  // Whether the body has ended (returned, thrown or unwound after abort()).
  bool done() const noexcept;

  // Whether abort() was called before the task ended: an outcome with the shape of an abort is
  // then the abort's (see is_aborted).
  bool abort_requested() const noexcept;

  // Asks the task to stop by force; see the class comment. Returns at once; the task ends
  // later. Does nothing once the task is done. Idempotent.
  void abort() const;

  // Gives the task up: it runs to its end, nobody waits for it, its outcome is discarded, and
  // dropping its handles is no fault. Only for a task that uses nothing its spawner owns, or
  // whose end its spawner learns otherwise. Idempotent.
  void detach() const;

  // Waits for the task to end and gives its outcome: null when the body returned, else the
  // exception it ended with. Any number of callers may join. The wait itself supports
  // per-operation cancellation (it then throws operation_aborted and leaves the task alone).
  boost::asio::awaitable<std::exception_ptr> join() const;

  // Waits for the task to end and gives its outcome, as join() does, for a task that must have
  // ended before its owner goes on (its body uses the owner's frame). When the owner is aborted
  // during the wait, the task is aborted as well and the wait goes on until it has unwound;
  // then this throws Aborted.
  boost::asio::awaitable<std::exception_ptr> join_or_abort() const;

  // Waits at most `grace` for the task to end. If it has not, aborts it and reports kTimedOut
  // without waiting for it to unwind: the task is then given up, as by detach(). Throws
  // operation_aborted, leaving the task alone, when the wait itself is cancelled.
  boost::asio::awaitable<JoinResult> join_with_grace(std::chrono::milliseconds grace) const;

 private:
  friend class TaskGroup;
  friend Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                    std::string label);
  friend Task spawn_beside(const boost::asio::any_io_executor& executor,
                           boost::asio::awaitable<void> body, std::string label);

  explicit Task(std::shared_ptr<detail::TaskState> state) noexcept;
  // Gives up this handle's share of the task; see the class comment.
  void release() noexcept;

  std::shared_ptr<detail::TaskState> state_;
};

// How many times, since the process started, the last handle of a task was dropped while the
// task ran, neither joined nor detached, or a TaskGroup was destroyed while tasks of it ran (see
// Task and TaskGroup). Each one is also reported on standard error when it happens, in one line
// that starts with kOwnershipFaultReport.
std::size_t ownership_faults() noexcept;
inline constexpr std::string_view kOwnershipFaultReport = "kovra: ownership fault: ";

// For an owner that holds the handles of its children itself rather than in a TaskGroup (empty
// handles are skipped). join_all_or_abort waits until every task of `tasks` has ended, as
// Task::join_or_abort does for one: when the caller is aborted during the wait, the tasks are
// aborted as well, the wait goes on until they have unwound, and this then throws Aborted.
// abort_and_join aborts them first.
boost::asio::awaitable<void> join_all_or_abort(std::vector<Task> tasks);
boost::asio::awaitable<void> abort_and_join(std::vector<Task> tasks);

// Starts `body` as a task on `executor` and returns without waiting for it. Called on the thread
// of the loop the task goes to, the body starts inside this call and runs to its first suspension
// (or its end) before the call returns; elsewhere it starts later.
//
// The body runs with a fork of the spawner's TaskContext (TaskContext::current() at this call):
// it starts with the spawner's task-local values (its log span, its principal), and what it sets
// later stays its own. Its code never runs on two threads at once, so per-operation cancellation
// inside it (abort(), awaitable operators such as `a || b`) is safe: on a runtime loop the
// loop's one thread serialises it; on any other executor it runs on a strand of its own.
//
// When `executor` is the executor of another task (asio::this_coro::executor inside a task), the
// new task runs on that task's underlying executor (its loop), not on its strand: a child task
// runs alongside its parent, on the same loop.
[[nodiscard]] Task spawn(const boost::asio::any_io_executor& executor,
                         boost::asio::awaitable<void> body, std::string label = {});

// Starts `body` as a task on the same loop or strand as `executor`, the executor of a task
// started by spawn (asio::this_coro::executor inside it); the body starts as spawn's does.
// Unlike spawn, which gives a child on a strand-run executor a strand of its own, the new task
// never runs at the same time as that task: the two may share state that is not thread-safe (a
// socket). For any other executor, the task runs on `executor` itself. The body runs with a
// fork of the spawner's TaskContext.
[[nodiscard]] Task spawn_beside(const boost::asio::any_io_executor& executor,
                                boost::asio::awaitable<void> body, std::string label = {});

// An executor on the same loop or strand as `executor` (the executor of a task started by spawn),
// with a
// fork of the calling thread's TaskContext: coroutines started on it interleave with the task
// without a lock, while what they set in their context (their log spans) stays their own. For any
// other executor, `executor` with that fork.
boost::asio::any_io_executor strand_sibling_executor(const boost::asio::any_io_executor& executor);

// The executor below a task's own executor (its loop, or the executor below its strand) when
// `executor` belongs to a task started by spawn (or is a ContextExecutor); otherwise `executor`
// itself.
boost::asio::any_io_executor underlying_executor(const boost::asio::any_io_executor& executor);

// What a coroutine throws on when its own cancellation ended it and it then reset its
// cancellation state (asio::this_coro::reset_cancellation_state) to clean up: its callers, whose
// state the reset cleared as well, still read it as an abort. An operation_aborted error.
class Aborted : public boost::system::system_error {
 public:
  Aborted();
};

// Whether `error` is how the calling coroutine's own cancellation ends an operation: an Aborted,
// or an error with the shape of an abort (boost::system::system_error with operation_aborted, or
// what awaitable operators such as `a || b` throw when every side ended so) while `cancellation`,
// the coroutine's state (`co_await asio::this_coro::cancellation_state`), shows it cancelled (a
// task abort, the losing side of an awaitable operator). The shape alone is no abort: a connect
// that failed before it started and an operation on a socket that something else closed end so
// too, and are ordinary failures.
bool is_aborted(const std::exception& error,
                const boost::asio::cancellation_state& cancellation) noexcept;
bool is_aborted(const std::exception_ptr& error,
                const boost::asio::cancellation_state& cancellation) noexcept;
// The same rule for a cancellation known otherwise (none: not cancelled), such as the outcome
// of a task whose abort was requested (Task::abort_requested).
bool is_aborted(const std::exception& error, boost::asio::cancellation_type cancelled) noexcept;
bool is_aborted(const std::exception_ptr& error, boost::asio::cancellation_type cancelled) noexcept;

// Whether `outcome`, what `task` ended with (Task::join), is the end of its abort(): the rule of
// is_aborted, the task counting as cancelled once its abort was requested.
bool ended_by_abort(const Task& task, const std::exception_ptr& outcome) noexcept;

// Awaits `operation`; a kovra::Error it throws gets `context` as its outermost message. Anything
// else, an abort above all, passes unchanged, so that callers still recognise it (is_aborted).
template <typename T>
boost::asio::awaitable<T> with_error_context(boost::asio::awaitable<T> operation,
                                             std::string context);

// The owner of background tasks. Every task spawned through the group stays in it until it ends
// (a finished task leaves at once, so a long-lived group of short tasks does not grow);
// abort_all() aborts those still running and join() waits until none is left. The group's own
// owner waits for them before the group goes (join, join_with_grace, abort_and_join, join_after):
// a destructor cannot wait on a loop. A group destroyed while tasks of it still run is a fault,
// reported as a dropped task is (ownership_faults); its tasks are then aborted, and nobody waits
// for them.
//
// All members may be called from any thread.
class TaskGroup {
 public:
  // Called, on the task's own executor, with the task's label and exception when a task of the
  // group ends with an error other than an abort.
  using ErrorHandler = std::function<void(const std::string& label, std::exception_ptr error)>;

  // Tasks spawned without an executor run on `executor` (for a task executor: on its loop).
  explicit TaskGroup(boost::asio::any_io_executor executor, ErrorHandler on_error = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // util::spawn of `body` on the group's executor, or on `executor`, owned by the group.
  Task spawn(boost::asio::awaitable<void> body, std::string label = {});
  Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
             std::string label = {});

  // Aborts every task of the group that is still running. Tasks spawned later are not affected.
  void abort_all();

  // Waits until every task of the group has ended, those spawned during the wait included.
  // Supports per-operation cancellation (it then throws operation_aborted and leaves the tasks
  // alone).
  boost::asio::awaitable<void> join();

  // Waits at most `grace` for every task to end, then aborts those still running and waits for
  // them to unwind. Returns whether all ended within the grace period.
  boost::asio::awaitable<bool> join_with_grace(std::chrono::milliseconds grace);

  // Aborts every task still running and waits until all have ended, those spawned meanwhile
  // included. The wait goes on when the caller is aborted during it; this then throws Aborted
  // once the tasks have unwound.
  boost::asio::awaitable<void> abort_and_join();

  // Awaits `work`, the owner's own part while the group's tasks run (which may use the owner's
  // frame), then waits until every task of the group has ended, and gives what `work` gave. When
  // `work` fails, the tasks still running are aborted first and the failure is rethrown once they
  // have unwound. When the owner is aborted (during `work` or the wait), the tasks are aborted
  // too, the wait goes on until they have unwound, and this throws Aborted.
  template <typename T>
  boost::asio::awaitable<T> join_after(boost::asio::awaitable<T> work);

  // The tasks still running.
  std::size_t size() const;

  struct State;  // opaque

 private:
  // The end of join_after once `work` has ended with `failure` (null: it returned), an abort of
  // the caller when `aborted`, whose cancellation state join_after has reset.
  boost::asio::awaitable<void> finish_after(std::exception_ptr failure, bool aborted);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// An aborted coroutine's every later co_await throws, until it resets its cancellation state:
// join_after resets it itself before it awaits finish_after.
template <typename T>
boost::asio::awaitable<T> TaskGroup::join_after(boost::asio::awaitable<T> work) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  const bool aborted = is_aborted(failure, co_await boost::asio::this_coro::cancellation_state);
  if (aborted) co_await boost::asio::this_coro::reset_cancellation_state();
  co_await finish_after(std::move(failure), aborted);
  co_return std::move(*value);
}

template <>
inline boost::asio::awaitable<void> TaskGroup::join_after(boost::asio::awaitable<void> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool aborted = is_aborted(failure, co_await boost::asio::this_coro::cancellation_state);
  if (aborted) co_await boost::asio::this_coro::reset_cancellation_state();
  co_await finish_after(std::move(failure), aborted);
}

template <typename T>
boost::asio::awaitable<T> with_error_context(boost::asio::awaitable<T> operation,
                                             std::string context) {
  try {
    co_return co_await std::move(operation);
  } catch (Error& error) {
    error.with_context(std::move(context));
    throw;
  }
}

template <>
inline boost::asio::awaitable<void> with_error_context(boost::asio::awaitable<void> operation,
                                                       std::string context) {
  try {
    co_await std::move(operation);
  } catch (Error& error) {
    error.with_context(std::move(context));
    throw;
  }
}

}  // namespace kovra::util
