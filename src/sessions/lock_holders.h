#pragma once

// Whether the node that holds a session lock still runs.
//
// Every node process has an id of its own (a new version 7 UUID per process). A node stamps it
// into the session locks it takes (`Session.lock_holder`): the send path when it takes a lock,
// the worker when its turn for the queued message starts (the lock passes to the node that runs
// the turn). Beside each lock it holds, the node keeps a held record under its own id
// (session_lock.h), and a NodeLiveness record that it renews while it runs. When a node stops in
// order, it ends the turns of the locks it still holds; when it is gone without that (killed,
// crashed), the next node that finds its liveness record expired does it instead. A lock whose
// holder still runs is never touched, and a lock without a holder (stamped before holders existed,
// or by a caller without a node id) is freed by the processing timeout alone, as before.
//
// Every operation takes its arguments by value and may run on any task; nothing is held in
// memory between calls.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "util/time.h"

namespace kovra::sessions {

inline constexpr std::string_view kNodeKind = "Node";

inline constexpr const char* kNodeLivenessIntervalVariable = "KOVRA_NODE_LIVENESS_INTERVAL_SECONDS";
inline constexpr std::int64_t kDefaultNodeLivenessIntervalSeconds = 10;
// A node counts as running for this many intervals after its last renewal.
inline constexpr std::int64_t kLivenessIntervalsToExpiry = 3;

// How often a node renews its liveness record (and looks for the locks of nodes that are
// gone): KOVRA_NODE_LIVENESS_INTERVAL_SECONDS by the rule of duration_from_env, default 10. Read
// by the node's start-up alone.
std::chrono::seconds node_liveness_interval();

// The liveness record of `node_id`: ("Sys", -, "Node", node_id).
control::keys::ResourceKey node_liveness_key(std::string_view node_id);

// Writes (or renews) the liveness record of `node_id`: renewed at `now`, expiring
// kLivenessIntervalsToExpiry intervals later. Throws the store's error.
boost::asio::awaitable<void> renew_node_liveness(control::kv::KeyValueStorePtr store,
                                                 std::string node_id, util::Micros started_at,
                                                 util::Micros now, std::chrono::seconds interval);

// Removes the liveness record of `node_id`. Throws the store's error.
boost::asio::awaitable<void> remove_node_liveness(control::kv::KeyValueStorePtr store,
                                                  std::string node_id);

// The ids of the nodes whose liveness records expired before `now`, other than `self`. Records
// that do not decode are left alone. Throws the store's error.
boost::asio::awaitable<std::vector<std::string>> gone_nodes(control::kv::KeyValueStorePtr store,
                                                            std::string self, util::Micros now);

}  // namespace kovra::sessions
