#include "control/kv/sqlite/checkpointer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "telemetry/log.h"
#include "util/error.h"

namespace kovra::control::kv::sqlite {
namespace {

constinit telemetry::LogTarget kLog{"kovra::control::kv::sqlite"};

CheckpointLimits checked(CheckpointLimits limits) {
  if (limits.background_frames == 0 || limits.inline_frames <= limits.background_frames) {
    throw Error("the SQLite checkpoint thresholds must satisfy 0 < background < inline");
  }
  return limits;
}

}  // namespace

Checkpointer::Checkpointer(std::unique_ptr<SqliteConnection> connection, CheckpointLimits limits)
    : limits_(checked(limits)), connection_(std::move(connection)) {
  thread_ = std::thread([this] { serve(); });
  pthread_setname_np(thread_.native_handle(), "kovra-sqlite-c");
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::attach(Database& writer) { sqlite3_wal_hook(writer.handle(), &on_commit, this); }

int Checkpointer::on_commit(void* self_pointer, sqlite3* db, const char* schema, int frames) {
  auto& self = *static_cast<Checkpointer*>(self_pointer);
  const auto log = static_cast<std::uint32_t>(std::max(frames, 0));
  std::uint32_t checked_at = self.checked_at_.load(std::memory_order_relaxed);
  if (log < checked_at) checked_at = 0;  // the log started over since
  if (log >= self.limits_.inline_frames) {
    // The commit stands whatever the checkpoint does.
    self.checkpoint(db, schema);
  } else if (log - checked_at >= self.limits_.background_frames &&
             !self.due_.load(std::memory_order_relaxed)) {
    {
      // Under the mutex, so that the thread cannot miss it between its check and its wait.
      std::lock_guard lock(self.mutex_);
      self.due_.store(true, std::memory_order_relaxed);
    }
    self.wake_.notify_one();
  }
  return SQLITE_OK;
}

void Checkpointer::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || due_.load(std::memory_order_relaxed); });
    if (stopping_) return;
    // Cleared first: commits made during the checkpoint may ask for the next one.
    due_.store(false, std::memory_order_relaxed);
    lock.unlock();
    if (checkpoint(connection_->database().handle(), nullptr)) {
      completed_.fetch_add(1, std::memory_order_relaxed);
    }
    lock.lock();
  }
}

bool Checkpointer::checkpoint(sqlite3* db, const char* schema) {
  int log = 0;
  int rc = SQLITE_OK;
  {
    std::lock_guard lock(checkpoint_mutex_);
    rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, nullptr);
  }
  if (rc == SQLITE_OK) {
    checked_at_.store(static_cast<std::uint32_t>(std::max(log, 0)), std::memory_order_relaxed);
    return true;
  }
  // Busy: another process's checkpoint holds the lock and does the work.
  if ((rc & 0xff) != SQLITE_BUSY) {
    KOVRA_WARN(kLog, "SQLite checkpoint of the write-ahead log failed",
               telemetry::field("error", fmt::format("(code: {}) {}", sqlite3_extended_errcode(db),
                                                     sqlite3_errmsg(db))));
  }
  return false;
}

}  // namespace kovra::control::kv::sqlite
