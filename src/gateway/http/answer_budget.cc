#include "gateway/http/answer_budget.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kovra::gateway::http {

namespace asio = boost::asio;
using boost::system::error_code;

AnswerBudget::AnswerBudget(asio::any_io_executor executor, std::size_t limit,
                           std::chrono::milliseconds wait_timeout)
    : executor_(std::move(executor)), limit_(limit), wait_timeout_(wait_timeout) {}

AnswerBudget::~AnswerBudget() {
  for (Waiter& waiter : waiters_.take_all()) {
    std::move(waiter.handler).complete(asio::error::operation_aborted);
  }
}

void AnswerBudget::post_pass() noexcept {
  pass_posted_ = true;
  try {
    asio::post(executor_, [weak = weak_from_this()] {
      if (const std::shared_ptr<AnswerBudget> self = weak.lock()) self->hand_out();
    });
  } catch (...) {
    // Out of memory: the next give_back tries again, and a waiter's time-out ends its wait.
    pass_posted_ = false;
  }
}

void AnswerBudget::hand_out() {
  pass_posted_ = false;
  while (const Waiter* front = waiters_.front()) {
    if (!fits(front->bytes)) break;
    std::optional<Waiter> waiter = waiters_.pop();
    held_ += waiter->bytes;
    waiting_ -= waiter->bytes;
    std::move(waiter->handler).complete({});
  }
}

void AnswerBudget::cancel_wait(std::uint64_t id) {
  std::optional<Waiter> waiter = waiters_.take(id);
  if (!waiter) return;  // handed its room already
  waiting_ -= waiter->bytes;
  std::move(waiter->handler).complete(asio::error::operation_aborted);
  // A large answer that left the front may leave room for the ones behind it.
  if (!waiters_.empty() && !pass_posted_) post_pass();
}

// Completes with success once the bytes are counted for the waiter, with operation_aborted when
// cancelled (the bytes then are not).
template <typename Token>
auto AnswerBudget::async_wait(std::size_t bytes, Token&& token) {
  auto initiation = [this, bytes](auto handler) {
    util::detail::PendingHandler<> pending(std::move(handler));
    const auto slot = pending.slot();
    waiting_ += bytes;
    const std::uint64_t id = waiters_.push(Waiter{std::move(pending), bytes});
    util::detail::install_cancel_wait(slot, weak_from_this(), id);
  };
  return asio::async_initiate<Token, void(error_code)>(initiation, token);
}

asio::awaitable<AnswerLease> AnswerBudget::reserve(std::size_t bytes) {
  if (waiters_.empty() && try_take(bytes)) co_return AnswerLease(this, bytes);
  if (limit_ != 0 && (bytes > limit_ || waiting_ > limit_ - bytes)) {
    throw AnswerRefused("The connection's answers waiting for room hold all its bound allows");
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, wait_timeout_);
  // The group's handlers name no executor of their own: bound to the call's, the wake-up stays
  // on this loop.
  const auto [order, wait_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          async_wait(bytes, asio::bind_executor(executor, asio::deferred)),
          timer.async_wait(asio::bind_executor(executor, asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // The room may have come in the same turn as the time-out: the wait's own outcome says whether
  // the bytes are counted.
  if (!wait_error) co_return AnswerLease(this, bytes);
  if (timer_error == asio::error::operation_aborted) {
    // Neither ended by itself: the call is being aborted.
    throw boost::system::system_error(asio::error::operation_aborted, "AnswerBudget::reserve");
  }
  throw AnswerRefused("No room came for the answer within the connection's wait time-out");
}

}  // namespace kovra::gateway::http
