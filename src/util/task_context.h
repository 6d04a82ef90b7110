#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kovra::util {

// State that follows one task (a coroutine and everything it awaits) from thread to thread: the
// current log span, the caller's verified principal. A task's executor (ContextExecutor) makes
// the task's context current on whichever thread resumes it, so nothing here lives in the
// thread's own storage across a suspension.
//
// A context holds a few type-erased slots; `TaskLocal<T>` gives typed access to one of them.
// Safe to use from several threads, although only the task that owns it normally does.
class TaskContext {
 public:
  static constexpr std::size_t kSlots = 4;

  TaskContext() = default;
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  // A context for a task started from this one: a copy of every slot at this moment.
  std::shared_ptr<TaskContext> fork() const;

  std::shared_ptr<const void> get(std::size_t slot) const;
  void set(std::size_t slot, std::shared_ptr<const void> value);

  // The context of the task that runs on this thread; on a thread that runs no task, the
  // thread's own context.
  static TaskContext& current() noexcept;

 private:
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<const void>, kSlots> slots_;
};

// Makes `context` current on this thread until the scope ends, then restores the previous one.
class TaskContextScope {
 public:
  explicit TaskContextScope(std::shared_ptr<TaskContext> context) noexcept;
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  std::shared_ptr<TaskContext> context_;
  TaskContext* previous_;
};

namespace detail {
// Hands out slot numbers; aborts the process when more than TaskContext::kSlots are asked for,
// which is a programming error.
std::size_t allocate_task_slot() noexcept;
}  // namespace detail

// Typed access to one slot of the current task's context.
template <typename T>
class TaskLocal {
 public:
  static std::shared_ptr<const T> get() {
    return std::static_pointer_cast<const T>(TaskContext::current().get(slot()));
  }
  static void set(std::shared_ptr<const T> value) {
    TaskContext::current().set(slot(), std::move(value));
  }

 private:
  static std::size_t slot() {
    static const std::size_t slot = detail::allocate_task_slot();
    return slot;
  }
};

}  // namespace kovra::util
