#pragma once

// The statements of SqliteKvStore's operations, built once per store from its validated table
// name. Each has a slot of its own in every connection's statement cache.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::control::kv::sqlite {

enum Slot : std::size_t {
  // "SELECT value FROM {q} WHERE namespace = ?1 AND parent_path = ?2 AND kind = ?3 AND name = ?4"
  kGet,
  // set_query (kv/sqlite/statements.h): ?1..?4 the key, ?5 the value.
  kSet,
  // "UPDATE {q} SET value = ?5 WHERE {key = ?1..?4} AND value = ?6": ?5 the new value, ?6 the
  // expected one, compared byte for byte (BLOB against BLOB).
  kCompareAndSwapUpdate,
  // "INSERT INTO {q} (...) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (...) DO NOTHING"
  kCompareAndSwapInsert,
  // "DELETE FROM {q} WHERE {key = ?1..?4}"
  kDelete,
  // "SELECT namespace, parent_path, kind, name[, value] FROM {q} WHERE namespace = ?1 AND
  // parent_path = ?2 [AND kind = ?3] ORDER BY kind ASC, name ASC", without and with the kind.
  kListKeys,
  kListKeysOfKind,
  kListEntries,
  kListEntriesOfKind,
  // "SELECT namespace, parent_path, kind, name[, value] FROM {q} WHERE namespace = ?1 AND
  // parent_path = ?2 AND kind = ?3 [AND name < ?4] ORDER BY name DESC LIMIT ?5".
  //
  // The paged listings have a statement for the first page and one for the pages after a
  // cursor. A single statement with "(?4 IS NULL OR name < ?4)" is planned before the cursor is
  // bound, as a walk down every name of the kind from the greatest one that filters each row, so
  // a page far down a long list would cost as much as all the pages before it. "name < ?4" lets
  // SQLite start the backwards walk of the primary key at the cursor.
  kPageKeysFirst,
  kPageKeysAfter,
  kPageEntriesFirst,
  kPageEntriesAfter,
  // The same pages with only "SELECT name, value": visit_entries_page takes the rest from the
  // listing, so SQLite need not make values of the key's other columns for each row.
  kPageNamedValuesFirst,
  kPageNamedValuesAfter,
  // "PRAGMA data_version", on the writer's connection: what other connections committed.
  kDataVersion,
  kSlotCount,
};

using OperationStatements = std::array<std::string, kSlotCount>;

// The texts for `table`, which must have passed validate_identifier.
OperationStatements operation_statements(std::string_view table);

}  // namespace kovra::control::kv::sqlite
