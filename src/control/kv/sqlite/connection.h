#pragma once

// A SQLite connection of SqliteKvStore and of the scheduler's job table, and the SQLite URL
// syntax it is opened from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/kv/sqlite/database.h"

namespace kovra::control::kv::sqlite {

// How every connection of one store is opened.
struct ConnectOptions {
  std::string filename;  // the database file's path, as the URL names it
  Database::Mode mode = Database::Mode::kReadWriteCreate;
  std::uint64_t busy_timeout_ms = 5000;
};

// Parses a SQLite URL: "sqlite://" or "sqlite:", then the file path up to an optional "?",
// then optional query parameters "name=value" joined by "&". The path is taken as it stands,
// without percent-decoding, so that every path that kv::sqlite_url_for_path turns into a URL
// (a "?" aside) opens that same file. The one parameter is `mode`: "rwc" (read, write, create the
// file when missing; what the store asks for anyway), "rw" (the file must exist) or "ro" (read
// only). The busy timeout is left at its default. Throws kovra::Error for another scheme, an
// empty path, an in-memory database (each connection would see a database of its own),
// an unknown parameter or value; its text shows the URL without its passwords
// (util::display_address), since a PostgreSQL address may be handed here by mistake.
ConnectOptions parse_url(std::string_view url);

// One connection to the store's database file, with its cache of prepared statements. Opening
// sets, in this order: the busy timeout, journal mode WAL, synchronous NORMAL, foreign keys ON.
// Every call blocks; use it from one thread at a time (kv/sqlite/readers.h and writer.h say
// which).
class SqliteConnection final {
 public:
  // Throws kovra::Error when the file cannot be opened or a setting cannot be applied.
  explicit SqliteConnection(const ConnectOptions& options);

  Database& database() noexcept { return database_; }

  // The statement for `slot`, prepared from `sql` on first use and kept for the connection's
  // life. A slot always holds the same text. Use it inside a StatementUse, so that it is reset
  // after each run.
  Statement& cached(std::size_t slot, std::string_view sql);

 private:
  Database database_;
  std::vector<Statement> cache_;
};

}  // namespace kovra::control::kv::sqlite
