/*
 * Implements the session lock as read, check and compare-and-swap rounds on the session record,
 * with a second record kept under the holder's node. Taking, passing and releasing each decode the
 * current bytes, decide whether the lock is still the one meant, and swap in an edited copy; a
 * lost swap starts over with a fresh read, up to kLockRounds times. A lock is recognised by its
 * stamp, which take writes to `last_active` and later operations compare, so one that comes late
 * leaves a newer lock alone. The free functions do the work on the records, and the SessionLock
 * methods put them in order.
 */
#include "sessions/session_lock.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "codec/codec.h"
#include "sessions/lock_holders.h"
#include "telemetry/log.h"
#include "util/outcome.h"

namespace kovra::sessions {

namespace {

constinit telemetry::LogTarget kLog{"kovra::sessions::send_path"};

constexpr std::string_view kLockNotAcquired = "failed to atomically acquire session lock";
// Serves both as the text of the error thrown by release_for_failed_send and as the event logged
// by release_after_failed_send.
constexpr std::string_view kLockNotReleased =
    "failed to release session lock after send_message error";

// Built from the lock's own fields alone, so a lock returned by held_by is enough to reach its
// session.
control::keys::ResourceKey session_key_of(const records::HeldSessionLock& lock) {
  return control::keys::session(lock.ns(), lock.agent(), lock.session_id());
}

// How take_over ended.
struct TakeOver {
  bool taken = false;
  // When taken: who held the lock before (the new holder itself when it held it already; empty
  // for a lock without a holder).
  std::string previous_holder;
};

// Makes `holder` the holder of the session's lock, by compare-and-swap on the bytes it read,
// changing nothing else, while the record still shows "PROCESSING" stamped `lock_stamp` (and,
// with `from`, held by `from`).
boost::asio::awaitable<TakeOver> take_over(control::kv::KeyValueStore& store,
                                           control::keys::ResourceKey session_key,
                                           util::Micros lock_stamp, std::string holder,
                                           std::optional<std::string> from) {
  for (int round = 0; round < kLockRounds; ++round) {
    // Read again in every round: the swap compares the whole record, so it is lost even to a
    // change that has nothing to do with the lock.
    std::optional<std::string> current = co_await store.get(session_key);
    if (!current) co_return TakeOver{};
    auto session = codec::decode<records::Session>(*current);
    // The status alone would not do. If a lock stamped 100 went stale and a later send took the
    // session at 200, the record shows "PROCESSING" again, and only the stamp tells the two apart.
    if (session.status() != kProcessing || session.last_active() != lock_stamp) {
      co_return TakeOver{};
    }
    if (from && session.lock_holder() != *from) co_return TakeOver{};
    // Captured before set_lock_holder overwrites it; pass_to needs the name to remove that node's
    // held record.
    TakeOver taken{.taken = true, .previous_holder = session.lock_holder()};
    // Nothing to write: the caller sees itself as the previous holder and so removes no record.
    if (session.lock_holder() == holder) co_return taken;
    session.set_lock_holder(holder);
    if (co_await store.compare_and_swap(session_key, std::move(current),
                                        codec::encode_to_vec(session))) {
      co_return taken;
    }
  }
  // Every swap was lost. The caller cannot tell this from a lock that was gone.
  co_return TakeOver{};
}

// Sets the session back to "IDLE" without a holder while it still shows the lock (and, with a
// non-empty `holder`, held by `holder`). False after kLockRounds lost swaps.
boost::asio::awaitable<bool> release_session_record(control::kv::KeyValueStore& store,
                                                    control::keys::ResourceKey session_key,
                                                    util::Micros lock_stamp, std::string holder) {
  for (int round = 0; round < kLockRounds; ++round) {
    std::optional<std::string> current = co_await store.get(session_key);
    if (!current) co_return true;
    auto session = codec::decode<records::Session>(*current);
    // True without a write: the lock to be released is no longer there, and whatever the record
    // shows now belongs to someone else.
    if (session.status() != kProcessing || session.last_active() != lock_stamp) co_return true;
    // An empty `holder` skips this check and releases the lock whoever has it, which
    // release_for_failed_send relies on.
    if (!holder.empty() && session.lock_holder() != holder) co_return true;
    // `last_active` keeps the lock's stamp; the status alone makes the session free.
    session.set_status(std::string(kIdle));
    session.clear_lock_holder();
    if (co_await store.compare_and_swap(session_key, std::move(current),
                                        codec::encode_to_vec(session))) {
      co_return true;
    }
  }
  co_return false;
}

boost::asio::awaitable<void> note_held_lock(control::kv::KeyValueStore& store,
                                            std::string_view holder,
                                            const records::HeldSessionLock& lock) {
  co_await control::kv::set_msg(store, held_lock_key(holder, lock), lock);
}

// Finds the record only with the stamp it was noted with, since the stamp is part of the key.
boost::asio::awaitable<void> forget_held_lock(control::kv::KeyValueStore& store,
                                              std::string_view holder,
                                              const records::HeldSessionLock& lock) {
  co_await store.remove(held_lock_key(holder, lock));
}

// The release of release_after_failed_send, and then the held record.
boost::asio::awaitable<void> release_then_forget(const SessionLock& session_lock,
                                                 control::kv::KeyValueStore& store,
                                                 records::HeldSessionLock lock,
                                                 std::string holder) {
  // Throws when the session could not be released, which skips the removal below: a session that
  // may still name the holder keeps its held record.
  co_await session_lock.release_for_failed_send(lock);
  if (!holder.empty()) co_await forget_held_lock(store, holder, lock);
}

}  // namespace

records::HeldSessionLock held_lock(std::string ns, std::string agent, std::string session_id,
                                   util::Micros lock_stamp) {
  records::HeldSessionLock lock;
  lock.set_ns(std::move(ns));
  lock.set_agent(std::move(agent));
  lock.set_session_id(std::move(session_id));
  lock.set_lock_stamp(lock_stamp);
  return lock;
}

control::keys::ResourceKey held_lock_key(std::string_view holder,
                                         const records::HeldSessionLock& lock) {
  const std::string name =
      fmt::format("{}#{}", session_key_of(lock).canonical(), lock.lock_stamp());
  return control::keys::ResourceKey::make(control::keys::kSys, {{kNodeKind, holder}},
                                          kHeldSessionLockKind, name);
}

bool lock_is_held(util::Micros last_active, util::Micros now,
                  std::int64_t timeout_seconds) noexcept {
  // The limit itself still counts as held: with 1800 seconds, an age of 1'800'000'000 microseconds
  // is held and one microsecond more is stale. A future stamp gives a negative age, which passes
  // for any timeout of zero or more.
  return util::saturating_sub(now, last_active) <= util::seconds_to_micros(timeout_seconds);
}

SessionLock::SessionLock(control::kv::KeyValueStorePtr store) : store_(std::move(store)) {}

boost::asio::awaitable<void> SessionLock::take(records::HeldSessionLock lock, std::string holder,
                                               std::int64_t timeout_seconds) const {
  const control::keys::ResourceKey session_key = session_key_of(lock);
  bool locked = false;
  for (int round = 0; round < kLockRounds && !locked; ++round) {
    std::optional<std::string> current = co_await store_->get(session_key);
    if (!current) throw SessionNotFoundError();
    auto session = codec::decode<records::Session>(*current);
    // Age is measured at the new lock's stamp, not at a clock read here, so every round judges by
    // the same moment. A stale lock falls through and is overwritten like a free one.
    if (session.status() == kProcessing &&
        lock_is_held(session.last_active(), lock.lock_stamp(), timeout_seconds)) {
      throw SessionCurrentlyProcessingError();
    }
    session.set_status(std::string(kProcessing));
    session.set_last_active(lock.lock_stamp());
    // Copied, not moved, because another round or the held record may still need it.
    session.set_lock_holder(holder);
    locked = co_await store_->compare_and_swap(session_key, std::move(current),
                                               codec::encode_to_vec(session));
  }
  if (!locked) throw Error(std::string(kLockNotAcquired));
  // Without a holder there is no node to keep a held record under.
  if (holder.empty()) co_return;

  // The failure is fetched as a value because the release has to be awaited, and co_await is not
  // allowed inside a catch handler.
  if (std::exception_ptr failure =
          co_await util::outcome_of(note_held_lock(*store_, holder, lock))) {
    co_await release_after_failed_send(std::move(lock), std::move(holder));
    std::rethrow_exception(failure);
  }
}

boost::asio::awaitable<void> SessionLock::release_for_failed_send(
    records::HeldSessionLock lock) const {
  // The empty holder matters: the lock may have been passed to another node since the send took
  // it.
  if (!co_await release_session_record(*store_, session_key_of(lock), lock.lock_stamp(), {})) {
    throw Error(std::string(kLockNotReleased));
  }
}

boost::asio::awaitable<void> SessionLock::release_after_failed_send(records::HeldSessionLock lock,
                                                                    std::string holder) const {
  // `lock` is copied here because the warning below still reads it.
  const std::exception_ptr failure =
      co_await util::outcome_of(release_then_forget(*this, *store_, lock, std::move(holder)));
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    KOVRA_WARN(kLog, kLockNotReleased, telemetry::field("namespace", lock.ns()),
               telemetry::field("key", session_key_of(lock).canonical()),
               telemetry::field("error", error));
  }
}

boost::asio::awaitable<bool> SessionLock::pass_to(records::HeldSessionLock lock, std::string node,
                                                  std::optional<std::string> from) const {
  // An absent `from` also differs from `node`, so the held record is then written even if `node`
  // already has the lock; that rewrites the same key with the same content.
  const bool from_other = from != node;
  // Recorded first: a node that dies right after the swap is still found as the holder.
  if (from_other) co_await note_held_lock(*store_, node, lock);
  const TakeOver taken =
      co_await take_over(*store_, session_key_of(lock), lock.lock_stamp(), node, from);
  if (!taken.taken) {
    if (from) co_await forget_held_lock(*store_, *from, lock);
    // Skipped when `from` is `node`, whose record the line above has already removed.
    if (from_other) co_await forget_held_lock(*store_, node, lock);
    co_return false;
  }
  // Goes by the holder found in the session, as `from` may be absent. Passing from "node-a" to
  // "node-b" removes the record of "node-a"; an empty previous holder never had one.
  if (!taken.previous_holder.empty() && taken.previous_holder != node) {
    co_await forget_held_lock(*store_, taken.previous_holder, lock);
  }
  co_return true;
}

boost::asio::awaitable<bool> SessionLock::release(records::HeldSessionLock lock,
                                                  std::string holder) const {
  const bool released =
      co_await release_session_record(*store_, session_key_of(lock), lock.lock_stamp(), holder);
  // After lost swaps the session may still name `holder`, so its held record has to stay for
  // held_by to find.
  if (released && !holder.empty()) co_await forget_held_lock(*store_, holder, lock);
  co_return released;
}

boost::asio::awaitable<std::vector<records::HeldSessionLock>> SessionLock::held_by(
    std::string holder) const {
  std::vector<records::HeldSessionLock> locks;
  const control::keys::ResourceList list = control::keys::direct_child_prefix(
      control::keys::kSys, {{kNodeKind, holder}}, kHeldSessionLockKind);
  for (const control::kv::Entry& entry : co_await store_->list_entries(list)) {
    // The try is inside the loop so that one unreadable record does not hide the locks after it.
    try {
      locks.push_back(codec::decode<records::HeldSessionLock>(entry.value));
    } catch (const Error&) {
    }
  }
  co_return locks;
}

}  // namespace kovra::sessions
