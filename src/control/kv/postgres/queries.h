#pragma once

// The statement texts of PostgresKvStore's operations, built once per store from its validated
// table name (the start-up statements are in statements.h). Parameters are numbered as the
// operations bind them; no caller value is ever part of a text.

#include <string>
#include <string_view>

namespace kovra::control::kv::postgres {

struct OperationQueries {
  // $1 namespace, $2 parent_path, $3 kind, $4 name.
  std::string get;     // SELECT value ... WHERE the four key columns
  std::string set;     // the upsert of insert_query(table); $5 value
  std::string remove;  // DELETE ... WHERE the four key columns
  // compare_and_swap: $5 new value, $6 expected value (note the order).
  std::string compare_and_swap;
  // compare_and_swap without an expected value: INSERT ... ON CONFLICT DO NOTHING; $5 value.
  std::string insert_if_absent;

  // $1 namespace, $2 parent_path, and $3 kind in the *_of_kind forms; ORDER BY kind, name.
  std::string list_keys;
  std::string list_keys_of_kind;
  std::string list_entries;
  std::string list_entries_of_kind;

  // $1 namespace, $2 parent_path, $3 kind; ORDER BY name DESC.
  //   without a cursor: $4 limit
  //   with a cursor:    $4 before, $5 limit
  // One statement per case rather than "($4 IS NULL OR name < $4)": a prepared statement soon
  // runs on a generic plan, in which that OR cannot bound the index scan, so each page would
  // read every name above the cursor. Split, the cursor is an index condition and a page costs
  // the same wherever it starts.
  std::string list_keys_page;
  std::string list_keys_page_before;
  std::string list_entries_page;
  std::string list_entries_page_before;

  // `table` must have passed validate_identifier.
  static OperationQueries for_table(std::string_view table);
};

}  // namespace kovra::control::kv::postgres
