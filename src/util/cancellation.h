#pragma once

#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/wait_queue.h"

namespace kovra::util {

namespace detail {
struct CancellationState;
void start_cancellation_wait(const std::shared_ptr<CancellationState>& state,
                             PendingHandler<> handler);
}  // namespace detail

// Cooperative cancellation, as a tree: cancelling a token cancels every token derived from it
// with child(), transitively; cancelling a child leaves its parent alone. Work that should stop
// checks is_cancelled() or awaits cancelled(); nothing is interrupted by force (for that, see
// Task::abort).
//
// A token is a cheap handle: copies share one state. All members are safe to call from any
// thread. A parent does not keep its children alive: a child lives as long as handles to it do,
// and a dropped child costs its parent nothing.
class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // Cancels this token and its descendants and wakes everything waiting on them. Idempotent.
  void cancel() const;

  bool is_cancelled() const noexcept;

  // A new token that is cancelled when this one is (at once, if this one already is).
  CancellationToken child() const;

  // Completes when the token is cancelled; at once if it already is. Supports per-operation
  // cancellation (terminal, partial, total), in which case it throws boost::system::system_error
  // with operation_aborted and leaves nothing registered with the token, so that
  // `co_await (token.cancelled() || other)` ends cleanly when `other` wins.
  boost::asio::awaitable<void> cancelled() const;

  // The same wait as an asynchronous operation with signature void(error_code): no error when
  // the token is cancelled, operation_aborted when the wait itself is cancelled or every handle
  // to the token is gone. The handler runs on its associated executor (the system executor if it
  // has none), never inside this call or inside cancel().
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::CancellationState> state) {
          detail::start_cancellation_wait(state, detail::PendingHandler<>(std::move(handler)));
        },
        token, state_);
  }

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace kovra::util
