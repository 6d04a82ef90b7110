/*
 * Builds one protobuf event from a resource change, stamps it with the current time and awaits its
 * publication, so the caller resumes only when the publisher has finished or thrown.
 */
#include "control/pubsub/lifecycle.h"

#include <utility>

#include "codec/codec.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "util/time.h"

namespace kovra::control::pubsub {

boost::asio::awaitable<void> publish_lifecycle(MessagePublisherPtr publisher,
                                               std::string resource_type, std::string ns,
                                               std::string name, std::int32_t action) {
  // Checked first, so that a missing publisher fails before any event is built.
  MessagePublisher& broker = require_publisher(publisher);
  events::LifecycleEvent event;
  event.set_resource_type(std::move(resource_type));
  event.set_name(std::move(name));
  event.set_ns(std::move(ns));
  event.set_action(action);
  event.set_timestamp(util::now_micros());
  co_await broker.publish(topics::kResourceLifecycleTopic, codec::encode_to_vec(event));
}

}  // namespace kovra::control::pubsub
