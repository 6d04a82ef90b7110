/*
 * Builds the SQL text for a key/value table and turns result rows back into keys and typed values.
 * The readers share one path: check_type rejects NULL and wrong storage classes, raw_column then
 * fetches the bytes, and the text readers add a UTF-8 check before a value reaches a key. Columns
 * are found by name, either on each row or once through key_columns. Nothing here steps, resets or
 * finalizes a statement, so the caller must have it on a row before reading values.
 */
#include "control/kv/sqlite/statements.h"

#include <sqlite3.h>

#include <initializer_list>

#include "control/kv/identifiers.h"
#include "util/error.h"
#include "util/utf8.h"

namespace kovra::control::kv::sqlite {
namespace {

// Shared by the builder that writes this prefix and the one that replaces it, so the search in
// create_migration_table_statement always finds it.
constexpr std::string_view kCreateIfNotExists = "CREATE TABLE IF NOT EXISTS";

std::string_view raw_column(sqlite3_stmt* stmt, int index) {
  // sqlite3_column_blob gives the bytes of TEXT values too; a zero-length value may be null.
  const void* data = sqlite3_column_blob(stmt, index);
  const int length = sqlite3_column_bytes(stmt, index);
  // An empty value becomes an empty view, not an error; SQL NULL never gets this far because the
  // callers run check_type first.
  if (data == nullptr || length <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(length)};
}

// Throws unless column `index` has one of the storage classes `accepted` (named `wanted` in the
// error).
void check_type(sqlite3_stmt* stmt, int index, std::string_view name,
                std::initializer_list<int> accepted, std::string_view wanted) {
  // The type is read before any value is fetched, since SQLite leaves it undefined once a fetch
  // has converted the value.
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL) {
    throw Error("error occurred while decoding column \"{}\": unexpected null", name);
  }
  for (const int ok : accepted) {
    if (type == ok) return;
  }
  throw Error(
      "error occurred while decoding column \"{}\": mismatched types; SQLite type {} is not "
      "compatible with {}",
      name, sqlite_type_name(type), wanted);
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
  // The statement begins with the prefix, so find returns 0 and a table name containing the same
  // words stays untouched.
  statement.replace(statement.find(kCreateIfNotExists), kCreateIfNotExists.size(), "CREATE TABLE");
  return statement;
}

std::string set_query(std::string_view table) {
  return "INSERT INTO " + quoted_identifier(table) +
         " (namespace, parent_path, kind, name, value) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT (namespace, parent_path, kind, name) DO UPDATE SET value = excluded.value";
}

keys::ResourceKey key_from_row(sqlite3_stmt* stmt) {
  const auto read = [stmt](std::string_view column) {
    return column_text(stmt, column_index(stmt, column), column);
  };
  keys::ResourceKey key;
  key.ns = read("namespace");
  key.path = read("parent_path");
  key.kind = read("kind");
  key.name = read("name");
  return key;
}

KeyColumns key_columns(sqlite3_stmt* stmt) {
  // Braced initializers run left to right, which fixes the lookup order and so which missing
  // column is reported first.
  return {.ns = column_index(stmt, "namespace"),
          .path = column_index(stmt, "parent_path"),
          .kind = column_index(stmt, "kind"),
          .name = column_index(stmt, "name")};
}

keys::ResourceKey key_from_row(sqlite3_stmt* stmt, const KeyColumns& columns) {
  keys::ResourceKey key;
  key.ns = column_text(stmt, columns.ns, "namespace");
  key.path = column_text(stmt, columns.path, "parent_path");
  key.kind = column_text(stmt, columns.kind, "kind");
  key.name = column_text(stmt, columns.name, "name");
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
    // SQLITE_TEXT lands here, as would any code not listed above.
    default:
      return "TEXT";
  }
}

int column_index(sqlite3_stmt* stmt, std::string_view name) {
  const int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt, i);
    // The match is exact and case-sensitive, and the lowest index wins if two result columns share
    // a name. SQLite can return a null name when memory runs out; such a column is skipped.
    if (column != nullptr && name == column) return i;
  }
  throw Error("no column found for name: {}", name);
}

std::string_view column_text_view(sqlite3_stmt* stmt, int index, std::string_view name) {
  check_type(stmt, index, name, {SQLITE_TEXT}, "TEXT");
  const std::string_view text = raw_column(stmt, index);
  if (const auto error = util::find_utf8_error(text)) {
    throw Error("error occurred while decoding column \"{}\": {}", name,
                util::describe_utf8_error(*error));
  }
  return text;
}

std::string_view column_bytes_view(sqlite3_stmt* stmt, int index, std::string_view name) {
  // TEXT is accepted as well, but its bytes are returned without the UTF-8 check that
  // column_text_view makes.
  check_type(stmt, index, name, {SQLITE_BLOB, SQLITE_TEXT}, "BLOB");
  return raw_column(stmt, index);
}

std::string column_text(sqlite3_stmt* stmt, int index, std::string_view name) {
  // The copy lets the result outlive the next step of the statement.
  return std::string(column_text_view(stmt, index, name));
}

std::string column_bytes(sqlite3_stmt* stmt, int index, std::string_view name) {
  return std::string(column_bytes_view(stmt, index, name));
}

std::int64_t column_integer(sqlite3_stmt* stmt, int index, std::string_view name, std::int64_t min,
                            std::int64_t max) {
  check_type(stmt, index, name, {SQLITE_INTEGER}, "INTEGER");
  const std::int64_t value = sqlite3_column_int64(stmt, index);
  // Both bounds are inclusive: with min 0 and max 10, 10 is returned and 11 throws.
  if (value < min || value > max) {
    throw Error("error occurred while decoding column \"{}\": {} is out of range", name, value);
  }
  return value;
}

}  // namespace kovra::control::kv::sqlite
