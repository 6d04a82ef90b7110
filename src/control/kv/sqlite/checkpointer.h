#pragma once

// Checkpoints the write-ahead log of one database file on a thread of its own, so that a commit
// seldom waits for the log to be copied back into the database file and for the two syncs that
// go with it. SQLite's own automatic checkpoint runs inside the commit that crosses its threshold,
// on the committing thread: with the writer queue that is a caller's event loop, stalled for
// the copy and the syncs, with every write queued behind it.
//
// Once attached to the writing connection, a commit that finds `background_frames` frames added
// to the log since the last checkpoint wakes the thread, which runs a passive checkpoint on its
// own connection: it copies what no reader still needs and waits for no reader or writer, so the
// writes go on meanwhile. The log starts over at the first write that finds all of it copied
// and no reader still reading it, which needs a moment without writes; under a steady stream of
// them the log would grow without end. So a commit that finds the log at `inline_frames` frames
// checkpoints inline, as SQLite's automatic checkpoint would at its lower threshold: with the
// thread's copies behind it there is little left to copy, and the next write starts the log
// over. Connections of other processes keep their own settings.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "control/kv/sqlite/connection.h"

struct sqlite3;

namespace kovra::control::kv::sqlite {

struct CheckpointLimits {
  // Frames added since the last checkpoint that wake the thread; SQLite's automatic threshold.
  std::uint32_t background_frames = 1000;
  // Frames in the log at which the commit checkpoints itself. Above background_frames.
  std::uint32_t inline_frames = 4000;
};

class Checkpointer {
 public:
  // Takes `connection` (to the database file the writer writes) for the thread's checkpoints
  // and starts the thread. Throws kovra::Error when the limits are out of order.
  explicit Checkpointer(std::unique_ptr<SqliteConnection> connection, CheckpointLimits limits = {});
  // Joins the thread. The attached connection must be closed, or no longer commit, by then.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Makes the commits of `writer` leave their checkpoints to this thread, in place of SQLite's
  // automatic checkpoint. Call it before `writer` commits anything, from the thread that owns it.
  void attach(Database& writer);

  // Background checkpoints that completed so far. A snapshot, for diagnostics and tests.
  std::uint64_t completed() const noexcept { return completed_.load(std::memory_order_relaxed); }

 private:
  // SQLite's WAL hook: runs on the committing thread after each commit, with the frames the log
  // holds.
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void serve();
  // One passive checkpoint on `db`; whether it ran (another process's may hold the lock).
  bool checkpoint(sqlite3* db, const char* schema);

  const CheckpointLimits limits_;
  std::unique_ptr<SqliteConnection> connection_;  // the thread's alone
  // The frames the log held at the last checkpoint (of either kind). Written by whoever
  // checkpoints, read by each commit; a commit that finds a shorter log knows that the log
  // started over since.
  std::atomic<std::uint32_t> checked_at_{0};
  std::atomic<std::uint64_t> completed_{0};
  // Whether a wake-up is pending, so that the commits past the threshold wake the thread once.
  std::atomic<bool> due_{false};

  // Held around each checkpoint of ours. A commit at inline_frames waits for the thread's
  // checkpoint to end rather than meet SQLite's lock and leave the work to the next commit: under
  // load the thread's checkpoint can last while many commits go by, and the log would grow past
  // its bound meanwhile.
  std::mutex checkpoint_mutex_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace kovra::control::kv::sqlite
