#pragma once

// The stored versions of one turn's assistant reply. DeleteSession may remove the reply together
// with its session while the turn still runs; a reply write must then not put the row back, or
// it would be left under a session that no longer exists, listed by nothing and never removed.
// So every write is a compare-and-swap on the version this writer last saw stored: a row that
// was removed since makes it fail, and the writer then knows the session is gone and writes
// nothing more. A write whose outcome was lost (the store went away after applying it) is
// recognised by the stored bytes and counts as done.
//
// Writes of one ReplyStore are serialised by its own lock. Shared by the turn's sink and the
// sink's partial-write tasks.

#include <atomic>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/keys/resource_key.h"
#include "control/kv/store.h"
#include "util/async.h"

namespace kovra::worker {

class ReplyStore {
 public:
  enum class Outcome { kStored, kSessionGone };

  // `session_key`: when given, a reply not yet stored is first written only while that session
  // exists. `stored`: the bytes known to be stored under `reply_key` already (the reply slot).
  ReplyStore(control::kv::KeyValueStorePtr kv, control::keys::ResourceKey reply_key,
             std::optional<control::keys::ResourceKey> session_key,
             std::optional<std::string> stored = std::nullopt);

  // Waits for the lock, then stores `bytes` as the reply, unless the session is gone (the
  // reply's row removed since it was last seen stored, or, before any stored version, the
  // session record missing). Throws the store's error (the next write starts from what it finds
  // stored), or "the reply message changed under every write" after kLockRounds lost swaps.
  boost::asio::awaitable<Outcome> write(std::string bytes);

  // As write, when no other write runs now; nullopt otherwise (nothing done).
  boost::asio::awaitable<std::optional<Outcome>> try_write(std::string bytes);

  // Whether a write found the session gone (then every later write is skipped).
  bool session_gone() const;

  const control::keys::ResourceKey& reply_key() const noexcept { return reply_key_; }

 private:
  // Requires lock_.
  boost::asio::awaitable<Outcome> write_locked(std::string bytes);

  const control::kv::KeyValueStorePtr kv_;
  const control::keys::ResourceKey reply_key_;
  const std::optional<control::keys::ResourceKey> session_key_;
  util::AsyncMutex lock_;
  std::optional<std::string> stored_;  // guarded by lock_
  std::atomic<bool> gone_{false};
};

}  // namespace kovra::worker
