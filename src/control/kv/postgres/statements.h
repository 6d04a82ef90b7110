#pragma once

// The PostgreSQL statement texts of the key/value table built from table names alone, and the
// row-to-key conversion. The builders do not validate: pass
// names that passed kv::validate_identifier (and, on the migration path,
// kv::validate_migration_identifiers). Library: kovra_kv_postgres_sql (links libpq).

#include <string>
#include <string_view>

#include "control/keys/resource_key.h"

typedef struct pg_result PGresult;  // libpq's, as libpq-fe.h declares it

namespace kovra::control::kv::postgres {

// "CREATE TABLE IF NOT EXISTS {q} (namespace TEXT NOT NULL, parent_path TEXT NOT NULL, kind TEXT
// NOT NULL, name TEXT NOT NULL, value BYTEA NOT NULL, PRIMARY KEY (namespace, parent_path, kind,
// name))", {q} = quoted_identifier(table).
std::string create_table_statement(std::string_view table);

// The same with its first "CREATE TABLE IF NOT EXISTS" replaced by "CREATE TABLE". Start-up calls
// it with the migration table's name.
std::string create_migration_table_statement(std::string_view table);

// "INSERT INTO {q} (namespace, parent_path, kind, name, value) VALUES ($1, $2, $3, $4, $5) ON
// CONFLICT (namespace, parent_path, kind, name) DO UPDATE SET value = excluded.value".
// Start-up calls it with the migration table's name; `set` sends the same text for the table.
std::string insert_query(std::string_view table);

// "ALTER INDEX IF EXISTS {quoted migration_table + "_pkey"} RENAME TO {quoted table + "_pkey"}".
std::string rename_migration_index_statement(std::string_view table,
                                             std::string_view migration_table);

// The migration table's name: table + "_structured_key_migration" (unquoted).
std::string migration_table_name(std::string_view table);

// The key of row `row` of `result`: the columns "namespace", "parent_path", "kind", "name",
// looked up by name (PQfnumber) and read in that order, each as text (types text, varchar,
// bpchar, name or unknown; text or binary format), path taken over unchanged. The first column
// that is missing, NULL, of another type or not valid UTF-8 throws kovra::Error with the SQL
// layer's text (ours, e.g. "no column found for name: kind"); `value` is the caller's.
keys::ResourceKey key_from_row(const PGresult* result, int row);

}  // namespace kovra::control::kv::postgres
