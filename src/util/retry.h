#pragma once

// Bounded retries with doubling pauses, for the few writes that must outlast a short outage of
// what they write to (a store that restarts under a running turn).
//
//   co_await util::retry(policy, stop, [&]() { return store->set(key, value); },
//                        [&](std::uint32_t attempt, const std::exception& error) { log it });

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/cancellation.h"
#include "util/task.h"

namespace kovra::util {

struct RetryPolicy {
  // Tries in all, the first one included; 0 counts as 1.
  std::uint32_t attempts = 6;
  // What the pauses between the tries add up to at most.
  std::chrono::milliseconds total = std::chrono::seconds(60);
};

// The pause after the `failed`-th failed try (1 for the first): the pauses double, the first
// chosen so that the attempts - 1 of them add up to `total` (rounded down to milliseconds).
std::chrono::milliseconds retry_pause(const RetryPolicy& policy, std::uint32_t failed) noexcept;

// Waits `pause`, or less when `stop` is cancelled first.
boost::asio::awaitable<void> pause_or_stop(std::chrono::milliseconds pause, CancellationToken stop);

// Awaits `attempt()` until it returns, at most policy.attempts times, with retry_pause between
// the tries. A failure is handed to `on_failure` (the try's number from 1, the error) and tried
// again; the failure of the last try, or of a try after `stop` was cancelled, is rethrown. An
// abort of the calling task passes at once.
template <typename Attempt, typename OnFailure>
auto retry(RetryPolicy policy, CancellationToken stop, Attempt attempt, OnFailure on_failure)
    -> std::invoke_result_t<Attempt&> {
  const std::uint32_t attempts = policy.attempts == 0 ? 1 : policy.attempts;
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  for (std::uint32_t tried = 1;; ++tried) {
    try {
      co_return co_await attempt();
    } catch (const std::exception& error) {
      if (is_aborted(error, cancellation) || tried >= attempts || stop.is_cancelled()) throw;
      on_failure(tried, error);
    }
    co_await pause_or_stop(retry_pause(policy, tried), stop);
  }
}

}  // namespace kovra::util
