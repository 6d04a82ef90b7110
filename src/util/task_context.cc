/*
 * Keeps one set of slots for each task and a thread-local pointer to the context in force. A
 * TaskContextScope sets that pointer and its destructor puts back the one before, while current()
 * falls back to a context that belongs to the thread.
 */
#include "util/task_context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kovra::util {
namespace {

thread_local TaskContext* t_current = nullptr;

TaskContext& thread_context() noexcept {
  thread_local TaskContext context;
  return context;
}

}  // namespace

std::shared_ptr<TaskContext> TaskContext::fork() const {
  auto child = std::make_shared<TaskContext>();
  std::lock_guard lock(mutex_);
  // The child is not shared yet, so only this context's mutex is needed.
  child->slots_ = slots_;
  return child;
}

std::shared_ptr<const void> TaskContext::get(std::size_t slot) const {
  std::lock_guard lock(mutex_);
  return slots_[slot];
}

void TaskContext::set(std::size_t slot, std::shared_ptr<const void> value) {
  std::shared_ptr<const void> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(slots_[slot], std::move(value));
  }
  // `old` is released outside the lock: its destructor may be arbitrary.
}

TaskContext& TaskContext::current() noexcept {
  return t_current != nullptr ? *t_current : thread_context();
}

TaskContextScope::TaskContextScope(std::shared_ptr<TaskContext> context) noexcept
    : context_(std::move(context)), previous_(t_current) {
  // The raw pointer stays valid because context_ holds a share for as long as the scope lives.
  t_current = context_.get();
}

TaskContextScope::~TaskContextScope() { t_current = previous_; }

namespace detail {

std::size_t allocate_task_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  const std::size_t slot = next.fetch_add(1);
  // fetch_add returns the old value, so with kSlots at 4 the fifth caller gets 4 and aborts.
  if (slot >= TaskContext::kSlots) {
    std::fputs("kovra: more task-local slots than TaskContext::kSlots\n", stderr);
    std::abort();
  }
  return slot;
}

}  // namespace detail
}  // namespace kovra::util
