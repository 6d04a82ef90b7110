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
};

using MessageStreamPtr = std::unique_ptr<MessageStream>;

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
