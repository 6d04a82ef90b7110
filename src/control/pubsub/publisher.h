#pragma once

// The message broker as the node sees it: publish opaque payloads on dotted topics, subscribe
// to a topic and receive every later message as a stream.
//
// Contract of every implementation:
// - subscribe() creates a subscription of its own: two subscribers of one topic each receive
//   every message (broadcast). subscribe_shared() instead joins the subscription of that name,
//   shared by every caller and every node: each message goes to one of its members.
// - No replay: a subscription sees only messages published after subscribe returned.
// - publish returns once the broker accepted the message; it makes only the implementation's
//   own fixed attempts.
// - A stream ends (without an error) when the connection or subscription behind it goes away;
//   dropping the stream ends the subscription.
// - The local broker delivers at most once, the cloud broker at least once: consumers tolerate
//   both.
// - close() stops and joins everything the publisher runs in the background; nothing of it runs
//   once close has returned.
// - subscribe_listener() is optional: a publisher whose broker runs in this process may hand
//   each message of a subscription of its own straight to a listener, inside the publish that
//   made it; the others answer null and the caller subscribes with subscribe().

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kovra::control::pubsub {

// The messages of one subscription, in order. Movable between threads; one consumer.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // The next payload, waiting as long as none has arrived; nullopt once the stream has ended
  // (and at every later call).
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // A payload that has arrived already, without waiting; nullopt when none has, or when the
  // stream hands payloads over only through next(). The end of the stream shows only in next().
  virtual std::optional<std::string> try_next() { return std::nullopt; }
};

using MessageStreamPtr = std::unique_ptr<MessageStream>;

// The consumer of a subscription whose messages are handed over in the publisher's context
// (MessagePublisher::subscribe_listener): no queue and no task stand between the two.
class MessageListener {
 public:
  virtual ~MessageListener() = default;

  // One message, called by the publish that made it, on the publishing thread, before that
  // publish returns, under no lock of the broker. The publishes of several threads call it at
  // once; the messages of one publisher that awaits each publish arrive in its order. It holds
  // the publisher up for as long as it runs, so it must neither wait nor block for long.
  virtual void on_message(std::string_view payload) noexcept = 0;

  // The broker ended the subscription (it stopped): called at most once, never for a
  // subscription that its owner dropped. A call of on_message already under way may still run
  // alongside or after it.
  virtual void on_end() noexcept = 0;
};

// A listener's subscription; dropping it ends the subscription. No publish that starts after
// the drop reaches the listener, but one under way (on another thread, or the very call that
// drops it) may still call on_message.
class ListenerSubscription {
 public:
  virtual ~ListenerSubscription() = default;
};

using ListenerSubscriptionPtr = std::unique_ptr<ListenerSubscription>;

class MessagePublisher {
 public:
  virtual ~MessagePublisher() = default;

  // Throws kovra::Error when the broker did not accept the message. The payload is copied.
  virtual boost::asio::awaitable<void> publish(std::string_view topic,
                                               std::string_view payload) = 0;

  // A new subscription of its own on `topic`; registered with the broker before this returns.
  // Throws kovra::Error when it cannot be set up.
  virtual boost::asio::awaitable<MessageStreamPtr> subscribe(std::string_view topic) = 0;

  // Joins the subscription `subscription` on `topic`, which every caller that names it shares:
  // each message goes to one member only. Used for work that one node must do once.
  virtual boost::asio::awaitable<MessageStreamPtr> subscribe_shared(
      std::string_view topic, std::string_view subscription) = 0;

  // A new subscription of its own on `topic` (as subscribe) whose messages go to `listener` in
  // the publisher's context, registered before this returns; null when this publisher cannot
  // deliver so (its broker runs elsewhere), and the caller then uses subscribe(). Throws
  // kovra::Error when it cannot be set up. The default answers null.
  virtual boost::asio::awaitable<ListenerSubscriptionPtr> subscribe_listener(
      std::string_view topic, std::shared_ptr<MessageListener> listener);

  // Stops the publisher's background work (what each implementation names) and returns once it
  // has ended. Streams already open are not closed. Idempotent; throws only operation_aborted,
  // when the caller's own task is aborted.
  virtual boost::asio::awaitable<void> close() = 0;
};

using MessagePublisherPtr = std::shared_ptr<MessagePublisher>;

// `*publisher`; throws kovra::Error "no message publisher is configured" when it is null, the
// failure of every publish and subscribe of a part of the node that was given no broker.
MessagePublisher& require_publisher(const MessagePublisherPtr& publisher);

}  // namespace kovra::control::pubsub
