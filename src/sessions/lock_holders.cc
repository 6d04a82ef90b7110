/*
 * Keeps one expiring record per node in the key-value store and finds the nodes that stopped
 * renewing theirs. Renewal overwrites the record under a key built from the node id, and the scan
 * lists that same kind and reads the id back from the key.
 */
#include "sessions/lock_holders.h"

#include <utility>

#include "codec/codec.h"
#include "kovra/records/records.pb.h"
#include "util/env.h"

namespace kovra::sessions {

std::chrono::seconds node_liveness_interval() {
  return std::chrono::seconds(util::env::duration_from_env(kNodeLivenessIntervalVariable,
                                                           kDefaultNodeLivenessIntervalSeconds));
}

control::keys::ResourceKey node_liveness_key(std::string_view node_id) {
  return control::keys::ResourceKey::make(control::keys::kSys, {}, kNodeKind, node_id);
}

boost::asio::awaitable<void> renew_node_liveness(control::kv::KeyValueStorePtr store,
                                                 std::string node_id, util::Micros started_at,
                                                 util::Micros now, std::chrono::seconds interval) {
  records::NodeLiveness record;
  record.set_node_id(node_id);
  record.set_started_at(started_at);
  record.set_renewed_at(now);
  // With the default interval of 10 s the record expires 30 s after `now`, so a single late
  // renewal does not make the node look gone. The saturating sum stops at the limit instead of
  // wrapping into the past.
  record.set_expires_at(util::saturating_add(
      now, util::seconds_to_micros(interval.count() * kLivenessIntervalsToExpiry)));
  co_await control::kv::set_msg(*store, node_liveness_key(node_id), record);
}

boost::asio::awaitable<void> remove_node_liveness(control::kv::KeyValueStorePtr store,
                                                  std::string node_id) {
  co_await store->remove(node_liveness_key(node_id));
}

boost::asio::awaitable<std::vector<std::string>> gone_nodes(control::kv::KeyValueStorePtr store,
                                                            std::string self, util::Micros now) {
  std::vector<std::string> gone;
  for (const control::kv::Entry& entry : co_await store->list_entries(control::keys::ResourceList(
           std::string(control::keys::kSys), "", std::string(kNodeKind)))) {
    records::NodeLiveness record;
    try {
      record = codec::decode<records::NodeLiveness>(entry.value);
    } catch (const Error&) {
      continue;  // not ours to judge
    }
    // The comparison is strict, so a record expiring exactly at `now` still counts as running.
    // Skipping `self` keeps a node whose own renewal is late from reporting itself.
    if (entry.key.name != self && record.expires_at() < now) gone.push_back(entry.key.name);
  }
  co_return gone;
}

}  // namespace kovra::sessions
