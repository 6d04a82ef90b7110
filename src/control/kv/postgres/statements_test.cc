#include "control/kv/postgres/statements.h"

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::control::kv::postgres {
namespace {

TEST(PostgresStatements, StatementTextsAreExact) {
  EXPECT_EQ(create_table_statement("kovra_kv_store"),
            "CREATE TABLE IF NOT EXISTS \"kovra_kv_store\" (namespace TEXT NOT NULL, parent_path "
            "TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL, value BYTEA NOT NULL, PRIMARY "
            "KEY (namespace, parent_path, kind, name))");
  EXPECT_EQ(create_migration_table_statement("kovra_kv_store_structured_key_migration"),
            "CREATE TABLE \"kovra_kv_store_structured_key_migration\" (namespace TEXT NOT NULL, "
            "parent_path TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL, value BYTEA NOT "
            "NULL, PRIMARY KEY (namespace, parent_path, kind, name))");
  EXPECT_EQ(insert_query("m"),
            "INSERT INTO \"m\" (namespace, parent_path, kind, name, value) VALUES ($1, $2, $3, $4, "
            "$5) ON CONFLICT (namespace, parent_path, kind, name) DO UPDATE SET value = "
            "excluded.value");
  EXPECT_EQ(rename_migration_index_statement("kv", "kv_structured_key_migration"),
            "ALTER INDEX IF EXISTS \"kv_structured_key_migration_pkey\" RENAME TO \"kv_pkey\"");
  EXPECT_EQ(migration_table_name("kovra_kv_store"), "kovra_kv_store_structured_key_migration");
}

// A result built in memory with libpq's own constructors, one row, text format.
struct Column {
  std::string name;
  Oid type;
  std::optional<std::string> value;  // nothing: NULL
};

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

ResultPtr make_result(const std::vector<Column>& columns) {
  ResultPtr result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK), &PQclear);
  std::vector<PGresAttDesc> attributes(columns.size());
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names.push_back(columns[i].name);
    attributes[i] = PGresAttDesc{names.back().data(), 0, 0, 0, columns[i].type, -1, -1};
  }
  EXPECT_TRUE(
      PQsetResultAttrs(result.get(), static_cast<int>(attributes.size()), attributes.data()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& value = columns[i].value;
    EXPECT_TRUE(PQsetvalue(result.get(), 0, static_cast<int>(i),
                           value ? const_cast<char*>(value->data()) : nullptr,
                           value ? static_cast<int>(value->size()) : -1));
  }
  return result;
}

constexpr Oid kText = 25;
constexpr Oid kVarchar = 1043;
constexpr Oid kInt4 = 23;

std::string error_of(const PGresult* result) {
  try {
    key_from_row(result, 0);
  } catch (const Error& error) {
    EXPECT_TRUE(error.causes().empty());
    return error.message();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(PostgresRows, ReadsTheFourColumnsByName) {
  const auto result = make_result({{"value", 17, "\\x00"},
                                   {"name", kText, "m'1"},
                                   {"kind", kVarchar, "SessionMessage"},
                                   {"parent_path", kText, "Agent/a%2Fb/Session/s%201"},
                                   {"namespace", kText, "team:dev"}});
  EXPECT_EQ(key_from_row(result.get(), 0), keys::session_message("team:dev", "a/b", "s 1", "m'1"));

  const auto top = make_result({{"namespace", kText, "default"},
                                {"parent_path", kText, ""},
                                {"kind", kText, "Agent"},
                                {"name", kText, ""}});
  EXPECT_EQ(key_from_row(top.get(), 0), keys::agent("default", ""));
}

TEST(PostgresRows, MissingOrUnreadableColumnsFail) {
  EXPECT_EQ(
      error_of(
          make_result({{"namespace", kText, "n"}, {"parent_path", kText, ""}, {"name", kText, "x"}})
              .get()),
      "no column found for name: kind");
  EXPECT_EQ(error_of(make_result({{"namespace", kText, "n"},
                                  {"parent_path", kText, ""},
                                  {"kind", kText, std::nullopt},
                                  {"name", kText, "x"}})
                         .get()),
            "error occurred while decoding column \"kind\": unexpected null");
  EXPECT_EQ(error_of(make_result({{"namespace", kInt4, "1"},
                                  {"parent_path", kText, ""},
                                  {"kind", kText, "k"},
                                  {"name", kText, "x"}})
                         .get()),
            "error occurred while decoding column \"namespace\": mismatched types; PostgreSQL type "
            "with OID 23 is not compatible with TEXT");
  EXPECT_EQ(error_of(make_result({{"namespace", kText, "n"},
                                  {"parent_path", kText, ""},
                                  {"kind", kText, "k"},
                                  {"name", kText, "\xFF"}})
                         .get()),
            "error occurred while decoding column \"name\": invalid utf-8 sequence of 1 bytes from "
            "index 0");
}

}  // namespace
}  // namespace kovra::control::kv::postgres
