#include "control/kv/sqlite/shared_lock_hold.h"

#include <sqlite3.h>

#include <string>

namespace kovra::control::kv::sqlite {
namespace {

// Finalizes its statement before it returns, so that the statement's read has ended before the
// lock is taken by hand: a transaction of the holding handle would release the lock as it ends.
bool in_wal_mode(Database& database) {
  Statement mode = database.prepare("PRAGMA journal_mode");
  return mode.step() && mode.text(0, "journal_mode") == "wal";
}

}  // namespace

SharedLockHold::SharedLockHold(const ConnectOptions& options)
    : database_(options.filename, options.mode) {
  if (!in_wal_mode(database_)) return;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(database_.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
          SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return;
  }
  if (file->pMethods->xLock(file, SQLITE_LOCK_SHARED) == SQLITE_OK) file_ = file;
}

SharedLockHold::~SharedLockHold() {
  if (file_ != nullptr) file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
}

}  // namespace kovra::control::kv::sqlite
