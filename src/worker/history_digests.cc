/*
 * Keeps one shared digest per session, bounded by session count and by total bytes. A list in
 * order of use holds the entries, and an index finds them by session. Storing a digest measures
 * it, trims it if it is too big alone, replaces the session's entry and then evicts from the
 * list's tail. A lookup moves its hit to the front, so reads steer eviction too. List, index and
 * byte total change together under one mutex.
 */
#include "worker/history_digests.h"

#include <utility>

namespace kovra::worker {

std::size_t message_text_bytes(const std::vector<core::LoopMessage>& messages) {
  std::size_t bytes = 0;
  for (const core::LoopMessage& message : messages)
    bytes += core::context_budget::message_size(message);
  return bytes;
}

std::size_t HistoryDigest::older_bytes() const {
  return through.size() + through_value.size() + message_text_bytes(systems);
}

std::size_t HistoryDigest::bytes() const {
  std::size_t bytes = older_bytes();
  for (const auto& converted : recent) {
    bytes += converted->name.size() + converted->value.size() + converted->text_bytes;
  }
  for (const auto& [name, value] : unconverted) bytes += name.size() + value.size();
  return bytes;
}

HistoryDigests::HistoryDigests(HistoryCacheLimits limits) : limits_(limits) {}

std::shared_ptr<const HistoryDigest> HistoryDigests::find(std::string_view session) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(session);
  if (found == index_.end()) return nullptr;
  // splice relinks the node without moving it, so the iterator and the string view held in
  // `index_` stay valid.
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->digest;
}

void HistoryDigests::keep(std::string_view session, std::shared_ptr<const HistoryDigest> digest) {
  std::size_t bytes = digest->bytes();
  if (bytes > limits_.max_bytes && !digest->recent.empty()) {
    // The digest is shared and const, so a copy is trimmed. Without its rows it must not claim to
    // hold them: clearing `mark` makes holds_rows() false.
    auto older = std::make_shared<HistoryDigest>(*digest);
    older->recent.clear();
    older->unconverted.clear();
    older->complete = false;
    older->mark.reset();
    digest = std::move(older);
    bytes = digest->bytes();
  }
  std::lock_guard lock(mutex_);
  // The old entry goes before the limit check, so a digest too big to keep still displaces the
  // outdated one.
  if (const auto found = index_.find(session); found != index_.end()) erase(found->second);
  if (limits_.sessions == 0 || bytes > limits_.max_bytes) return;
  // Makes room before inserting: with `sessions` 2 and two kept, one goes. An emptied list always
  // suffices, since `bytes` alone fits.
  while (!recent_.empty() &&
         (recent_.size() >= limits_.sessions || bytes_ + bytes > limits_.max_bytes)) {
    erase(std::prev(recent_.end()));
  }
  recent_.push_front(Kept{std::string(session), std::move(digest), bytes});
  // The key views the string inside the list node, so it must be taken after the push, not from
  // the caller's `session`.
  index_.emplace(recent_.front().session, recent_.begin());
  bytes_ += bytes;
}

void HistoryDigests::forget(std::string_view session) {
  std::lock_guard lock(mutex_);
  if (const auto found = index_.find(session); found != index_.end()) erase(found->second);
}

void HistoryDigests::erase(std::list<Kept>::iterator kept) {
  // The index entry goes first because its key views `kept->session`, which dies with the node.
  index_.erase(kept->session);
  bytes_ -= kept->bytes;
  recent_.erase(kept);
}

std::size_t HistoryDigests::size() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

std::size_t HistoryDigests::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace kovra::worker
