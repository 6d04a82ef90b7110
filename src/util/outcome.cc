/*
 * Catches what an awaited operation throws and hands it back as a value, except the calling
 * coroutine's own abort, which is rethrown once the catch block is left.
 */
#include "util/outcome.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "util/task.h"

namespace kovra::util {

boost::asio::awaitable<std::exception_ptr> outcome_of(boost::asio::awaitable<void> operation) {
  std::exception_ptr failure;
  try {
    co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  // Also reached after success, with a null failure, which must not count as an abort:
  // rethrow_exception needs a non-null pointer.
  detail::pass_abort(failure, co_await boost::asio::this_coro::cancellation_state);
  co_return failure;
}

std::string what_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace detail {

void pass_abort(const std::exception_ptr& failure,
                const boost::asio::cancellation_state& cancellation) {
  if (is_aborted(failure, cancellation)) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace kovra::util
