#include "control/kv/sqlite/statements.h"

#include <sqlite3.h>

#include "control/kv/identifiers.h"
#include "util/error.h"
#include "util/utf8.h"

namespace kovra::control::kv::sqlite {
namespace {

constexpr std::string_view kCreateIfNotExists = "CREATE TABLE IF NOT EXISTS";


std::string read_text(sqlite3_stmt* stmt, std::string_view column) {
  const int count = sqlite3_column_count(stmt);
  int index = -1;
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name != nullptr && column == name) {
      index = i;
      break;
    }
  }
  if (index < 0) throw Error("no column found for name: {}", column);
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL) {
    throw Error("error occurred while decoding column \"{}\": unexpected null", column);
  }
  if (type != SQLITE_TEXT) {
    throw Error(
        "error occurred while decoding column \"{}\": mismatched types; SQLite type {} is not "
        "compatible with TEXT",
        column, sqlite_type_name(type));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  const int length = sqlite3_column_bytes(stmt, index);
  std::string text(bytes == nullptr ? ""
                                    : std::string_view(bytes, static_cast<std::size_t>(length)));
  if (const auto error = util::find_utf8_error(text)) {
    throw Error("error occurred while decoding column \"{}\": {}", column,
                util::describe_utf8_error(*error));
  }
  return text;
}

}  // namespace

std::string create_table_statement(std::string_view table) {
  return std::string(kCreateIfNotExists) + " " + quoted_identifier(table) +
         " (namespace TEXT NOT NULL, parent_path TEXT NOT NULL, kind TEXT NOT NULL, "
         "name TEXT NOT NULL, value BLOB NOT NULL, "
         "PRIMARY KEY (namespace, parent_path, kind, name)) WITHOUT ROWID";
}

std::string create_migration_table_statement(std::string_view table) {
  std::string statement = create_table_statement(table);
  statement.replace(statement.find(kCreateIfNotExists), kCreateIfNotExists.size(), "CREATE TABLE");
  return statement;
}

std::string set_query(std::string_view table) {
  return "INSERT INTO " + quoted_identifier(table) +
         " (namespace, parent_path, kind, name, value) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT (namespace, parent_path, kind, name) DO UPDATE SET value = excluded.value";
}

keys::ResourceKey key_from_row(sqlite3_stmt* stmt) {
  keys::ResourceKey key;
  key.ns = read_text(stmt, "namespace");
  key.path = read_text(stmt, "parent_path");
  key.kind = read_text(stmt, "kind");
  key.name = read_text(stmt, "name");
  return key;
}

std::string_view sqlite_type_name(int type) noexcept {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
    default:
      return "TEXT";
  }
}

}  // namespace kovra::control::kv::sqlite
