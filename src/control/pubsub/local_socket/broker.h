#pragma once

// The local broker's server: the table of topics, named subscriptions and their members, the
// fan-out of published messages, and the accept loop with one task per connection. It stores
// nothing: a message lives only in the queues of the members registered when it was published.
//
// Log events carry the target "kovra::control::pubsub::local_socket".

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/pubsub/local_socket/socket.h"
#include "control/pubsub/publisher.h"
#include "util/async.h"

namespace kovra::control::pubsub::local_socket {

inline constexpr const char* kSubscriberBufferSizeVariable =
    "KOVRA_LOCAL_SOCKET_SUBSCRIBER_BUFFER_SIZE";
inline constexpr std::size_t kDefaultSubscriberBufferSize = 16384;
// The largest queue capacity taken from the setting; a larger value is clamped to it.
inline constexpr std::size_t kMaxSubscriberBufferSize = (std::size_t{1} << 61) - 1;

// One payload, shared by every queue it is offered to (never changed once published).
using Payload = std::shared_ptr<const std::string>;

// The bounded FIFO between the fan-out and one subscribed connection. Many producers (under the
// broker's lock), one consumer (the connection's task). Safe to use from any thread.
class SubscriberQueue {
 public:
  enum class Offer { accepted, full, consumer_gone };

  // Throws kovra::Error when `capacity` is zero.
  explicit SubscriberQueue(std::size_t capacity) : queue_(capacity) {}

  // Queues `payload` without waiting.
  Offer offer(const Payload& payload);

  // The sender side is done with the queue (the member was removed): the consumer still gets
  // what is queued and then the end.
  void close_sender() { queue_.close(); }

  // The consumer has ended: later offers report consumer_gone.
  void consumer_ended() {
    consumer_gone_.store(true);
    queue_.close();
  }
  bool consumer_gone() const { return consumer_gone_.load(); }

  // The next payload; nullopt once the sender side closed and the queue is drained.
  boost::asio::awaitable<std::optional<Payload>> next() { return queue_.pop(); }
  std::optional<Payload> try_next() { return queue_.try_pop(); }

 private:
  util::BoundedQueue<Payload> queue_;
  std::atomic<bool> consumer_gone_{false};
};

using SubscriberQueuePtr = std::shared_ptr<SubscriberQueue>;

// One named subscription of one topic: its members in registration order and the rotation
// cursor (used modulo the member count; it may exceed it after removals).
struct SubscriptionState {
  std::vector<SubscriberQueuePtr> subscribers;
  std::size_t next_index = 0;
};

// Byte-for-byte text keys with lookups by string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// A listener subscribed in this process (subscribe_listener): a subscription of its own, whose
// messages the fan-out hands to the listener once it has released the broker's lock.
struct ListenerMember {
  explicit ListenerMember(std::shared_ptr<MessageListener> listener)
      : listener(std::move(listener)) {}

  const std::shared_ptr<MessageListener> listener;
  // Cleared when the subscription is dropped, so that a fan-out that took the member before
  // skips it where it can.
  std::atomic<bool> active{true};
};

using ListenerMemberPtr = std::shared_ptr<ListenerMember>;

// The whole state of one broker, behind one mutex that is held only for in-memory work (no I/O,
// no waiting) by the operations below, which may be called from any thread.
class BrokerState {
 public:
  // `subscriber_capacity`: the queue capacity of each subscriber (subscriber_buffer_size() in the
  // node).
  explicit BrokerState(std::size_t subscriber_capacity = kDefaultSubscriberBufferSize)
      : subscriber_capacity_(subscriber_capacity) {}

  std::size_t subscriber_capacity() const noexcept { return subscriber_capacity_; }

  // The broker stops: every member's queue is closed on the sender side (its consumer gets what
  // is queued, then the end), every listener's on_end is called (after the lock is released),
  // the tables are emptied, and no member registers any more. Idempotent.
  void close();

  std::mutex mutex;
  TextMap<TextMap<SubscriptionState>> topics;         // guarded by mutex
  TextMap<std::vector<ListenerMemberPtr>> listeners;  // guarded by mutex; by topic
  bool closed = false;                                // guarded by mutex

 private:
  const std::size_t subscriber_capacity_;
};

// Adds `queue` as the last member of the subscription `subscription` of `topic`, creating the
// topic and subscription entries as needed. False (nothing registered) once the state is
// closed.
bool register_subscriber(BrokerState& state, std::string_view topic, std::string_view subscription,
                         SubscriberQueuePtr queue);

// Takes `queue` out of its subscription at once (its consumer has ended); the subscription's
// entry goes when it has no member left. The rotation keeps pointing at the same next member.
// Does nothing when the member was removed already.
void unregister_subscriber(BrokerState& state, std::string_view topic,
                           std::string_view subscription, const SubscriberQueuePtr& queue);

// The fan-out: offers `payload` to one member of every subscription of `topic`, rotating among
// a subscription's members. Members whose consumer has gone are dropped first. A member whose
// queue is full is disconnected (warning "local socket subscriber buffer full; disconnecting
// slow subscriber" with topic and subscription); that subscription then loses the message,
// others are not affected. Subscriptions left without members are removed; a topic entry
// stays. A topic nobody subscribed to drops the message without creating an entry. Then, with
// the lock released, every listener of `topic` (subscribe_listener) gets the message, in the
// caller's context. False, offering nothing, once the state is closed.
bool distribute_message(BrokerState& state, std::string_view topic, Payload payload);

// The same for a payload that the caller owns: it is copied into a shared Payload only when a
// queue is offered it, and the listeners read it in place.
bool distribute_message(BrokerState& state, std::string_view topic, std::string_view payload);

// A subscription of its own on `topic` whose messages distribute_message hands to `listener`
// in the publisher's context (MessageListener's contract): no queue, so never the slow member.
// Messages published at once on several threads may reach it in another order than the
// queues, which take them in the order of the broker's lock; one thread's keep their order.
// Registered before this returns; dropping the subscription unregisters it. close() ends it
// with on_end. Null when the state is closed already.
ListenerSubscriptionPtr subscribe_listener(std::shared_ptr<BrokerState> state,
                                           std::string_view topic,
                                           std::shared_ptr<MessageListener> listener);

// A member of the subscription `subscription` of `topic` whose consumer is in this process: the
// stream takes the payloads straight from the member's queue, with no connection in between.
// It is registered before this returns and unregistered when the stream is dropped; it ends
// once its member is removed (a full queue) and drained, or the state is closed. Null when the
// state is closed already.
MessageStreamPtr subscribe_in_process(std::shared_ptr<BrokerState> state, std::string_view topic,
                                      std::string_view subscription);

// KOVRA_LOCAL_SOCKET_SUBSCRIBER_BUFFER_SIZE by parse_subscriber_buffer_size: the queue capacity
// of a subscribed connection, never 0. Read by LocalSocketOptions::from_env.
std::size_t subscriber_buffer_size();

// The rule behind it, over the variable's value (nullopt: unset or not valid UTF-8): one
// optional "+" and decimal digits that fit 64 bits, no blanks; anything else, and 0, gives
// 16384; a value above kMaxSubscriberBufferSize is clamped to it.
std::size_t parse_subscriber_buffer_size(std::optional<std::string_view> value) noexcept;

// Serves one accepted connection to its end: publishes are distributed and acknowledged in
// order (requests that arrive together are read together, and their acknowledgements written
// together before the connection waits for more); a subscribe registers the connection, is
// acknowledged, and turns it into a delivery stream, which ends when the member is removed and its
// queue drained, when a write fails, or as soon as the client closes its end (the socket is watched
// for that). Throws kovra::Error for a frame that cannot be read, a publish payload that is not
// valid base64 ("invalid publish payload encoding: {}", nothing distributed, no answer; the
// publishes before it are still acknowledged) or a failed write.
boost::asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<BrokerState> state);

// The accept loop: one task per accepted connection whose peer runs as this user (any other peer
// is logged and closed), on the loops of the acceptor's runtime in turn (util::LoopRotation), each
// on the loop that its socket is opened on; an accept failure logs "local socket broker accept
// failed" and pauses 100 ms. The connection tasks belong to this call: it ends only once every one
// of them has ended. Never ends on its own; aborting its task (or closing the listener) ends it,
// with operation_aborted.
boost::asio::awaitable<void> run_server(Acceptor acceptor, std::shared_ptr<BrokerState> state);

}  // namespace kovra::control::pubsub::local_socket
