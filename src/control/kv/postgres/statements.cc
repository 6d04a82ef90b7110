#include "control/kv/postgres/statements.h"

#include <libpq-fe.h>

#include "control/kv/identifiers.h"
#include "util/error.h"
#include "util/utf8.h"

namespace kovra::control::kv::postgres {
namespace {

constexpr std::string_view kCreateIfNotExists = "CREATE TABLE IF NOT EXISTS";

// The type OIDs that decode as text (pg_type.h): name, text, unknown, bpchar, varchar.
constexpr Oid kNameOid = 19;
constexpr Oid kTextOid = 25;
constexpr Oid kUnknownOid = 705;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;

bool is_text_type(Oid type) {
  return type == kTextOid || type == kVarcharOid || type == kBpcharOid || type == kNameOid ||
         type == kUnknownOid;
}

std::string read_text(const PGresult* result, int row, const char* column) {
  // PQfnumber folds unquoted names to lower case; ours are lower case already.
  const int index = PQfnumber(result, column);
  if (index < 0) throw Error("no column found for name: {}", column);
  if (row < 0 || row >= PQntuples(result)) {
    throw Error("error occurred while decoding column \"{}\": row {} out of range", column, row);
  }
  const Oid type = PQftype(result, index);
  if (!is_text_type(type)) {
    throw Error(
        "error occurred while decoding column \"{}\": mismatched types; PostgreSQL type with OID "
        "{} is not compatible with TEXT",
        column, type);
  }
  if (PQgetisnull(result, row, index)) {
    throw Error("error occurred while decoding column \"{}\": unexpected null", column);
  }
  const char* bytes = PQgetvalue(result, row, index);
  const int length = PQgetlength(result, row, index);
  std::string text(bytes, static_cast<std::size_t>(length));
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
         "name TEXT NOT NULL, value BYTEA NOT NULL, "
         "PRIMARY KEY (namespace, parent_path, kind, name))";
}

std::string create_migration_table_statement(std::string_view table) {
  std::string statement = create_table_statement(table);
  statement.replace(statement.find(kCreateIfNotExists), kCreateIfNotExists.size(), "CREATE TABLE");
  return statement;
}

std::string insert_query(std::string_view table) {
  return "INSERT INTO " + quoted_identifier(table) +
         " (namespace, parent_path, kind, name, value) VALUES ($1, $2, $3, $4, $5) "
         "ON CONFLICT (namespace, parent_path, kind, name) DO UPDATE SET value = excluded.value";
}

std::string rename_migration_index_statement(std::string_view table,
                                             std::string_view migration_table) {
  const std::string from = std::string(migration_table).append(kPrimaryKeySuffix);
  const std::string to = std::string(table).append(kPrimaryKeySuffix);
  return "ALTER INDEX IF EXISTS " + quoted_identifier(from) + " RENAME TO " + quoted_identifier(to);
}

std::string migration_table_name(std::string_view table) {
  return std::string(table).append(kMigrationTableSuffix);
}

keys::ResourceKey key_from_row(const PGresult* result, int row) {
  keys::ResourceKey key;
  key.ns = read_text(result, row, "namespace");
  key.path = read_text(result, row, "parent_path");
  key.kind = read_text(result, row, "kind");
  key.name = read_text(result, row, "name");
  return key;
}

}  // namespace kovra::control::kv::postgres
