#pragma once

// A coroutine's pause.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace kovra::util {

// Waits `duration` on the calling coroutine's executor. Cancelled like any timer wait: the
// coroutine's cancellation slot ends it with boost::system::system_error operation_aborted.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace kovra::util
