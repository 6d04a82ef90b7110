#pragma once

// The node's shared services, built once at start-up and never replaced: the store, the
// message broker and the wake-up scheduler, the node's id and the layout of the broker's topics.
// Copies share the services behind the handles.

#include <cstdint>
#include <string>

#include "control/kv/store.h"
#include "control/pubsub/publisher.h"
#include "control/pubsub/topics.h"
#include "control/scheduler/backend.h"

namespace kovra::control {

struct ControlPlane {
  kv::KeyValueStorePtr kv;
  pubsub::MessagePublisherPtr publisher;
  scheduler::SchedulerBackendPtr scheduler;
  // This node process's id, which it stamps into the session locks it takes
  // (sessions/lock_holders.h); empty: its locks have no holder and only go stale.
  std::string node_id{};
  // The session-part topics that session parts are sharded over (topics::session_part_shard, read
  // by the assembly from KOVRA_SESSION_PART_SHARDS): the worker's sinks publish and the gateway's
  // hub subscribes by it.
  std::uint32_t session_part_shards = topics::kDefaultSessionPartShards;
};

}  // namespace kovra::control
