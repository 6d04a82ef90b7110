#pragma once

// Which node holds a session lock, and whether that node still runs.
//
// Every node process has an id of its own (a new version 7 UUID per process). A node stamps it
// into the session locks it takes (`Session.lock_holder`): the send path when it takes a lock,
// the worker when its turn for the queued message starts (the lock passes to the node that runs
// the turn). Beside each lock it holds, the node keeps a HeldSessionLock record under its own
// id, so that its locks can be found without a scan of every session, and a NodeLiveness record
// that it renews while it runs. When a node stops in order, it ends the turns of the locks it
// still holds; when it is gone without that (killed, crashed), the next node that finds its
// liveness record expired does it instead. A lock whose holder still runs is never touched, and
// a lock without a holder (stamped before holders existed, or by a caller without a node id) is
// freed by the processing timeout alone, as before.
//
// Every operation takes its arguments by value and may run on any task; nothing is held in
// memory between calls.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "kovra/records/records.pb.h"
#include "util/time.h"

namespace kovra::sessions {

inline constexpr std::string_view kNodeKind = "Node";
inline constexpr std::string_view kHeldSessionLockKind = "SessionLock";

inline constexpr const char* kNodeLivenessIntervalVariable = "KOVRA_NODE_LIVENESS_INTERVAL_SECONDS";
inline constexpr std::int64_t kDefaultNodeLivenessIntervalSeconds = 10;
// A node counts as running for this many intervals after its last renewal.
inline constexpr std::int64_t kLivenessIntervalsToExpiry = 3;

// How often a node renews its liveness record (and looks for the locks of nodes that are
// gone): KOVRA_NODE_LIVENESS_INTERVAL_SECONDS by the rule of duration_from_env, default 10.
std::chrono::seconds node_liveness_interval();

// The liveness record of `node_id`: ("Sys", -, "Node", node_id).
control::keys::ResourceKey node_liveness_key(std::string_view node_id);

// The record of `lock` held by `holder`: ("Sys", "Node/{holder}", "SessionLock", a name made of
// the session's key and the lock's stamp, so that two locks of one session never share it).
control::keys::ResourceKey held_lock_key(std::string_view holder,
                                         const records::HeldSessionLock& lock);

records::HeldSessionLock held_lock(std::string ns, std::string agent, std::string session_id,
                                   util::Micros lock_stamp);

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

// Records that `holder` holds `lock`. Throws the store's error.
boost::asio::awaitable<void> note_held_lock(control::kv::KeyValueStorePtr store, std::string holder,
                                            records::HeldSessionLock lock);

// Removes that record. Throws the store's error.
boost::asio::awaitable<void> forget_held_lock(control::kv::KeyValueStorePtr store,
                                              std::string holder, records::HeldSessionLock lock);

// The locks recorded for `holder`; records that do not decode are skipped. Throws the store's
// error.
boost::asio::awaitable<std::vector<records::HeldSessionLock>> held_locks(
    control::kv::KeyValueStorePtr store, std::string holder);

// How take_over_session_lock ended.
struct LockTakeOver {
  bool taken = false;
  // When taken: who held the lock before (`holder` itself when it held it already; empty for
  // a lock without a holder).
  std::string previous_holder;
};

// Makes `holder` the holder of the session's lock, by compare-and-swap on the bytes it read,
// changing nothing else, while the record still shows "PROCESSING" stamped `lock_stamp` (and,
// with `from`, held by `from`). A lock released meanwhile, taken over by a later send or held
// by another node than `from`, a session that is gone, and kLockRounds lost swaps give
// taken = false. Throws the store's or decoder's error.
boost::asio::awaitable<LockTakeOver> take_over_session_lock(control::kv::KeyValueStorePtr store,
                                                            control::keys::ResourceKey session_key,
                                                            util::Micros lock_stamp,
                                                            std::string holder,
                                                            std::optional<std::string> from);

}  // namespace kovra::sessions
