/*
 * Publishes and subscribes through a backend, making sure of a topic before its first use and
 * remembering it afterwards. A per-call subscription is held by a guard inside the stream it
 * feeds; when the stream ends or is destroyed, the guard hands the deletion to a task group shared
 * with the publisher. A shared subscription gets its stream straight from the backend, without a
 * guard. Closing first bars new deletions, then waits for the running ones, and only then closes
 * the backend they use.
 */
#include "control/pubsub/gcp/publisher.h"

#include <mutex>
#include <utility>

#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/pubsub/gcp/names.h"
#include "telemetry/log.h"
#include "util/sleep.h"
#include "util/task.h"
#include "util/uuid.h"

namespace kovra::control::pubsub::gcp {
namespace {

namespace asio = boost::asio;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::control::pubsub"};

// Takes both arguments by value: the coroutine frame then keeps them until the deletion is over,
// when the guard that handed them over is long gone. An Error is logged here because no caller
// waits for the result.
asio::awaitable<void> delete_in_background(PubSubBackendPtr backend, std::string subscription) {
  try {
    co_await backend->delete_subscription(subscription);
  } catch (const Error& error) {
    KOVRA_ERROR(kLog, "Failed to cleanup PubSub subscription", field("subscription", subscription),
                field("error", error));
  }
}

}  // namespace

// The deletions of per-call subscriptions, owned by the publisher; guards reach them weakly.
struct GcpPubSubPublisher::Cleanups {
  // The deletions name their executor: the group's own is never used.
  Cleanups() : tasks(asio::system_executor()) {}

  // Starts deleting `subscription` unless the publisher is closed.
  void start(PubSubBackendPtr backend, std::string subscription,
             const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    if (closed) return;
    tasks.spawn(executor, delete_in_background(std::move(backend), std::move(subscription)),
                "pubsub-cleanup");
  }

  util::TaskGroup tasks;
  std::mutex mutex;     // held while a deletion is spawned, so that none is spawned after close
  bool closed = false;  // guarded by mutex
};

namespace {

// Owns a per-call subscription: destroying it starts the subscription's deletion in the
// publisher's clean-ups, and returns at once.
class SubscriptionGuard {
 public:
  SubscriptionGuard(std::string subscription, PubSubBackendPtr backend,
                    asio::any_io_executor executor,
                    std::weak_ptr<GcpPubSubPublisher::Cleanups> cleanups)
      : subscription_(std::move(subscription)),
        backend_(std::move(backend)),
        executor_(std::move(executor)),
        cleanups_(std::move(cleanups)) {}
  // A destructor cannot co_await, so the request is handed to a task instead. Moving the members
  // out is fine, as nothing reads them afterwards.
  ~SubscriptionGuard() {
    if (auto cleanups = cleanups_.lock()) {
      cleanups->start(std::move(backend_), std::move(subscription_), executor_);
    }
  }
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;

 private:
  std::string subscription_;
  PubSubBackendPtr backend_;
  asio::any_io_executor executor_;
  std::weak_ptr<GcpPubSubPublisher::Cleanups> cleanups_;
};

// A per-call subscription's messages; deletes the subscription when the stream ends or is
// dropped.
class OwnedSubscriptionStream final : public MessageStream {
 public:
  OwnedSubscriptionStream(MessageStreamPtr inner, std::unique_ptr<SubscriptionGuard> guard)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    // Once the stream has ended, further calls keep returning nullopt without reaching the
    // backend.
    if (!inner_) co_return std::nullopt;
    std::optional<std::string> item = co_await inner_->next();
    if (!item) {
      // The same order as in destruction: the pull goes before the guard. Resetting here starts
      // the deletion at the end of the messages, even if the caller holds on to the stream.
      inner_.reset();
      guard_.reset();
    }
    co_return item;
  }

 private:
  // Declared first so that it goes last: the pull stops before the deletion starts.
  std::unique_ptr<SubscriptionGuard> guard_;
  MessageStreamPtr inner_;
};

}  // namespace

asio::awaitable<std::shared_ptr<GcpPubSubPublisher>> GcpPubSubPublisher::create(
    GcpPubSubPublisherOptions options) {
  // Settled before the loop, so that the retries probe the same project even if the environment
  // changes meanwhile.
  const std::string project = options.project_id.value_or(configured_project_id());
  for (int attempt = 1;; ++attempt) {
    // Credentials that cannot be had are not worth waiting for.
    if (options.service.access_token) co_await options.service.access_token();
    // Carries the message out of the handler: co_await is not allowed inside a catch block, so the
    // pause has to come after it.
    std::string failure;
    try {
      auto service = std::make_shared<ServiceClient>(options.service);
      co_await service->check_connection(project);
      auto backend = std::make_shared<GcpPubSubBackend>(std::move(service), options.receive);
      co_return std::make_shared<GcpPubSubPublisher>(std::move(backend), project,
                                                     options.pull_batch);
    } catch (const Error& error) {
      failure = error.message();
    }
    // Tested after the attempt, so even a limit of 0 makes one. With the default 11, attempts 1 to
    // 10 are logged and followed by a pause, 20 seconds in total, and the 11th throws.
    if (attempt >= options.connect_attempts) {
      throw Error("Failed to connect to PubSub after {} retries: {}", attempt, failure);
    }
    KOVRA_ERROR(kLog, "PubSub connection failed, retrying in 2 seconds", field("attempt", attempt),
                field("error", failure));
    co_await util::sleep_for(options.connect_retry_delay);
  }
}

GcpPubSubPublisher::GcpPubSubPublisher(PubSubBackendPtr backend, std::string project_id,
                                       PullBatch pull_batch)
    : backend_(std::move(backend)),
      project_id_(std::move(project_id)),
      pull_batch_(pull_batch),
      cleanups_(std::make_shared<Cleanups>()) {}

asio::awaitable<std::string> GcpPubSubPublisher::ensure_topic_cached(std::string topic) {
  std::string qualified = fully_qualified_topic_name(project_id_, topic);
  bool known = false;
  {
    // The lock covers the lookup only. It must not be held across the co_await below, because the
    // coroutine may resume on another thread and a std::mutex has to be unlocked by the thread
    // that locked it. Two first uses at the same time can therefore both call ensure_topic; the
    // second insert then changes nothing.
    std::lock_guard lock(known_topics_mutex_);
    known = known_topics_.contains(qualified);
  }
  if (known) co_return qualified;
  co_await backend_->ensure_topic(qualified);
  {
    std::lock_guard lock(known_topics_mutex_);
    known_topics_.insert(qualified);
  }
  co_return qualified;
}

asio::awaitable<void> GcpPubSubPublisher::publish(std::string_view topic,
                                                  std::string_view payload) {
  // Copied before the first suspension, after which the caller's buffer may be gone. The coroutine
  // starts only when awaited, so both views must still be valid at that moment.
  std::string data(payload);
  std::string qualified = co_await ensure_topic_cached(std::string(topic));
  co_await backend_->publish(std::move(qualified), std::move(data));
}

asio::awaitable<MessageStreamPtr> GcpPubSubPublisher::subscribe(std::string_view topic_view) {
  const std::string topic(topic_view);
  std::string qualified_topic = co_await ensure_topic_cached(topic);
  // The result still goes through the ID mapping: for the topic "a/" the segment is empty, the
  // text starts with "-sub-", and the mapping puts a "k" in front and a hash behind.
  const std::string id = std::string(subscription_segment(topic)) + "-sub-" + util::new_uuid_v7();
  std::string subscription = fully_qualified_subscription_name(project_id_, id);
  co_await backend_->ensure_subscription(std::move(qualified_topic), subscription);

  // From here on the subscription is ours to remove, also when receive fails.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Gets the executor of this call, so that the deletion later runs where the subscriber ran.
  auto guard = std::make_unique<SubscriptionGuard>(subscription, backend_, executor, cleanups_);
  MessageStreamPtr inner = co_await backend_->receive(subscription, pull_batch_.per_call);
  co_return std::make_unique<OwnedSubscriptionStream>(std::move(inner), std::move(guard));
}

asio::awaitable<MessageStreamPtr> GcpPubSubPublisher::subscribe_shared(
    std::string_view topic_view, std::string_view subscription_view) {
  const std::string topic(topic_view);
  const std::string name(subscription_view);
  std::string qualified_topic = co_await ensure_topic_cached(topic);
  // Holds no random part, so nodes with the same project and name arrive at the same path.
  std::string subscription = fully_qualified_subscription_name(project_id_, name);
  co_await backend_->ensure_subscription(std::move(qualified_topic), subscription);
  co_return co_await backend_->receive(std::move(subscription), pull_batch_.shared);
}

asio::awaitable<void> GcpPubSubPublisher::close() {
  {
    // Setting the flag under the mutex means a deletion is either spawned before this point, and
    // joined below, or not at all. The lock is released before the wait, so a stream dropped
    // meanwhile is not blocked.
    std::lock_guard lock(cleanups_->mutex);
    cleanups_->closed = true;
  }
  co_await cleanups_->tasks.join_with_grace(kCleanupGrace);
  // Comes last because the deletions joined above still send their requests through the backend.
  co_await backend_->close();
}

}  // namespace kovra::control::pubsub::gcp
