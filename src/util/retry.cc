#include "util/retry.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::util {

std::chrono::milliseconds retry_pause(const RetryPolicy& policy, std::uint32_t failed) noexcept {
  const std::uint32_t pauses = std::max<std::uint32_t>(policy.attempts, 1) - 1;
  if (pauses == 0 || failed == 0 || failed > pauses || policy.total.count() <= 0) {
    return std::chrono::milliseconds(0);
  }
  // 1 + 2 + ... + 2^(pauses-1) = 2^pauses - 1 shares of the total; beyond 62 pauses the first
  // ones are too short to matter and the shares are capped to stay in range.
  const std::uint32_t bits = std::min<std::uint32_t>(pauses, 62);
  const std::uint32_t shift = std::min<std::uint32_t>(failed - 1, 61);
  const long double share =
      static_cast<long double>(policy.total.count()) / static_cast<long double>((1ULL << bits) - 1);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(share * static_cast<long double>(1ULL << shift)));
}

boost::asio::awaitable<void> pause_or_stop(std::chrono::milliseconds pause,
                                           CancellationToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (pause.count() <= 0 || stop.is_cancelled()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
  co_await (stop.cancelled() || timer.async_wait(boost::asio::use_awaitable));
}

}  // namespace kovra::util
