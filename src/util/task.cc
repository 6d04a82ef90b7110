#include "util/task.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/cancellation.h"
#include "util/context_executor.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task_context.h"

namespace kovra::util {
namespace asio = boost::asio;

namespace detail {

struct TaskTag {};
// The executor of a task on a runtime loop: the loop's thread serialises it.
using LoopTaskExecutor = ContextExecutor<asio::io_context::executor_type, TaskTag>;
// The executor of a task on any other executor (a thread pool, an io_context run by several
// threads): a strand of its own serialises it.
using StrandTaskExecutor = ContextExecutor<asio::strand<asio::any_io_executor>, TaskTag>;

struct TaskState {
  TaskState(std::string task_label, asio::any_io_executor task_executor,
            const TaskContext* task_context)
      : label(std::move(task_label)), executor(std::move(task_executor)), context(task_context) {}

  void finish(std::exception_ptr error) {
    std::optional<CancellationToken> joiners;
    {
      std::lock_guard lock(mutex);
      outcome = std::move(error);
      done.store(true, std::memory_order_release);
      joiners = finished;
    }
    if (joiners) joiners->cancel();
  }

  // Cancelled once the task has ended (already, when it has). Made by the first join: most
  // tasks, a connection's calls among them, are never joined, and so pay for no token.
  CancellationToken end() {
    std::lock_guard lock(mutex);
    if (!finished) {
      finished.emplace();
      if (done.load(std::memory_order_relaxed)) finished->cancel();
    }
    return *finished;
  }

  std::exception_ptr get_outcome() {
    std::lock_guard lock(mutex);
    return outcome;
  }

  const std::string label;
  const asio::any_io_executor executor;
  // The task's own context, current while its code runs: tells a drop by the task itself.
  const TaskContext* const context;

  // Bound to the coroutine by co_spawn. Emitted only on the task's executor (its loop or its
  // strand), where the coroutine runs and finish() is called, so it never races with the
  // coroutine or fires after the end.
  asio::cancellation_signal abort_signal;

  std::atomic<bool> done{false};  // set under mutex
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> detached{false};
  // Its coroutine was destroyed without ending, by its executor's shutdown.
  std::atomic<bool> abandoned{false};
  std::atomic<std::size_t> handles{0};  // the Task handles that share this task

  std::mutex mutex;
  std::exception_ptr outcome;                 // guarded by mutex
  std::optional<CancellationToken> finished;  // guarded by mutex; see end()
};

}  // namespace detail

namespace {

std::atomic<std::size_t> g_ownership_faults{0};

void report_ownership_fault(const std::string& what) noexcept {
  g_ownership_faults.fetch_add(1, std::memory_order_relaxed);
  const std::string line = fmt::format("{}{}\n", kOwnershipFaultReport, what);
  std::fputs(line.c_str(), stderr);
}

// Set while this thread destroys the frames of the tasks a stopping runtime abandons, handles
// and groups of other tasks among them.
thread_local bool abandoning_here = false;

// Whether `state`'s task still runs and has an owner that ought to wait for it: not detached,
// not abandoned by its runtime, and not the task that is asking (a task may drop its own
// handle).
bool runs_unwaited(const detail::TaskState& state) noexcept {
  return !state.done.load(std::memory_order_acquire) &&
         !state.detached.load(std::memory_order_acquire) &&
         !state.abandoned.load(std::memory_order_acquire) && !abandoning_here &&
         &TaskContext::current() != state.context;
}

asio::awaitable<std::exception_ptr> join_task(std::shared_ptr<detail::TaskState> state) {
  co_await state->end().cancelled();
  co_return state->get_outcome();
}

void abort_task(const std::shared_ptr<detail::TaskState>& state) {
  if (state->done.load(std::memory_order_acquire)) return;
  state->abort_requested.store(true, std::memory_order_release);
  asio::post(state->executor, [state] {
    if (!state->done.load(std::memory_order_acquire)) {
      state->abort_signal.emit(asio::cancellation_type::terminal);
    }
  });
}

asio::awaitable<JoinResult> join_task_with_grace(std::shared_ptr<detail::TaskState> state,
                                                 std::chrono::milliseconds grace) {
  if (!state->done.load(std::memory_order_acquire)) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, grace);
    // A parallel group of plain operations rather than awaitable operators: both waits are
    // thread-safe to cancel, so this is correct even when the joiner is not on a strand. The
    // group's handlers name no executor of their own: bound to the joiner's, the wake-up stays on
    // its loop instead of passing through the system executor's thread.
    auto [order, finished_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            state->end().async_wait(asio::bind_executor(executor, asio::deferred)),
            timer.async_wait(asio::bind_executor(executor, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (finished_error == asio::error::operation_aborted &&
        timer_error == asio::error::operation_aborted) {
      // Neither wait ended by itself: the join was cancelled.
      throw boost::system::system_error(asio::error::operation_aborted, "join_with_grace");
    }
    if (!state->done.load(std::memory_order_acquire)) {
      abort_task(state);
      state->detached.store(true, std::memory_order_release);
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

// Joins every task that `running()` gives, again and again, until it gives none. When the caller
// is aborted during a join, `abort()` stops the tasks, the caller's cancellation state is reset so
// that the wait can go on, and the wait goes on; returns whether that happened.
template <typename Running, typename Abort>
asio::awaitable<bool> wait_out(Running running, Abort abort) {
  bool aborted = false;
  for (std::vector<Task> tasks = running(); !tasks.empty(); tasks = running()) {
    bool interrupted = false;
    try {
      for (const Task& task : tasks) co_await task.join();
    } catch (...) {
      interrupted = true;  // only a join throws, when the caller is aborted
    }
    if (interrupted) {
      abort();
      aborted = true;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  co_return aborted;
}

asio::awaitable<std::exception_ptr> join_task_or_abort(Task task) {
  bool aborted = false;
  for (;;) {
    std::exception_ptr outcome;
    bool interrupted = false;
    try {
      outcome = co_await task.join();
    } catch (...) {
      interrupted = true;  // only the join throws, when the caller is aborted
    }
    if (!interrupted) {
      if (aborted) throw Aborted();
      co_return outcome;
    }
    task.abort();
    aborted = true;
    co_await asio::this_coro::reset_cancellation_state();
  }
}

}  // namespace

Task::Task(std::shared_ptr<detail::TaskState> state) noexcept : state_(std::move(state)) {
  if (state_) state_->handles.fetch_add(1, std::memory_order_relaxed);
}

Task::Task(const Task& other) noexcept : state_(other.state_) {
  if (state_) state_->handles.fetch_add(1, std::memory_order_relaxed);
}

Task& Task::operator=(const Task& other) noexcept {
  if (this != &other) {
    release();
    state_ = other.state_;
    if (state_) state_->handles.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Task::~Task() { release(); }

void Task::release() noexcept {
  if (!state_) return;
  if (state_->handles.fetch_sub(1, std::memory_order_acq_rel) == 1 && runs_unwaited(*state_)) {
    report_ownership_fault("task '" + state_->label +
                           "' was dropped while it ran: its owner neither joined nor detached it");
  }
  state_.reset();
}

std::size_t ownership_faults() noexcept {
  return g_ownership_faults.load(std::memory_order_relaxed);
}

namespace detail {

AbandoningTasks::AbandoningTasks() noexcept : outer_(abandoning_here) { abandoning_here = true; }

AbandoningTasks::~AbandoningTasks() { abandoning_here = outer_; }

}  // namespace detail

const std::string& Task::label() const {
  static const std::string kNone;
  return state_ ? state_->label : kNone;
}

bool Task::done() const noexcept { return state_ && state_->done.load(std::memory_order_acquire); }

bool Task::abort_requested() const noexcept {
  return state_ && state_->abort_requested.load(std::memory_order_acquire);
}

void Task::abort() const { abort_task(checked(state_, "abort")); }

void Task::detach() const {
  checked(state_, "detach")->detached.store(true, std::memory_order_release);
}

asio::awaitable<std::exception_ptr> Task::join() const {
  return join_task(checked(state_, "join"));
}

asio::awaitable<std::exception_ptr> Task::join_or_abort() const {
  checked(state_, "join_or_abort");
  return join_task_or_abort(*this);
}

asio::awaitable<JoinResult> Task::join_with_grace(std::chrono::milliseconds grace) const {
  return join_task_with_grace(checked(state_, "join_with_grace"), grace);
}

namespace {

void abort_each(const std::vector<Task>& tasks) {
  for (const Task& task : tasks) {
    if (task.valid()) task.abort();
  }
}

}  // namespace

asio::awaitable<void> join_all_or_abort(std::vector<Task> tasks) {
  const auto running = [&tasks] {
    std::vector<Task> left;
    for (const Task& task : tasks) {
      if (task.valid() && !task.done()) left.push_back(task);
    }
    return left;
  };
  if (co_await wait_out(running, [&tasks] { abort_each(tasks); })) throw Aborted();
}

asio::awaitable<void> abort_and_join(std::vector<Task> tasks) {
  abort_each(tasks);
  co_await join_all_or_abort(std::move(tasks));
}

asio::any_io_executor underlying_executor(const asio::any_io_executor& executor) {
  if (const auto* task = executor.target<detail::LoopTaskExecutor>()) return task->inner();
  if (const auto* task = executor.target<detail::StrandTaskExecutor>()) {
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
  if (const auto* task = executor.target<detail::LoopTaskExecutor>()) {
    return detail::LoopTaskExecutor(task->inner(), std::move(context));
  }
  if (const auto* task = executor.target<detail::StrandTaskExecutor>()) {
    return detail::StrandTaskExecutor(task->inner(), std::move(context));
  }
  return ContextExecutor<asio::any_io_executor>(executor, std::move(context));
}

namespace {

// A task's own executor over `base`: the loop itself when one thread runs it, else a new strand.
asio::any_io_executor task_executor_over(const asio::any_io_executor& base) {
  std::shared_ptr<TaskContext> context = TaskContext::current().fork();
  if (const auto* loop = base.target<asio::io_context::executor_type>();
      loop != nullptr && is_single_threaded_loop(*loop)) {
    return detail::LoopTaskExecutor(*loop, std::move(context));
  }
  return detail::StrandTaskExecutor(asio::make_strand(base), std::move(context));
}

// The context that `task_executor`, a task's own executor, makes current.
const TaskContext* context_of(const asio::any_io_executor& task_executor) noexcept {
  if (const auto* task = task_executor.target<detail::LoopTaskExecutor>()) {
    return task->context().get();
  }
  if (const auto* task = task_executor.target<detail::StrandTaskExecutor>()) {
    return task->context().get();
  }
  if (const auto* other = task_executor.target<ContextExecutor<asio::any_io_executor>>()) {
    return other->context().get();
  }
  return nullptr;
}

// The completion of a task's coroutine. Destroyed without being called, it tells that the
// coroutine was abandoned.
class Finish {
 public:
  explicit Finish(std::shared_ptr<detail::TaskState> state) noexcept : state_(std::move(state)) {}
  Finish(Finish&& other) noexcept = default;
  Finish& operator=(Finish&&) = delete;
  ~Finish() {
    if (state_) state_->abandoned.store(true, std::memory_order_release);
  }

  void operator()(std::exception_ptr error) {
    const std::shared_ptr<detail::TaskState> state = std::move(state_);
    state->finish(std::move(error));
  }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on `task_executor`, a task's own executor.
std::shared_ptr<detail::TaskState> start_task(asio::any_io_executor task_executor,
                                              asio::awaitable<void> body, std::string label) {
  const TaskContext* context = context_of(task_executor);
  auto state = std::make_shared<detail::TaskState>(std::move(label), task_executor, context);
  asio::co_spawn(std::move(task_executor), std::move(body),
                 asio::bind_cancellation_slot(state->abort_signal.slot(), Finish(state)));
  return state;
}

}  // namespace

Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body, std::string label) {
  if (!executor) throw Error("spawn of task '{}' without an executor", label);
  return Task(start_task(task_executor_over(underlying_executor(executor)), std::move(body),
                         std::move(label)));
}

Task spawn_beside(const asio::any_io_executor& executor, asio::awaitable<void> body,
                  std::string label) {
  if (!executor) throw Error("spawn of task '{}' without an executor", label);
  return Task(start_task(strand_sibling_executor(executor), std::move(body), std::move(label)));
}

}  // namespace kovra::util

namespace kovra::util {

Aborted::Aborted() : boost::system::system_error(asio::error::operation_aborted, "aborted") {}

namespace {

// `error` itself, or for what awaitable operators throw when every side failed, the first of
// their errors; null when that is no std::exception. The object lives as long as `error` does.
const std::exception* first_error(const std::exception& error) noexcept {
  const auto* several = dynamic_cast<const asio::multiple_exceptions*>(&error);
  if (several == nullptr) return &error;
  try {
    std::rethrow_exception(several->first_exception());
  } catch (const std::exception& first) {
    return first_error(first);
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

bool is_aborted(const std::exception& error, asio::cancellation_type cancelled) noexcept {
  const std::exception* first = first_error(error);
  if (first == nullptr) return false;
  if (dynamic_cast<const Aborted*>(first) != nullptr) return true;
  if (cancelled == asio::cancellation_type::none) return false;
  const auto* system = dynamic_cast<const boost::system::system_error*>(first);
  return system != nullptr && system->code() == asio::error::operation_aborted;
}

bool is_aborted(const std::exception_ptr& error, asio::cancellation_type cancelled) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_aborted(e, cancelled);
  } catch (...) {
    return false;
  }
}

bool is_aborted(const std::exception& error,
                const asio::cancellation_state& cancellation) noexcept {
  return is_aborted(error, cancellation.cancelled());
}

bool is_aborted(const std::exception_ptr& error,
                const asio::cancellation_state& cancellation) noexcept {
  return is_aborted(error, cancellation.cancelled());
}

bool ended_by_abort(const Task& task, const std::exception_ptr& outcome) noexcept {
  return is_aborted(outcome, task.abort_requested() ? asio::cancellation_type::terminal
                                                    : asio::cancellation_type::none);
}

struct TaskGroup::State {
  std::mutex mutex;
  std::uint64_t next_id = 0;            // guarded by mutex
  std::map<std::uint64_t, Task> tasks;  // guarded by mutex; running tasks by id
  // Ids of tasks that ended before spawn() had entered them (the body can run to its end inside
  // util::spawn when that starts it on the calling thread); guarded by mutex.
  std::set<std::uint64_t> ended_before_entry;
  ErrorHandler on_error;

  std::vector<Task> snapshot() {
    std::lock_guard lock(mutex);
    std::vector<Task> all;
    all.reserve(tasks.size());
    for (const auto& [id, task] : tasks) all.push_back(task);
    return all;
  }
};

namespace {

asio::awaitable<void> run_in_group(asio::awaitable<void> body,
                                   std::weak_ptr<TaskGroup::State> group, std::uint64_t id,
                                   std::string label) {
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool aborted = is_aborted(failure, co_await asio::this_coro::cancellation_state);
  if (auto state = group.lock()) {
    {
      std::lock_guard lock(state->mutex);
      // The group has seen the body end: what is left of the task touches nothing of the
      // group's owner, so the handle spawn gave back, when it is the last one to go (it may be,
      // on another loop, a moment before the task ends), is no fault.
      if (auto entry = state->tasks.extract(id)) {
        entry.mapped().detach();
      } else {
        state->ended_before_entry.insert(id);
      }
    }
    if (failure && !aborted && state->on_error) state->on_error(label, failure);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor, ErrorHandler on_error)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  state_->on_error = std::move(on_error);
}

TaskGroup::~TaskGroup() {
  std::size_t running = 0;
  for (const Task& task : state_->snapshot()) {
    if (runs_unwaited(*task.state_)) ++running;
    task.detach();
    task.abort();
  }
  if (running > 0) {
    report_ownership_fault(fmt::format(
        "a task group was destroyed while {} of its tasks ran: its owner did not wait for them",
        running));
  }
}

Task TaskGroup::spawn(asio::awaitable<void> body, std::string label) {
  return spawn(executor_, std::move(body), std::move(label));
}

Task TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body,
                      std::string label) {
  // Not held across util::spawn: on the calling thread's own loop the body starts inside it and
  // may end there, erasing its entry before it exists; the end is then noted instead.
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
  }
  Task task = util::spawn(executor, run_in_group(std::move(body), state_, id, label), label);
  std::lock_guard lock(state_->mutex);
  if (state_->ended_before_entry.erase(id) == 0) {
    state_->tasks.emplace(id, task);
  } else {
    // Its body has ended inside util::spawn, and the group has seen it end (run_in_group); the
    // task itself ends a turn of its loop later, touching nothing of the group's owner. The
    // handle given back is then no owner's last: dropping it at once is no fault.
    task.detach();
  }
  return task;
}

void TaskGroup::abort_all() {
  for (const Task& task : state_->snapshot()) task.abort();
}

asio::awaitable<void> TaskGroup::join() {
  for (std::vector<Task> running = state_->snapshot(); !running.empty();
       running = state_->snapshot()) {
    for (const Task& task : running) co_await task.join();
  }
}

asio::awaitable<bool> TaskGroup::join_with_grace(std::chrono::milliseconds grace) {
  bool all_finished = true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const Task& task : state_->snapshot()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const JoinResult result =
        co_await task.join_with_grace(std::max(left, std::chrono::milliseconds(0)));
    if (result.timed_out()) all_finished = false;
  }
  if (!all_finished) abort_all();
  co_await join();
  co_return all_finished;
}

asio::awaitable<void> TaskGroup::abort_and_join() {
  abort_all();
  co_await finish_after(nullptr, false);
}

asio::awaitable<void> TaskGroup::finish_after(std::exception_ptr failure, bool aborted) {
  if (failure) abort_all();
  const std::shared_ptr<State> state = state_;
  if (co_await wait_out([&state] { return state->snapshot(); }, [this] { abort_all(); })) {
    aborted = true;
  }
  if (aborted) throw Aborted();
  if (failure) std::rethrow_exception(failure);
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace kovra::util
