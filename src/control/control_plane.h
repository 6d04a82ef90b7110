#pragma once

// The node's shared services, built once at start-up and never replaced: the store, the
// message broker and the wake-up scheduler, and the node's id. Copies share the services behind
// the handles.

#include <string>

#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "control/scheduler/backend.h"

namespace kovra::control {

struct ControlPlane {
  kv::KeyValueStorePtr kv;
  pubsub::MessagePublisherPtr publisher;
  scheduler::SchedulerBackendPtr scheduler;
  // This node process's id, which it stamps into the session locks it takes
  // (sessions/lock_holders.h); empty: its locks have no holder and only go stale.
  std::string node_id{};
};

}  // namespace kovra::control
