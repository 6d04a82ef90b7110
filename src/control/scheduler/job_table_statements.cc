#include "control/scheduler/job_table_statements.h"

#include <fmt/format.h>

namespace kovra::control::scheduler {
namespace {

struct Column {
  std::string_view name;
  std::string_view sqlite_type;
  std::string_view postgres_type;
};

constexpr Column kColumns[] = {
    {"handle", "TEXT PRIMARY KEY", "TEXT PRIMARY KEY"},
    {"namespace", "TEXT NOT NULL", "TEXT NOT NULL"},
    {"schedule_id", "TEXT NOT NULL", "TEXT NOT NULL"},
    {"revision", "INTEGER NOT NULL", "BIGINT NOT NULL"},
    {"fire_at_micros", "INTEGER NOT NULL", "BIGINT NOT NULL"},
    {"payload", "BLOB NOT NULL", "BYTEA NOT NULL"},
    {"canceled_at_micros", "INTEGER NULL", "BIGINT NULL"},
    {"delivered_at_micros", "INTEGER NULL", "BIGINT NULL"},
    {"claimed_at_micros", "INTEGER NULL", "BIGINT NULL"},
    {"claim_until_micros", "INTEGER NULL", "BIGINT NULL"},
    {"attempts", "INTEGER NOT NULL DEFAULT 0", "INTEGER NOT NULL DEFAULT 0"},
    {"last_error", "TEXT NULL", "TEXT NULL"},
    {"created_at_micros", "INTEGER NOT NULL", "BIGINT NOT NULL"},
};

std::string create_table(LocalDialect dialect, std::string_view table) {
  std::string columns;
  for (const Column& column : kColumns) {
    if (!columns.empty()) columns += ", ";
    columns += column.name;
    columns += ' ';
    columns += dialect == LocalDialect::kSqlite ? column.sqlite_type : column.postgres_type;
  }
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", table, columns);
}

constexpr std::string_view kSqliteClaim =
    "WITH due AS ("
    " SELECT handle"
    " FROM {0}"
    " WHERE canceled_at_micros IS NULL"
    " AND delivered_at_micros IS NULL"
    " AND attempts < ?2"
    " AND fire_at_micros <= ?1"
    " AND (claim_until_micros IS NULL OR claim_until_micros < ?1)"
    " ORDER BY fire_at_micros"
    " LIMIT ?3"
    " )"
    " UPDATE {0}"
    " SET claimed_at_micros = ?1,"
    " claim_until_micros = ?4,"
    " attempts = attempts + 1"
    " WHERE handle IN (SELECT handle FROM due)"
    " AND canceled_at_micros IS NULL"
    " AND delivered_at_micros IS NULL"
    " AND attempts < ?2"
    " AND fire_at_micros <= ?1"
    " AND (claim_until_micros IS NULL OR claim_until_micros < ?1)"
    " RETURNING handle, namespace, schedule_id, revision, fire_at_micros, payload, attempts";

constexpr std::string_view kPostgresClaim =
    "WITH due AS ("
    " SELECT handle"
    " FROM {0}"
    " WHERE canceled_at_micros IS NULL"
    " AND delivered_at_micros IS NULL"
    " AND attempts < $4"
    " AND fire_at_micros <= $2"
    " AND (claim_until_micros IS NULL OR claim_until_micros < $2)"
    " ORDER BY fire_at_micros"
    " LIMIT $1"
    " FOR UPDATE SKIP LOCKED"
    " )"
    " UPDATE {0} AS jobs"
    " SET claimed_at_micros = $2,"
    " claim_until_micros = $2 + ($3 * 1000000),"
    " attempts = jobs.attempts + 1"
    " FROM due"
    " WHERE jobs.handle = due.handle"
    " RETURNING jobs.handle, jobs.namespace, jobs.schedule_id, jobs.revision,"
    " jobs.fire_at_micros, jobs.payload, jobs.attempts";

}  // namespace

JobTableStatements job_table_statements(LocalDialect dialect, std::string_view table) {
  const bool sqlite = dialect == LocalDialect::kSqlite;
  // The texts below are written with SQLite's "?N"; PostgreSQL numbers the same positions "$N".
  const auto marks = [sqlite](std::string text) {
    if (!sqlite) {
      for (char& c : text) {
        if (c == '?') c = '$';
      }
    }
    return text;
  };
  JobTableStatements statements;
  statements.create_table = create_table(dialect, table);
  statements.create_index = fmt::format(
      "CREATE INDEX IF NOT EXISTS {0}_due_idx ON {0} (fire_at_micros) WHERE canceled_at_micros "
      "IS NULL AND delivered_at_micros IS NULL",
      table);
  statements.insert = marks(fmt::format(
      "INSERT INTO {} (handle, namespace, schedule_id, revision, fire_at_micros, payload, "
      "created_at_micros) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      table));
  statements.cancel = marks(fmt::format(
      "UPDATE {} SET canceled_at_micros = ?2, claim_until_micros = NULL WHERE handle = ?1 AND "
      "delivered_at_micros IS NULL",
      table));
  statements.claim = fmt::format(fmt::runtime(sqlite ? kSqliteClaim : kPostgresClaim), table);
  statements.mark_delivered = marks(fmt::format(
      "UPDATE {} SET delivered_at_micros = ?2, claim_until_micros = NULL WHERE handle = ?1",
      table));
  statements.retry_later = marks(fmt::format(
      "UPDATE {} SET claim_until_micros = ?2, last_error = ?3 WHERE handle = ?1", table));
  statements.give_up = marks(fmt::format(
      "UPDATE {} SET canceled_at_micros = ?2, claim_until_micros = NULL, last_error = ?3 WHERE "
      "handle = ?1",
      table));
  return statements;
}

}  // namespace kovra::control::scheduler
