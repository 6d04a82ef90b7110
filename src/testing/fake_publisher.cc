/*
 * Acts as a message broker inside the test's own process. publish() first applies the scripted
 * refusal and the hook, then records the payload and picks its receivers under one lock, and
 * delivers once that lock is released: into a queue for a stream, by a direct call for a listener.
 * Both ways of subscribing go through admit(), which counts the call and may fail or hold it
 * before anything is registered. The publisher and the subscription handles share one State, and a
 * handle's destructor takes its subscription out of the list.
 */
#include "testing/fake_publisher.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "util/async.h"
#include "util/cancellation.h"
#include "util/error.h"

namespace kovra::testing {

struct FakePublisher::State {
  // A stream's queue, or a listener called in the publisher's context.
  struct Subscription {
    std::string topic;
    // Set for a stream and null for a listener; publish() and end_subscriptions() tell the two
    // kinds apart by it.
    std::shared_ptr<util::BoundedQueue<std::string>> queue;
    std::shared_ptr<control::pubsub::MessageListener> listener;
    // Atomic because publish() reads it without the mutex. It matters for listeners only; a
    // stream's end shows in its closed queue.
    std::atomic<bool> active{true};
  };

  // Counts a subscribe call on `topic` and applies the subscribe hooks to it.
  boost::asio::awaitable<void> admit(std::string_view topic);

  mutable std::mutex mutex;
  // All guarded by mutex.
  std::vector<Published> published;
  std::optional<std::string> publish_failure;
  Hook hook;
  std::size_t refused = 0;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  std::map<std::string, std::size_t, std::less<>> calls_by_topic;
  std::size_t calls = 0;
  std::size_t failures_left = 0;
  std::string failure_message;
  std::optional<util::CancellationToken> hold;  // set while subscribes wait; cancelled to release
  std::size_t held = 0;
  bool in_context = false;
};

boost::asio::awaitable<void> FakePublisher::State::admit(std::string_view topic) {
  std::optional<util::CancellationToken> hold_token;
  {
    std::lock_guard lock(mutex);
    ++calls;
    ++calls_by_topic[std::string(topic)];
    // Failing comes before holding, so a call due to fail never waits. After fail_subscribes(2,
    // message), three calls give two throws and one that goes on, and subscribe_calls() counts all
    // three.
    if (failures_left > 0) {
      --failures_left;
      throw Error(failure_message);
    }
    // A copy, because release_subscribes() empties the field while this call may still wait. The
    // held count rises in the same locked step.
    hold_token = hold;
    if (hold_token) ++held;
  }
  if (hold_token) {
    struct Unhold {
      State& state;
      ~Unhold() {
        std::lock_guard lock(state.mutex);
        --state.held;
      }
    } unhold{*this};
    co_await hold_token->cancelled();
  }
}

namespace {

class FakeStream : public control::pubsub::MessageStream {
 public:
  FakeStream(std::shared_ptr<FakePublisher::State> state,
             std::shared_ptr<FakePublisher::State::Subscription> subscription)
      : state_(std::move(state)), subscription_(std::move(subscription)) {}

  ~FakeStream() override {
    subscription_->queue->close();
    std::lock_guard lock(state_->mutex);
    std::erase(state_->subscriptions, subscription_);
  }

  boost::asio::awaitable<std::optional<std::string>> next() override {
    co_return co_await subscription_->queue->pop();
  }

 private:
  std::shared_ptr<FakePublisher::State> state_;
  std::shared_ptr<FakePublisher::State::Subscription> subscription_;
};

class FakeListenerSubscription : public control::pubsub::ListenerSubscription {
 public:
  FakeListenerSubscription(std::shared_ptr<FakePublisher::State> state,
                           std::shared_ptr<FakePublisher::State::Subscription> subscription)
      : state_(std::move(state)), subscription_(std::move(subscription)) {}

  ~FakeListenerSubscription() override {
    // Cleared first, so that a publish which has already picked this subscription as a receiver,
    // but has not reached it yet, skips the listener.
    subscription_->active = false;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->subscriptions, subscription_);
  }

 private:
  std::shared_ptr<FakePublisher::State> state_;
  std::shared_ptr<FakePublisher::State::Subscription> subscription_;
};

}  // namespace

FakePublisher::FakePublisher() : state_(std::make_shared<State>()) {}

FakePublisher::~FakePublisher() { release_subscribes(); }

boost::asio::awaitable<void> FakePublisher::publish(std::string_view topic,
                                                    std::string_view payload) {
  std::optional<std::string> failure;
  Hook hook;
  {
    // Copied out so that the hook runs without the mutex and may itself call the publisher; one
    // thread must not lock a std::mutex twice.
    std::lock_guard lock(state_->mutex);
    failure = state_->publish_failure;
    hook = state_->hook;
  }
  try {
    if (failure) throw Error(*failure);
    if (hook) hook(topic, payload);
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    ++state_->refused;
    throw;
  }
  std::vector<std::shared_ptr<State::Subscription>> receivers;
  {
    // Recording and choosing receivers share one locked step, so a subscription added later gets
    // nothing of this payload. The copied pointers keep a subscription alive through delivery even
    // if its handle goes away meanwhile.
    std::lock_guard lock(state_->mutex);
    state_->published.push_back({std::string(topic), std::string(payload)});
    for (const auto& subscription : state_->subscriptions) {
      if (subscription->topic == topic) receivers.push_back(subscription);
    }
  }
  // A stream that is full or ended drops the payload, as a broker's lost delivery.
  for (const auto& subscription : receivers) {
    if (subscription->queue) {
      subscription->queue->try_push(std::string(payload));
    } else if (subscription->active) {
      subscription->listener->on_message(payload);
    }
  }
  co_return;
}

boost::asio::awaitable<control::pubsub::MessageStreamPtr> FakePublisher::subscribe(
    std::string_view topic) {
  // The subscription is registered only after admit() returns, so payloads published while the
  // call is held do not reach it. The topic view is read again after that wait and must stay valid
  // until then.
  co_await state_->admit(topic);
  auto subscription = std::make_shared<State::Subscription>();
  subscription->topic = std::string(topic);
  // Room for 1 << 16 = 65536 payloads; with that many unread, the try_push in publish() drops the
  // next one.
  subscription->queue = std::make_shared<util::BoundedQueue<std::string>>(kStreamBuffer);
  {
    std::lock_guard lock(state_->mutex);
    state_->subscriptions.push_back(subscription);
  }
  co_return std::make_unique<FakeStream>(state_, std::move(subscription));
}

boost::asio::awaitable<control::pubsub::MessageStreamPtr> FakePublisher::subscribe_shared(
    std::string_view topic, std::string_view) {
  return subscribe(topic);
}

boost::asio::awaitable<control::pubsub::ListenerSubscriptionPtr> FakePublisher::subscribe_listener(
    std::string_view topic, std::shared_ptr<control::pubsub::MessageListener> listener) {
  {
    std::lock_guard lock(state_->mutex);
    // Answered before admit(), so a call that gets null is neither counted nor failed nor held.
    if (!state_->in_context) co_return nullptr;
  }
  co_await state_->admit(topic);
  auto subscription = std::make_shared<State::Subscription>();
  subscription->topic = std::string(topic);
  subscription->listener = std::move(listener);
  {
    std::lock_guard lock(state_->mutex);
    state_->subscriptions.push_back(subscription);
  }
  co_return std::make_unique<FakeListenerSubscription>(state_, std::move(subscription));
}

boost::asio::awaitable<void> FakePublisher::close() { co_return; }

void FakePublisher::deliver_in_context(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->in_context = on;
}

void FakePublisher::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(state_->mutex);
  state_->publish_failure = std::move(message);
}

void FakePublisher::on_publish(Hook hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

std::vector<FakePublisher::Published> FakePublisher::published() const {
  std::lock_guard lock(state_->mutex);
  return state_->published;
}

std::vector<std::string> FakePublisher::payloads(std::string_view topic) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& item : state_->published) {
    if (item.topic == topic) out.push_back(item.payload);
  }
  return out;
}

std::size_t FakePublisher::refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

void FakePublisher::fail_subscribes(std::size_t count, std::string message) {
  std::lock_guard lock(state_->mutex);
  // Replaces what is left of an earlier count instead of adding to it; a count of 0 stops the
  // failures.
  state_->failures_left = count;
  state_->failure_message = std::move(message);
}

void FakePublisher::hold_subscribes() {
  std::lock_guard lock(state_->mutex);
  // Keeps a token that is already in place: if it were replaced, the release would miss the calls
  // waiting on it.
  if (!state_->hold) state_->hold.emplace();
}

void FakePublisher::release_subscribes() {
  std::optional<util::CancellationToken> hold;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out under the lock, so that later calls pass and a new hold starts with a fresh token.
    // It is cancelled outside the lock, since a waiter resumed within cancel() would need the
    // mutex to lower the held count.
    hold = std::exchange(state_->hold, std::nullopt);
  }
  if (hold) hold->cancel();
}

// Ended subscriptions stay in the list until their handles are destroyed, so open_subscriptions()
// still counts them. The exchange on active lets on_end run at most once per listener, however
// often the topic is ended.
void FakePublisher::end_subscriptions(std::string_view topic) {
  std::vector<std::shared_ptr<State::Subscription>> ending;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& subscription : state_->subscriptions) {
      if (subscription->topic == topic) ending.push_back(subscription);
    }
  }
  for (const auto& subscription : ending) {
    if (subscription->queue) {
      subscription->queue->close();
    } else if (subscription->active.exchange(false)) {
      subscription->listener->on_end();
    }
  }
}

std::size_t FakePublisher::subscribe_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t FakePublisher::subscribe_calls(std::string_view topic) const {
  std::lock_guard lock(state_->mutex);
  const auto entry = state_->calls_by_topic.find(topic);
  return entry == state_->calls_by_topic.end() ? 0 : entry->second;
}

std::size_t FakePublisher::held_subscribes() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::size_t FakePublisher::open_subscriptions(std::string_view topic) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->subscriptions.begin(), state_->subscriptions.end(),
                    [&](const auto& subscription) { return subscription->topic == topic; }));
}

}  // namespace kovra::testing
