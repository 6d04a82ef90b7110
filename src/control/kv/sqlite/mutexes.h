#pragma once

// SQLite's mutexes for this process: glibc's adaptive mutexes, taken with a bounded spin before
// they sleep. Every read on every loop's connection takes the mutex of the database's shared WAL
// index twice (to begin and to end its read transaction) and holds it for a few hundred
// nanoseconds, or for one fcntl when it changes the process's lock on the index file; SQLite's
// own mutexes go to the kernel on the first contention, so with a loop per core most of those
// short waits became a futex sleep and a wake-up.

struct sqlite3_mutex_methods;

namespace kovra::control::kv::sqlite {

// The methods for sqlite3_config(SQLITE_CONFIG_MUTEX, ...), which must come before SQLite's
// first use. Static, valid for the whole process.
const sqlite3_mutex_methods& adaptive_mutex_methods() noexcept;

}  // namespace kovra::control::kv::sqlite
