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
  if (is_aborted(failure, co_await boost::asio::this_coro::cancellation_state)) {
    std::rethrow_exception(failure);
  }
  co_return failure;
}

}  // namespace kovra::util
