/*
 * Stores successive versions of one reply row by compare-and-swap, without recreating a row that
 * was deleted with its session. write waits for the lock while try_write gives up if it is taken;
 * both hold it across write_locked, so stored_, the version last known to be in the row, has one
 * user at a time. Once gone_ is set, every later write returns kSessionGone.
 */
#include "worker/reply_store.h"

#include <utility>

#include "sessions/session_lock.h"
#include "util/error.h"

namespace kovra::worker {

ReplyStore::ReplyStore(control::kv::KeyValueStorePtr kv, control::keys::ResourceKey reply_key,
                       std::optional<control::keys::ResourceKey> session_key,
                       std::optional<std::string> stored)
    : kv_(std::move(kv)),
      reply_key_(std::move(reply_key)),
      session_key_(std::move(session_key)),
      stored_(std::move(stored)) {}

bool ReplyStore::session_gone() const { return gone_.load(); }

boost::asio::awaitable<ReplyStore::Outcome> ReplyStore::write(std::string bytes) {
  auto guard = co_await lock_.lock();
  co_return co_await write_locked(std::move(bytes));
}

boost::asio::awaitable<std::optional<ReplyStore::Outcome>> ReplyStore::try_write(
    std::string bytes) {
  auto guard = lock_.try_lock();
  if (!guard) co_return std::nullopt;
  co_return co_await write_locked(std::move(bytes));
}

boost::asio::awaitable<ReplyStore::Outcome> ReplyStore::write_locked(std::string bytes) {
  for (int round = 0; round < sessions::kLockRounds; ++round) {
    if (gone_.load()) co_return Outcome::kSessionGone;
    // Needed only before the first store: an insert would succeed even for a deleted session.
    // Later, the missing row itself shows the deletion.
    if (!stored_ && session_key_ && !co_await kv_->get(*session_key_)) {
      gone_.store(true);
      co_return Outcome::kSessionGone;
    }
    // Without a stored version this only inserts, so it cannot bring back a removed row either.
    if (co_await kv_->compare_and_swap(reply_key_, stored_, bytes)) {
      stored_ = std::move(bytes);
      co_return Outcome::kStored;
    }
    std::optional<std::string> current = co_await kv_->get(reply_key_);
    if (current == bytes) {  // an earlier write that seemed to fail went through
      stored_ = std::move(current);
      co_return Outcome::kStored;
    }
    if (!current && stored_) {  // removed since it was stored: the session was deleted
      gone_.store(true);
      co_return Outcome::kSessionGone;
    }
    // Adopts the row's version for the next round. With stored_ "A", row "B" and bytes "C", the
    // first swap fails, stored_ becomes "B", and the next swap replaces it with "C".
    stored_ = std::move(current);
  }
  throw Error("the reply message changed under every write");
}

}  // namespace kovra::worker
