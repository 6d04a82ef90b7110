#include "control/pubsub/publisher.h"

#include "util/error.h"

namespace kovra::control::pubsub {

MessagePublisher& require_publisher(const MessagePublisherPtr& publisher) {
  if (!publisher) throw Error("no message publisher is configured");
  return *publisher;
}

}  // namespace kovra::control::pubsub
