/*
 * Pins the accepted inputs, exact error texts and output strings of the identifier functions.
 * Failures are compared as text: error_of turns a thrown Error into its message, and the small
 * message builders supply the expected wording around each name. An empty expected string
 * therefore means that the call must not throw. The length cases sit on both sides of each limit,
 * so a change to a suffix or to the maximum shows up here.
 */
#include "control/kv/identifiers.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::control::kv {
namespace {

// The message of the kovra::Error that `f` throws, or "" when it throws none.
template <typename F>
std::string error_of(F&& f) {
  // Only Error is caught, so an exception of another type leaves the helper and fails the test
  // instead of passing for "no error".
  try {
    f();
  } catch (const Error& error) {
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(error.causes().empty()) << "unexpected context chain";
    return error.message();
  }
  return {};
}

std::string length_message(const std::string& name) {
  return "Invalid table name '" + name + "': must be between 1 and 63 characters";
}
std::string start_message(const std::string& name) {
  return "Invalid table name '" + name + "': must start with a letter or underscore";
}
std::string chars_message(const std::string& name) {
  return "Invalid table name '" + name +
         "': only ASCII letters, numbers, and underscores are allowed";
}
std::string reserved_message(const std::string& name) {
  return "Invalid table name '" + name + "': SQL reserved keywords are not allowed";
}

TEST(ValidateIdentifier, Table) {
  const std::string two_byte_letter = "\xC3\xA9";  // é
  std::string thirty_two_two_byte;
  // 32 characters but 64 bytes, so the length check refuses it although the message speaks of
  // characters. This shows that the limit counts bytes and that the length check comes before the
  // first-byte check.
  for (int i = 0; i < 32; ++i) thirty_two_two_byte += two_byte_letter;
  const std::string starts_two_byte = two_byte_letter + std::string(18, 'a');  // 20 bytes

  struct Case {
    std::string name;
    std::string message;  // empty: accepted
  };
  // Cases follow the order of the checks: length, first byte, further bytes, reserved words. The
  // last five contain or extend a reserved word without being equal to one, so they must be
  // accepted.
  const std::vector<Case> cases = {
      {"", length_message("")},
      {std::string(64, 'a'), length_message(std::string(64, 'a'))},
      {std::string(63, 'a'), ""},
      {"_", ""},
      {"kovra_kv_store", ""},
      {"A1_b2", ""},
      {"_1", ""},
      {thirty_two_two_byte, length_message(thirty_two_two_byte)},
      {starts_two_byte, start_message(starts_two_byte)},
      {"1table", start_message("1table")},
      {"9", start_message("9")},
      {"-a", start_message("-a")},
      {"\"a", start_message("\"a")},
      {"my-table", chars_message("my-table")},
      {"my.table", chars_message("my.table")},
      {"a b", chars_message("a b")},
      {"a\"b", chars_message("a\"b")},
      {"caf" + two_byte_letter, chars_message("caf" + two_byte_letter)},
      {"Select", reserved_message("Select")},
      {"TABLE", reserved_message("TABLE")},
      {"user", reserved_message("user")},
      {"current_timestamp", reserved_message("current_timestamp")},
      {"With", reserved_message("With")},
      {"users", ""},
      {"selection", ""},
      {"user_data", ""},
      {"tables", ""},
      {"_select", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { validate_identifier(c.name); }), c.message) << c.name;
  }
}

TEST(ValidateIdentifier, EveryReservedWordInAnyCaseFails) {
  const auto words = reserved_words();
  // Fatal on purpose: front() and back() below need a list that is not empty.
  ASSERT_EQ(words.size(), 81u);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  EXPECT_EQ(words.front(), "all");
  EXPECT_EQ(words.back(), "with");
  for (std::string_view word : words) {
    std::string upper(word);
    // Lower-case ASCII letters lie 32 above their capitals, so 'a' (97) becomes 'A' (65), while
    // the underscore in words such as "current_date" is kept.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    EXPECT_EQ(error_of([&] { validate_identifier(word); }), reserved_message(std::string(word)));
    EXPECT_EQ(error_of([&] { validate_identifier(upper); }), reserved_message(upper));
    // A suffix makes the word an ordinary name, since only the whole name is compared. Even
    // "current_timestamp" grows to just 19 bytes, so the length check cannot interfere.
    EXPECT_EQ(error_of([&] { validate_identifier(std::string(word) + "_x"); }), "");
  }
}

TEST(ValidateMigrationIdentifiers, PostgresRefusesNamesWhoseDerivedNamesOverflow) {
  // 33 bytes: "{33}_structured_key_migration_pkey" is exactly 63 bytes.
  const std::string longest(33, 't');
  EXPECT_EQ(error_of([&] { validate_migration_identifiers(SqlDialect::kPostgres, longest); }), "");
  EXPECT_EQ(
      error_of([&] { validate_migration_identifiers(SqlDialect::kPostgres, "kovra_kv_store"); }),
      "");

  const std::string too_long(34, 't');
  // With 34 bytes the first two derived names still fit, at 39 and 59 bytes. Only the third, at 34
  // + 30 = 64, is refused, so it is the one named.
  EXPECT_EQ(error_of([&] { validate_migration_identifiers(SqlDialect::kPostgres, too_long); }),
            "cannot migrate " + too_long + ": table name is too long for the derived name '" +
                too_long +
                "_structured_key_migration_pkey' (64 bytes; PostgreSQL identifiers hold at most "
                "63)");

  // The first derived name that overflows is named: the migration table itself at 39 bytes.
  const std::string longer(39, 'u');
  // Here 39 + 5 = 44 fits and 39 + 25 = 64 does not. The third name, at 69 bytes, would fail too
  // but is never reached.
  EXPECT_EQ(error_of([&] { validate_migration_identifiers(SqlDialect::kPostgres, longer); }),
            "cannot migrate " + longer + ": table name is too long for the derived name '" +
                longer +
                "_structured_key_migration' (64 bytes; PostgreSQL identifiers hold at "
                "most 63)");
  // And the table's own index name at 59 bytes.
  const std::string longest_valid(63, 'v');
  // The longest name that validate_identifier accepts already fails on the first derived name, 63
  // + 5 = 68 bytes.
  EXPECT_EQ(error_of([&] { validate_migration_identifiers(SqlDialect::kPostgres, longest_valid); }),
            "cannot migrate " + longest_valid + ": table name is too long for the derived name '" +
                longest_valid + "_pkey' (68 bytes; PostgreSQL identifiers hold at most 63)");
}

TEST(ValidateMigrationIdentifiers, SqliteAcceptsEveryValidName) {
  // The 34- and 63-byte names are ones that the PostgreSQL branch refuses, so passing here shows
  // that the dialect alone decides.
  for (const std::string& name : {std::string("_"), std::string(34, 't'), std::string(63, 'v')}) {
    EXPECT_EQ(error_of([&] { validate_migration_identifiers(SqlDialect::kSqlite, name); }), "");
  }
}

TEST(QuotedIdentifier, WrapsWithoutEscaping) {
  EXPECT_EQ(quoted_identifier("kovra_kv_store"), "\"kovra_kv_store\"");
  // This name and the next would fail validate_identifier; they pin that quoting neither checks
  // nor escapes. The embedded quote ends the SQL identifier early, which is why validation has to
  // come first.
  EXPECT_EQ(quoted_identifier(""), "\"\"");
  EXPECT_EQ(quoted_identifier("a\"b"), "\"a\"b\"");
}

TEST(SqliteUrlForPath, PrefixesThePathAsItStands) {
  // The third slash is the absolute path's own; the relative path below therefore has only two.
  EXPECT_EQ(sqlite_url_for_path("/var/lib/kovra/kv.db"), "sqlite:///var/lib/kovra/kv.db");
  EXPECT_EQ(sqlite_url_for_path("data/kv.db"), "sqlite://data/kv.db");
  // Dot segments, the space and the question mark all stay as written, with no percent-encoding.
  EXPECT_EQ(sqlite_url_for_path("./a/../b c?.db"), "sqlite://./a/../b c?.db");
  EXPECT_EQ(sqlite_url_for_path(""), "sqlite://");
  EXPECT_EQ(sqlite_url_for_path("caf\xC3\xA9.db"), "sqlite://caf\xC3\xA9.db");
  // The byte FF cannot occur in valid UTF-8 and becomes the three bytes EF BF BD, the encoding of
  // U+FFFD. The valid two-byte letter above passes through unchanged.
  EXPECT_EQ(sqlite_url_for_path("bad\xFF.db"), "sqlite://bad\xEF\xBF\xBD.db");
}

TEST(LegacyRowKey, ConvertsWithANamespaceAndParsesWithout) {
  // Both row shapes, with and without a namespace column, must give the same key for the same
  // agent.
  EXPECT_EQ(legacy_row_key("default", "Agent/bot"), keys::agent("default", "bot"));
  EXPECT_EQ(legacy_row_key(std::nullopt, "@Namespace/default/@/Agent/bot"),
            keys::agent("default", "bot"));
  EXPECT_EQ(error_of([] { legacy_row_key("default", "Channel/c"); }),
            "unknown legacy key shape namespace='default' key='Channel/c'");
  // The legacy short form is refused without a namespace, since the parser expects the full
  // canonical text.
  EXPECT_EQ(error_of([] { legacy_row_key(std::nullopt, "Agent/bot"); }),
            "key does not start with @Namespace: Agent/bot");
  // The slash inside the namespace blurs where it ends in the canonical text, so the converted key
  // fails the round-trip check and is refused rather than stored under another meaning.
  EXPECT_EQ(error_of([] { legacy_row_key("a/b", "Agent/x"); }),
            "legacy key namespace='a/b' key='Agent/x' converts to '@Namespace/a/b/@/Agent/x', "
            "which does not parse back to the same key");
}

}  // namespace
}  // namespace kovra::control::kv
