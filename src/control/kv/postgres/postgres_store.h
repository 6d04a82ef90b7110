#pragma once

// The PostgreSQL implementation of the control-plane store.
//
// One key/value table (layout in statements.h) in the connection's current schema, reached
// through a PgDatabase (database.h): a pool of libpq connections per runtime loop. Every
// operation is one statement in autocommit mode on one connection of the caller's loop, awaited
// on its socket within the statement time-out (30 s); nothing is cached. A read that comes
// while another read runs on the loop goes out with it, in the batch that read sends once
// answered (PgDatabase::read); it runs again on its own only when that batch failed as a whole.
// A statement is sent again only when its session was found ended before it went out. Start-up
// runs on the blocking pool and takes a server-wide advisory lock per table, so that nodes
// sharing one database inspect, migrate and create the table one at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/kv/store.h"

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control::kv::postgres {

inline constexpr const char* kMaxConnectionsVariable = "KOVRA_POSTGRES_MAX_CONNECTIONS";

struct PostgresPoolSettings {
  // The largest number of connections the store keeps open, over all of the runtime's loops:
  // each loop's pool has its share, and at least one (so a runtime with more loops than this
  // holds one connection per loop).
  std::uint32_t max_connections = 10;

  // The default for a runtime of `loops` event loops: 4 per loop, at least 10 and at most 32
  // (the reason is beside the numbers in postgres_store.cc).
  static std::uint32_t default_max_connections(std::size_t loops) noexcept;

  // Reads KOVRA_POSTGRES_MAX_CONNECTIONS (at the node's start-up): an optional "+" and decimal
  // digits, no blanks, 1 to 4294967295; anything else (unset, empty, 0, a sign alone, "-1", too
  // large) gives default_max_connections(loops). Never fails.
  static PostgresPoolSettings from_env(std::size_t loops);
};

class PostgresKvStore final : public KeyValueStore {
 public:
  // Opens the store with `settings`, in this order: checks `table` with
  // validate_identifier before anything is opened; opens the pools on
  // `database_url` (a postgres:// or postgresql:// URL or a libpq key/value string; nothing is
  // added to it), which makes one connection per loop; on one of them takes the advisory lock
  // "kovra_kv_store:{table}:schema" (waiting as long as another node holds it), migrates a
  // table of an older layout, creates the table if it is missing, and unlocks.
  //
  // Inspection, migration and creation run in one transaction: a failure anywhere leaves the
  // database as it was. Throws kovra::Error with the failing step's own message and no context
  // (a pool, libpq or server error, a table-name or key-conversion error, "cannot migrate {}:
  // expected legacy key column"); no message shows the URL's password. On failure no store
  // exists and the pool is closed. `runtime` must outlive the store. Logs nothing.
  static Awaitable<std::shared_ptr<PostgresKvStore>> create(util::Runtime& runtime,
                                                            std::string database_url,
                                                            std::string table,
                                                            PostgresPoolSettings settings = {});

  ~PostgresKvStore() override;
  PostgresKvStore(const PostgresKvStore&) = delete;
  PostgresKvStore& operator=(const PostgresKvStore&) = delete;

  // The table name as given to create (unquoted).
  const std::string& table() const noexcept;
  const PostgresPoolSettings& settings() const noexcept;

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
  // Closes every loop's pool: later operations fail with the closed pool's error, and the
  // connections of statements in progress close as they come back.
  Awaitable<void> close() override;

  struct State;  // defined and used in the source file only

 private:
  explicit PostgresKvStore(std::unique_ptr<State> state) noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace kovra::control::kv::postgres
