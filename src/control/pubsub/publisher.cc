/*
 * Supplies the fallback for publishers that cannot hand messages straight to a listener, and turns
 * a missing publisher into a thrown error.
 */
#include "control/pubsub/publisher.h"

#include "util/error.h"

namespace kovra::control::pubsub {

boost::asio::awaitable<ListenerSubscriptionPtr> MessagePublisher::subscribe_listener(
    std::string_view, std::shared_ptr<MessageListener>) {
  co_return nullptr;
}

MessagePublisher& require_publisher(const MessagePublisherPtr& publisher) {
  if (!publisher) throw Error("no message publisher is configured");
  return *publisher;
}

}  // namespace kovra::control::pubsub
