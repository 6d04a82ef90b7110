#pragma once

// The response bytes one connection holds for its peer, over all its calls, against
// Limits::max_connection_answer_buffer: from the moment a layer above knows the size of an
// answer it is about to serialize (reserve) until the connection has framed the bytes for the
// socket (give_back). A peer that opens many streams and reads none cannot make the node build
// or hold an answer for each: an answer that finds no room waits for it, in arrival order, while
// the bytes of the answers waiting stay within the same bound, and for at most
// Limits::answer_wait_timeout; past either it is refused (AnswerRefused).
//
// Owned by the connection's loop: every call is made there, so nothing takes a lock, and a
// small answer that fits costs an add and a subtraction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.h"
#include "util/wait_queue.h"

namespace kovra::gateway::http {

// An answer the connection will not hold: no room came for it within the wait time-out, or the
// answers already waiting hold all the bound allows. The connection resets the call's stream
// (HTTP/2 RST_STREAM ENHANCE_YOUR_CALM, which gRPC clients see as RESOURCE_EXHAUSTED).
class AnswerRefused : public Error {
 public:
  using Error::Error;
};

class AnswerBudget;

// Bytes counted against an AnswerBudget, given back when the lease is dropped or released.
// Move-only; the default one holds nothing. The budget must outlive it: a call's lease lives
// within the call, and the call within its connection.
class AnswerLease {
 public:
  AnswerLease() = default;
  AnswerLease(AnswerBudget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
  AnswerLease(AnswerLease&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  AnswerLease& operator=(AnswerLease&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~AnswerLease() { release(); }

  inline void release() noexcept;
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  AnswerBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  // `limit` 0: no bound. Waiters are woken on `executor`, the connection's loop.
  AnswerBudget(boost::asio::any_io_executor executor, std::size_t limit,
               std::chrono::milliseconds wait_timeout);
  // Answers still waiting end with operation_aborted.
  ~AnswerBudget();
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t held() const noexcept { return held_; }

  // Counts `bytes` a call queues for its peer when they fit: no bound, nothing held yet (so a
  // bound below the largest piece refuses none alone), or the bytes held and these within the
  // bound. Answers that wait do not hold these back. False, counting nothing, otherwise.
  bool try_take(std::size_t bytes) noexcept {
    if (limit_ != 0 && held_ != 0 && (bytes > limit_ || held_ > limit_ - bytes)) return false;
    held_ += bytes;
    return true;
  }

  // Gives counted bytes back: framed for the socket, or dropped with their stream. Room for the
  // answers that wait is handed out in a pass posted to the loop, never within this call, so that
  // a step that gives back a lease and queues the same bytes at once (see reserve) keeps their
  // room.
  void give_back(std::size_t bytes) noexcept {
    held_ -= bytes;
    if (!waiters_.empty() && !pass_posted_) post_pass();
  }

  // Room for an answer of `bytes` about to be serialized, counted now when no answer waits
  // before it and try_take would take it. The caller gives the lease back right before it
  // queues the serialized bytes, in the same step, and the connection counts them then: nothing
  // else can take their room in between.
  std::optional<AnswerLease> try_reserve(std::size_t bytes) noexcept {
    if (!waiters_.empty() || !try_take(bytes)) return std::nullopt;
    return AnswerLease(this, bytes);
  }

  // The same, waiting in arrival order while the bytes held leave no room for these. Throws
  // AnswerRefused at once when the answers already waiting and this one would pass the bound,
  // or when no room came within the wait time-out; a call aborted meanwhile unwinds here
  // (operation_aborted) and nothing stays counted.
  boost::asio::awaitable<AnswerLease> reserve(std::size_t bytes);

  // Per-operation cancellation of a wait (util::detail::CancelWait).
  void cancel_wait(std::uint64_t id);

 private:
  struct Waiter {
    util::detail::PendingHandler<> handler;
    std::size_t bytes;
  };

  bool fits(std::size_t bytes) const noexcept {
    return limit_ == 0 || held_ == 0 || (bytes <= limit_ && held_ <= limit_ - bytes);
  }
  void post_pass() noexcept;
  // Hands room to the answers at the front of the queue while they fit.
  void hand_out();
  template <typename Token>
  auto async_wait(std::size_t bytes, Token&& token);

  const boost::asio::any_io_executor executor_;
  const std::size_t limit_;
  const std::chrono::milliseconds wait_timeout_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;  // bytes of the answers in waiters_
  util::detail::WaitQueue<Waiter> waiters_;
  bool pass_posted_ = false;
};

void AnswerLease::release() noexcept {
  if (budget_ != nullptr && bytes_ != 0) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace kovra::gateway::http
