#include "util/task.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/cancellation.h"
#include "util/context_executor.h"
#include "util/error.h"
#include "util/task_context.h"

namespace kovra::util {
namespace asio = boost::asio;

namespace detail {

using TaskExecutor = ContextExecutor<asio::strand<asio::any_io_executor>>;

struct TaskState {
  TaskState(std::string task_label, TaskExecutor task_executor)
      : label(std::move(task_label)), executor(std::move(task_executor)) {}

  void finish(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex);
      outcome = std::move(error);
    }
    done.store(true, std::memory_order_release);
    finished.cancel();
  }

  std::exception_ptr get_outcome() {
    std::lock_guard lock(mutex);
    return outcome;
  }

  const std::string label;
  const TaskExecutor executor;

  // Bound to the coroutine by co_spawn. Emitted only on the task's strand, where the coroutine
  // runs and finish() is called, so it never races with the coroutine or fires after the end.
  asio::cancellation_signal abort_signal;

  std::atomic<bool> done{false};
  // Cancelled when the task ends; joiners wait on it.
  CancellationToken finished;

  std::mutex mutex;
  std::exception_ptr outcome;  // guarded by mutex
};

}  // namespace detail

namespace {

asio::awaitable<std::exception_ptr> join_task(std::shared_ptr<detail::TaskState> state) {
  co_await state->finished.cancelled();
  co_return state->get_outcome();
}

void abort_task(const std::shared_ptr<detail::TaskState>& state) {
  if (state->done.load(std::memory_order_acquire)) return;
  asio::post(state->executor, [state] {
    if (!state->done.load(std::memory_order_acquire)) {
      state->abort_signal.emit(asio::cancellation_type::terminal);
    }
  });
}

asio::awaitable<JoinResult> join_task_with_grace(std::shared_ptr<detail::TaskState> state,
                                                 std::chrono::milliseconds grace) {
  if (!state->done.load(std::memory_order_acquire)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    // A parallel group of plain operations rather than awaitable operators: both waits are
    // thread-safe to cancel, so this is correct even when the joiner is not on a strand.
    auto [order, finished_error, timer_error] =
        co_await asio::experimental::make_parallel_group(state->finished.async_wait(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (finished_error == asio::error::operation_aborted &&
        timer_error == asio::error::operation_aborted) {
      // Neither wait ended by itself: the join was cancelled.
      throw boost::system::system_error(asio::error::operation_aborted, "join_with_grace");
    }
    if (!state->done.load(std::memory_order_acquire)) {
      abort_task(state);
      co_return JoinResult{JoinResult::Status::kTimedOut, nullptr};
    }
  }
  co_return JoinResult{JoinResult::Status::kFinished, state->get_outcome()};
}

const std::shared_ptr<detail::TaskState>& checked(const std::shared_ptr<detail::TaskState>& state,
                                                  const char* operation) {
  if (!state) throw Error("Task::{} on an empty handle", operation);
  return state;
}

}  // namespace

const std::string& Task::label() const {
  static const std::string kNone;
  return state_ ? state_->label : kNone;
}

bool Task::done() const noexcept { return state_ && state_->done.load(std::memory_order_acquire); }

void Task::abort() const { abort_task(checked(state_, "abort")); }

asio::awaitable<std::exception_ptr> Task::join() const {
  return join_task(checked(state_, "join"));
}

asio::awaitable<JoinResult> Task::join_with_grace(std::chrono::milliseconds grace) const {
  return join_task_with_grace(checked(state_, "join_with_grace"), grace);
}

asio::any_io_executor underlying_executor(const asio::any_io_executor& executor) {
  if (const auto* task = executor.target<detail::TaskExecutor>()) {
    return task->inner().get_inner_executor();
  }
  if (const auto* context = executor.target<ContextExecutor<asio::any_io_executor>>()) {
    return context->inner();
  }
  if (const auto* context = executor.target<ContextExecutor<asio::io_context::executor_type>>()) {
    return context->inner();
  }
  return executor;
}

asio::any_io_executor strand_sibling_executor(const asio::any_io_executor& executor) {
  std::shared_ptr<TaskContext> context = TaskContext::current().fork();
  if (const auto* task = executor.target<detail::TaskExecutor>()) {
    return detail::TaskExecutor(task->inner(), std::move(context));
  }
  return ContextExecutor<asio::any_io_executor>(executor, std::move(context));
}

Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body, std::string label) {
  if (!executor) throw Error("spawn of task '{}' without an executor", label);
  detail::TaskExecutor task_executor(asio::make_strand(underlying_executor(executor)),
                                     TaskContext::current().fork());
  auto state = std::make_shared<detail::TaskState>(std::move(label), task_executor);
  asio::co_spawn(
      task_executor, std::move(body),
      asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr error) {
        state->finish(std::move(error));
      }));
  return Task(std::move(state));
}

}  // namespace kovra::util
