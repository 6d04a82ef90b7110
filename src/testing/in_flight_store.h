#pragma once

// A KeyValueStore for tests (test executables only) that counts the deletes in flight: each
// `remove` yields to its executor before and after passing the call on to the inner store, so
// that deletes started together overlap, and the most that were running at once is kept.
// Every other operation passes straight through.
//
//   auto store = std::make_shared<InFlightStore>(std::make_shared<testing::FakeStore>());
//   ... run the code under test ...
//   EXPECT_LE(store->max_deletes_in_flight(), 32u);

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/forwarding_store.h"

namespace kovra::testing {

class InFlightStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  std::size_t max_deletes_in_flight() const noexcept { return max_in_flight_.load(); }
  std::size_t deletes_in_flight() const noexcept { return in_flight_.load(); }
  std::size_t deletes() const noexcept { return deletes_.load(); }

  Awaitable<void> remove(control::keys::ResourceKey key) override {
    // Counted down also when the call fails or is aborted.
    struct InFlight {
      explicit InFlight(InFlightStore& store) : store_(store) {
        const std::size_t now = ++store_.in_flight_;
        std::size_t seen = store_.max_in_flight_.load();
        while (now > seen && !store_.max_in_flight_.compare_exchange_weak(seen, now)) {
        }
      }
      ~InFlight() { --store_.in_flight_; }
      InFlightStore& store_;
    };
    InFlight counted(*this);
    co_await yield();
    co_await inner_->remove(std::move(key));
    ++deletes_;
    co_await yield();
  }

 private:
  static Awaitable<void> yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }

  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
  std::atomic<std::size_t> deletes_{0};
};

}  // namespace kovra::testing
