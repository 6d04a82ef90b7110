#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "util/task_context.h"

namespace kovra::util {

// An executor adapter that runs every function of a task with the task's context current. It
// is the executor of every coroutine the runtime spawns: whichever thread resumes the
// coroutine, TaskContext::current() is that coroutine's context while its code runs. `Tag` only
// tells apart adapters with the same inner executor (a task's own executor from others).
template <typename Inner, typename Tag = void>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, std::shared_ptr<TaskContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  template <typename Function>
  void execute(Function&& function) const {
    inner_.execute([context = context_, function = std::forward<Function>(function)]() mutable {
      TaskContextScope scope(std::move(context));
      std::move(function)();
    });
  }

  template <typename Property>
  auto query(const Property& property) const
      noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), property)))
          -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const -> ContextExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>, Tag> {
    return {boost::asio::require(inner_, property), context_};
  }

  template <typename Property>
  auto prefer(const Property& property) const -> ContextExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>, Tag> {
    return {boost::asio::prefer(inner_, property), context_};
  }

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<TaskContext>& context() const noexcept { return context_; }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<TaskContext> context_;
};

}  // namespace kovra::util
