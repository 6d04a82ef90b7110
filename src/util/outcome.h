#pragma once

// How an operation ended, for the code that must await something once it failed (a release, a
// report), which C++20 allows nowhere inside a catch block, and for the code that goes on in its
// own way after a failure (logs it, falls back):
//
//   if (std::exception_ptr failure = co_await outcome_of(write())) {
//     co_await undo();
//     std::rethrow_exception(failure);
//   }
//
//   Outcome<Runtime> runtime = co_await outcome_of(build());
//   if (runtime.failure()) co_return report(what_of(runtime.failure()));
//   use(runtime.value());

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

namespace kovra::util {

// How an operation that gives a T ended: with its value, or with the exception it failed with.
template <typename T>
class Outcome {
  static_assert(!std::is_same_v<T, std::exception_ptr>, "the failure is the exception_ptr");

 public:
  explicit Outcome(T value) : value_(std::move(value)) {}
  // `failure` is not null.
  explicit Outcome(std::exception_ptr failure) : failure_(std::move(failure)) {}

  // Null when the operation returned its value, else the exception it failed with.
  const std::exception_ptr& failure() const noexcept { return failure_; }

  // The value; rethrows the failure when there is one.
  T& value() & {
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }
  T&& value() && { return std::move(value()); }

  // The value, or `fallback` when the operation failed.
  T value_or(T fallback) && { return failure_ ? std::move(fallback) : std::move(*value_); }

 private:
  std::optional<T> value_;
  std::exception_ptr failure_;
};

// Awaits `operation` and hands back how it ended: null when it returned, else the exception it
// failed with. An abort of the calling coroutine (is_aborted, task.h, judged by its cancellation
// state) passes on instead.
boost::asio::awaitable<std::exception_ptr> outcome_of(boost::asio::awaitable<void> operation);

// The same for an operation that gives a value: the value, or the exception it failed with. An
// abort passes on.
template <typename T>
requires(!std::is_void_v<T>) boost::asio::awaitable<Outcome<T>> outcome_of(
    boost::asio::awaitable<T> operation);

// The text of `failure` for a log line or a message: the exception's what(), or "unknown error"
// for a thrown object that is no std::exception. `failure` is not null.
std::string what_of(const std::exception_ptr& failure);

namespace detail {
// Rethrows `failure` when it is an abort of the coroutine whose state `cancellation` is.
void pass_abort(const std::exception_ptr& failure,
                const boost::asio::cancellation_state& cancellation);
}  // namespace detail

template <typename T>
requires(!std::is_void_v<T>) boost::asio::awaitable<Outcome<T>> outcome_of(
    boost::asio::awaitable<T> operation) {
  std::exception_ptr failure;
  try {
    co_return Outcome<T>(co_await std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  detail::pass_abort(failure, co_await boost::asio::this_coro::cancellation_state);
  co_return Outcome<T>(std::move(failure));
}

}  // namespace kovra::util
