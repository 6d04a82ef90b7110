#pragma once

// The statement texts of the local scheduler's job table in both dialects. The table name is
// placed as plain text, unquoted: it must have passed the dialect's name check first
// (kv::validate_identifier for SQLite, local_postgres::validate_identifier for PostgreSQL).

#include <string>
#include <string_view>

#include "control/scheduler/local_job_table.h"

namespace kovra::control::scheduler {

struct JobTableStatements {
  std::string create_table;  // CREATE TABLE IF NOT EXISTS with the dialect's column types
  std::string create_index;  // the partial due index "{table}_due_idx"; the same in both
  // Parameters as numbered below ("?N" in SQLite, "$N" in PostgreSQL):
  std::string insert;          // 1 handle, 2 namespace, 3 schedule_id, 4 revision,
                               // 5 fire_at_micros, 6 payload, 7 created_at_micros
  std::string cancel;          // 1 handle, 2 now
  std::string claim;           // SQLite: 1 now, 2 attempt limit, 3 batch size, 4 lease end;
                               // PostgreSQL: 1 batch size, 2 now, 3 lease seconds, 4 limit
  std::string mark_delivered;  // 1 handle, 2 now
  std::string retry_later;     // 1 handle, 2 time of the next attempt, 3 error text
  std::string give_up;         // 1 handle, 2 now, 3 error text
};

JobTableStatements job_table_statements(LocalDialect dialect, std::string_view table);

}  // namespace kovra::control::scheduler
