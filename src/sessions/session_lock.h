#pragma once

// The session lock: at most one message of a session is queued or has its turn running.
//
// The lock is two records:
// - the session's `Session` record: `status` "PROCESSING" (compared byte for byte) means a
//   message is queued or its turn runs, any other status means free; `last_active` stamps the
//   moment the lock was taken (the lock's stamp) and `lock_holder` names the node that holds it
//   (lock_holders.h). It changes only by compare-and-swap on the exact stored bytes, so it
//   excludes senders in one process and across node processes that share the store. A
//   "PROCESSING" lock older than KOVRA_SESSION_PROCESSING_TIMEOUT_SECONDS is stale and may be
//   taken over by the next send.
// - for a lock with a holder, a `HeldSessionLock` record under the holder's node
//   (held_lock_key), so that the locks of a node are found without a scan of every session.
//
// Their order is what lets a lock be freed with its holder: whenever a session record names a
// holder, a held record under that holder exists. A held record may outlive its lock (the
// lock's stamp then no longer matches, and freeing it changes nothing); never the other way
// round. So:
// - take (the send path): the session record first, then the held record under the sender;
// - pass (to the node that runs the turn, or to the node that ends the turn of a gone holder):
//   the held record under the new holder first, then the session record, then the old holder's
//   held record goes;
// - release (the turn ended, or the send failed): the session record first, and the held
//   record only once the session record no longer names the holder.
//
// A lock without a holder (an empty `lock_holder`: stamped before holders existed, or by a
// caller without a node id) has no held record and is freed by the processing timeout alone.
//
// Every operation takes its arguments by value or reads them before its first suspension, and
// may run on any task; nothing is held in memory between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "kovra/records/records.pb.h"
#include "util/error.h"
#include "util/time.h"

namespace kovra::sessions {

inline constexpr std::string_view kProcessing = "PROCESSING";
inline constexpr std::string_view kIdle = "IDLE";

inline constexpr std::string_view kHeldSessionLockKind = "SessionLock";

// The processing timeout, in seconds: KOVRA_SESSION_PROCESSING_TIMEOUT_SECONDS by the rule of
// util::env::duration_from_env, read once by the node's start-up and handed to every send.
inline constexpr const char* kProcessingTimeoutVariable =
    "KOVRA_SESSION_PROCESSING_TIMEOUT_SECONDS";
inline constexpr std::int64_t kDefaultProcessingTimeoutSeconds = 1800;
// Rounds of read and compare-and-swap before taking, passing or releasing the lock gives up.
inline constexpr int kLockRounds = 8;

// The errors of `take` that callers tell apart (the gateway answers each with a status of its
// own).
class SessionNotFoundError : public Error {
 public:
  SessionNotFoundError() : Error("session not found") {}
};
class SessionCurrentlyProcessingError : public Error {
 public:
  SessionCurrentlyProcessingError() : Error("session is currently processing") {}
};

// The lock of the session (ns, agent, session_id) taken at `lock_stamp`: what a held record
// stores, and what every operation below is given.
records::HeldSessionLock held_lock(std::string ns, std::string agent, std::string session_id,
                                   util::Micros lock_stamp);

// The record of `lock` held by `holder`: ("Sys", "Node/{holder}", "SessionLock", a name made of
// the session's key and the lock's stamp, so that two locks of one session never share it).
control::keys::ResourceKey held_lock_key(std::string_view holder,
                                         const records::HeldSessionLock& lock);

// Whether a "PROCESSING" lock stamped `last_active` is still held at `now`: its age, computed
// with saturation, is at most `timeout_seconds` (converted to microseconds with saturation). A
// stamp in the future is held.
bool lock_is_held(util::Micros last_active, util::Micros now,
                  std::int64_t timeout_seconds) noexcept;

class SessionLock {
 public:
  explicit SessionLock(control::kv::KeyValueStorePtr store);

  // Takes `lock` for `holder` (empty: a lock without a holder) in at most kLockRounds rounds:
  // SessionNotFoundError without a session record, SessionCurrentlyProcessingError while a lock
  // of at most `timeout_seconds` of age (at `lock.lock_stamp()`) is held, "failed to atomically
  // acquire session lock" when every swap lost. With a holder, then writes its held record; when
  // that fails, releases as release_after_failed_send does and throws the write's error. Store
  // and decoder errors pass unchanged.
  boost::asio::awaitable<void> take(records::HeldSessionLock lock, std::string holder,
                                    std::int64_t timeout_seconds) const;

  // Releases `lock`, taken by a send that failed after `take`, whoever holds it now, then removes
  // `holder`'s held record (none without a holder). A failure of either is logged as the WARN
  // event "failed to release session lock after send_message error" (fields namespace, key and
  // error) and not thrown, so that the send reports its own error. Throws only an abort.
  boost::asio::awaitable<void> release_after_failed_send(records::HeldSessionLock lock,
                                                         std::string holder) const;

  // The release of release_after_failed_send without the held record and the log: throws "failed
  // to release session lock after send_message error" after kLockRounds lost swaps, and the
  // store's or decoder's error.
  boost::asio::awaitable<void> release_for_failed_send(records::HeldSessionLock lock) const;

  // Passes `lock` to `node` while the session record still shows it "PROCESSING" with the
  // lock's stamp and, with `from`, held by `from`. Returns whether `node` holds it now (holding
  // it already counts). When it is not passed (released meanwhile, taken over by a later send,
  // held by another node than `from`, the session gone, or kLockRounds lost swaps), the held
  // record of `from` goes, and so does `node`'s unless `node` is `from`; when it is, the
  // previous holder's held record goes unless that is `node`. Throws the store's or decoder's
  // error.
  boost::asio::awaitable<bool> pass_to(records::HeldSessionLock lock, std::string node,
                                       std::optional<std::string> from) const;

  // Sets the session back to "IDLE" without a holder while the record still shows "PROCESSING"
  // with the lock's stamp and, with a non-empty `holder`, held by `holder`; then, with a holder,
  // removes its held record. A lock released meanwhile, taken over by a later send or passed to
  // another node, and a session that is gone, count as released without a write. False after
  // kLockRounds lost swaps, with the held record kept. Throws the store's or decoder's error.
  boost::asio::awaitable<bool> release(records::HeldSessionLock lock, std::string holder) const;

  // The locks recorded as held by `holder`; records that do not decode are skipped. Throws the
  // store's error.
  boost::asio::awaitable<std::vector<records::HeldSessionLock>> held_by(std::string holder) const;

 private:
  control::kv::KeyValueStorePtr store_;
};

}  // namespace kovra::sessions
