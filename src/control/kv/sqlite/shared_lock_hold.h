#pragma once

// Holds SQLite's SHARED lock on a database file in WAL mode for as long as it lives, through a
// handle of its own that runs no statement.
//
// SQLite keeps one lock state per file for the whole process: a connection that begins a
// transaction while another connection of the process holds the SHARED lock only counts itself
// in, and leaves without a system call either. With no such holder, every read and every write
// of a store whose connections take turns pays three fcntl calls for the lock and a fourth to
// release it.
//
// In WAL mode the SHARED lock pins no snapshot: it holds up no reader, no writer and no
// checkpoint, and the log still starts over. It only keeps every connection, of this process or
// another, from the EXCLUSIVE lock, which WAL mode takes to leave WAL mode and when the last
// connection to the file closes (to fold the log into the file and remove it). So while the hold
// lives, another process cannot switch the file out of WAL mode, and its last connection leaves
// the log and the shared-memory file in place, as it does whenever another connection is open.
//
// A file in a rollback-journal mode is not held: there the SHARED lock would keep every writer
// from committing.

#include "control/kv/sqlite/connection.h"
#include "control/kv/sqlite/database.h"

struct sqlite3_file;

namespace kovra::control::kv::sqlite {

class SharedLockHold {
 public:
  // Opens the file of `options` and takes the lock when the file is in WAL mode. Holds nothing
  // when it is not, or when another connection holds a lock that excludes SHARED (a process in
  // the middle of leaving WAL mode): the hold only spares system calls. Throws kovra::Error when
  // the file cannot be opened or its journal mode cannot be read.
  explicit SharedLockHold(const ConnectOptions& options);
  ~SharedLockHold();
  SharedLockHold(const SharedLockHold&) = delete;
  SharedLockHold& operator=(const SharedLockHold&) = delete;

  // Whether the lock is held.
  bool held() const noexcept { return file_ != nullptr; }

 private:
  Database database_;
  sqlite3_file* file_ = nullptr;  // the main file of database_, while its lock is held
};

}  // namespace kovra::control::kv::sqlite
