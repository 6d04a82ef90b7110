#pragma once

// What the worker keeps of each session's older history from one turn to the next, so that a
// turn reads only the messages stored since, not the whole history again.
//
// Of the messages older than anything a model call of the turn can be sent, the history read
// (read_history) needs only two facts: the count the omission notice gives them and their system
// messages. A digest holds both for every stored message of a session up to one of them, the
// message `through`, with a hash of that message's stored value. The next read of the session
// goes newest first as before and, once the budget is full, stops at `through` if that message
// is still stored as it was; otherwise it drops the digest and reads on to the oldest message.
//
// A digest stands for messages it does not read again. That holds because a session's messages
// are written under names that sort after every message stored before them (time-ordered ids)
// and are not rewritten once their turn has ended, while a digest only covers messages older
// than a whole budget's worth of newer ones; a deleted session takes `through` with it. A turn
// whose own message sorts at or below `through` shows a name stored out of order, and the read
// drops the digest.
//
// Thread-safe: the turns of every loop share one set. Nothing is held across a suspension.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/loop_message.h"

namespace kovra::worker {

// Sessions whose digest is kept at once; the least recently used goes first.
inline constexpr std::size_t kHistoryDigestSessions = 4096;
// A digest whose system messages hold more text than this is not kept: such a session reads
// its whole history every turn, as it would without digests.
inline constexpr std::size_t kHistoryDigestSystemBytes = 256 * 1024;

struct HistoryDigest {
  // The name of the newest message covered, and the hash (std::hash) of its stored value.
  std::string through;
  std::size_t through_hash = 0;
  // The message count of the covered messages, as the omission notice counts them.
  std::size_t earlier = 0;
  // The system messages among them, oldest first.
  std::vector<core::LoopMessage> systems;
};

class HistoryDigests {
 public:
  explicit HistoryDigests(std::size_t capacity = kHistoryDigestSessions);

  HistoryDigests(const HistoryDigests&) = delete;
  HistoryDigests& operator=(const HistoryDigests&) = delete;

  // The digest kept for `session` (any text that names one session's messages), or null.
  std::shared_ptr<const HistoryDigest> find(std::string_view session);
  // Keeps `digest` for `session` in place of what was kept; one whose system messages are over
  // kHistoryDigestSystemBytes only drops what was kept.
  void keep(std::string_view session, std::shared_ptr<const HistoryDigest> digest);
  void forget(std::string_view session);

  std::size_t size() const;

 private:
  struct Kept {
    std::string session;
    std::shared_ptr<const HistoryDigest> digest;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Kept> recent_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Kept>::iterator> index_;  // views of `session`
};

}  // namespace kovra::worker
