#pragma once

// The SQLite statement texts of the key/value table built from the table name alone, the
// row-to-key conversion and the column readers under it. The builders do not validate: pass a
// name that passed kv::validate_identifier. Library: kovra_kv_sqlite_sql (links SQLite3).

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "control/keys/resource_key.h"

struct sqlite3_stmt;

namespace kovra::control::kv::sqlite {

// "CREATE TABLE IF NOT EXISTS {q} (namespace TEXT NOT NULL, parent_path TEXT NOT NULL, kind TEXT
// NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL, PRIMARY KEY (namespace, parent_path, kind,
// name)) WITHOUT ROWID", {q} = quoted_identifier(table).
std::string create_table_statement(std::string_view table);

// The same with its first "CREATE TABLE IF NOT EXISTS" replaced by "CREATE TABLE" (fails when the
// table exists). SQLite start-up calls it with the table's own name.
std::string create_migration_table_statement(std::string_view table);

// "INSERT INTO {q} (namespace, parent_path, kind, name, value) VALUES (?1, ?2, ?3, ?4, ?5) ON
// CONFLICT (namespace, parent_path, kind, name) DO UPDATE SET value = excluded.value";
// ?1 namespace, ?2 path, ?3 kind, ?4 name (text), ?5 value (blob). Also the `set` statement.
std::string set_query(std::string_view table);

// The key of the current row of `stmt` (after sqlite3_step gave SQLITE_ROW): the columns
// "namespace", "parent_path", "kind", "name", looked up by name and read in that order, each as
// text, path taken over unchanged. The first column that is missing, NULL, not of type TEXT or
// not valid UTF-8 throws kovra::Error with the SQL layer's text (ours, e.g.
// "no column found for name: kind", "error occurred while decoding column \"kind\": unexpected
// null", "error occurred while decoding column \"kind\": mismatched types; SQLite type INTEGER
// is not compatible with TEXT"); `value` is the caller's.
keys::ResourceKey key_from_row(sqlite3_stmt* stmt);

// The indexes of a key's result columns, found once for a statement whose rows are many.
struct KeyColumns {
  int ns;
  int path;
  int kind;
  int name;
};

// The indexes of "namespace", "parent_path", "kind" and "name" in `stmt`, looked up in that
// order; the first that is missing throws as key_from_row does.
KeyColumns key_columns(sqlite3_stmt* stmt);

// key_from_row with the columns at `columns`: the same key and the same errors for a column that
// is NULL, not TEXT or not valid UTF-8.
keys::ResourceKey key_from_row(sqlite3_stmt* stmt, const KeyColumns& columns);

// The storage class name of an sqlite3 column type code, as error texts show it.
std::string_view sqlite_type_name(int type) noexcept;

// The column readers of every SQLite statement of the node, over the current row of `stmt`.
// `name` is the column's name as error texts show it. Each throws kovra::Error:
//   "no column found for name: {name}"                           (column_index)
//   "error occurred while decoding column \"{name}\": unexpected null"
//   "error occurred while decoding column \"{name}\": mismatched types; SQLite type {type} is
//    not compatible with {TEXT|BLOB|INTEGER}"
//   "error occurred while decoding column \"{name}\": {invalid UTF-8 text}"   (column_text)
//   "error occurred while decoding column \"{name}\": {value} is out of range" (column_integer)

// The index of the result column `name`.
int column_index(sqlite3_stmt* stmt, std::string_view name);

// Column `index` as text: type TEXT and valid UTF-8.
std::string column_text(sqlite3_stmt* stmt, int index, std::string_view name);

// Column `index` as bytes: type BLOB or TEXT.
std::string column_bytes(sqlite3_stmt* stmt, int index, std::string_view name);

// column_text and column_bytes without the copy: views of the row's value, with the same checks
// and errors, valid until `stmt` steps, is reset or is finalized.
std::string_view column_text_view(sqlite3_stmt* stmt, int index, std::string_view name);
std::string_view column_bytes_view(sqlite3_stmt* stmt, int index, std::string_view name);

// Column `index` as a number: type INTEGER, within [min, max].
std::int64_t column_integer(sqlite3_stmt* stmt, int index, std::string_view name,
                            std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                            std::int64_t max = std::numeric_limits<std::int64_t>::max());

}  // namespace kovra::control::kv::sqlite
