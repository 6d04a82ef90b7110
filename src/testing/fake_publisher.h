#pragma once

// An in-memory MessagePublisher for the tests of other subsystems: it records what is published,
// in order, can be told to refuse publishes, and serves broadcast subscriptions with no replay,
// as the real brokers do. Thread-safe: any number of threads and coroutines may use one at once.
//
// publish() records the payload and hands it to every subscription of the topic open at that
// moment. Each stream buffers what it was handed (up to kStreamBuffer payloads; later ones are
// dropped) until its consumer reads it; dropping a stream ends its subscription; a stream may
// outlive the publisher. subscribe_shared() is a subscription of its own per call, like
// subscribe().
//
// deliver_in_context(true) makes it a broker in this process: subscribe_listener then serves
// listeners, which publish() calls in its own context, after its lock is released, as the local
// broker's fan-out does. Until then subscribe_listener answers null, as a broker elsewhere does.
//
// Subscribe hooks: `fail_subscribes(n, message)` makes the next n subscribe calls throw
// kovra::Error with that message; `hold_subscribes()` makes subscribe calls wait until
// `release_subscribes()` (the wait supports cancellation); `end_subscriptions(topic)` ends every
// open stream of a topic, as a broker that drops them. They apply to subscribe_listener alike,
// which counts as a subscribe call when it serves a listener; end_subscriptions ends a listener
// with on_end.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/pubsub/publisher.h"

namespace kovra::testing {

class FakePublisher : public control::pubsub::MessagePublisher {
 public:
  struct Published {
    std::string topic;
    std::string payload;
  };

  // The most payloads one stream buffers for its consumer.
  static constexpr std::size_t kStreamBuffer = 1 << 16;

  // Called with each publish before it is recorded, outside the publisher's lock; whatever it
  // throws fails that publish, which is then not recorded.
  using Hook = std::function<void(std::string_view topic, std::string_view payload)>;

  FakePublisher();
  ~FakePublisher() override;

  boost::asio::awaitable<void> publish(std::string_view topic, std::string_view payload) override;
  boost::asio::awaitable<control::pubsub::MessageStreamPtr> subscribe(
      std::string_view topic) override;
  boost::asio::awaitable<control::pubsub::MessageStreamPtr> subscribe_shared(
      std::string_view topic, std::string_view subscription) override;
  boost::asio::awaitable<control::pubsub::ListenerSubscriptionPtr> subscribe_listener(
      std::string_view topic, std::shared_ptr<control::pubsub::MessageListener> listener) override;
  boost::asio::awaitable<void> close() override;

  void deliver_in_context(bool on);

  // Every later publish throws kovra::Error(message) until called with nothing.
  void fail_with(std::optional<std::string> message);
  void on_publish(Hook hook);

  // The accepted publishes so far, in order; those on `topic` only.
  std::vector<Published> published() const;
  std::vector<std::string> payloads(std::string_view topic) const;
  // Publishes refused so far (by fail_with or the hook).
  std::size_t refused() const;

  void fail_subscribes(std::size_t count, std::string message);
  void hold_subscribes();
  void release_subscribes();
  void end_subscriptions(std::string_view topic);

  // subscribe calls so far (failed and waiting ones included), for every topic or one.
  std::size_t subscribe_calls() const;
  std::size_t subscribe_calls(std::string_view topic) const;
  // Calls waiting in subscribe because of hold_subscribes.
  std::size_t held_subscribes() const;
  // Streams and listeners subscribed now on `topic`.
  std::size_t open_subscriptions(std::string_view topic) const;

  struct State;  // opaque

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kovra::testing
