#pragma once

// The node's shared services, built once at start-up and never replaced: the store, the
// message broker and the wake-up scheduler. Copies share the services behind the handles.

#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "control/scheduler/backend.h"

namespace kovra::control {

struct ControlPlane {
  kv::KeyValueStorePtr kv;
  pubsub::MessagePublisherPtr publisher;
  scheduler::SchedulerBackendPtr scheduler;
};

}  // namespace kovra::control
