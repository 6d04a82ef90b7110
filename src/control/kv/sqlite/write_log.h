#pragma once

// What the store's writer has written lately, list by list: the account behind writes_since.
//
// Each write job tells the log its key before it runs its statement, so the log names every
// write the database may have taken, and more: a statement that fails, a compare-and-swap that
// finds another value, or a job run again after its group was rolled back is named as well,
// which costs a reader one needless read and nothing else. The log numbers the writes it is
// told of; a mark is that count. For each list it keeps the names written most lately, each
// with the count of its last write, and it keeps the lists written most lately; what it lets go
// of, it no longer answers for.
//
// Not thread-safe: only the writer's jobs use it, which run one at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/keys/resource_key.h"

namespace kovra::control::kv::sqlite {

struct WriteLogLimits {
  // The lists whose writes are kept; the one written least lately goes first.
  std::size_t lists = 4096;
  // The names kept for one list, those written most lately (a session's turn writes two or
  // three of its messages, some of them many times).
  std::size_t names_per_list = 16;
};

class WriteLog {
 public:
  explicit WriteLog(WriteLogLimits limits = {});

  // Counts a write of `key` and keeps its name under its list.
  void wrote(const keys::ResourceKey& key);

  // The writes counted so far.
  std::uint64_t writes() const noexcept { return writes_; }

  // The names of `list` written after the first `since` writes, each once, or nullopt when the
  // log no longer holds all of them (or `since` is past the count).
  std::optional<std::vector<std::string>> names_since(const keys::ResourceList& list,
                                                      std::uint64_t since) const;

 private:
  struct Written {
    // Below this count the list's writes are no longer all kept.
    std::uint64_t kept_from = 0;
    // (count after its last write, name), each name once, in the order of those counts.
    std::deque<std::pair<std::uint64_t, std::string>> names;
    std::list<std::string>::iterator recent;                  // its place in recent_
  };

  const WriteLogLimits limits_;
  std::uint64_t writes_ = 0;
  // Below this count the writes of a list that is not kept may be lost.
  std::uint64_t forgotten_through_ = 0;
  std::list<std::string> recent_;  // list ids, written most lately first
  std::unordered_map<std::string, Written> lists_;
  std::string scratch_;  // the id of the list being written
};

}  // namespace kovra::control::kv::sqlite
