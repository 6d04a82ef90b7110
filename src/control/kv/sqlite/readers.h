#pragma once

// The connections that serve reads of one SQLite database file for one runtime. In WAL mode a
// reader never waits for the writer, so a short read runs inline on the thread that asks for
// it: each of the runtime's loops reads on a connection of its own, and threads that are no
// loop of the runtime (another executor, a plain thread) share a few more connections, each
// used under a lock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "control/kv/sqlite/connection.h"

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control::kv::sqlite {

class Readers {
 public:
  // The connections that a read may draw from, and the free ones among them, when it asks.
  struct Counts {
    std::uint64_t size = 0;
    std::uint64_t idle = 0;
    std::uint32_t max = 0;  // the most there can be
  };

  // One connection for one read, given back when the lease ends. Hold it only while the read's
  // statement runs, without a co_await in between: a loop's connection serves one read at a
  // time because reads on a loop never interleave.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    SqliteConnection& operator*() const noexcept { return *connection_; }
    SqliteConnection* operator->() const noexcept { return connection_; }

   private:
    friend class Readers;
    Lease(Readers* shared_from, SqliteConnection* connection) noexcept
        : shared_from_(shared_from), connection_(connection) {}

    Readers* shared_from_;  // null for a loop's own connection
    SqliteConnection* connection_;
  };

  // Opens one connection per loop of `runtime` with `options`; the shared ones open when first
  // needed, at most `max_shared` (at least 1). Blocking: run it on the blocking pool. Throws
  // kovra::Error when a connection cannot be opened. The runtime must outlive this.
  Readers(util::Runtime& runtime, ConnectOptions options, std::uint32_t max_shared);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Whether a read on the calling thread runs on a loop's own connection.
  bool on_loop() const noexcept;

  // The counts of the connections that a read on the calling thread draws from: on a loop, its
  // own connection (one, idle); elsewhere the shared ones.
  Counts counts() const;

  // A connection for a read on the calling thread: the loop's own, or a free shared one. Off
  // the loops this blocks while every shared connection is in use (and while a new one opens);
  // it throws kovra::Error when a new one cannot be opened.
  Lease acquire();

 private:
  void give_back(SqliteConnection* connection) noexcept;

  util::Runtime& runtime_;
  const ConnectOptions options_;
  const std::uint32_t max_shared_;
  std::vector<std::unique_ptr<SqliteConnection>> loops_;  // [i] is loop i's alone

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  // Guarded by mutex_: every shared connection, the free ones, and those being opened.
  std::vector<std::unique_ptr<SqliteConnection>> shared_;
  std::vector<SqliteConnection*> free_;
  std::uint32_t opening_ = 0;
};

}  // namespace kovra::control::kv::sqlite
