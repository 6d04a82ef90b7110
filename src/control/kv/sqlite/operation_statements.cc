/*
 * Assembles each slot's SQL from shared column, WHERE and ORDER BY fragments. The parameters carry
 * explicit numbers that keep their meaning across the fragments, ?1 to ?3 being namespace, path
 * and kind, so the store can bind several slots with one function. Renumbering one here means
 * changing the store's binding code too.
 */
#include "control/kv/sqlite/operation_statements.h"

#include "control/kv/identifiers.h"
#include "control/kv/sqlite/statements.h"

namespace kovra::control::kv::sqlite {

OperationStatements operation_statements(std::string_view table) {
  // A table name cannot be a bound parameter, so it goes into the text as a quoted identifier.
  const std::string q = quoted_identifier(table);
  const std::string key_columns = "SELECT namespace, parent_path, kind, name FROM " + q;
  const std::string entry_columns = "SELECT namespace, parent_path, kind, name, value FROM " + q;
  const std::string key_where =
      " WHERE namespace = ?1 AND parent_path = ?2 AND kind = ?3 AND name = ?4";
  const std::string list_where = " WHERE namespace = ?1 AND parent_path = ?2";
  const std::string list_order = " ORDER BY kind ASC, name ASC";
  const std::string page_where = " WHERE namespace = ?1 AND parent_path = ?2 AND kind = ?3";
  // The limit stays ?5 even on a first page, which has no ?4, so bind_page binds it the same way
  // with or without a cursor.
  const std::string page_order = " ORDER BY name DESC LIMIT ?5";

  OperationStatements texts;
  texts[kGet] = "SELECT value FROM " + q + key_where;
  texts[kSet] = set_query(table);
  // A missing key or a different value matches no row, so the change count is 0 and
  // compare_and_swap returns false.
  texts[kCompareAndSwapUpdate] = "UPDATE " + q + " SET value = ?5" + key_where + " AND value = ?6";
  // An existing key also ends in 0 changes instead of a constraint error, which is how a swap
  // expecting no value fails.
  texts[kCompareAndSwapInsert] =
      "INSERT INTO " + q +
      " (namespace, parent_path, kind, name, value) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (namespace, parent_path, kind, name) DO NOTHING";
  texts[kDelete] = "DELETE FROM " + q + key_where;
  texts[kListKeys] = key_columns + list_where + list_order;
  texts[kListKeysOfKind] = key_columns + list_where + " AND kind = ?3" + list_order;
  texts[kListEntries] = entry_columns + list_where + list_order;
  texts[kListEntriesOfKind] = entry_columns + list_where + " AND kind = ?3" + list_order;
  texts[kPageKeysFirst] = key_columns + page_where + page_order;
  // The comparison is strict, so the cursor's own row is not repeated: for names a, b, c and limit
  // 2, the first page is c, b and the page after b is a.
  texts[kPageKeysAfter] = key_columns + page_where + " AND name < ?4" + page_order;
  texts[kPageEntriesFirst] = entry_columns + page_where + page_order;
  texts[kPageEntriesAfter] = entry_columns + page_where + " AND name < ?4" + page_order;
  const std::string named_values = "SELECT name, value FROM " + q;
  texts[kPageNamedValuesFirst] = named_values + page_where + page_order;
  texts[kPageNamedValuesAfter] = named_values + page_where + " AND name < ?4" + page_order;
  texts[kDataVersion] = "PRAGMA data_version";
  return texts;
}

}  // namespace kovra::control::kv::sqlite
