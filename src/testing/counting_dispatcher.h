#pragma once

// An EventDispatcher for tests and benchmarks (header-only; link kovra_worker): passes every
// payload on to another dispatcher and counts, by event type, the dispatches that have ended,
// for a thread outside the runtime to wait on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "worker/event_handler.h"

namespace kovra::testing {

class CountingDispatcher final : public worker::EventDispatcher {
 public:
  explicit CountingDispatcher(worker::EventDispatcherPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<void> dispatch(std::optional<std::string_view> event_type,
                                        std::string_view payload) const override {
    try {
      co_await inner_->dispatch(event_type, payload);
    } catch (...) {
      ended(event_type);
      throw;
    }
    ended(event_type);
  }

  // How many dispatches of `event_type` have ended so far.
  std::size_t count_ended(std::string_view event_type) const {
    std::lock_guard lock(mutex_);
    return ended_count(event_type);
  }

  // Whether `count` dispatches of `event_type` have ended within `limit`.
  bool wait_for(std::string_view event_type, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_count(event_type) >= count; });
  }

 private:
  void ended(std::optional<std::string_view> event_type) const {
    std::lock_guard lock(mutex_);
    const std::string_view type = event_type.value_or("");
    if (auto entry = ended_.find(type); entry != ended_.end()) {
      ++entry->second;
    } else {
      ended_.emplace(std::string(type), 1);
    }
    changed_.notify_all();
  }

  std::size_t ended_count(std::string_view event_type) const {
    const auto entry = ended_.find(event_type);
    return entry == ended_.end() ? 0 : entry->second;
  }

  const worker::EventDispatcherPtr inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Ended dispatches by event type. A count, not a list: a waiter checks it on every end, under
  // the lock that the ending dispatch needs, through benchmarks of many thousand turns.
  mutable std::map<std::string, std::size_t, std::less<>> ended_;
};

}  // namespace kovra::testing
