#pragma once

// Helpers for tests and benchmarks of the SQLite store (never linked into the node).

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "control/kv/sqlite/database.h"
#include "testing/temp_dir.h"

namespace kovra::control::kv::sqlite::testing {

// A fresh directory of the test's own, removed with its contents when the object goes.
using TempDir = kovra::testing::TempDir;

// Where SQLite's SHARED lock lies in a database file (its unix locking: past the pending byte
// at 1 GiB, 510 bytes).
inline constexpr long long kSharedFirst = 0x40000000LL + 2;

// Whether this process holds a POSIX read lock on `path` at the SHARED range, by the kernel's
// table of locks.
inline bool process_holds_shared_lock(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, access, device, start;
    long pid = 0;
    fields >> id >> kind >> advisory >> access >> pid >> device >> start;
    const std::string inode = device.substr(device.rfind(':') + 1);
    if (kind == "POSIX" && access == "READ" && pid == ::getpid() &&
        inode == std::to_string(status.st_ino) && start == std::to_string(kSharedFirst)) {
      return true;
    }
  }
  return false;
}

// Column `index` of the statement's current row, as SQLite renders it as text: "<null>" for
// NULL.
inline std::string column_text(Statement& statement, int index) {
  const auto* text = sqlite3_column_text(statement.handle(), index);
  return text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
}

// The first column of the first row of `sql`, as column_text renders it; "<no row>" when there
// is no row.
inline std::string scalar(Database& database, const std::string& sql) {
  Statement statement = database.prepare(sql);
  if (!statement.step()) return "<no row>";
  return column_text(statement, 0);
}

}  // namespace kovra::control::kv::sqlite::testing
