#include "util/outside_waiters.h"

#include <exception>

#include <boost/asio/post.hpp>

namespace kovra::util {
namespace asio = boost::asio;
using detail::PendingHandler;

namespace {

// Posts one function that runs every handler on its own executor: those of the loop it runs on
// resume there and then, without a post each.
void post_together(std::vector<PendingHandler<>> waiters) {
  // Untracked: the waiters hold the work, and hand it back on their loop.
  const asio::any_io_executor executor =
      asio::prefer(waiters.front().executor(), asio::execution::outstanding_work.untracked);
  asio::post(executor, [waiters = std::move(waiters)]() mutable {
    std::size_t next = 0;
    try {
      for (; next < waiters.size(); ++next) std::move(waiters[next]).dispatch({});
    } catch (...) {
      // A handler that throws ends its loop's run, as it would have alone; the others still
      // resume, each in a post of its own.
      for (++next; next < waiters.size(); ++next) std::move(waiters[next]).complete({});
      throw;
    }
  });
}

}  // namespace

bool OutsideWaiters::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++in_flight_;
  return true;
}

void OutsideWaiters::complete(std::vector<PendingHandler<>>& waiters) {
  if (waiters.empty()) return;
  bool closed = false;
  {
    // Posted under the lock: a shutdown that has not yet closed the registry finds the batch in
    // the context's queue, where the context destroys it should it never run.
    std::lock_guard lock(mutex_);
    closed = closed_;
    in_flight_ -= waiters.size();
    if (closed) {
      for (auto& waiter : waiters) orphans_.push_back(std::move(waiter));
    } else {
      post_together(std::move(waiters));
    }
  }
  waiters.clear();
  if (closed) settled_.notify_all();
}

void OutsideWaiters::shutdown() {
  std::vector<PendingHandler<>> orphans;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    settled_.wait(lock, [this] { return in_flight_ == 0; });
    orphans.swap(orphans_);
  }
  // Destroyed here, outside the lock: a frame going with its handler may own the outside thread's
  // owner (a store and its writer), whose destruction completes what it still holds.
}

void OutsideCompletions::add(OutsideWaiters& waiters, PendingHandler<> waiter) {
  for (auto& [owner, batch] : batches_) {
    if (owner == &waiters) {
      batch.push_back(std::move(waiter));
      return;
    }
  }
  batches_.emplace_back(&waiters, std::vector<PendingHandler<>>{})
      .second.push_back(std::move(waiter));
}

void OutsideCompletions::flush() {
  for (auto& [owner, batch] : batches_) owner->complete(batch);
  batches_.clear();
}

}  // namespace kovra::util
