#pragma once

// The request body bytes one connection holds for its calls, against Limits::
// max_connection_buffer: what arrived and was not read yet, and what the calls read but still
// keep (a message being assembled). The connection counts bytes in as they arrive and refuses
// what would pass the bound; a call gives them back by dropping the BodyLease of the chunk that
// carried them. A connection's budget may have a parent, the port's (Limits::max_port_buffer),
// which every connection of the port draws on too: many connections that each stay within their
// own bound cannot together hold more than the port's.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace kovra::gateway::http {

class BufferBudget {
 public:
  // `parent`, when given, bounds this budget and its siblings together; this one keeps it alive.
  explicit BufferBudget(std::size_t limit, std::shared_ptr<BufferBudget> parent = nullptr) noexcept
      : limit_(limit), parent_(std::move(parent)) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Counts `bytes` as held, here and in the parent; false, counting nothing, when that would
  // pass either bound.
  bool try_take(std::size_t bytes) noexcept {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    if (parent_ && !parent_->try_take(bytes)) {
      held_.fetch_sub(bytes, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void give_back(std::size_t bytes) noexcept {
    // Nothing to give is the common case (a stream that ends with its body read); the port's
    // count is shared by every loop, so even a no-op write would contend for it.
    if (bytes == 0) return;
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (parent_) parent_->give_back(bytes);
  }

  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  const std::shared_ptr<BufferBudget> parent_;
  std::atomic<std::size_t> held_{0};
};

// Bytes counted against a BufferBudget, given back when the lease is dropped or released.
// Move-only; the default one holds nothing.
class BodyLease {
 public:
  BodyLease() = default;
  BodyLease(std::shared_ptr<BufferBudget> budget, std::size_t bytes) noexcept
      : budget_(std::move(budget)), bytes_(bytes) {}
  BodyLease(BodyLease&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BodyLease& operator=(BodyLease&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyLease() { release(); }

  // Takes over what `other` holds (both of one connection, or either empty).
  void merge(BodyLease&& other) noexcept {
    if (!budget_) budget_ = std::move(other.budget_);
    bytes_ += std::exchange(other.bytes_, 0);
    other.budget_.reset();
  }
  void release() noexcept {
    if (budget_ && bytes_ != 0) budget_->give_back(bytes_);
    bytes_ = 0;
    budget_.reset();
  }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::shared_ptr<BufferBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace kovra::gateway::http
