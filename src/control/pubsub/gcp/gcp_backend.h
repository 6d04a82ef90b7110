#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "control/pubsub/gcp/backend.h"
#include "control/pubsub/gcp/service_client.h"
#include "util/task.h"

namespace kovra::control::pubsub::gcp {

// How a receive stream keeps its messages leased and rides out pull failures.
struct ReceiveOptions {
  // How often the deadline of every message that the stream holds unacknowledged (the one last
  // given to the consumer and those pulled but not yet given) is pushed out again. Well below
  // the subscription's deadline (60 s), so a message held through a quiet period is not
  // delivered again.
  std::chrono::milliseconds lease_extension_interval = std::chrono::seconds(20);
  // The deadline, counted from each extension.
  int lease_ack_deadline_seconds = kSubscriptionAckDeadlineSeconds;
  // Pauses after a failed pull that is worth retrying: doubling from the first to the last.
  std::chrono::milliseconds pull_retry_initial = std::chrono::seconds(1);
  std::chrono::milliseconds pull_retry_max = std::chrono::seconds(30);
};

// PubSubBackend over the REST API. Streaming pull exists only over gRPC, so a receive stream
// long-polls :pull, acknowledges with :acknowledge and holds its leases with
// :modifyAckDeadline. A pull that fails with a transport error, a time-out or a status worth
// retrying (408, 429, 499, 5xx) is repeated after a pause; any other status (the subscription
// was deleted, permission was withdrawn) ends the stream with a warning.
class GcpPubSubBackend final : public PubSubBackend {
 public:
  explicit GcpPubSubBackend(std::shared_ptr<ServiceClient> service, ReceiveOptions options = {});

  boost::asio::awaitable<void> ensure_topic(std::string topic) override;
  boost::asio::awaitable<std::string> publish(std::string topic, std::string data) override;
  boost::asio::awaitable<void> ensure_subscription(std::string topic,
                                                   std::string subscription) override;
  boost::asio::awaitable<MessageStreamPtr> receive(std::string subscription,
                                                   std::size_t max_messages) override;
  boost::asio::awaitable<void> delete_subscription(std::string subscription) override;
  boost::asio::awaitable<void> close() override;

 private:
  std::shared_ptr<ServiceClient> service_;
  ReceiveOptions options_;
  // The lease keepers of the streams; each stream aborts its own when it ends or is dropped.
  util::TaskGroup keepers_;
  std::mutex mutex_;     // held while a keeper is spawned, so that none is spawned after close
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace kovra::control::pubsub::gcp
