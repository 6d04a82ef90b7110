#include "sessions/lock_holders.h"

#include <utility>

#include <fmt/format.h>

#include "codec/codec.h"
#include "sessions/send_path.h"

namespace kovra::sessions {

std::chrono::seconds node_liveness_interval() {
  return std::chrono::seconds(
      duration_from_env(kNodeLivenessIntervalVariable, kDefaultNodeLivenessIntervalSeconds));
}

control::keys::ResourceKey node_liveness_key(std::string_view node_id) {
  return control::keys::ResourceKey::make(control::keys::kSys, {}, kNodeKind, node_id);
}

control::keys::ResourceKey held_lock_key(std::string_view holder,
                                         const records::HeldSessionLock& lock) {
  const std::string name = fmt::format(
      "{}#{}", control::keys::session(lock.ns(), lock.agent(), lock.session_id()).canonical(),
      lock.lock_stamp());
  return control::keys::ResourceKey::make(control::keys::kSys, {{kNodeKind, holder}},
                                          kHeldSessionLockKind, name);
}

records::HeldSessionLock held_lock(std::string ns, std::string agent, std::string session_id,
                                   util::Micros lock_stamp) {
  records::HeldSessionLock lock;
  lock.set_ns(std::move(ns));
  lock.set_agent(std::move(agent));
  lock.set_session_id(std::move(session_id));
  lock.set_lock_stamp(lock_stamp);
  return lock;
}

boost::asio::awaitable<void> renew_node_liveness(control::kv::KeyValueStorePtr store,
                                                 std::string node_id, util::Micros started_at,
                                                 util::Micros now, std::chrono::seconds interval) {
  records::NodeLiveness record;
  record.set_node_id(node_id);
  record.set_started_at(started_at);
  record.set_renewed_at(now);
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
    if (entry.key.name != self && record.expires_at() < now) gone.push_back(entry.key.name);
  }
  co_return gone;
}

boost::asio::awaitable<void> note_held_lock(control::kv::KeyValueStorePtr store, std::string holder,
                                            records::HeldSessionLock lock) {
  co_await control::kv::set_msg(*store, held_lock_key(holder, lock), lock);
}

boost::asio::awaitable<void> forget_held_lock(control::kv::KeyValueStorePtr store,
                                              std::string holder, records::HeldSessionLock lock) {
  co_await store->remove(held_lock_key(holder, lock));
}

boost::asio::awaitable<std::vector<records::HeldSessionLock>> held_locks(
    control::kv::KeyValueStorePtr store, std::string holder) {
  std::vector<records::HeldSessionLock> locks;
  const control::keys::ResourceList list = control::keys::direct_child_prefix(
      control::keys::kSys, {{kNodeKind, holder}}, kHeldSessionLockKind);
  for (const control::kv::Entry& entry : co_await store->list_entries(list)) {
    try {
      locks.push_back(codec::decode<records::HeldSessionLock>(entry.value));
    } catch (const Error&) {
    }
  }
  co_return locks;
}

boost::asio::awaitable<LockTakeOver> take_over_session_lock(control::kv::KeyValueStorePtr store,
                                                            control::keys::ResourceKey session_key,
                                                            util::Micros lock_stamp,
                                                            std::string holder,
                                                            std::optional<std::string> from) {
  for (int round = 0; round < kLockRounds; ++round) {
    std::optional<std::string> current = co_await store->get(session_key);
    if (!current) co_return LockTakeOver{};
    auto session = codec::decode<records::Session>(*current);
    if (session.status() != kProcessing || session.last_active() != lock_stamp) {
      co_return LockTakeOver{};
    }
    if (from && session.lock_holder() != *from) co_return LockTakeOver{};
    LockTakeOver taken{.taken = true, .previous_holder = session.lock_holder()};
    if (session.lock_holder() == holder) co_return taken;
    session.set_lock_holder(holder);
    if (co_await store->compare_and_swap(session_key, std::move(current),
                                         codec::encode_to_vec(session))) {
      co_return taken;
    }
  }
  co_return LockTakeOver{};
}

}  // namespace kovra::sessions
