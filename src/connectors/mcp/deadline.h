#pragma once

// Asio operations bounded by a deadline, for the transports.

#include <tuple>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "connectors/mcp/transport.h"

namespace kovra::connectors::mcp::detail {

// How a race of an operation (0) against the timer (1) ended: throws when the caller was
// aborted or the timer won.
inline void check_race(std::size_t winner, const boost::system::error_code& error,
                       const boost::system::error_code& timer_error, const char* what) {
  namespace asio = boost::asio;
  if (error == asio::error::operation_aborted && timer_error == asio::error::operation_aborted) {
    throw boost::system::system_error(asio::error::operation_aborted, what);
  }
  if (winner == 1) throw TimeoutError("{} timed out", what);
}

// Runs the deferred operation `start(token)` until it completes or `deadline` passes, and gives
// its error code and value. Throws TimeoutError("{what} timed out") at the deadline and
// operation_aborted when the caller itself is aborted. A parallel group rather than awaitable
// operators, so that the losing timer ends without an exception on every operation.
template <typename Value, typename Start>
boost::asio::awaitable<std::tuple<boost::system::error_code, Value>> run_until(Deadline deadline,
                                                                               const char* what,
                                                                               Start start) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          start(asio::bind_executor(executor, asio::deferred)),
          timer.async_wait(asio::bind_executor(executor, asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  check_race(order[0], error, timer_error, what);
  co_return std::tuple<boost::system::error_code, Value>{error, std::move(value)};
}

// The same for an operation that completes with an error code alone.
template <typename Start>
boost::asio::awaitable<boost::system::error_code> run_until_done(Deadline deadline,
                                                                 const char* what, Start start) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          start(asio::bind_executor(executor, asio::deferred)),
          timer.async_wait(asio::bind_executor(executor, asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  check_race(order[0], error, timer_error, what);
  co_return error;
}

}  // namespace kovra::connectors::mcp::detail
