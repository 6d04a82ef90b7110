#pragma once

// How a resource's creation, change or deletion is announced: one events::LifecycleEvent on
// "kovra.resource.lifecycle" (topics.h), which the workers of every node read to drop what they
// cached of the resource.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/pubsub/publisher.h"

namespace kovra::control::pubsub {

// Publishes the LifecycleEvent of the resource `name` of type `resource_type` ("Agent",
// "Session", "McpServer", ...) in `ns`, with `action` (schema::LifecycleAction) and the time
// read now (microseconds since the Unix epoch). Throws "no message publisher is configured"
// without a publisher, else the publisher's error.
boost::asio::awaitable<void> publish_lifecycle(MessagePublisherPtr publisher,
                                               std::string resource_type, std::string ns,
                                               std::string name, std::int32_t action);

}  // namespace kovra::control::pubsub
