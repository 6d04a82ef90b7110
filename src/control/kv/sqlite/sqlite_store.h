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

// The store's pool settings, read once per store from the environment.
struct SqlitePoolSettings {
  using Millis = std::chrono::duration<std::uint64_t, std::milli>;

  // How long a statement waits for another connection's lock before it fails; 0 fails at once.
  Millis busy_timeout{5000};
  // The most connections the pool keeps open at once.
  std::uint32_t max_connections = 5;

  // KOVRA_SQLITE_MAX_CONNECTIONS: an unsigned 32-bit decimal (an optional "+", then digits only,
  // no blanks); unset, unparsable or 0 gives 5. KOVRA_SQLITE_BUSY_TIMEOUT_MS: an unsigned
  // 64-bit decimal by the same rule; unset or unparsable gives 5000, and 0 is kept. A value that
  // is not valid UTF-8 counts as unset. Never fails.
  static SqlitePoolSettings from_env();

  friend bool operator==(const SqlitePoolSettings&, const SqlitePoolSettings&) = default;
};

// The key/value table in SQLite (layout in kv/sqlite/statements.h), served from a pool of
// connections in WAL mode. Every operation is one statement in autocommit mode on one pooled
// connection, run on the runtime's blocking pool; nothing is cached and nothing retried. Safe to
// call from any number of tasks at once. Errors of the SQL layer and of the pool reach the
// caller as kovra::Error with their own message and no context.
//
// Every operation is traced at DEBUG under the target "kovra::control::kv::sqlite": an
// operation span "SqliteKvStore.{operation}" with the children "SqliteKvStore.acquire_connection"
// (the wait for a connection) and "SqliteKvStore.query" (the statement).
class SqliteKvStore final : public KeyValueStore {
 public:
  // Opens the store. In this order: checks `table` with validate_identifier (its
  // error unchanged, before anything else is looked at), reads the pool settings, parses `url`
  // (see parse_url in kv/sqlite/connection.h), opens the pool with one connection (creating the
  // file), migrates a table of an older layout (below), and creates the table when missing.
  //
  // Migration: a table with the columns `namespace` and `parent_path` is current; a table with a
  // `key` column is legacy (with a `namespace` column each (namespace, key) pair is converted
  // with keys::convert_legacy_key, without one each key is canonical key text); any other
  // existing table fails with "cannot migrate {table}: expected legacy key column". A legacy
  // table is read and converted as a whole, then dropped, re-created in the current layout and
  // refilled, all in one transaction: any failure leaves it exactly as it was. Later rows that
  // convert to the key of an earlier one replace its value.
  //
  // `runtime` runs the blocking work and must outlive the store. Writes no log events.
  static boost::asio::awaitable<std::shared_ptr<SqliteKvStore>> create(util::Runtime& runtime,
                                                                       std::string url,
                                                                       std::string table);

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

  struct Impl;

 private:
  explicit SqliteKvStore(std::unique_ptr<Impl> impl) noexcept;

  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::control::kv::sqlite
