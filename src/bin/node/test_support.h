#pragma once

// Fakes for the tests of the node's subscriptions and shutdown (test executables only): a
// message publisher whose streams the test feeds and ends, and an event dispatcher that follows
// a script per payload and records what it saw.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/pubsub/publisher.h"
#include "util/async.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "worker/event_handler.h"

namespace kovra::node::fakes {

// One subscription made on FakePublisher: the test pushes payloads into `queue` and closes it
// to end the stream by itself; `released` is cancelled when the consumer drops the stream.
struct FakeSubscription {
  std::string topic;
  std::optional<std::string> shared_name;  // set for subscribe_shared
  util::BoundedQueue<std::string> queue{1024};
  util::CancellationToken released;
  std::atomic<int> waits{0};  // calls of the stream's next()
};

class FakeStream final : public control::pubsub::MessageStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeSubscription> subscription)
      : subscription_(std::move(subscription)) {}
  ~FakeStream() override { subscription_->released.cancel(); }

  boost::asio::awaitable<std::optional<std::string>> next() override {
    ++subscription_->waits;
    co_return co_await subscription_->queue.pop();
  }
  // As the broker's own streams do: what is queued is handed over without a wait.
  std::optional<std::string> try_next() override { return subscription_->queue.try_pop(); }

 private:
  std::shared_ptr<FakeSubscription> subscription_;
};

class FakePublisher final : public control::pubsub::MessagePublisher {
 public:
  // Every later subscribe call throws `error`, once `succeeding` more of them have succeeded.
  void fail_subscribe(std::exception_ptr error, std::size_t succeeding = 0) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
    fail_from_ = subscriptions_.size() + succeeding;
  }

  // The subscriptions made so far, in call order.
  std::vector<std::shared_ptr<FakeSubscription>> subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
  }

  boost::asio::awaitable<void> publish(std::string_view, std::string_view) override {
    throw Error("FakePublisher does not publish; push into a subscription's queue");
    co_return;
  }

  boost::asio::awaitable<control::pubsub::MessageStreamPtr> subscribe(
      std::string_view topic) override {
    co_return open(topic, std::nullopt);
  }

  boost::asio::awaitable<control::pubsub::MessageStreamPtr> subscribe_shared(
      std::string_view topic, std::string_view subscription) override {
    co_return open(topic, std::string(subscription));
  }

  boost::asio::awaitable<void> close() override { co_return; }

 private:
  control::pubsub::MessageStreamPtr open(std::string_view topic,
                                         std::optional<std::string> shared_name) {
    std::lock_guard lock(mutex_);
    if (failure_ && subscriptions_.size() >= fail_from_) std::rethrow_exception(failure_);
    auto subscription = std::make_shared<FakeSubscription>();
    subscription->topic = std::string(topic);
    subscription->shared_name = std::move(shared_name);
    subscriptions_.push_back(subscription);
    return std::make_unique<FakeStream>(std::move(subscription));
  }

  mutable std::mutex mutex_;
  std::exception_ptr failure_;  // guarded by mutex_
  std::size_t fail_from_ = 0;   // guarded by mutex_; the subscriptions made before failure_ applies
  std::vector<std::shared_ptr<FakeSubscription>> subscriptions_;  // guarded by mutex_
};

// An event dispatcher driven by a script per payload: a held payload's dispatch waits until the
// test releases it, a failing one throws its error, any other returns at once. It records, in
// order, "start {payload}", "end {payload}" and "abort {payload}" (a held dispatch whose wait
// was cancelled), the most dispatches it saw running at once and the threads they started on.
class ScriptedDispatcher final : public worker::EventDispatcher {
 public:
  // The dispatch of `payload` waits until the returned token is cancelled.
  util::CancellationToken hold(const std::string& payload) {
    std::lock_guard lock(state_->mutex);
    return state_->held[payload];
  }

  void fail(const std::string& payload, std::exception_ptr error) {
    std::lock_guard lock(state_->mutex);
    state_->failures[payload] = std::move(error);
  }

  // Payloads in the order their dispatch began; pop to wait for the next one.
  util::BoundedQueue<std::string>& started() const { return state_->started; }

  std::vector<std::string> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

  std::vector<std::string> event_types() const {
    std::lock_guard lock(state_->mutex);
    return state_->event_types;
  }

  std::size_t max_in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->max_in_flight;
  }

  // The distinct threads that dispatches started on.
  std::set<std::thread::id> start_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->start_threads;
  }

  boost::asio::awaitable<void> dispatch(std::optional<std::string_view> event_type,
                                        std::string_view payload) const override {
    const std::shared_ptr<State> state = state_;
    const std::string name(payload);
    std::optional<util::CancellationToken> held;
    std::exception_ptr failure;
    {
      std::lock_guard lock(state->mutex);
      state->event_types.emplace_back(event_type.value_or("<none>"));
      state->events.push_back("start " + name);
      state->start_threads.insert(std::this_thread::get_id());
      state->max_in_flight = std::max(state->max_in_flight, ++state->in_flight);
      if (auto it = state->held.find(name); it != state->held.end()) held = it->second;
      if (auto it = state->failures.find(name); it != state->failures.end()) failure = it->second;
    }
    (void)state->started.try_push(name);
    std::string outcome = "end ";
    if (held) {
      try {
        co_await held->cancelled();
      } catch (...) {
        outcome = "abort ";
      }
    }
    {
      std::lock_guard lock(state->mutex);
      --state->in_flight;
      state->events.push_back(outcome + name);
    }
    if (outcome == "abort ") throw Error("dispatch of {} was aborted", name);
    if (failure) std::rethrow_exception(failure);
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, util::CancellationToken> held;  // guarded by mutex
    std::map<std::string, std::exception_ptr> failures;   // guarded by mutex
    std::vector<std::string> events;                      // guarded by mutex
    std::vector<std::string> event_types;                 // guarded by mutex
    std::size_t in_flight = 0;                            // guarded by mutex
    std::size_t max_in_flight = 0;                        // guarded by mutex
    std::set<std::thread::id> start_threads;              // guarded by mutex
    util::BoundedQueue<std::string> started{1024};
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kovra::node::fakes
