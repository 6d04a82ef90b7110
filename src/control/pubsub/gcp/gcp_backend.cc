/*
 * Implements topic and subscription handling and the receiving stream on top of a ServiceClient. A
 * receive checks the subscription, then creates a stream together with a lease keeper, a
 * background task that extends the deadlines of the messages the stream has pulled but not yet
 * acknowledged. Stream and keeper share only the list of ack IDs. The keepers belong to the
 * backend's task group, so close() can stop them while streams still exist.
 */
#include "control/pubsub/gcp/gcp_backend.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/log.h"
#include "util/sleep.h"
#include "util/task.h"

namespace kovra::control::pubsub::gcp {
namespace {

namespace asio = boost::asio;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::control::pubsub::gcp"};

// Decides whether a failed pull is tried again. Other 4xx answers, such as 403 or 404, are final
// and end the stream.
bool is_retryable(const ServiceError& error) noexcept {
  const int status = error.http_status();
  return status == 408 || status == 429 || status == 499 || status >= 500;
}

// The ack ids that a stream holds unacknowledged; shared with its lease keeper.
class Leases {
 public:
  void add(const std::string& ack_id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(ack_id);
  }
  void remove(const std::string& ack_id) {
    std::lock_guard lock(mutex_);
    // An ID that is not in the list is no error; take() relies on this for messages it never
    // added.
    std::erase(ids_, ack_id);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    ids_.clear();
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    // A copy, so the keeper does not hold the lock while its request is under way.
    return ids_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;  // guarded by mutex_; in the order received
};

// Extends the deadline of every held message at each interval until it is aborted.
asio::awaitable<void> keep_leases(std::shared_ptr<ServiceClient> service, std::string subscription,
                                  std::shared_ptr<Leases> leases, ReceiveOptions options) {
  for (;;) {
    // Sleeps first, so a new message may wait almost a full interval for its first extension; the
    // interval has to be shorter than the subscription's own deadline.
    co_await util::sleep_for(options.lease_extension_interval);
    std::vector<std::string> ids = leases->snapshot();
    // Nothing is held, so no request is sent.
    if (ids.empty()) continue;
    try {
      co_await service->modify_ack_deadline(subscription, std::move(ids),
                                            options.lease_ack_deadline_seconds);
    } catch (const Error& error) {
      // The keeper carries on after a failure and tries again at the next interval with the IDs
      // held by then.
      KOVRA_WARN(kLog, "Failed to extend PubSub ack deadlines", field("subscription", subscription),
                 field("error", error));
    }
  }
}

// The deferred-acknowledgement stream of one subscription (see PubSubBackend::receive).
class ReceiveStream final : public MessageStream {
 public:
  // The lease keeper becomes a task of `keepers`.
  ReceiveStream(std::shared_ptr<ServiceClient> service, std::string subscription,
                std::size_t max_messages, ReceiveOptions options, util::TaskGroup& keepers,
                const asio::any_io_executor& executor)
      : service_(std::move(service)),
        subscription_(std::move(subscription)),
        max_messages_(std::max<std::size_t>(max_messages, 1)),
        options_(options),
        leases_(std::make_shared<Leases>()),
        keeper_(keepers.spawn(executor, keep_leases(service_, subscription_, leases_, options_),
                              "pubsub-lease-keeper")) {}

  // Does not wait for the keeper to end. The keeper has its own shares of the service and the
  // lease list and never touches the stream itself.
  ~ReceiveStream() override { keeper_.abort(); }

  // If a pull brings A and B, the first call returns A, the second acknowledges A and returns B,
  // and the third keeps B leased while it waits for C.
  asio::awaitable<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    if (pending_.empty() && !co_await fill()) {
      co_await end();
      co_return std::nullopt;
    }
    PulledMessage message = std::move(pending_.front());
    pending_.pop_front();
    if (held_) {
      std::string previous = std::move(*held_);
      held_.reset();
      co_await acknowledge_quietly(std::move(previous));
    }
    // Set only after the previous acknowledgement is done, so at most one message is held at a
    // time.
    held_ = message.ack_id;
    // The data is present here because take() queues only messages that could be decoded.
    co_return std::move(*message.data);
  }

 private:
  // Pulls until at least one message is pending; false when the stream must end.
  asio::awaitable<bool> fill() {
    std::chrono::milliseconds pause = options_.pull_retry_initial;
    while (pending_.empty()) {
      // Carries the error text out of the handler, since co_await is not allowed inside a catch
      // block and the pause has to come after it.
      std::optional<std::string> failure;
      try {
        std::vector<PulledMessage> messages = co_await service_->pull(subscription_, max_messages_);
        // Any pull that succeeds, even an empty one, ends the back-off, so the next failure starts
        // from the initial pause again.
        pause = options_.pull_retry_initial;
        co_await take(std::move(messages));
        continue;
      } catch (const ServiceError& error) {
        if (!is_retryable(error)) {
          KOVRA_WARN(kLog, "PubSub pull refused; the subscription stream ends",
                     field("subscription", subscription_), field("error", error));
          co_return false;
        }
        failure = error.message();
      } catch (const net::TimeoutError&) {
        continue;  // the long poll outlived its time-out: just poll again
      } catch (const Error& error) {
        failure = error.message();
      }
      KOVRA_WARN(kLog, "PubSub pull failed, retrying", field("subscription", subscription_),
                 field("error", *failure), field("retry_in_ms", pause.count()));
      co_await util::sleep_for(pause);
      // Doubles up to the maximum: with 100 ms initially and a maximum of 500 ms, the pauses are
      // 100, 200, 400, 500, 500.
      pause = std::min(pause * 2, options_.pull_retry_max);
    }
    co_return true;
  }

  asio::awaitable<void> take(std::vector<PulledMessage> messages) {
    for (PulledMessage& message : messages) {
      if (!message.data) {
        KOVRA_WARN(kLog, "PubSub message data is not base64; acknowledged and skipped",
                   field("subscription", subscription_));
        // Without this the service would deliver the same unreadable message again and again.
        co_await acknowledge_quietly(std::move(message.ack_id));
        continue;
      }
      // Queued messages are leased from here on, not just the one with the consumer, because a
      // slow consumer may leave them waiting past their deadline.
      leases_->add(message.ack_id);
      pending_.push_back(std::move(message));
    }
  }

  // A failed acknowledgement is ignored: the message may then come again.
  asio::awaitable<void> acknowledge_quietly(std::string ack_id) {
    // Removed before the request, so that later rounds of the keeper do not extend a message that
    // is already finished.
    leases_->remove(ack_id);
    std::vector<std::string> ids{std::move(ack_id)};
    try {
      co_await service_->acknowledge(subscription_, std::move(ids));
    } catch (const Error&) {
    }
  }

  asio::awaitable<void> end() {
    // Set before anything is awaited; later calls of next() return nullopt without pulling again.
    ended_ = true;
    keeper_.abort();
    if (held_) {
      std::string last = std::move(*held_);
      held_.reset();
      co_await acknowledge_quietly(std::move(last));
    }
    leases_->clear();
  }

  const std::shared_ptr<ServiceClient> service_;
  const std::string subscription_;
  const std::size_t max_messages_;
  const ReceiveOptions options_;
  const std::shared_ptr<Leases> leases_;
  // Must stay below service_, subscription_, options_ and leases_: members are initialised in
  // order of declaration, and starting the keeper reads all four.
  util::Task keeper_;
  std::deque<PulledMessage> pending_;  // pulled, not yet given to the consumer
  std::optional<std::string> held_;    // ack id of the message last given to the consumer
  bool ended_ = false;
};

}  // namespace

// The keepers name their executor when they are spawned: the group's own is never used.
GcpPubSubBackend::GcpPubSubBackend(std::shared_ptr<ServiceClient> service, ReceiveOptions options)
    : service_(std::move(service)), options_(options), keepers_(asio::system_executor()) {}

// Looks the topic up, creates it if missing, and looks again when the create fails for whatever
// reason. If it is still missing, the caller gets the error of the create, not of the lookup.
asio::awaitable<void> GcpPubSubBackend::ensure_topic(std::string topic) {
  if (co_await service_->topic_exists(topic)) co_return;
  std::exception_ptr create_error;
  try {
    co_await service_->create_topic(topic);
    co_return;
  } catch (const Error&) {
    // Stored because the second lookup needs co_await, which a catch block does not allow.
    create_error = std::current_exception();
  }
  // Another node may have created it meanwhile.
  if (co_await service_->topic_exists(topic)) co_return;
  std::rethrow_exception(create_error);
}

asio::awaitable<std::string> GcpPubSubBackend::publish(std::string topic, std::string data) {
  co_return co_await service_->publish(std::move(topic), std::move(data));
}

asio::awaitable<void> GcpPubSubBackend::ensure_subscription(std::string topic,
                                                            std::string subscription) {
  if (co_await service_->subscription_exists(subscription)) co_return;
  std::exception_ptr create_error;
  try {
    // Both names are passed without std::move, as the lookup after a failed create still needs the
    // subscription's name.
    co_await service_->create_subscription(subscription, topic);
    co_return;
  } catch (const Error&) {
    create_error = std::current_exception();
  }
  if (co_await service_->subscription_exists(subscription)) co_return;
  std::rethrow_exception(create_error);
}

asio::awaitable<MessageStreamPtr> GcpPubSubBackend::receive(std::string subscription,
                                                            std::size_t max_messages) {
  // Called for its error alone: it throws before a stream or keeper has been created.
  co_await service_->get_subscription(subscription);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  MessageStreamPtr stream;
  {
    // The check and the start of the keeper share one lock with close(). Either close() finds the
    // keeper in the group, or this call finds closed_ set; no keeper can slip in after the abort.
    std::lock_guard lock(mutex_);
    if (closed_) throw Error("the Pub/Sub backend is closed");
    stream = std::make_unique<ReceiveStream>(service_, std::move(subscription), max_messages,
                                             options_, keepers_, executor);
  }
  co_return stream;
}

asio::awaitable<void> GcpPubSubBackend::delete_subscription(std::string subscription) {
  co_await service_->delete_subscription(std::move(subscription));
}

asio::awaitable<void> GcpPubSubBackend::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  keepers_.abort_all();
  // Awaited without the mutex, which must not be held while the coroutine is suspended.
  co_await keepers_.join();
}

}  // namespace kovra::control::pubsub::gcp
