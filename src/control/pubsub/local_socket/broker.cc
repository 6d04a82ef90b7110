#include "control/pubsub/local_socket/broker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include "telemetry/log.h"
#include "util/env.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::control::pubsub::local_socket {

namespace asio = boost::asio;
using telemetry::field;

namespace {

constinit telemetry::LogTarget kLog{"kovra::control::pubsub::local_socket"};

// Deliveries that are already queued go out together, up to about this many bytes per write.
constexpr std::size_t kDeliveryBatchBytes = 256 * 1024;
// Acknowledgements due at once go out together, up to about this many bytes per write.
constexpr std::size_t kAckBatchBytes = 64 * 1024;

// Drops member `index` of `subscription`; the member after it comes next. Returns whether
// members remain.
bool remove_member(SubscriptionState& subscription, std::size_t index) {
  subscription.subscribers[index]->close_sender();
  subscription.subscribers.erase(subscription.subscribers.begin() +
                                 static_cast<std::ptrdiff_t>(index));
  if (subscription.subscribers.empty()) return false;
  subscription.next_index = index % subscription.subscribers.size();
  return true;
}

}  // namespace

SubscriberQueue::Offer SubscriberQueue::offer(const Payload& payload) {
  if (consumer_gone_.load()) return Offer::consumer_gone;
  if (queue_.try_push(payload)) return Offer::accepted;
  // A refused push means full or closed; the queue is closed only once its consumer ended or
  // its sender let go, and a sender that let go no longer offers.
  return consumer_gone_.load() || queue_.is_closed() ? Offer::consumer_gone : Offer::full;
}

void BrokerState::close() {
  TextMap<std::vector<ListenerMemberPtr>> ended;
  {
    std::lock_guard lock(mutex);
    closed = true;
    for (auto& [topic, subscriptions] : topics) {
      for (auto& [name, subscription] : subscriptions) {
        for (const SubscriberQueuePtr& member : subscription.subscribers) member->close_sender();
      }
    }
    topics.clear();
    ended.swap(listeners);
  }
  for (const auto& [topic, members] : ended) {
    for (const ListenerMemberPtr& member : members) {
      // A subscription dropped meanwhile is not told.
      if (member->active.exchange(false)) member->listener->on_end();
    }
  }
}

bool register_subscriber(BrokerState& state, std::string_view topic, std::string_view subscription,
                         SubscriberQueuePtr queue) {
  std::lock_guard lock(state.mutex);
  if (state.closed) return false;
  auto topic_entry = state.topics.find(topic);
  if (topic_entry == state.topics.end()) {
    topic_entry = state.topics.emplace(std::string(topic), TextMap<SubscriptionState>{}).first;
  }
  auto& subscriptions = topic_entry->second;
  auto entry = subscriptions.find(subscription);
  if (entry == subscriptions.end()) {
    entry = subscriptions.emplace(std::string(subscription), SubscriptionState{}).first;
  }
  entry->second.subscribers.push_back(std::move(queue));
  return true;
}

void unregister_subscriber(BrokerState& state, std::string_view topic,
                           std::string_view subscription, const SubscriberQueuePtr& queue) {
  std::lock_guard lock(state.mutex);
  const auto topic_entry = state.topics.find(topic);
  if (topic_entry == state.topics.end()) return;
  auto& subscriptions = topic_entry->second;
  const auto entry = subscriptions.find(subscription);
  if (entry == subscriptions.end()) return;
  auto& members = entry->second.subscribers;
  const auto found = std::find(members.begin(), members.end(), queue);
  if (found == members.end()) return;

  const std::size_t removed = static_cast<std::size_t>(found - members.begin());
  const std::size_t cursor = entry->second.next_index % members.size();
  members.erase(found);
  if (members.empty()) {
    subscriptions.erase(entry);
    return;
  }
  // Keep the cursor on the member it pointed at (the one after a removed cursor member).
  entry->second.next_index = (removed < cursor ? cursor - 1 : cursor) % members.size();
}

namespace {

// The listeners of one fan-out, taken under the lock and called once it is released.
using ListenerBatch = boost::container::small_vector<ListenerMemberPtr, 2>;

// Under state.mutex: distribute_message's offers to the queue members of `topic`. `payload()`
// gives the shared payload, made (if it must be) at the first offer.
template <typename PayloadSource>
void offer_to_queues(BrokerState& state, std::string_view topic, PayloadSource& payload) {
  const auto topic_entry = state.topics.find(topic);
  if (topic_entry == state.topics.end()) return;

  auto& subscriptions = topic_entry->second;
  std::vector<std::string_view> emptied;
  for (auto& [name, subscription] : subscriptions) {
    auto& members = subscription.subscribers;
    std::erase_if(members,
                  [](const SubscriberQueuePtr& member) { return member->consumer_gone(); });
    if (members.empty()) {
      emptied.push_back(name);
      continue;
    }
    const std::size_t index = subscription.next_index % members.size();
    switch (members[index]->offer(payload())) {
      case SubscriberQueue::Offer::accepted:
        subscription.next_index = (index + 1) % members.size();
        break;
      case SubscriberQueue::Offer::full:
        KOVRA_WARN(kLog, "local socket subscriber buffer full; disconnecting slow subscriber",
                   field("topic", topic), field("subscription", name));
        if (!remove_member(subscription, index)) emptied.push_back(name);
        break;
      case SubscriberQueue::Offer::consumer_gone:
        if (!remove_member(subscription, index)) emptied.push_back(name);
        break;
    }
  }
  for (const std::string_view name : emptied) {
    const auto entry = subscriptions.find(name);
    if (entry != subscriptions.end() && entry->second.subscribers.empty()) {
      subscriptions.erase(entry);
    }
  }
}

template <typename PayloadSource>
bool fan_out(BrokerState& state, std::string_view topic, std::string_view text,
             PayloadSource payload) {
  ListenerBatch listeners;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return false;
    offer_to_queues(state, topic, payload);
    if (!state.listeners.empty()) {
      const auto entry = state.listeners.find(topic);
      if (entry != state.listeners.end()) {
        listeners.assign(entry->second.begin(), entry->second.end());
      }
    }
  }
  for (const ListenerMemberPtr& member : listeners) {
    if (member->active.load(std::memory_order_acquire)) member->listener->on_message(text);
  }
  return true;
}

}  // namespace

bool distribute_message(BrokerState& state, std::string_view topic, Payload payload) {
  const std::string_view text = *payload;
  return fan_out(state, topic, text, [&payload]() -> const Payload& { return payload; });
}

bool distribute_message(BrokerState& state, std::string_view topic, std::string_view payload) {
  Payload shared;
  return fan_out(state, topic, payload, [&shared, payload]() -> const Payload& {
    if (!shared) shared = std::make_shared<const std::string>(payload);
    return shared;
  });
}

namespace {

// A member whose consumer is in this process, reading the member's queue itself.
class InProcessSubscription final : public MessageStream {
 public:
  InProcessSubscription(std::shared_ptr<BrokerState> state, std::string topic,
                        std::string subscription, SubscriberQueuePtr queue)
      : state_(std::move(state)),
        topic_(std::move(topic)),
        subscription_(std::move(subscription)),
        queue_(std::move(queue)) {}

  ~InProcessSubscription() override {
    queue_->consumer_ended();
    unregister_subscriber(*state_, topic_, subscription_, queue_);
  }

  InProcessSubscription(const InProcessSubscription&) = delete;
  InProcessSubscription& operator=(const InProcessSubscription&) = delete;

  asio::awaitable<std::optional<std::string>> next() override {
    // The payload is shared with the other subscriptions it went to: each stream gets a copy.
    const std::optional<Payload> payload = co_await queue_->next();
    if (!payload) co_return std::nullopt;
    co_return std::string(**payload);
  }

  std::optional<std::string> try_next() override {
    const std::optional<Payload> payload = queue_->try_next();
    if (!payload) return std::nullopt;
    return std::string(**payload);
  }

 private:
  const std::shared_ptr<BrokerState> state_;
  const std::string topic_;
  const std::string subscription_;
  const SubscriberQueuePtr queue_;
};

class BrokerListenerSubscription final : public ListenerSubscription {
 public:
  BrokerListenerSubscription(std::shared_ptr<BrokerState> state, std::string topic,
                             ListenerMemberPtr member)
      : state_(std::move(state)), topic_(std::move(topic)), member_(std::move(member)) {}

  ~BrokerListenerSubscription() override {
    member_->active.store(false, std::memory_order_release);
    std::lock_guard lock(state_->mutex);
    const auto entry = state_->listeners.find(topic_);
    if (entry == state_->listeners.end()) return;
    std::erase(entry->second, member_);
    if (entry->second.empty()) state_->listeners.erase(entry);
  }

  BrokerListenerSubscription(const BrokerListenerSubscription&) = delete;
  BrokerListenerSubscription& operator=(const BrokerListenerSubscription&) = delete;

 private:
  const std::shared_ptr<BrokerState> state_;
  const std::string topic_;
  const ListenerMemberPtr member_;
};

}  // namespace

ListenerSubscriptionPtr subscribe_listener(std::shared_ptr<BrokerState> state,
                                           std::string_view topic,
                                           std::shared_ptr<MessageListener> listener) {
  auto member = std::make_shared<ListenerMember>(std::move(listener));
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return nullptr;
    auto entry = state->listeners.find(topic);
    if (entry == state->listeners.end()) {
      entry = state->listeners.emplace(std::string(topic), std::vector<ListenerMemberPtr>{}).first;
    }
    entry->second.push_back(member);
  }
  return std::make_unique<BrokerListenerSubscription>(std::move(state), std::string(topic),
                                                      std::move(member));
}

MessageStreamPtr subscribe_in_process(std::shared_ptr<BrokerState> state, std::string_view topic,
                                      std::string_view subscription) {
  auto queue = std::make_shared<SubscriberQueue>(state->subscriber_capacity());
  if (!register_subscriber(*state, topic, subscription, queue)) return nullptr;
  return std::make_unique<InProcessSubscription>(std::move(state), std::string(topic),
                                                 std::string(subscription), std::move(queue));
}

std::size_t parse_subscriber_buffer_size(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultSubscriberBufferSize;
  const auto parsed = util::env::parse_integer<std::uint64_t>(*value);
  if (!parsed || *parsed == 0) return kDefaultSubscriberBufferSize;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*parsed, kMaxSubscriberBufferSize));
}

std::size_t subscriber_buffer_size() {
  const auto value = util::env::var(kSubscriberBufferSizeVariable);
  return parse_subscriber_buffer_size(value ? std::optional<std::string_view>(*value)
                                            : std::nullopt);
}

namespace {

// Writes the queue's payloads as Delivery frames until the queue ends (nullopt) or a write
// fails (its error text). Payloads already queued go out together in one write.
asio::awaitable<std::optional<std::string>> deliver(Socket& socket, SubscriberQueue& queue,
                                                    const std::string& topic) {
  std::string batch;
  for (;;) {
    std::optional<Payload> payload = co_await queue.next();
    if (!payload) co_return std::nullopt;
    batch.clear();
    std::optional<std::string> failure;
    try {
      do {
        const ServerFrame delivery{ServerFrame::Delivery{topic, encode_payload(**payload)}};
        append_frame(batch, delivery);
      } while (batch.size() < kDeliveryBatchBytes && (payload = queue.try_next()));
    } catch (const Error& e) {
      failure = e.message();  // what was framed before still goes out
    }
    if (!batch.empty()) {
      try {
        co_await write_framed(socket, batch);
      } catch (const Error& e) {
        co_return e.message();
      }
    }
    if (failure) co_return failure;
  }
}

// Ends when the client closes its end of a subscribed connection (or the connection fails).
// Whatever the client sends after its subscribe is read and ignored.
asio::awaitable<void> watch_for_close(Socket& socket) {
  std::array<char, 512> ignored;
  for (;;) {
    boost::system::error_code error;
    co_await socket.async_read_some(asio::buffer(ignored),
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return;
  }
}

// The delivery phase of a subscribed connection; rethrows a write failure as kovra::Error.
asio::awaitable<void> serve_subscription(Socket& socket, BrokerState& state,
                                         const ClientFrame::Subscribe& subscribe) {
  using namespace asio::experimental::awaitable_operators;
  auto queue = std::make_shared<SubscriberQueue>(state.subscriber_capacity());
  // A broker that has stopped takes no member: the connection ends without an answer.
  if (!register_subscriber(state, subscribe.topic, subscribe.subscription, queue)) co_return;

  std::exception_ptr failure;
  try {
    const ServerFrame ack{ServerFrame::Ack{subscribe.request_id}};
    co_await write_frame(socket, ack);
    auto deliveries = deliver(socket, *queue, subscribe.topic);
    auto closed = watch_for_close(socket);
    auto outcome = co_await (std::move(deliveries) || std::move(closed));
    if (const auto* ended = std::get_if<0>(&outcome); ended && *ended) {
      failure = std::make_exception_ptr(Error(**ended));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  queue->consumer_ended();
  if (!util::is_aborted(failure, co_await asio::this_coro::cancellation_state)) {
    unregister_subscriber(state, subscribe.topic, subscribe.subscription, queue);
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<BrokerState> state) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  try {
    co_await handle_connection(std::move(socket), std::move(state));
  } catch (const boost::system::system_error& e) {
    if (util::is_aborted(e, cancellation)) throw;  // the task was aborted
    KOVRA_ERROR(kLog, "local socket broker connection failed", field("error", e.code().message()));
  } catch (const std::exception& e) {
    if (util::is_aborted(e, cancellation)) throw;
    KOVRA_ERROR(kLog, "local socket broker connection failed", field("error", e));
  }
}

}  // namespace

asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<BrokerState> state) {
  // Requests are read in batches; their acknowledgements go out together, before the
  // connection waits for more, so a pipelining client gets them as soon as they are due.
  BufferedFrameReader reader(socket);
  std::string acks;
  std::exception_ptr failure;
  try {
    for (;;) {
      if (!acks.empty() && (!reader.has_frame() || acks.size() >= kAckBatchBytes)) {
        co_await write_framed(socket, acks);
        acks.clear();
      }
      std::optional<ClientFrame> frame = co_await reader.next<ClientFrame>();
      if (!frame) break;
      if (auto* publish = std::get_if<ClientFrame::Publish>(&frame->kind)) {
        Payload payload;
        try {
          payload = std::make_shared<const std::string>(decode_payload(publish->payload_b64));
        } catch (const Error& e) {
          throw Error("invalid publish payload encoding: {}", e.message());
        }
        // A stopped broker acknowledges no further publish: the connection ends instead.
        if (!distribute_message(*state, publish->topic, std::move(payload))) break;
        append_frame(acks, ServerFrame{ServerFrame::Ack{publish->request_id}});
        continue;
      }
      if (!acks.empty()) co_await write_framed(socket, acks);
      // A subscribed connection reads no further frames.
      co_await serve_subscription(socket, *state, std::get<ClientFrame::Subscribe>(frame->kind));
      co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The requests before a bad frame or the end of the stream are still acknowledged.
  if (!acks.empty() && !util::is_aborted(failure, co_await asio::this_coro::cancellation_state)) {
    try {
      co_await write_framed(socket, acks);
    } catch (const Error&) {
      if (!failure) throw;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

namespace {

asio::awaitable<void> accept_connections(Acceptor& acceptor, std::shared_ptr<BrokerState> state,
                                         util::TaskGroup& connections) {
  const auto executor = co_await asio::this_coro::executor;
  // The connections are served on the runtime's loops in turn, each on the loop its socket is
  // opened on, so that the broker's traffic is not held to the acceptor's one loop.
  util::LoopRotation loops(acceptor.get_executor());
  for (;;) {
    boost::system::error_code error;
    const asio::any_io_executor loop = loops.next();
    Socket socket =
        co_await acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) {
      throw boost::system::system_error(error);  // the listener closed or the task aborted
    }
    if (error) {
      KOVRA_ERROR(kLog, "local socket broker accept failed", field("error", error.message()));
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    try {
      check_peer_uid(socket);
    } catch (const Error& e) {
      KOVRA_ERROR(kLog, "local socket broker connection failed", field("error", e));
      continue;  // the socket closes here
    }
    connections.spawn(loop, serve_connection(std::move(socket), state), "local-socket-connection");
  }
}

}  // namespace

asio::awaitable<void> run_server(Acceptor acceptor, std::shared_ptr<BrokerState> state) {
  util::TaskGroup connections(co_await asio::this_coro::executor);
  // The connections end with the server (accept_connections never returns), and the server only
  // once they have.
  co_await connections.join_after(accept_connections(acceptor, std::move(state), connections));
}

}  // namespace kovra::control::pubsub::local_socket
