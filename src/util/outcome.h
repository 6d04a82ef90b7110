#pragma once

// How an operation ended, for the code that must await something once it failed (a release, a
// report), which C++20 allows nowhere inside a catch block:
//
//   if (std::exception_ptr failure = co_await outcome_of(write())) {
//     co_await undo();
//     std::rethrow_exception(failure);
//   }

#include <exception>

#include <boost/asio/awaitable.hpp>

namespace kovra::util {

// Awaits `operation` and hands back how it ended: null when it returned, else the exception it
// failed with. An abort of the calling coroutine (is_aborted, task.h, judged by its cancellation
// state) passes on instead.
boost::asio::awaitable<std::exception_ptr> outcome_of(boost::asio::awaitable<void> operation);

}  // namespace kovra::util
