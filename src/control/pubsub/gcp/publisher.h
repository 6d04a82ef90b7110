#pragma once

// GcpPubSubPublisher: the node's MessagePublisher on Google Cloud Pub/Sub, over the REST API.
//
// The node's topic texts become topics of one project ("projects/{project}/topics/{id}", the id
// from pubsub_resource_id, names.h); each topic is made sure of once per process, on its first
// use. `subscribe` creates a subscription of its own per call, "{segment}-sub-{uuid v7}"
// (segment: the topic text after its last "/"), and deletes it in the background once the
// stream has ended or been dropped (a failed deletion is logged at ERROR, "Failed to cleanup
// PubSub subscription" with fields subscription and error, and not retried: the service removes
// the subscription after 24 hours without activity anyway). `subscribe_shared` joins the one named
// subscription that every node uses: created when absent, never deleted by a node, so work queued
// on it outlives any one node's stream. Delivery is at least once: a message is acknowledged only
// when the next one has arrived (its deadline is extended while it is held), so it can come again.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/pubsub/gcp/backend.h"
#include "control/pubsub/gcp/gcp_backend.h"
#include "control/pubsub/gcp/service_client.h"
#include "control/pubsub/publisher.h"

namespace kovra::control::pubsub::gcp {

// Messages fetched per pull.
struct PullBatch {
  // Per-call subscriptions: every node gets every message, so a batch costs nobody.
  std::size_t per_call = 100;
  // The shared subscription: a batch would sit with one node while the others idle.
  std::size_t shared = 1;
};

// How long close() lets the subscription deletions in flight finish.
inline constexpr std::chrono::milliseconds kCleanupGrace = std::chrono::seconds(2);

struct GcpPubSubPublisherOptions {
  ServiceOptions service{};
  ReceiveOptions receive{};
  PullBatch pull_batch{};
  // nullopt: configured_project_id(), read once by create.
  std::optional<std::string> project_id{};
  // Attempts to reach the service at start, and the pause between two of them.
  int connect_attempts = 11;
  std::chrono::milliseconds connect_retry_delay = std::chrono::seconds(2);
};

class GcpPubSubPublisher final : public MessagePublisher {
 public:
  // Asks the token provider for a token (a failure is returned at once, unchanged), then makes
  // sure the service answers: each failed attempt but the last is logged at ERROR ("PubSub
  // connection failed, retrying in 2 seconds", fields attempt and error) and followed by a
  // pause; after the last, throws "Failed to connect to PubSub after {attempts} retries: {}".
  static boost::asio::awaitable<std::shared_ptr<GcpPubSubPublisher>> create(
      GcpPubSubPublisherOptions options);

  GcpPubSubPublisher(PubSubBackendPtr backend, std::string project_id, PullBatch pull_batch = {});
  GcpPubSubPublisher(const GcpPubSubPublisher&) = delete;
  GcpPubSubPublisher& operator=(const GcpPubSubPublisher&) = delete;

  // Returns once the service has assigned the message its id.
  boost::asio::awaitable<void> publish(std::string_view topic, std::string_view payload) override;
  boost::asio::awaitable<MessageStreamPtr> subscribe(std::string_view topic) override;
  // `subscription` is mapped like a topic (projects/{project}/subscriptions/{id}).
  boost::asio::awaitable<MessageStreamPtr> subscribe_shared(std::string_view topic,
                                                            std::string_view subscription) override;

  // The full topic name of `topic`, making sure first (once per process) that it exists. A
  // failure records nothing, so the next call tries again.
  boost::asio::awaitable<std::string> ensure_topic_cached(std::string topic);

  const std::string& project_id() const noexcept { return project_id_; }

  // Waits up to kCleanupGrace for the deletions in flight (then aborts them), and closes the
  // backend (the lease keepers). A stream dropped after close leaves its subscription to the
  // service's expiry, as does one that outlives the publisher.
  boost::asio::awaitable<void> close() override;

  struct Cleanups;

 private:
  const PubSubBackendPtr backend_;
  const std::string project_id_;
  const PullBatch pull_batch_;
  const std::shared_ptr<Cleanups> cleanups_;
  std::mutex known_topics_mutex_;
  std::unordered_set<std::string> known_topics_;  // guarded by known_topics_mutex_; only grows
};

}  // namespace kovra::control::pubsub::gcp
