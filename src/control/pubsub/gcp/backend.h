#pragma once

// The service operations under GcpPubSubPublisher: topics and subscriptions by their full
// resource names ("projects/{project}/topics/{topic}", ".../subscriptions/{subscription}"),
// passed to the service unchanged. Payloads are opaque bytes; no attributes are set or read.
// Every operation may be called from many coroutines at once; each throws kovra::Error with
// the service's answer (no context added) and retries nothing itself.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/pubsub/publisher.h"

namespace kovra::control::pubsub::gcp {

class PubSubBackend {
 public:
  virtual ~PubSubBackend() = default;

  // Makes sure the topic exists. A create that fails because another node was quicker counts
  // as success (the topic is looked up again).
  virtual boost::asio::awaitable<void> ensure_topic(std::string topic) = 0;

  // Returns once the service has accepted the message, with the id it assigned.
  virtual boost::asio::awaitable<std::string> publish(std::string topic, std::string data) = 0;

  // Makes sure the subscription exists, bound to `topic` when it has to be created. One that
  // exists already is accepted as it is (its topic and settings are not compared).
  virtual boost::asio::awaitable<void> ensure_subscription(std::string topic,
                                                           std::string subscription) = 0;

  // The messages of an existing subscription, pulled up to `max_messages` at a time. Fails
  // before any stream exists when the subscription cannot be read. Each message is
  // acknowledged only once the consumer has asked for the next one and that has arrived (or
  // the stream has ended); until then its acknowledgement deadline is extended. The stream
  // ends when the subscription is gone or the service refuses the pull for good; dropping it
  // leaves the message it last gave unacknowledged.
  virtual boost::asio::awaitable<MessageStreamPtr> receive(std::string subscription,
                                                           std::size_t max_messages) = 0;

  // Deletes the subscription; one that does not exist is an error.
  virtual boost::asio::awaitable<void> delete_subscription(std::string subscription) = 0;

  // Stops the background work of the streams (their lease keepers) and returns once it has
  // ended; the streams still pull, but no longer extend their leases. A receive after close
  // throws kovra::Error. Idempotent.
  virtual boost::asio::awaitable<void> close() = 0;
};

using PubSubBackendPtr = std::shared_ptr<PubSubBackend>;

}  // namespace kovra::control::pubsub::gcp
