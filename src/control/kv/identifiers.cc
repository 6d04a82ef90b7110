/*
 * Decides which table names may go into SQL, derives the longer names a PostgreSQL migration
 * needs, and builds a database URL and legacy row keys. The two checks return nothing and refuse
 * by throwing, so an accepted name goes on unchanged rather than normalised. Quoting depends on
 * the first check having run, because a double quote inside the name would be copied as it stands.
 */
#include "control/kv/identifiers.h"

#include <algorithm>
#include <array>

#include "control/keys/legacy.h"
#include "util/error.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::control::kv {
namespace {

// Entries must be lower case and in byte order, since the lookup lower-cases the name and then
// does a binary search. The size must change with the list: with one entry too few, the last
// element would be an empty view, which sorts before "all" and fails the assertion below.
constexpr std::array<std::string_view, 81> kReservedWords = {
    "all",
    "analyse",
    "analyze",
    "and",
    "any",
    "array",
    "as",
    "asc",
    "asymmetric",
    "authorization",
    "between",
    "binary",
    "both",
    "case",
    "cast",
    "check",
    "collate",
    "column",
    "constraint",
    "create",
    "current_catalog",
    "current_date",
    "current_role",
    "current_schema",
    "current_time",
    "current_timestamp",
    "current_user",
    "default",
    "deferrable",
    "desc",
    "distinct",
    "do",
    "else",
    "end",
    "except",
    "false",
    "fetch",
    "for",
    "foreign",
    "from",
    "grant",
    "group",
    "having",
    "in",
    "initially",
    "intersect",
    "into",
    "is",
    "leading",
    "limit",
    "localtime",
    "localtimestamp",
    "not",
    "null",
    "offset",
    "on",
    "only",
    "or",
    "order",
    "placing",
    "primary",
    "references",
    "returning",
    "select",
    "session_user",
    "some",
    "symmetric",
    "table",
    "then",
    "to",
    "trailing",
    "true",
    "union",
    "unique",
    "user",
    "using",
    "variadic",
    "when",
    "where",
    "window",
    "with",
};
static_assert(std::is_sorted(kReservedWords.begin(), kReservedWords.end()));

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::span<const std::string_view> reserved_words() { return kReservedWords; }

void validate_identifier(std::string_view name) {
  if (name.empty() || name.size() > kMaxIdentifierBytes) {
    throw Error("Invalid table name '{}': must be between 1 and 63 characters", name);
  }
  // Reading name[0] here and taking substr(1) below are valid only because the empty name was
  // refused first.
  if (!is_ascii_letter(name[0]) && name[0] != '_') {
    throw Error("Invalid table name '{}': must start with a letter or underscore", name);
  }
  for (char c : name.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') {
      throw Error(
          "Invalid table name '{}': only ASCII letters, numbers, and underscores are allowed",
          name);
    }
  }
  // The search uses a lower-cased copy, so "Select" is found as "select" while the message still
  // quotes the name as given.
  const std::string lowered = util::ascii_lower(name);
  if (std::binary_search(kReservedWords.begin(), kReservedWords.end(), std::string_view(lowered))) {
    throw Error("Invalid table name '{}': SQL reserved keywords are not allowed", name);
  }
}

void validate_migration_identifiers(SqlDialect dialect, std::string_view table) {
  if (dialect == SqlDialect::kSqlite) return;
  const std::string migration_table = std::string(table).append(kMigrationTableSuffix);
  // These add 5, 25 and 30 bytes, and the first misfit is reported: the index name from 59 bytes,
  // the migration table from 39 to 58, that table's index from 34 to 38.
  const std::string derived[] = {
      std::string(table).append(kPrimaryKeySuffix),
      migration_table,
      std::string(migration_table).append(kPrimaryKeySuffix),
  };
  for (const std::string& name : derived) {
    if (name.size() > kMaxIdentifierBytes) {
      throw Error(
          "cannot migrate {}: table name is too long for the derived name '{}' ({} bytes; "
          "PostgreSQL identifiers hold at most {})",
          table, name, name.size(), kMaxIdentifierBytes);
    }
  }
}

std::string quoted_identifier(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.push_back('"');
  quoted.append(name);
  quoted.push_back('"');
  return quoted;
}

std::string sqlite_url_for_path(const std::filesystem::path& path) {
  return "sqlite://" + util::lossy_utf8(path.native());
}

keys::ResourceKey legacy_row_key(std::optional<std::string_view> ns, std::string_view key) {
  // An empty namespace that is present still takes this path; only nullopt sends the key to the
  // canonical parser.
  if (ns) return keys::convert_legacy_key(*ns, key);
  return keys::ResourceKey::parse_canonical(key);
}

}  // namespace kovra::control::kv
