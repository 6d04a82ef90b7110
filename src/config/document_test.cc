/*
 * Pins what the YAML, JSON and TOML parsers put into the shared tree: scalar kinds and texts,
 * tags, aliases, entry order, positions and the nesting bound. Tests parse short documents and
 * inspect nodes directly, mostly by entry index, so adding an entry to a document shifts the
 * numbers used below it. Larger inputs are generated by the helpers in the middle, and `height`
 * measures the resulting trees. One test changes the process-wide depth bound and must put it
 * back, since the others rely on the default of 128.
 */
#include "config/document.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/nested_json.h"
#include "util/error.h"
#include "util/json.h"

namespace kovra::config {
namespace {

using Kind = Node::Kind;

// The value of the root's first entry.
NodePtr first_value(const NodePtr& root) {
  // These expectations do not stop the helper; on an empty root, `at` throws and so fails the test
  // instead of reading past the end.
  EXPECT_EQ(root->kind, Kind::map);
  EXPECT_FALSE(root->entries.empty());
  return root->entries.at(0).second;
}

TEST(YamlTree, PlainScalarsKeepTheirTypeAndTheirText) {
  struct Case {
    std::string scalar;
    Kind kind;
    std::string value;  // boolean, integer or floating value as text; "" for the others
  };
  // Null words and booleans are accepted in three spellings, such as null, Null and NULL, while
  // nUll stays a string. "0o17" is octal, 1 * 8 + 7 = 15. "-0" counts as unsigned, and near misses
  // such as "0x", "1_000" and "1.2.3" fall back to strings.
  const Case cases[] = {
      {"~", Kind::null, ""},
      {"null", Kind::null, ""},
      {"Null", Kind::null, ""},
      {"NULL", Kind::null, ""},
      {"nUll", Kind::string, ""},
      {"true", Kind::boolean, "1"},
      {"True", Kind::boolean, "1"},
      {"FALSE", Kind::boolean, "0"},
      {"yes", Kind::string, ""},
      {"off", Kind::string, ""},
      {"8080", Kind::unsigned_integer, "8080"},
      {"+12", Kind::unsigned_integer, "12"},
      {"-0", Kind::unsigned_integer, "0"},
      {"-12", Kind::negative_integer, "-12"},
      {"-9223372036854775808", Kind::negative_integer, "-9223372036854775808"},
      {"18446744073709551615", Kind::unsigned_integer, "18446744073709551615"},
      {"0x1F", Kind::unsigned_integer, "31"},
      {"0o17", Kind::unsigned_integer, "15"},
      {"0x", Kind::string, ""},
      {"0b101", Kind::string, ""},
      {"1_000", Kind::string, ""},
      {"1.5", Kind::floating, "1.5"},
      {"-.5", Kind::floating, "-0.5"},
      {"1e3", Kind::floating, "1000"},
      {"1.", Kind::floating, "1"},
      {".inf", Kind::floating, "inf"},
      {"-.Inf", Kind::floating, "-inf"},
      {".NaN", Kind::floating, "nan"},
      {"1.2.3", Kind::string, ""},
      {"0.0.0.0", Kind::string, ""},
      {"e3", Kind::string, ""},
  };
  for (const auto& c : cases) {
    const NodePtr value = first_value(parse_yaml("key: " + c.scalar + "\n"));
    EXPECT_EQ(value->kind, c.kind) << c.scalar;
    // The text keeps the scalar as written even where the value differs, as with "+12", whose
    // value is 12.
    EXPECT_EQ(value->text, c.scalar);
    EXPECT_TRUE(value->plain);
    std::string actual;
    switch (value->kind) {
      case Kind::boolean:
        actual = value->boolean ? "1" : "0";
        break;
      case Kind::unsigned_integer:
        actual = std::to_string(value->unsigned_integer);
        break;
      case Kind::negative_integer:
        actual = std::to_string(value->negative_integer);
        break;
      case Kind::floating:
        actual = std::isnan(value->floating)   ? "nan"
                 : std::isinf(value->floating) ? (value->floating < 0 ? "-inf" : "inf")
                                               : std::to_string(value->floating);
        break;
      default:
        break;
    }
    // Finite numbers are compared as numbers because `std::to_string` would render 1.5 as
    // "1.500000"; infinities and NaN are compared by the words chosen above.
    if (value->kind == Kind::floating && std::isfinite(value->floating)) {
      EXPECT_DOUBLE_EQ(value->floating, std::stod(c.value)) << c.scalar;
    } else {
      EXPECT_EQ(actual, c.value) << c.scalar;
    }
  }
}

TEST(YamlTree, IntegersBeyondSixtyFourBitsAreMarkedBig) {
  // One more than the largest unsigned 64-bit value and one less than the smallest signed one.
  for (const std::string scalar : {"18446744073709551616", "-9223372036854775809"}) {
    const NodePtr value = first_value(parse_yaml("key: " + scalar));
    EXPECT_TRUE(value->big_integer) << scalar;
    // The kind still follows the sign although the value itself fits neither integer field.
    EXPECT_EQ(value->kind, scalar.front() == '-' ? Kind::negative_integer : Kind::unsigned_integer);
  }
}

TEST(YamlTree, QuotedAndTaggedScalarsAreStrings) {
  // Covers both quote styles, the !!str tag, a block scalar and the bare "!" tag. Each takes away
  // the typed reading, so even 5 and true arrive as strings, and none of them counts as an enum
  // tag.
  const NodePtr root = parse_yaml("a: '5'\nb: \"true\"\nc: !!str 5\nd: |\n  x\ne: ! 5\n");
  for (const auto& [key, value] : root->entries) {
    EXPECT_EQ(value->kind, Kind::string) << key->text;
    EXPECT_FALSE(value->plain) << key->text;
    EXPECT_FALSE(value->enum_tag) << key->text;
  }
}

// yaml-cpp reports "~", "null" and an empty value alike; the tree tells them apart, also when
// the empty value's position is shared with the next key.
TEST(YamlTree, EmptyValuesAreToldFromNullWords) {
  // Empty values appear where positions are easily confused: before another key, nested under
  // outer, right before a key that is itself a null word, and at the very end.
  const NodePtr root =
      parse_yaml("a:\nb: ~\nc: null\nd: !!null\nouter:\n  inner:\n~: 1\nx:\nnull: 2\nlast:\n");
  // Each key and the text of its value; the values of "outer", "~" and "null" are not null.
  std::vector<std::pair<std::string, std::string>> nulls;
  for (const auto& [key, value] : root->entries) {
    if (value->kind == Kind::null) nulls.emplace_back(key->text, value->text);
  }
  // "d" has an explicit tag and no text, so its text is empty like that of "a"; the two are told
  // apart by `plain`, checked at the end.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", ""}, {"b", "~"}, {"c", "null"}, {"d", ""}, {"x", ""}, {"last", ""}};
  EXPECT_EQ(nulls, expected);
  // Keys that are null words keep their text as well, so a reader can still name them.
  EXPECT_EQ(root->entries.at(5).first->text, "~");
  EXPECT_EQ(root->entries.at(7).first->text, "null");
  EXPECT_TRUE(root->entries.at(4).second->entries.at(0).second->is_yaml_empty_plain());
  EXPECT_TRUE(root->entries.at(0).second->is_yaml_empty_plain());
  EXPECT_FALSE(root->entries.at(1).second->is_yaml_empty_plain());
  EXPECT_FALSE(root->entries.at(3).second->is_yaml_empty_plain());  // tagged, not plain
}

TEST(YamlTree, ExplicitNullTagOnOtherTextIsMarked) {
  // The tag forces the null kind although x is not a null word; the flag is what lets a reader
  // notice. With "~" the tag and the text agree and the flag stays off.
  const NodePtr value = first_value(parse_yaml("a: !!null x\n"));
  EXPECT_EQ(value->kind, Kind::null);
  EXPECT_TRUE(value->bad_null_tag);
  EXPECT_FALSE(first_value(parse_yaml("a: !!null ~\n"))->bad_null_tag);
}

TEST(YamlTree, EnumTagsAreMarkedUpToTheRoot) {
  // Tags sit on a sequence item two levels down and on a mapping key, so marking has to climb
  // through values and keys alike. The untagged sibling c must stay unmarked.
  const NodePtr root = parse_yaml("a: {b: [1, !env X]}\nc: 1\n? !k d\n: 2\n");
  const NodePtr a = root->entries.at(0).second;
  EXPECT_TRUE(root->contains_enum_tag);
  EXPECT_TRUE(a->contains_enum_tag);
  EXPECT_FALSE(a->enum_tag);
  EXPECT_TRUE(a->entries.at(0).second->items.at(1)->enum_tag);
  EXPECT_FALSE(root->entries.at(1).second->contains_enum_tag);
  EXPECT_TRUE(root->entries.at(2).first->enum_tag);
  // A verbatim tag outside the core schema counts as an enum tag even on a map, whereas !!map is a
  // core tag and does not.
  EXPECT_TRUE(first_value(parse_yaml("a: !<tag:example.com,2000:x> {}\n"))->enum_tag);
  EXPECT_FALSE(first_value(parse_yaml("a: !!map {}\n"))->enum_tag);
}

TEST(YamlTree, AliasesShareTheAnchoredNode) {
  const NodePtr root = parse_yaml("a: &x {k: 1}\nb: *x\nc: &s text\nd: *s\n");
  // Compares the pointers, so an equal copy would not pass.
  EXPECT_EQ(root->entries.at(0).second, root->entries.at(1).second);
  EXPECT_EQ(root->entries.at(3).second->text, "text");
  // An alias inside its own anchor would make a cycle.
  EXPECT_THROW(parse_yaml("a: &x [1, *x]\n"), Error);
}

TEST(YamlTree, DocumentCount) {
  // The marker alone opens a document whose value is empty; a text with nothing but a comment,
  // tried below, has no document at all.
  EXPECT_EQ(parse_yaml("---\n")->kind, Kind::null);
  EXPECT_TRUE(parse_yaml("--- \n...\n")->is_yaml_empty_plain());
  try {
    parse_yaml("# nothing\n");
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "EOF while parsing a value");
  }
  try {
    // The second document is malformed, yet the message about several documents is expected, so
    // that check has to win over the syntax error.
    parse_yaml("a: 1\n---\n]]\n");
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(),
                 "deserializing from YAML containing more than one document is not supported");
  }
}

TEST(Trees, RepeatedKeysAreKeptInDocumentOrder) {
  // TOML is left out because it forbids repeated keys.
  for (const NodePtr& root :
       {parse_yaml("k: 1\nj: 2\nk: 3\n"), parse_json(R"({"k": 1, "j": 2, "k": 3})")}) {
    ASSERT_EQ(root->entries.size(), 3u);
    EXPECT_EQ(root->entries[0].first->text, "k");
    EXPECT_EQ(root->entries[1].first->text, "j");
    EXPECT_EQ(root->entries[2].second->unsigned_integer, 3u);
  }
}

// How many containers the tree has on its deepest path.
std::size_t height(const NodePtr& node) {
  // Scalars give 0 and an empty container gives 1, so "[[1]]" has height 2. Keys are not followed.
  // The recursion is bounded because callers pass trees that a parser has accepted.
  std::size_t below = 0;
  for (const auto& item : node->items) below = std::max(below, height(item));
  for (const auto& [key, value] : node->entries) below = std::max(below, height(value));
  return node->is_scalar() ? 0 : below + 1;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A YAML document whose aliases chain `links` sequences, each holding the one before.
std::string yaml_alias_chain(std::size_t links) {
  std::string text = "- &a0 []\n";
  for (std::size_t i = 1; i < links; ++i) text += fmt::format("- &a{} [*a{}]\n", i, i - 1);
  return text;
}

TEST(Trees, NestingIsBoundedInEveryFormat) {
  using Parse = NodePtr (*)(std::string_view);
  struct Case {
    std::string name;
    Parse parse;
    std::string text;
    std::size_t height;  // 0: refused
    std::string error = {};
  };
  const std::string arrays_128 = testing::nested_json_arrays(128);
  const std::string arrays_129 = testing::nested_json_arrays(129);
  // Containers are counted with the root. A TOML header with 127 names makes 127 tables plus the
  // root, 128 in all. Under [a.a], a dotted key of 126 names adds 125 tables, since the last name
  // is the value: 1 + 2 + 125 = 128. An array of tables counts twice, for the array and its table:
  // 1 + 125 + 2 = 128. The brackets in that case's comment and string must not count.
  const Case cases[] = {
      {"JSON at the bound", parse_json, arrays_128, 128},
      {"JSON one deeper", parse_json, arrays_129, 0,
       "JSON nested deeper than 128 levels at line 1 column 129"},
      {"JSON objects 100,000 deep", parse_json, testing::nested_json_objects(100'000), 0,
       "JSON nested deeper than 128 levels"},
      {"JSON 1,000,000 unclosed", parse_json, std::string(1'000'000, '['), 0,
       "JSON nested deeper than 128 levels"},
      {"YAML flow at the bound", parse_yaml, arrays_128, 128},
      {"YAML flow one deeper", parse_yaml, arrays_129, 0,
       "YAML nested deeper than 128 levels at line 1 column 129"},
      {"YAML flow 100,000 deep", parse_yaml, testing::nested_json_arrays(100'000), 0,
       "YAML nested deeper than 128 levels"},
      {"YAML alias chain at the bound", parse_yaml, yaml_alias_chain(127), 128},
      {"YAML alias chain one longer", parse_yaml, yaml_alias_chain(128), 0,
       "YAML nested deeper than 128 levels at line 128"},
      {"YAML alias chain 100,000 long", parse_yaml, yaml_alias_chain(100'000), 0,
       "YAML nested deeper than 128 levels at line 128"},
      {"TOML header at the bound", parse_toml, "[a" + repeated(".a", 126) + "]\nx = 1\n", 128},
      {"TOML header one deeper", parse_toml, "[a" + repeated(".a", 127) + "]\n", 0,
       "TOML nested deeper than 128 levels at line 1"},
      {"TOML header 100,000 deep", parse_toml, "[a" + repeated(".a", 99'999) + "]\n", 0,
       "TOML nested deeper than 128 levels"},
      {"TOML dotted key 100,000 deep", parse_toml, "a" + repeated(".'a'", 99'999) + " = 1\n", 0,
       "TOML nested deeper than 128 levels"},
      {"TOML dotted key under a header, at the bound", parse_toml,
       "[t]\nb = 2\n[a.a]\n" + std::string("a") + repeated(".a", 125) + " = 1\n", 128},
      {"TOML dotted key under a header, one deeper", parse_toml,
       "[a.a]\n" + std::string("a") + repeated(".a", 126) + " = 1\n", 0,
       "TOML nested deeper than 128 levels at line 2"},
      {"TOML dotted keys in inline tables", parse_toml,
       "x = " + repeated("{a.a.a.a = ", 40) + "1" + std::string(40, '}') + "\n", 0,
       "TOML nested deeper than 128 levels"},
      {"TOML arrays at the bound", parse_toml, "x = " + testing::nested_json_arrays(127), 128},
      {"TOML arrays one deeper", parse_toml, "x = " + testing::nested_json_arrays(128), 0,
       "TOML nested deeper than 128 levels"},
      {"TOML arrays of tables", parse_toml,
       "[[a" + repeated(".a", 125) + "]]\n# [a" + repeated(".a", 500) + "]\ns = \"[a.a.a\"\n", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.height != 0) {
      // Declared outside the macro because the assignment happens in a scope of its own.
      NodePtr root;
      ASSERT_NO_THROW(root = c.parse(c.text));
      EXPECT_EQ(height(root), c.height);
      continue;
    }
    try {
      (void)c.parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& error) {
      // Only the beginning is compared, so cases may leave out the position where it does not
      // matter.
      EXPECT_TRUE(std::string_view(error.what()).starts_with(c.error)) << error.what();
    }
  }
}

TEST(Trees, NestingFollowsTheJsonBound) {
  // The bound is process-wide and applies to the YAML and TOML parsers too. At 4, "a: [[[1]]]"
  // just fits as one map and three sequences, and "a.b = [[1]]" fits as the root, table a and two
  // arrays; each refused text is one level deeper.
  util::set_json_max_depth(4);
  EXPECT_NO_THROW(parse_yaml("a: [[[1]]]"));
  EXPECT_THROW(parse_yaml("a: [[[[1]]]]"), Error);
  EXPECT_NO_THROW(parse_toml("a.b = [[1]]"));
  EXPECT_THROW(parse_toml("a.b.c = [[1]]"), Error);
  EXPECT_NO_THROW(parse_json("[[[[1]]]]"));
  EXPECT_THROW(parse_json("[[[[[1]]]]]"), Error);
  // Later tests in the process expect the default. The checks above do not leave the test early,
  // so this line is reached.
  util::set_json_max_depth(util::kDefaultJsonMaxDepth);
}

TEST(TomlTree, EntriesComeInDocumentOrder) {
  // Keys are out of alphabetical order at both levels, so a parser that sorts its tables would
  // fail. The empty [middle] table must still appear.
  const NodePtr root =
      parse_toml("zeta = 1\nalpha = 2\n[server]\nport = 3\nhost = 'h'\n[middle]\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : root->entries) keys.push_back(key->text);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "server", "middle"}));
  const NodePtr server = root->entries.at(2).second;
  EXPECT_EQ(server->entries.at(0).first->text, "port");
  EXPECT_EQ(server->entries.at(1).first->text, "host");
  // The mark counts lines over the whole text: port is on the fourth line, after two keys and the
  // header.
  EXPECT_EQ(server->entries.at(0).second->mark.line, 4u);
}

TEST(TomlTree, ValuesAndDateTimes) {
  const NodePtr root = parse_toml(
      "n = -3\np = 7\nf = 1.5\nb = true\ns = 'x'\na = [1, 'y']\nt = { k = 1 }\n"
      "d = 1979-05-27T07:32:00Z\n");
  // Indexes follow the document, from n at 0 to d at 7.
  const auto value = [&](std::size_t i) { return root->entries.at(i).second; };
  EXPECT_EQ(value(0)->kind, Kind::negative_integer);
  EXPECT_EQ(value(0)->negative_integer, -3);
  EXPECT_EQ(value(1)->kind, Kind::unsigned_integer);
  EXPECT_EQ(value(2)->kind, Kind::floating);
  EXPECT_EQ(value(3)->kind, Kind::boolean);
  EXPECT_EQ(value(4)->kind, Kind::string);
  EXPECT_EQ(value(5)->items.size(), 2u);
  EXPECT_EQ(value(6)->kind, Kind::map);
  const NodePtr datetime = value(7);
  // A date-time has no kind of its own; it arrives as a map with one reserved key, whose value is
  // the text as written.
  ASSERT_EQ(datetime->kind, Kind::map);
  ASSERT_EQ(datetime->entries.size(), 1u);
  EXPECT_EQ(datetime->entries[0].first->text, kTomlDatetimeKey);
  EXPECT_EQ(datetime->entries[0].second->text, "1979-05-27T07:32:00Z");
}

TEST(JsonTree, NumbersAndPositions) {
  const NodePtr root =
      parse_json("{\"a\": -5,\n \"b\": 18446744073709551616, \"c\": -0, \"d\": 7}");
  EXPECT_EQ(root->entries[0].second->kind, Kind::negative_integer);
  EXPECT_EQ(root->entries[1].second->kind, Kind::floating);  // too big for 64 bits
  // "-0" loses its sign and is stored as plain zero.
  EXPECT_EQ(root->entries[2].second->kind, Kind::unsigned_integer);
  EXPECT_EQ(root->entries[3].second->unsigned_integer, 7u);
  // Scalars are marked at their last character, containers at their brackets.
  EXPECT_EQ(root->entries[1].second->mark.line, 2u);
  // The number starts at column 7 and has twenty digits, so its last one is at 26. The 7 is a
  // single character and the closing brace follows it directly, hence 43 and 44.
  EXPECT_EQ(root->entries[1].second->mark.column, 26u);
  EXPECT_EQ(root->entries[3].second->mark.column, 43u);
  EXPECT_EQ(root->end_mark.column, 44u);
}

}  // namespace
}  // namespace kovra::config
