#pragma once

// The fan-out of generated session parts from the broker to the streams that watch sessions.
//
// The worker publishes every part of a session on one of a fixed number of topics, chosen by the
// session id (control/pubsub/topics.h). The hub keeps, per topic ("shard"), a table of the
// streams that watch sessions of that shard, holds at most one subscription per shard, and
// forwards each decoded event to every stream registered for the event's session:
//
//   SessionStreamReceiver stream = co_await hub->subscribe_many({{"default", "helper", id}});
//   while (auto item = co_await stream.next()) { ... }   // events; a status ends the stream
//
// A shard's subscription starts when a stream first watches one of its sessions, and ends when
// the broker ends it or when a part arrives while nobody watches the shard; the next watcher
// starts a fresh one. When the publisher can hand the parts over in its own context
// (MessagePublisher::subscribe_listener: the node's broker in this process), each part is
// decoded and sent to the streams on the publishing thread; otherwise a subscriber task per
// shard reads the subscription's stream. Either way the parts of one session keep their order.
// A stream ends when its consumer drops it, when every shard subscription that feeds it has
// ended, or when its consumer falls more than the queue bound behind (in events, or in the bytes
// of the events waiting): then it receives the RESOURCE_EXHAUSTED status `kSlowConsumerMessage`
// (`kSlowConsumerBytesMessage`) after its queued events, and nothing more.
//
// All members may be called from any task or thread. Each shard's table is guarded by a lock of
// its own that is never held across a wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/pubsub/publisher.h"
#include "control/pubsub/topics.h"
#include "gateway/grpc/status.h"
#include "kovra/events/events.pb.h"
#include "util/error.h"
#include "util/task.h"

namespace kovra::gateway::streaming {

inline constexpr const char* kStreamQueueMaxVariable = "KOVRA_SESSION_STREAM_QUEUE_MAX";
inline constexpr std::size_t kDefaultStreamQueueMax = 1024;

// The RESOURCE_EXHAUSTED message of a stream whose consumer fell behind; {} is the bound.
inline constexpr std::string_view kSlowConsumerMessage =
    "Session stream closed: more than {} events were waiting for a watcher that did not read them";

inline constexpr const char* kStreamQueueMaxBytesVariable = "KOVRA_SESSION_STREAM_QUEUE_MAX_BYTES";
inline constexpr std::size_t kDefaultStreamQueueMaxBytes = std::size_t{16} << 20;

// The RESOURCE_EXHAUSTED message of a stream whose waiting events grew too large; {} is the bound.
inline constexpr std::string_view kSlowConsumerBytesMessage =
    "Session stream closed: more than {} bytes of events were waiting for a watcher that did not "
    "read them";

inline constexpr const char* kStreamListenersMaxVariable = "KOVRA_SESSION_STREAM_LISTENERS_MAX";
inline constexpr std::size_t kDefaultStreamListenersMax = 100'000;

// Thrown by subscribe_many when the call would take the hub's streams past their
// stream_listeners_max.
class ListenersExhausted : public Error {
 public:
  using Error::Error;
};

// One watched session.
struct SessionStreamTarget {
  SessionStreamTarget(std::string ns, std::string agent, std::string session_id)
      : ns(std::move(ns)), agent(std::move(agent)), session_id(std::move(session_id)) {}

  // The canonical key text of the session's resource key (ns, [("Agent", agent)], "Session",
  // session_id): the only thing that ties an event to a stream.
  std::string listener_key() const;

  std::string ns;
  std::string agent;
  std::string session_id;
};

// An item of a stream: an event (shared and immutable: every stream of a session sees the same
// copy), or the status that ends the stream.
using SessionStreamEvent = std::shared_ptr<const events::SessionMessagePartEvent>;
using SessionStreamItem = std::variant<SessionStreamEvent, grpc::CallStatus>;

namespace detail {
struct StreamChannel;
class StreamSender;
struct Shard;
}  // namespace detail

// What a receiver removes from the listener tables when it is dropped.
struct SessionStreamCleanup {
  // The shards touched by one subscribe_many call, each with the keys registered on it.
  std::vector<std::pair<std::shared_ptr<detail::Shard>, std::vector<std::string>>> registrations;
  // The channel's sender, without keeping the channel open.
  std::weak_ptr<detail::StreamSender> sender;
};

// The receiving end of one subscribe_many call. Move-only, one consumer.
class SessionStreamReceiver {
 public:
  SessionStreamReceiver(SessionStreamCleanup cleanup,
                        std::shared_ptr<detail::StreamChannel> channel);
  SessionStreamReceiver(SessionStreamReceiver&& other) noexcept;
  SessionStreamReceiver& operator=(SessionStreamReceiver&& other) noexcept;
  SessionStreamReceiver(const SessionStreamReceiver&) = delete;
  SessionStreamReceiver& operator=(const SessionStreamReceiver&) = delete;
  // Unregisters the stream from every shard it was registered on.
  ~SessionStreamReceiver();

  // The next item in arrival order; nullopt once the stream has ended and is drained. Supports
  // per-operation cancellation (it then throws operation_aborted and loses nothing).
  boost::asio::awaitable<std::optional<SessionStreamItem>> next();

 private:
  friend class SessionStreamHub;
  void release() noexcept;
  // Takes an item popped from the queue off the count of waiting bytes.
  void taken(const std::optional<SessionStreamItem>& item) const;

  std::optional<SessionStreamCleanup> cleanup_;
  std::shared_ptr<detail::StreamChannel> channel_;
};

struct SessionStreamHubOptions {
  // The most events that may wait in one stream for its consumer.
  std::size_t stream_queue_max = kDefaultStreamQueueMax;
  // The most bytes (the encoded size of each event) that may wait in one stream for its
  // consumer. An event larger than the bound still reaches a stream with nothing waiting, so a
  // consumer that keeps up gets every event.
  std::size_t stream_queue_max_bytes = kDefaultStreamQueueMaxBytes;
  // The most sessions that the streams of the hub watch at once, a session counted once per
  // stream that watches it. Each registration holds its key in the tables.
  std::size_t stream_listeners_max = kDefaultStreamListenersMax;
  // The session-part topics the sessions are sharded over (ControlPlane::session_part_shards).
  std::uint32_t session_part_shards = control::topics::kDefaultSessionPartShards;
  // Where the shard tasks run: shard n on shard_executors[n % size], so that the fan-out of a
  // node's parts spreads over its loops; empty: all on the hub's executor. Not used for shards
  // fed in the publisher's context, whose fan-out runs where each part is published.
  std::vector<boost::asio::any_io_executor> shard_executors;
  // A seam for tests: called with the shard number when a part has found nobody watching the
  // shard and its subscription gives the shard up: on the shard task's loop, just before the
  // task ends, or, for a shard fed in the publisher's context, on the publishing thread once
  // the subscription is dropped.
  std::function<void(std::uint32_t shard)> on_unwatched_part;

  // The defaults with the three bounds read from KOVRA_SESSION_STREAM_QUEUE_MAX,
  // KOVRA_SESSION_STREAM_QUEUE_MAX_BYTES and KOVRA_SESSION_STREAM_LISTENERS_MAX, each an unsigned
  // decimal (unset, unparsable or 0 keeps the default). Read by the node's start-up.
  static SessionStreamHubOptions from_env();
};

class SessionStreamHub {
 public:
  enum class TaskState : std::uint8_t {
    kIdle = 0,      // no subscription
    kStarting = 1,  // a caller is opening the shard's subscription
    kRunning = 2,   // a live subscription: a subscriber task's, or one fed in the
                    // publisher's context
  };

  // One shard per session-part topic (the options' session_part_shards), each idle with an
  // empty table. Nothing is started or subscribed. Shard tasks run on `executor` (for a task's
  // executor: on its loop) unless the options name executors for them, and belong to the hub.
  SessionStreamHub(control::pubsub::MessagePublisherPtr publisher,
                   boost::asio::any_io_executor executor, SessionStreamHubOptions options = {});
  // The owner closes the hub first (close): the shard tasks must have ended.
  ~SessionStreamHub();
  SessionStreamHub(const SessionStreamHub&) = delete;
  SessionStreamHub& operator=(const SessionStreamHub&) = delete;

  // A new stream registered under every distinct target, once every shard it touches has a
  // running subscriber task. Throws kovra::Error "session stream batch must contain at least one
  // target" for an empty list and "Invalid session shard {}" for a shard out of range (nothing is
  // registered then), ListenersExhausted "Too many session stream listeners: the streams watch
  // {n} sessions and the limit is {max} (KOVRA_SESSION_STREAM_LISTENERS_MAX)" when the call's
  // distinct targets would take the streams past the bound (nothing is registered either), and
  // the publisher's own error when a subscription cannot be opened (after removing every
  // registration of the call). A stream's sessions count until its channel is gone: its
  // consumer dropped it and no table holds it. Concurrent first calls on an idle shard open one
  // subscription; a caller cancelled while opening one hands the work to the next waiting caller.
  boost::asio::awaitable<SessionStreamReceiver> subscribe_many(
      std::vector<SessionStreamTarget> targets);

  // Drops the subscriptions fed in the publisher's context (their shards go Idle and the streams
  // they fed end; a part being delivered meanwhile reaches no stream after that), then aborts the
  // shard tasks and waits until they have ended, also when the caller is aborted meanwhile
  // (util::TaskGroup::abort_and_join). Later calls of subscribe_many subscribe again.
  boost::asio::awaitable<void> close();

  // For diagnostics and tests: the shard count, one shard's task state, and the number of keys in
  // its table (keys whose list became empty through pruning included).
  std::uint32_t shard_count() const { return static_cast<std::uint32_t>(shards_.size()); }
  TaskState task_state(std::uint32_t shard) const;
  std::size_t listener_key_count(std::uint32_t shard) const;
  // The bytes of the events waiting in `stream` for its consumer.
  static std::size_t queued_bytes(const SessionStreamReceiver& stream);
  // The sessions watched by all streams together, as counted against stream_listeners_max.
  std::size_t listener_count() const { return listeners_->load(std::memory_order_relaxed); }
  // The shard tasks still running (a shard fed in the publisher's context has none).
  std::size_t running_tasks() const { return tasks_.size(); }

 private:
  boost::asio::awaitable<void> ensure_shard_task(std::uint32_t number,
                                                 std::shared_ptr<detail::Shard> shard);

  std::vector<std::shared_ptr<detail::Shard>> shards_;
  control::pubsub::MessagePublisherPtr publisher_;
  std::size_t stream_queue_max_;
  std::size_t stream_queue_max_bytes_;
  std::size_t stream_listeners_max_;
  // Shared with the channels, which give their count back when they go, after the hub perhaps.
  std::shared_ptr<std::atomic<std::size_t>> listeners_;
  std::function<void(std::uint32_t)> on_unwatched_part_;
  const std::vector<boost::asio::any_io_executor> shard_executors_;
  util::TaskGroup tasks_;
};

}  // namespace kovra::gateway::streaming
