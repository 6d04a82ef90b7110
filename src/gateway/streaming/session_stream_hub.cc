#include "gateway/streaming/session_stream_hub.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "telemetry/log.h"
#include "util/async.h"
#include "util/cancellation.h"
#include "util/env.h"
#include "util/error.h"

namespace kovra::gateway::streaming {

namespace detail {

using StreamQueue = util::BoundedQueue<SessionStreamItem>;

// The sessions one stream watches, counted in the hub's total for as long as it lives.
class ListenerReservation {
 public:
  ListenerReservation() = default;
  ListenerReservation(std::shared_ptr<std::atomic<std::size_t>> total, std::size_t count)
      : total_(std::move(total)), count_(count) {}
  ListenerReservation(ListenerReservation&& other) noexcept
      : total_(std::move(other.total_)), count_(std::exchange(other.count_, 0)) {}
  ListenerReservation& operator=(ListenerReservation&&) = delete;
  ~ListenerReservation() {
    if (total_) total_->fetch_sub(count_, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> total_;
  std::size_t count_ = 0;
};

// The state of one stream: its queue, with one slot beyond the bound kept for the status that
// ends an overflowing stream, the bytes of the events in it, and whether its consumer still
// holds it.
struct StreamChannel {
  StreamChannel(std::size_t max_queued, std::size_t max_queued_bytes, ListenerReservation listeners)
      : queue(max_queued + 1),
        max_queued(max_queued),
        max_queued_bytes(max_queued_bytes),
        listeners(std::move(listeners)) {}

  StreamQueue queue;
  const std::size_t max_queued;
  const std::size_t max_queued_bytes;
  // The bytes of the events waiting, and each one's size in queue order (the consumer takes an
  // event's size off when it takes the event).
  std::mutex bytes_mutex;
  std::size_t queued_bytes = 0;         // guarded by bytes_mutex
  std::deque<std::size_t> sizes;        // guarded by bytes_mutex
  std::mutex send_mutex;                // one producer's check and push at a time
  std::atomic<bool> overflowed{false};  // set under send_mutex
  std::atomic<bool> receiver_alive{true};
  const ListenerReservation listeners;
};

// The channel's one strong sender. The listener tables hold shared copies of it; when the last
// copy goes, the channel ends and its consumer sees the end after the queued items.
class StreamSender {
 public:
  explicit StreamSender(std::shared_ptr<StreamChannel> channel) : channel_(std::move(channel)) {}
  ~StreamSender() { channel_->queue.close(); }
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // Queues `event` (of `bytes` encoded bytes) unless the stream has ended; the event past either
  // bound ends the stream with the slow-consumer status instead, so an unread stream holds at
  // most the bounds (or one event, when that alone is larger). A consumer that waits for the
  // event resumes once `wakeups` is flushed.
  void send(const SessionStreamEvent& event, std::size_t bytes, StreamQueue::Wakeups& wakeups) {
    StreamChannel& channel = *channel_;
    std::lock_guard lock(channel.send_mutex);
    if (channel.overflowed.load(std::memory_order_relaxed)) return;
    std::unique_lock bytes_lock(channel.bytes_mutex);
    const std::size_t waiting = channel.queued_bytes;
    const bool too_many = channel.queue.size() >= channel.max_queued;
    // An event alone past the bound still reaches a consumer that has taken everything else.
    const bool too_large = waiting != 0 && waiting + bytes > channel.max_queued_bytes;
    if (!too_many && !too_large) {
      // Counted before it is queued, so that the consumer never takes off more than was added.
      channel.queued_bytes += bytes;
      channel.sizes.push_back(bytes);
      bytes_lock.unlock();
      // Refused only once the stream ended, when nobody takes from it any more.
      channel.queue.try_push(SessionStreamItem(event), wakeups);
      return;
    }
    bytes_lock.unlock();
    channel.overflowed.store(true, std::memory_order_relaxed);
    channel.queue.try_push(SessionStreamItem(grpc::CallStatus(
        grpc::Code::resource_exhausted,
        too_many ? fmt::format(kSlowConsumerMessage, channel.max_queued)
                 : fmt::format(kSlowConsumerBytesMessage, channel.max_queued_bytes))));
    channel.queue.close();
  }

  // Whether sending is pointless: the consumer dropped the stream or it ended by overflow.
  bool is_gone() const {
    return !channel_->receiver_alive.load(std::memory_order_relaxed) ||
           channel_->overflowed.load(std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<StreamChannel> channel_;
};

using SenderPtr = std::shared_ptr<StreamSender>;

struct Shard {
  mutable std::mutex mutex;
  // Guarded by mutex.
  std::unordered_map<std::string, std::vector<SenderPtr>> listeners;
  SessionStreamHub::TaskState task_state = SessionStreamHub::TaskState::kIdle;
  // Raised (cancelled) after each change of task_state, then replaced under the lock: a waiter
  // takes the current token under the lock, so a change after its look is never missed.
  util::CancellationToken state_changed;
  // Guarded by mutex: the live subscription when the broker hands the shard's parts over in the
  // publisher's context (no task then), and the count of the shard's returns to Idle. A
  // listener acts only while the count is the one it started under, so that one which a return
  // to Idle retired never feeds the watchers of the subscription after it.
  control::pubsub::ListenerSubscriptionPtr in_context;
  std::uint64_t idled = 0;
};

}  // namespace detail

namespace {

using detail::SenderPtr;
using detail::Shard;
using TaskState = SessionStreamHub::TaskState;

constinit telemetry::LogTarget kLog{"kovra::gateway::streaming"};

// Under `shard.mutex`: sets the state and takes the token to raise once the lock is released.
[[nodiscard]] util::CancellationToken change_state(Shard& shard, TaskState state) {
  shard.task_state = state;
  if (state == TaskState::kIdle) ++shard.idled;
  return std::exchange(shard.state_changed, util::CancellationToken());
}

// Under `shard.mutex`: sends `event` (of `bytes` encoded bytes) to the streams registered under
// `key`, first taking out those that are gone (into `pruned`, to be destroyed after the lock).
// The sends only queue; the consumers they wake go to `wakeups`, to be flushed after the lock.
void send_to_listeners(Shard& shard, const std::string& key, const SessionStreamEvent& event,
                       std::size_t bytes, std::vector<SenderPtr>& pruned,
                       detail::StreamQueue::Wakeups& wakeups) {
  const auto entry = shard.listeners.find(key);
  if (entry == shard.listeners.end()) return;
  std::vector<SenderPtr>& senders = entry->second;
  const auto gone = std::stable_partition(senders.begin(), senders.end(),
                                          [](const SenderPtr& s) { return !s->is_gone(); });
  pruned.assign(std::make_move_iterator(gone), std::make_move_iterator(senders.end()));
  senders.erase(gone, senders.end());
  for (const SenderPtr& sender : senders) sender->send(event, bytes, wakeups);
}

void log_decode_error(std::uint32_t number, std::string_view error) {
  KOVRA_ERROR(kLog,
              fmt::format("Failed to decode session part event from shard {}: {}", number, error));
}

void log_shard_failure(std::string_view label, const std::exception& error) {
  KOVRA_WARN(kLog, "Session stream shard task failed", telemetry::field("task", label),
             telemetry::field("error", error));
}

std::string shard_label(std::uint32_t number) {
  return fmt::format("SessionStreamHub shard {}", number);
}

// What a shard gives up when its subscription ends: every listener entry (their senders are
// released, so streams that watch only this shard end) and the subscription in the publisher's
// context, if it has one; all destroyed after the shard's lock is released, once `raised` has
// been raised.
struct ShardRelease {
  std::unordered_map<std::string, std::vector<SenderPtr>> listeners;
  control::pubsub::ListenerSubscriptionPtr in_context;
  util::CancellationToken raised;
};

// Under `shard.mutex`: takes the shard back to Idle and out of it what it gives up.
[[nodiscard]] ShardRelease release_to_idle(Shard& shard) {
  ShardRelease release;
  release.listeners.swap(shard.listeners);
  release.in_context = std::move(shard.in_context);
  release.raised = change_state(shard, TaskState::kIdle);
  return release;
}

// Takes `shard` back to Idle when its task's subscription has ended (or the task is aborted or
// fails).
void finish_shard_task(Shard& shard) {
  ShardRelease release;
  {
    std::lock_guard lock(shard.mutex);
    release = release_to_idle(shard);
  }
  release.raised.cancel();
}

// Takes `shard` to Idle when nobody watches it; whether it did. The look at the table and the
// step are one critical section, so that a watcher that registers after the look finds the shard
// Idle and starts a task of its own: with the two apart it could find Running and no task left
// to feed it.
bool idle_if_unwatched(Shard& shard) {
  util::CancellationToken raised;
  {
    std::lock_guard lock(shard.mutex);
    if (!shard.listeners.empty()) return false;
    raised = change_state(shard, TaskState::kIdle);
  }
  raised.cancel();
  return true;
}

class ShardListener;

// The owner of a shard's Starting state: unless settled, hands the shard back to Idle, so that a
// waiting caller takes over when the one opening the subscription fails or is abandoned.
class StartingClaim {
 public:
  explicit StartingClaim(Shard& shard) : shard_(&shard) {}
  ~StartingClaim() {
    if (shard_) settle(TaskState::kIdle);
  }
  StartingClaim(const StartingClaim&) = delete;
  StartingClaim& operator=(const StartingClaim&) = delete;

  void settle(TaskState state) {
    util::CancellationToken raised;
    {
      std::lock_guard lock(shard_->mutex);
      raised = change_state(*shard_, state);
    }
    shard_ = nullptr;
    raised.cancel();
  }

  // Running with `subscription`, whose parts come in the publisher's context; or, when the
  // broker ended it already, Idle with the streams the shard fed ended, as a task whose stream
  // ends at once.
  void settle_in_context(control::pubsub::ListenerSubscriptionPtr subscription,
                         const ShardListener& listener);

 private:
  Shard* shard_;
};

boost::asio::awaitable<void> run_shard_task(std::shared_ptr<Shard> shard,
                                            control::pubsub::MessageStreamPtr stream,
                                            std::uint32_t number,
                                            std::function<void(std::uint32_t)> on_unwatched_part) {
  // However the task ends (its stream ended, an abort, a failure), the shard is Idle afterwards
  // and the streams it fed end; the "nobody listens" exit has settled the shard itself.
  struct Exit {
    Shard& shard;
    bool settled = false;
    ~Exit() {
      if (!settled) finish_shard_task(shard);
    }
  } exit{*shard};
  detail::StreamQueue::Wakeups wakeups;

  while (std::optional<std::string> payload = co_await stream->next()) {
    if (idle_if_unwatched(*shard)) {
      exit.settled = true;
      if (on_unwatched_part) on_unwatched_part(number);
      co_return;
    }

    events::SessionMessagePartEvent decoded;
    try {
      codec::decode(*payload, decoded);
    } catch (const codec::DecodeError& error) {
      log_decode_error(number, error.what());
      continue;
    }

    const std::string key =
        control::keys::session(decoded.ns(), decoded.agent(), decoded.session_id()).canonical();
    const auto event = std::make_shared<const events::SessionMessagePartEvent>(std::move(decoded));
    const std::size_t bytes = event->ByteSizeLong();
    // The sends run under the table's lock (they only queue; nothing waits), and the consumers
    // they wake are handed to their loops after it, one post per loop for the whole event.
    std::vector<SenderPtr> pruned;
    {
      std::lock_guard lock(shard->mutex);
      send_to_listeners(*shard, key, event, bytes, pruned, wakeups);
    }
    wakeups.flush();
  }
}

// A shard's subscription whose parts the broker hands over in the publisher's context: the
// work of run_shard_task for one part, on the publishing thread, with no task to wake and no
// copy of the payload. Parts of several publishers may come at once; those of one session come
// from its one turn, one publish after the other, and so keep their order.
class ShardListener final : public control::pubsub::MessageListener {
 public:
  // `idled`: the shard's count of returns to Idle when its Starting state was taken for this
  // subscription.
  ShardListener(std::shared_ptr<Shard> shard, std::uint32_t number, std::uint64_t idled,
                std::function<void(std::uint32_t)> on_unwatched_part)
      : shard_(std::move(shard)),
        number_(number),
        idled_(idled),
        on_unwatched_part_(std::move(on_unwatched_part)) {}

  void on_message(std::string_view payload) noexcept override {
    try {
      deliver(payload);
    } catch (const std::exception& error) {
      // As a failed shard task: logged, and the shard and the streams it fed end.
      log_shard_failure(shard_label(number_), error);
      end();
    }
  }

  void on_end() noexcept override { end(); }

  // Under the shard's mutex, for the one that opened the subscription: whether the broker ended
  // it before the shard had taken it.
  bool ended_locked() const { return ended_; }

 private:
  void deliver(std::string_view payload) {
    // Decoded before the table is looked at, so that the look and the sends are one critical
    // section; a part that finds nobody watching is the rare one that decodes for nothing.
    std::optional<events::SessionMessagePartEvent> decoded(std::in_place);
    std::optional<std::string> undecodable;
    try {
      codec::decode(payload, *decoded);
    } catch (const codec::DecodeError& error) {
      undecodable = error.what();
      decoded.reset();
    }
    std::string key;
    SessionStreamEvent event;
    std::size_t bytes = 0;
    if (decoded) {
      key = control::keys::session(decoded->ns(), decoded->agent(), decoded->session_id())
                .canonical();
      event = std::make_shared<const events::SessionMessagePartEvent>(std::move(*decoded));
      bytes = event->ByteSizeLong();
    }

    detail::StreamQueue::Wakeups wakeups;
    std::vector<SenderPtr> pruned;
    control::pubsub::ListenerSubscriptionPtr left;
    std::optional<util::CancellationToken> raised;
    {
      std::lock_guard lock(shard_->mutex);
      if (shard_->idled != idled_) return;  // retired: the part is another subscription's
      if (shard_->listeners.empty()) {
        // While Starting the opener settles the shard; a later part finds it Running.
        if (shard_->task_state != TaskState::kRunning) return;
        left = std::move(shard_->in_context);
        raised = change_state(*shard_, TaskState::kIdle);
      } else if (event) {
        send_to_listeners(*shard_, key, event, bytes, pruned, wakeups);
      }
    }
    if (raised) {
      raised->cancel();
      left.reset();
      if (on_unwatched_part_) on_unwatched_part_(number_);
      return;
    }
    if (undecodable) log_decode_error(number_, *undecodable);
    wakeups.flush();
  }

  // The subscription has ended: as finish_shard_task, unless a return to Idle retired it, and
  // for the opener to do when the shard is still Starting.
  void end() noexcept {
    ShardRelease release;
    {
      std::lock_guard lock(shard_->mutex);
      if (shard_->idled != idled_) return;
      if (shard_->task_state != TaskState::kRunning) {
        ended_ = true;
        return;
      }
      release = release_to_idle(*shard_);
    }
    release.raised.cancel();
  }

  const std::shared_ptr<Shard> shard_;
  const std::uint32_t number_;
  const std::uint64_t idled_;
  const std::function<void(std::uint32_t)> on_unwatched_part_;
  bool ended_ = false;  // guarded by the shard's mutex
};

void StartingClaim::settle_in_context(control::pubsub::ListenerSubscriptionPtr subscription,
                                      const ShardListener& listener) {
  ShardRelease release;
  {
    std::lock_guard lock(shard_->mutex);
    if (listener.ended_locked()) {
      release = release_to_idle(*shard_);
    } else {
      shard_->in_context = std::move(subscription);
      release.raised = change_state(*shard_, TaskState::kRunning);
    }
  }
  shard_ = nullptr;
  release.raised.cancel();
}

// Ends the shard's subscription in the publisher's context, if it has one, as an aborted shard
// task ends: the shard goes Idle and the streams it fed end.
void leave_in_context(Shard& shard) {
  ShardRelease release;
  {
    std::lock_guard lock(shard.mutex);
    if (!shard.in_context) return;
    release = release_to_idle(shard);
  }
  release.raised.cancel();
}

void remove_listeners(Shard& shard, const std::vector<std::string>& keys,
                      const detail::StreamSender* sender) {
  std::vector<SenderPtr> removed;
  std::lock_guard lock(shard.mutex);
  for (const std::string& key : keys) {
    const auto entry = shard.listeners.find(key);
    if (entry == shard.listeners.end()) continue;
    std::vector<SenderPtr>& senders = entry->second;
    for (auto it = senders.begin(); it != senders.end();) {
      if (it->get() == sender) {
        removed.push_back(std::move(*it));
        it = senders.erase(it);
      } else {
        ++it;
      }
    }
    if (senders.empty()) shard.listeners.erase(entry);
  }
  // `removed` holds copies only: the caller keeps the sender alive until it has returned.
}

}  // namespace

SessionStreamHubOptions SessionStreamHubOptions::from_env() {
  SessionStreamHubOptions options;
  options.stream_queue_max =
      util::env::integer_or<std::size_t>(kStreamQueueMaxVariable, options.stream_queue_max);
  options.stream_queue_max_bytes = util::env::integer_or<std::size_t>(
      kStreamQueueMaxBytesVariable, options.stream_queue_max_bytes);
  options.stream_listeners_max =
      util::env::integer_or<std::size_t>(kStreamListenersMaxVariable, options.stream_listeners_max);
  return options;
}

std::string SessionStreamTarget::listener_key() const {
  return control::keys::session(ns, agent, session_id).canonical();
}

SessionStreamReceiver::SessionStreamReceiver(SessionStreamCleanup cleanup,
                                             std::shared_ptr<detail::StreamChannel> channel)
    : cleanup_(std::move(cleanup)), channel_(std::move(channel)) {}

// A moved-from receiver holds nothing, so its destruction removes nothing.
SessionStreamReceiver::SessionStreamReceiver(SessionStreamReceiver&& other) noexcept
    : cleanup_(std::exchange(other.cleanup_, std::nullopt)), channel_(std::move(other.channel_)) {}

SessionStreamReceiver& SessionStreamReceiver::operator=(SessionStreamReceiver&& other) noexcept {
  if (this != &other) {
    release();
    cleanup_ = std::exchange(other.cleanup_, std::nullopt);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

SessionStreamReceiver::~SessionStreamReceiver() { release(); }

void SessionStreamReceiver::release() noexcept {
  if (channel_) channel_->receiver_alive.store(false, std::memory_order_relaxed);
  if (auto cleanup = std::exchange(cleanup_, std::nullopt)) {
    // Nothing to remove when every sender is already gone (the channel has ended).
    if (const std::shared_ptr<detail::StreamSender> sender = cleanup->sender.lock()) {
      for (const auto& [shard, keys] : cleanup->registrations) {
        remove_listeners(*shard, keys, sender.get());
      }
    }
  }
  channel_.reset();
}

boost::asio::awaitable<std::optional<SessionStreamItem>> SessionStreamReceiver::next() {
  if (!channel_) co_return std::nullopt;
  // A consumer that catches up drains what is queued without a trip through its loop per item.
  std::optional<SessionStreamItem> item = channel_->queue.try_pop();
  if (!item) item = co_await channel_->queue.pop();
  taken(item);
  co_return item;
}

void SessionStreamReceiver::taken(const std::optional<SessionStreamItem>& item) const {
  if (!item || !std::holds_alternative<SessionStreamEvent>(*item)) return;
  std::lock_guard lock(channel_->bytes_mutex);
  if (channel_->sizes.empty()) return;
  channel_->queued_bytes -= channel_->sizes.front();
  channel_->sizes.pop_front();
}

std::size_t SessionStreamHub::queued_bytes(const SessionStreamReceiver& stream) {
  if (!stream.channel_) return 0;
  std::lock_guard lock(stream.channel_->bytes_mutex);
  return stream.channel_->queued_bytes;
}

SessionStreamHub::SessionStreamHub(control::pubsub::MessagePublisherPtr publisher,
                                   boost::asio::any_io_executor executor,
                                   SessionStreamHubOptions options)
    : publisher_(std::move(publisher)),
      stream_queue_max_(options.stream_queue_max),
      stream_queue_max_bytes_(options.stream_queue_max_bytes),
      stream_listeners_max_(options.stream_listeners_max),
      listeners_(std::make_shared<std::atomic<std::size_t>>(0)),
      on_unwatched_part_(std::move(options.on_unwatched_part)),
      shard_executors_(std::move(options.shard_executors)),
      tasks_(std::move(executor), [](const std::string& label, std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          log_shard_failure(label, e);
        }
      }) {
  const std::uint32_t count = options.session_part_shards;
  shards_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) shards_.push_back(std::make_shared<Shard>());
}

// A subscription in the publisher's context holds its listener, which holds the shard: the
// shard lets it go here, should the owner not have closed the hub.
SessionStreamHub::~SessionStreamHub() {
  for (const std::shared_ptr<Shard>& shard : shards_) leave_in_context(*shard);
}

boost::asio::awaitable<SessionStreamReceiver> SessionStreamHub::subscribe_many(
    std::vector<SessionStreamTarget> targets) {
  if (targets.empty()) throw Error("session stream batch must contain at least one target");

  // Every check runs before anything is registered.
  std::unordered_set<std::string> seen;
  std::map<std::uint32_t, std::vector<std::string>> by_shard;
  for (const SessionStreamTarget& target : targets) {
    std::string key = target.listener_key();
    if (!seen.insert(key).second) continue;
    const std::uint32_t number =
        control::topics::session_part_shard(target.session_id, shard_count());
    if (number >= shards_.size()) throw Error(fmt::format("Invalid session shard {}", number));
    by_shard[number].push_back(std::move(key));
  }

  // Taken before anything is registered, so that concurrent calls cannot pass the bound together.
  const std::size_t count = seen.size();
  std::size_t watched = listeners_->load(std::memory_order_relaxed);
  do {
    if (count > stream_listeners_max_ || watched > stream_listeners_max_ - count) {
      throw ListenersExhausted(
          "Too many session stream listeners: the streams watch {} sessions and the limit is {} "
          "({})",
          watched, stream_listeners_max_, kStreamListenersMaxVariable);
    }
  } while (!listeners_->compare_exchange_weak(watched, watched + count, std::memory_order_relaxed));
  auto channel = std::make_shared<detail::StreamChannel>(
      stream_queue_max_, stream_queue_max_bytes_, detail::ListenerReservation(listeners_, count));
  auto sender = std::make_shared<detail::StreamSender>(channel);
  SessionStreamCleanup cleanup{.registrations = {}, .sender = sender};
  for (auto& [number, keys] : by_shard) {
    Shard& shard = *shards_[number];
    {
      std::lock_guard lock(shard.mutex);
      for (const std::string& key : keys) shard.listeners[key].push_back(sender);
    }
    cleanup.registrations.emplace_back(shards_[number], std::move(keys));
  }
  // From here only the tables keep the channel open. The receiver exists before any shard task
  // is looked at, so that a failure (or an abandoned call) removes every registration with it.
  sender.reset();
  SessionStreamReceiver receiver(std::move(cleanup), std::move(channel));
  for (const auto& [number, keys] : by_shard) {
    co_await ensure_shard_task(number, shards_[number]);
  }
  co_return receiver;
}

boost::asio::awaitable<void> SessionStreamHub::ensure_shard_task(std::uint32_t number,
                                                                 std::shared_ptr<Shard> shard) {
  std::uint64_t idled = 0;
  for (;;) {
    std::optional<util::CancellationToken> changed;
    {
      std::lock_guard lock(shard->mutex);
      if (shard->task_state == TaskState::kRunning) co_return;
      if (shard->task_state == TaskState::kIdle) {
        shard->task_state = TaskState::kStarting;
        idled = shard->idled;
        break;
      }
      changed = shard->state_changed;
    }
    co_await changed->cancelled();
  }

  StartingClaim claim(*shard);
  const std::string topic = control::topics::session_part_topic(number);
  // A broker in this process hands each part to the shard in its publisher's context; any other
  // feeds a task.
  auto listener = std::make_shared<ShardListener>(shard, number, idled, on_unwatched_part_);
  if (control::pubsub::ListenerSubscriptionPtr subscription =
          co_await publisher_->subscribe_listener(topic, listener)) {
    claim.settle_in_context(std::move(subscription), *listener);
    co_return;
  }
  listener.reset();
  control::pubsub::MessageStreamPtr stream = co_await publisher_->subscribe(topic);
  claim.settle(TaskState::kRunning);
  auto task = run_shard_task(shard, std::move(stream), number, on_unwatched_part_);
  std::string label = shard_label(number);
  if (shard_executors_.empty()) {
    tasks_.spawn(std::move(task), std::move(label));
  } else {
    tasks_.spawn(shard_executors_[number % shard_executors_.size()], std::move(task),
                 std::move(label));
  }
}

boost::asio::awaitable<void> SessionStreamHub::close() {
  for (const std::shared_ptr<Shard>& shard : shards_) leave_in_context(*shard);
  co_await tasks_.abort_and_join();
}

SessionStreamHub::TaskState SessionStreamHub::task_state(std::uint32_t shard) const {
  std::lock_guard lock(shards_.at(shard)->mutex);
  return shards_[shard]->task_state;
}

std::size_t SessionStreamHub::listener_key_count(std::uint32_t shard) const {
  std::lock_guard lock(shards_.at(shard)->mutex);
  return shards_[shard]->listeners.size();
}

}  // namespace kovra::gateway::streaming
