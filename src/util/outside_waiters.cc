#include "util/outside_waiters.h"

#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>

namespace kovra::util {
namespace asio = boost::asio;
using detail::PendingHandler;

namespace {

// Posts one function that hands `relay` on and then runs every handler on its own executor:
// those of the loop it runs on resume there and then, without a post each.
void post_together(std::vector<PendingHandler<>> waiters, OutsideWaiters::Relay relay) {
  // Untracked: the waiters hold the work, and hand it back on their loop.
  const asio::any_io_executor executor =
      asio::prefer(waiters.front().executor(), asio::execution::outstanding_work.untracked);
  detail::post_together(
      executor, std::move(waiters),
      [](PendingHandler<>& waiter) { std::move(waiter).dispatch({}); },
      [](PendingHandler<>& waiter) { std::move(waiter).complete({}); },
      [relay = std::move(relay)]() mutable { relay.hand_on(); });
}

}  // namespace

bool OutsideWaiters::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++in_flight_;
  return true;
}

void OutsideWaiters::complete(std::vector<PendingHandler<>>& waiters) {
  complete(waiters, Relay());
}

void OutsideWaiters::complete(std::vector<PendingHandler<>>& waiters, Relay relay) {
  if (waiters.empty()) return relay.hand_on();
  bool closed = false;
  {
    // Posted under the lock: a shutdown that has not yet closed the registry finds the batch in
    // the context's queue, where the context destroys it should it never run.
    std::lock_guard lock(mutex_);
    closed = closed_;
    in_flight_ -= waiters.size();
    if (closed) {
      for (auto& waiter : waiters) orphans_.push_back(std::move(waiter));
      // Under the lock: the shutdown that waits for this may destroy the registry as soon as
      // it sees nothing in flight, so nothing here may touch it after the unlock.
      settled_.notify_all();
    } else {
      post_together(std::move(waiters), std::move(relay));
    }
  }
  waiters.clear();
  relay.hand_on();  // only when it was not posted
}

namespace {

// Completes the batches in [first, last): one post to the first one's context, carrying the rest.
void hand_on_chain(OutsideWaiters::Relay::Batches::iterator first,
                   OutsideWaiters::Relay::Batches::iterator last) {
  if (first == last) return;
  auto& [owner, waiters] = *first;
  owner->complete(waiters, OutsideWaiters::Relay(OutsideWaiters::Relay::Batches(
                               std::make_move_iterator(first + 1), std::make_move_iterator(last))));
}

}  // namespace

// The batches of a relay, listed while it waits to be handed on.
struct OutsideWaiters::Relay::Held {
  Batches batches;
};

namespace {

// Every relay not yet handed on, so that a context that shuts down finds its batches however the
// relays' own loops fare.
struct RelayRegistry {
  std::mutex mutex;
  std::unordered_set<OutsideWaiters::Relay::Held*> relays;  // guarded by mutex
};

RelayRegistry& relay_registry() {
  static RelayRegistry* const registry = new RelayRegistry;  // never destroyed: used at exit
  return *registry;
}

}  // namespace

OutsideWaiters::Relay::Relay(Batches batches) {
  if (batches.empty()) return;
  held_ = std::make_unique<Held>(Held{std::move(batches)});
  RelayRegistry& registry = relay_registry();
  std::lock_guard lock(registry.mutex);
  registry.relays.insert(held_.get());
}

OutsideWaiters::Relay::Relay(Relay&&) noexcept = default;

OutsideWaiters::Relay& OutsideWaiters::Relay::operator=(Relay&& other) noexcept {
  if (this != &other) {
    hand_on();
    held_ = std::move(other.held_);
  }
  return *this;
}

OutsideWaiters::Relay::~Relay() { hand_on(); }

void OutsideWaiters::Relay::hand_on() {
  if (!held_) return;
  const std::unique_ptr<Held> held = std::move(held_);
  {
    RelayRegistry& registry = relay_registry();
    std::lock_guard lock(registry.mutex);
    registry.relays.erase(held.get());
  }
  Batches& batches = held->batches;
  const auto middle = batches.begin() + static_cast<std::ptrdiff_t>((batches.size() + 1) / 2);
  hand_on_chain(batches.begin(), middle);
  hand_on_chain(middle, batches.end());
}

OutsideWaiters::Relay::Batches OutsideWaiters::Relay::reclaim(const OutsideWaiters* owner) {
  Batches reclaimed;
  RelayRegistry& registry = relay_registry();
  std::lock_guard lock(registry.mutex);
  for (Held* held : registry.relays) {
    std::erase_if(held->batches, [&](auto& batch) {
      if (batch.first != owner) return false;
      reclaimed.push_back(std::move(batch));
      return true;
    });
  }
  return reclaimed;
}

void OutsideWaiters::shutdown() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Waits that a relay carries would otherwise hold this shutdown until the relay's loop runs
  // it or goes, which may be after this one.
  for (auto& [owner, waiters] : Relay::reclaim(this)) complete(waiters);
  std::vector<PendingHandler<>> orphans;
  {
    std::unique_lock lock(mutex_);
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

void OutsideCompletions::flush(Fanout fanout) {
  OutsideWaiters::Relay::Batches batches = std::exchange(batches_, {});
  if (fanout == Fanout::kDirect) {
    for (auto& [owner, waiters] : batches) owner->complete(waiters);
    return;
  }
  hand_on_chain(batches.begin(), batches.end());
}

}  // namespace kovra::util
