#pragma once

// The store table's identifier rules and the texts shared by both backends.
//
// Every table name passes `validate_identifier` once, first thing at start-up, before any
// statement is built from it; the statement builders (kv/sqlite/statements.h,
// kv/postgres/statements.h) do not validate and place the name with `quoted_identifier`.
// All functions are pure. Errors are thrown as kovra::Error with a plain message (no context).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control/keys/resource_key.h"

namespace kovra::control::kv {

// The longest table name in bytes, and PostgreSQL's identifier limit (NAMEDATALEN - 1): a longer
// identifier is silently truncated by the server.
inline constexpr std::size_t kMaxIdentifierBytes = 63;

// The suffix of a PostgreSQL primary-key index's default name.
inline constexpr std::string_view kPrimaryKeySuffix = "_pkey";

// The suffix of the PostgreSQL migration table's name:
// "{table}_structured_key_migration".
inline constexpr std::string_view kMigrationTableSuffix = "_structured_key_migration";

// The table-name check. Steps in order, the first failure thrown, `{}` being the name as given:
//   1. 1 to 63 bytes, else "Invalid table name '{}': must be between 1 and 63 characters"
//   2. first byte an ASCII letter or "_", else
//      "Invalid table name '{}': must start with a letter or underscore"
//   3. every further byte an ASCII letter, digit or "_", else
//      "Invalid table name '{}': only ASCII letters, numbers, and underscores are allowed"
//   4. the ASCII-lower-cased name is not one of the 81 reserved words (whole-name comparison),
//      else "Invalid table name '{}': SQL reserved keywords are not allowed"
void validate_identifier(std::string_view name);

// The 81 reserved words, sorted (for tests and for anyone who needs the list).
std::span<const std::string_view> reserved_words();

// The SQL dialect whose derived names `validate_migration_identifiers` checks.
enum class SqlDialect { kSqlite, kPostgres };

// The derived-name check of the legacy migration: a table whose derived names would not fit is
// refused before anything is dropped. Call it on the migration path, after the table was found to
// be legacy and before the first DROP, with a name that already passed `validate_identifier`.
//
// - PostgreSQL: the migration creates "{table}_structured_key_migration" and renames its index
//   "{table}_structured_key_migration_pkey" to "{table}_pkey". Each of these must fit in 63 bytes,
//   or the server would truncate it silently (and "DROP TABLE IF EXISTS" could hit another
//   table that the truncated name happens to name). That is: table names of at most
//   63 - 25 - 5 = 33 bytes migrate. A longer name throws
//   "cannot migrate {table}: table name is too long for the derived name '{derived}' ({n} bytes;
//   PostgreSQL identifiers hold at most 63)", naming the first derived name that does not fit.
// - SQLite: the migration derives no name (it drops and re-creates the table under its own name
//   inside one transaction, and SQLite has no identifier-length limit), so every name that
//   passed validate_identifier (at most 63 bytes) is accepted; nothing is thrown.
void validate_migration_identifiers(SqlDialect dialect, std::string_view table);

// A double quote, the name, a double quote. Nothing inside is escaped: the name must have passed
// validate_identifier.
std::string quoted_identifier(std::string_view name);

// "sqlite://" followed by the path as the platform displays it (invalid UTF-8 replaced by
// U+FFFD), no escaping, no normalisation: "/var/db.sqlite" -> "sqlite:///var/db.sqlite",
// "data/kv.db" -> "sqlite://data/kv.db".
std::string sqlite_url_for_path(const std::filesystem::path& path);

// The key of one row of a legacy table, for the SQLite and PostgreSQL stores' migrations of older
// tables (with the round-trip check of legacy.h): with a namespace column,
// `keys::convert_legacy_key(ns, key)`; without, `ResourceKey::parse_canonical(key)`. Errors are
// thrown unchanged.
keys::ResourceKey legacy_row_key(std::optional<std::string_view> ns, std::string_view key);

}  // namespace kovra::control::kv
