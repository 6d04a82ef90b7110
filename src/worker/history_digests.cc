#include "worker/history_digests.h"

#include <utility>

namespace kovra::worker {

HistoryDigests::HistoryDigests(std::size_t capacity) : capacity_(capacity) {}

std::shared_ptr<const HistoryDigest> HistoryDigests::find(std::string_view session) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(session);
  if (found == index_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->digest;
}

void HistoryDigests::keep(std::string_view session, std::shared_ptr<const HistoryDigest> digest) {
  std::size_t system_bytes = 0;
  for (const core::LoopMessage& message : digest->systems) system_bytes += message.content.size();
  if (system_bytes > kHistoryDigestSystemBytes) {
    forget(session);
    return;
  }
  std::lock_guard lock(mutex_);
  if (const auto found = index_.find(session); found != index_.end()) {
    found->second->digest = std::move(digest);
    recent_.splice(recent_.begin(), recent_, found->second);
    return;
  }
  if (capacity_ == 0) return;
  if (recent_.size() >= capacity_) {
    index_.erase(recent_.back().session);
    recent_.pop_back();
  }
  recent_.push_front(Kept{std::string(session), std::move(digest)});
  index_.emplace(recent_.front().session, recent_.begin());
}

void HistoryDigests::forget(std::string_view session) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(session);
  if (found == index_.end()) return;
  const auto kept = found->second;
  index_.erase(found);
  recent_.erase(kept);
}

std::size_t HistoryDigests::size() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

}  // namespace kovra::worker
