#pragma once

// What the worker keeps of each session's history from one turn to the next, so that a turn
// reads only the messages stored since, and converts only those, not the whole history again.
//
// Of the messages older than anything a model call of the turn can be sent, the history read
// (read_history) needs only two facts: the count the omission notice gives them and their system
// messages. A digest holds both for every stored message of a session up to one of them, the
// message `through`, with that message's stored value. The next read of the session goes newest
// first as before and, once the budget is full, stops at `through` if that message is still
// stored as it was; otherwise it drops that part of the digest and reads on to the oldest message.
//
// That part stands for messages it does not read again. That holds because a session's messages
// are written under names that sort after every message stored before them (time-ordered ids)
// and are not rewritten once their turn has ended, while a digest only covers messages older
// than a whole budget's worth of newer ones; a deleted session takes `through` with it. A turn
// whose own message sorts at or below `through` shows a name stored out of order, and the read
// drops the digest.
//
// The messages newer than that, which the read lists in full anyway, are kept with the loop
// messages made from them. Those are trusted for nothing: the read reuses one only when the
// value it lists now is byte for byte the value it was made from, under the same budget, so an
// edit, a deletion or another node's write is seen as it would be without the digest.
//
// A store that keeps an account of its writes (KeyValueStore::writes_since) spares that listing
// too: a digest keeps the store's mark from just before its read, with every row the read listed
// above `through` (the rows of `recent`, and those it made nothing of). When the store names the
// messages written since the mark, and can tell that nothing else wrote, the next read takes
// those rows, reads the named ones again, and goes through them as it would through the listing:
// they are the rows the listing would give, down to `through`.
//
// Thread-safe: the turns of every loop share one set. Nothing is held across a suspension.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context_budget/context_budget.h"
#include "control/kv/store.h"
#include "core/loop_message.h"

namespace kovra::worker {

inline constexpr const char* kHistoryCacheSessionsVariable = "KOVRA_HISTORY_CACHE_SESSIONS";
inline constexpr const char* kHistoryCacheMaxBytesVariable = "KOVRA_HISTORY_CACHE_MAX_BYTES";

// How much the set keeps: read once at node start-up (node::history_cache_limits).
struct HistoryCacheLimits {
  // Sessions whose digest is kept at once; the least recently used goes first. 0 keeps none.
  std::size_t sessions = 4096;
  // The bytes of every digest together (names, stored values and the texts made from them); the
  // least recently used go first. A digest over it alone keeps only its older part, when that
  // fits, else nothing.
  std::size_t max_bytes = std::size_t{64} << 20;
};

// One stored message read in full, and the loop messages history_from_entries makes of it.
struct ConvertedMessage {
  std::string name;
  std::string value;  // the stored bytes
  std::vector<core::LoopMessage> messages;
  std::size_t cost = 0;        // weigh_history(messages, budget).cost, under the digest's budget
  std::size_t text_bytes = 0;  // message_text_bytes(messages), set with them
};

// The bytes of the texts of `messages` (context_budget::message_size each).
std::size_t message_text_bytes(const std::vector<core::LoopMessage>& messages);

struct HistoryDigest {
  // The newest of the older messages covered (empty: none is), and its stored value.
  std::string through;
  std::string through_value;
  // The message count of the covered messages, as the omission notice counts them.
  std::size_t earlier = 0;
  // The stored messages the read listed from the newest down to `through`, itself included.
  std::size_t listed = 0;
  // The system messages among them, oldest first.
  std::vector<core::LoopMessage> systems;

  // The budget `recent` was converted under, and the messages the read converted in full,
  // newest first.
  core::context_budget::ContextBudget budget{};
  std::vector<std::shared_ptr<const ConvertedMessage>> recent;
  // The rows listed among those of `recent` that it holds nothing made of (the turn's own
  // messages, values that are no message) as (name, value), newest first.
  std::vector<std::pair<std::string, std::string>> unconverted;
  // Whether the read listed every stored message: nothing is older than the rows above.
  bool complete = false;
  // The store's mark from just before the read, when it gave one.
  std::optional<control::kv::WriteMark> mark;

  // Whether a read may take the rows above `through` from the digest: it holds all of them.
  bool holds_rows() const { return mark.has_value() && (complete || !through.empty()); }
  // What the digest holds, in bytes: names, values and the texts of loop messages.
  std::size_t bytes() const;
  // The bytes of its older part alone.
  std::size_t older_bytes() const;
};

class HistoryDigests {
 public:
  explicit HistoryDigests(HistoryCacheLimits limits = {});

  HistoryDigests(const HistoryDigests&) = delete;
  HistoryDigests& operator=(const HistoryDigests&) = delete;

  // The digest kept for `session` (any text that names one session's messages), or null.
  std::shared_ptr<const HistoryDigest> find(std::string_view session);
  // Keeps `digest` for `session` in place of what was kept, within the limits: one over
  // max_bytes alone loses its `recent` messages, and is not kept when still over.
  void keep(std::string_view session, std::shared_ptr<const HistoryDigest> digest);
  void forget(std::string_view session);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Kept {
    std::string session;
    std::shared_ptr<const HistoryDigest> digest;
    std::size_t bytes = 0;
  };

  void erase(std::list<Kept>::iterator kept);  // under `mutex_`

  const HistoryCacheLimits limits_;
  mutable std::mutex mutex_;
  std::list<Kept> recent_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Kept>::iterator> index_;  // views of `session`
  std::size_t bytes_ = 0;
};

}  // namespace kovra::worker
