/*
 * Builds the SQL texts of the store's operations for one table. The quoted name, the fixed column
 * lists and the shared key condition are put into templates, and two local lambdas produce the
 * eight listing forms. Parameter numbers and column order must agree with the code that binds and
 * reads them.
 */
#include "control/kv/postgres/queries.h"

#include <fmt/format.h>

#include "control/kv/identifiers.h"
#include "control/kv/postgres/statements.h"

namespace kovra::control::kv::postgres {
namespace {

// Both lists begin with the same four key columns, so a key is read from the same positions with
// or without the value.
constexpr std::string_view kKeyColumns = "namespace, parent_path, kind, name";
constexpr std::string_view kEntryColumns = "namespace, parent_path, kind, name, value";
constexpr std::string_view kKeyCondition =
    "namespace = $1 AND parent_path = $2 AND kind = $3 AND name = $4";

}  // namespace

OperationQueries OperationQueries::for_table(std::string_view table) {
  const std::string q = quoted_identifier(table);
  OperationQueries queries;
  queries.get = fmt::format("SELECT value FROM {} WHERE {}", q, kKeyCondition);
  queries.set = insert_query(table);
  queries.remove = fmt::format("DELETE FROM {} WHERE {}", q, kKeyCondition);
  // Comparing and writing in one statement leaves no gap for another writer. A missing key and a
  // different value both update no row.
  queries.compare_and_swap =
      fmt::format("UPDATE {} SET value = $5 WHERE {} AND value = $6", q, kKeyCondition);
  queries.insert_if_absent = fmt::format(
      "INSERT INTO {} (namespace, parent_path, kind, name, value) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (namespace, parent_path, kind, name) DO NOTHING",
      q);

  const auto listing = [&q](std::string_view columns, std::string_view kind_clause) {
    return fmt::format(
        "SELECT {} FROM {} WHERE namespace = $1 AND parent_path = $2 {} ORDER BY kind ASC, "
        "name ASC",
        columns, q, kind_clause);
  };
  queries.list_keys = listing(kKeyColumns, "");
  queries.list_keys_of_kind = listing(kKeyColumns, "AND kind = $3");
  queries.list_entries = listing(kEntryColumns, "");
  queries.list_entries_of_kind = listing(kEntryColumns, "AND kind = $3");

  const auto page = [&q](std::string_view columns, bool before) {
    // Without a cursor $4 is the limit; with one, $4 is the name to stay below and the limit
    // becomes $5.
    return fmt::format(
        "SELECT {} FROM {} WHERE namespace = $1 AND parent_path = $2 AND kind = $3{} ORDER BY "
        "name DESC LIMIT {}",
        columns, q, before ? " AND name < $4" : "", before ? "$5" : "$4");
  };
  queries.list_keys_page = page(kKeyColumns, false);
  queries.list_keys_page_before = page(kKeyColumns, true);
  queries.list_entries_page = page(kEntryColumns, false);
  queries.list_entries_page_before = page(kEntryColumns, true);
  return queries;
}

}  // namespace kovra::control::kv::postgres
