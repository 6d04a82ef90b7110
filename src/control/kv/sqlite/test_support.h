#pragma once

// Helpers for tests and benchmarks of the SQLite store (never linked into the node).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace kovra::control::kv::sqlite::testing
