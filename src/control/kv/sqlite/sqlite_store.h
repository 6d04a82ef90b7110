#pragma once

// SqliteKvStore: the KeyValueStore kept in one SQLite database file. Library: kovra_kv_sqlite.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/kv/store.h"

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control::kv::sqlite {

inline constexpr const char* kMaxConnectionsVariable = "KOVRA_SQLITE_MAX_CONNECTIONS";
inline constexpr const char* kBusyTimeoutVariable = "KOVRA_SQLITE_BUSY_TIMEOUT_MS";
inline constexpr const char* kMaxQueuedWritesVariable = "KOVRA_SQLITE_MAX_QUEUED_WRITES";
inline constexpr const char* kMaxGroupWritesVariable = "KOVRA_SQLITE_MAX_GROUP_WRITES";

// The store's connection settings, given to create (from_env at the node's start-up).
struct SqlitePoolSettings {
  using Millis = std::chrono::duration<std::uint64_t, std::milli>;

  // How long a statement waits for another connection's lock before it fails; 0 fails at once.
  Millis busy_timeout{5000};
  // The most connections kept open at once for reads from threads that are no loop of the
  // runtime (each loop reads on a connection of its own).
  std::uint32_t max_connections = 5;
  // The most writes the writer holds at once, queued or running; further callers wait for room.
  std::uint32_t max_queued_writes = 1024;
  // The most writes the writer commits in one transaction.
  std::uint32_t max_group_writes = 64;

  // KOVRA_SQLITE_MAX_CONNECTIONS, KOVRA_SQLITE_MAX_QUEUED_WRITES and
  // KOVRA_SQLITE_MAX_GROUP_WRITES: an unsigned 32-bit decimal (an optional "+", then digits
  // only, no blanks); unset, unparsable or 0 gives the default above. KOVRA_SQLITE_BUSY_TIMEOUT_MS:
  // an unsigned 64-bit decimal by the same rule; unset or unparsable gives 5000, and 0 is kept.
  // A value that is not valid UTF-8 counts as unset. Never fails.
  static SqlitePoolSettings from_env();

  friend bool operator==(const SqlitePoolSettings&, const SqlitePoolSettings&) = default;
};

// The key/value table in SQLite (layout in kv/sqlite/statements.h), in WAL mode. Every operation
// is one statement; nothing is cached and nothing retried. Safe to call from any number of tasks
// at once. Errors of the SQL layer reach the caller as kovra::Error with their own message and
// no context.
//
// Reads (get and the listings) run inline, without a hop to another thread: on one of the
// runtime's loops, on that loop's own connection; on any other thread, on one of at most
// max_connections shared connections, each used under a lock (kv/sqlite/readers.h). A read sees
// every write that returned before it began.
//
// Writes (set, compare_and_swap, delete) go through the store's one writer connection and its
// queue (kv/sqlite/writer.h): a write that finds the writer idle runs inline on the calling
// thread, like a read, and the writes that queue up behind it meanwhile commit together in one
// transaction, run by that caller (or, past a few groups, by the writer's own thread). Each
// caller resumes once its write has committed, with its own result, a waiting one on its own
// executor; a write that fails fails alone. The writes run one after another, so concurrent
// compare-and-swaps stay exact.
//
// Every operation is traced at DEBUG under the target "kovra::control::kv::sqlite": an
// operation span "SqliteKvStore.{operation}" with the children "SqliteKvStore.acquire_connection"
// and "SqliteKvStore.query", whose fields measure:
//   - for a read, the connection it draws from: sqlite.pool.max_connections, size and idle are
//     those of the loop's own connection (1, and 1 idle before, 0 after) or of the shared ones;
//     pool_wait_us is the time taken to get the connection (for a shared one, the wait for a
//     free one and any opening); query_elapsed_us the statement with its rows;
//   - for a write, the writer's connection: max_connections and size are 1, idle is 1 before
//     when the writer holds no other write, and 0 after; pool_wait_us is the time from the call
//     until the writer began the write (the wait for room in its queue and behind the writes
//     before it); query_elapsed_us the time from then until the write's group committed. Both
//     are measured by whoever ran the write and recorded when the caller resumes, so the query
//     span itself opens and ends at that moment.
class SqliteKvStore final : public KeyValueStore {
 public:
  // Opens the store with `settings`. In this order: checks `table` with validate_identifier (its
  // error unchanged, before anything else is looked at), parses `url`
  // (see parse_url in kv/sqlite/connection.h), opens the writer's connection (creating the
  // file), migrates a table of an older layout (below), and creates the table when missing;
  // then opens a read connection for each loop of `runtime` and starts the writer.
  //
  // Migration: a table with the columns `namespace` and `parent_path` is current; a table with a
  // `key` column is legacy (with a `namespace` column each (namespace, key) pair is converted
  // with keys::convert_legacy_key, without one each key is canonical key text); any other
  // existing table fails with "cannot migrate {table}: expected legacy key column". A legacy
  // table is read and converted as a whole, then dropped, re-created in the current layout and
  // refilled, all in one transaction: any failure leaves it exactly as it was. Later rows that
  // convert to the key of an earlier one replace its value.
  //
  // `runtime` runs the blocking work of start-up and must outlive the store. Writes no log
  // events.
  static boost::asio::awaitable<std::shared_ptr<SqliteKvStore>> create(
      util::Runtime& runtime, std::string url, std::string table, SqlitePoolSettings settings = {});

  ~SqliteKvStore() override;
  SqliteKvStore(const SqliteKvStore&) = delete;
  SqliteKvStore& operator=(const SqliteKvStore&) = delete;

  // The validated table name as given (unquoted).
  const std::string& table() const noexcept;
  const SqlitePoolSettings& settings() const noexcept;

  Awaitable<std::optional<std::string>> get(keys::ResourceKey key) override;
  Awaitable<void> set(keys::ResourceKey key, std::string value) override;
  Awaitable<bool> compare_and_swap(keys::ResourceKey key, std::optional<std::string> expected,
                                   std::string new_value) override;
  Awaitable<void> remove(keys::ResourceKey key) override;
  Awaitable<std::vector<keys::ResourceKey>> list_keys(keys::ResourceList list) override;
  Awaitable<std::vector<keys::ResourceKey>> list_keys_page(keys::ResourceList list,
                                                           std::optional<std::string> before,
                                                           std::uint64_t limit) override;
  Awaitable<std::vector<Entry>> list_entries_page(keys::ResourceList list,
                                                  std::optional<std::string> before,
                                                  std::uint64_t limit) override;
  Awaitable<std::vector<Entry>> list_entries(keys::ResourceList list) override;
  Awaitable<void> visit_entries(keys::ResourceList list, EntryVisitor visit) override;
  Awaitable<void> visit_entries_page(keys::ResourceList list, std::optional<std::string> before,
                                     std::uint64_t limit, EntryVisitor visit) override;
  Awaitable<std::optional<WritesSince>> writes_since(keys::ResourceList list,
                                                     std::optional<WriteMark> since) override;
  // Later operations throw kStoreClosed; returns once the writer has settled the writes queued
  // before. The writer's thread and the connections end with the store.
  Awaitable<void> close() override;

  struct Impl;

 private:
  explicit SqliteKvStore(std::unique_ptr<Impl> impl) noexcept;

  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::control::kv::sqlite
