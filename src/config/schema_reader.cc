/*
 * Turns parsed configuration nodes into typed values and stops at the first mismatch by throwing a
 * SchemaError with its path and position. read_record matches a section's keys or positions to the
 * fields of a RecordShape and hands each value to a RecordVisitor; split_tagged first picks the
 * variant of a tagged section and returns the rest as a node. How strict the matching is depends
 * on the format and the Mode: YAML read directly takes scalars by their text, while content
 * reading goes by the node's kind.
 */
#include "config/schema_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/quote.h"
#include "util/text.h"

namespace kovra::config::schema {
namespace {

constexpr std::string_view kEnumInput =
    "untagged and internally tagged enums do not support enum input";

// The shortest digits that read back as `value`, written without an exponent and with a
// decimal point: 1.0, 0.5, 1e30 as 1000000000000000000000000000000.0.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly, such as
  // `1.25e+01` for 12.5.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is parsed.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.d1d2d3... times ten to the power (exponent + 1).
  const int point = exponent + 1;
  // 0.001 is `1e-03`, so point is -2 and two zeros go before the `1`. 1e30 has one digit and point
  // 31, so thirty zeros and `.0` follow. 12.5 has digits `125` and point 2, so the decimal point
  // falls inside them.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Walks depth first, entering only branches marked as containing a tag, with a map's key before
// its value, so the first hit is also the first in stored order. Returns null when nothing is
// marked.
const Node* first_enum_tag(const Node& node) {
  if (node.enum_tag) return &node;
  for (const auto& item : node.items) {
    if (item->contains_enum_tag) return first_enum_tag(*item);
  }
  for (const auto& [key, value] : node.entries) {
    if (key->contains_enum_tag) return first_enum_tag(*key);
    if (value->contains_enum_tag) return first_enum_tag(*value);
  }
  return nullptr;
}

bool sequences_allowed(Sequences sequences, Format format) {
  switch (sequences) {
    case Sequences::never:
      return false;
    case Sequences::outside_yaml:
      return format != Format::yaml;
    case Sequences::always:
      return true;
  }
  return false;
}

// The field a key names, nullopt for a key that names none. Fills `name` with the key's text.
std::optional<std::size_t> field_for_key(Reader& reader, const Node& key, const RecordShape& shape,
                                         Mode mode, std::string& name) {
  // Read directly, a YAML key is matched by its text whatever scalar it is, so `1` can match only
  // a field named `1`. In content mode an integer key 1 selects the second field instead.
  if (mode == Mode::direct && reader.format() == Format::yaml) {
    if (!key.is_scalar()) reader.invalid_type(key, "field identifier");
    name = key.text;
  } else if (key.kind == Node::Kind::string) {
    name = key.text;
  } else if (mode == Mode::content && key.kind == Node::Kind::unsigned_integer) {
    // A field by its position; one past the last field names none.
    if (key.big_integer || key.unsigned_integer >= shape.fields.size()) return std::nullopt;
    name = std::string(shape.fields[key.unsigned_integer].name);
    return static_cast<std::size_t>(key.unsigned_integer);
  } else {
    reader.invalid_type(key, "field identifier");
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name == name) return i;
  }
  return std::nullopt;
}

// Fields are tested in the shape's order, so of several missing ones the first declared is
// reported, whatever the file's order.
void check_required(Reader& reader, const RecordShape& shape, const std::vector<bool>& seen,
                    const Mark& mark) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].need == Need::required) {
      reader.fail(mark, fmt::format("missing field `{}`", shape.fields[i].name));
    }
  }
}

// Direct reading needs a text (in YAML, that of a scalar); content reading also takes the
// variant's position as an integer, except in TOML. With three words, 2 selects the last and 3
// fails with `expected variant index 0 <= i < 3`.
std::size_t read_variant_word(Reader& reader, const Node& node, const TaggedShape& shape,
                              Mode mode) {
  std::string word;
  if (mode == Mode::direct) {
    const bool accepted =
        reader.format() == Format::yaml ? node.is_scalar() : node.kind == Node::Kind::string;
    if (!accepted) reader.invalid_type(node, "variant identifier");
    word = node.text;
  } else if (node.kind == Node::Kind::string) {
    word = node.text;
  } else if (node.kind == Node::Kind::unsigned_integer && !node.big_integer &&
             reader.format() != Format::toml) {
    // A variant by its position.
    if (node.unsigned_integer < shape.words.size()) {
      return static_cast<std::size_t>(node.unsigned_integer);
    }
    reader.fail(node.mark, fmt::format("invalid value: integer `{}`, expected variant index 0 <= "
                                       "i < {}",
                                       node.unsigned_integer, shape.words.size()));
  } else {
    reader.invalid_type(node, "variant identifier");
  }
  for (std::size_t i = 0; i < shape.words.size(); ++i) {
    if (shape.words[i] == word) return i;
  }
  reader.fail(node.mark, fmt::format("unknown variant `{}`, expected {}", word,
                                     util::expected_words(shape.words)));
}

}  // namespace

// The exception carries both the bare message and the full text. With the path `server`, "missing
// field `host`" becomes "missing field `host` in `server`" followed by the position and, in
// parentheses, the hint. It always throws, and callers rely on that instead of returning a value.
void Reader::fail(const Mark& mark, std::string message, std::string_view hint) const {
  std::string text = message;
  if (!path_.empty()) text += fmt::format(" in `{}`", fmt::join(path_, "."));
  text += describe_mark(mark);
  if (!hint.empty()) text += fmt::format(" ({})", hint);
  throw SchemaError(std::move(message), std::move(text));
}

// Collects instead of failing. The key is appended to the current path, so `foo` inside `server`
// is noted as `server.foo`, and a top-level key gets no leading dot.
void Reader::note_unknown_key(std::string_view name) {
  std::string path = fmt::format("{}", fmt::join(path_, "."));
  if (!path.empty()) path.push_back('.');
  path += name;
  unknown_keys_.push_back(std::move(path));
}

void Reader::invalid_type(const Node& node, std::string_view expected, bool redact) const {
  fail(node.mark, fmt::format("invalid type: {}, expected {}", describe(node, redact), expected));
}

std::string Reader::describe(const Node& node, bool redact) const {
  switch (node.kind) {
    case Node::Kind::null:
      return format_ == Format::json ? "null" : "unit value";
    case Node::Kind::boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::unsigned_integer:
      if (node.big_integer) {
        std::string_view digits = node.text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        return fmt::format("integer `{}`", digits);
      }
      return fmt::format("integer `{}`", node.unsigned_integer);
    case Node::Kind::negative_integer:
      if (node.big_integer) return fmt::format("integer `{}`", node.text);
      return fmt::format("integer `{}`", node.negative_integer);
    case Node::Kind::floating:
      return fmt::format("floating point `{}`", float_text(node.floating));
    case Node::Kind::string:
      // With redaction only the word `string` appears, which keeps a text that may be a secret out
      // of the error.
      return redact ? "string" : "string " + util::debug_quoted(node.text);
    case Node::Kind::sequence:
      return "sequence";
    case Node::Kind::map:
      return "map";
  }
  return "map";
}

bool is_absent(Reader& reader, const Node& node) {
  if (node.bad_null_tag) reader.fail(node.mark, "invalid value: string, expected null");
  return node.kind == Node::Kind::null;
}

std::string read_text(Reader& reader, const Node& node, Mode mode) {
  // An unquoted `8080` in directly read YAML is accepted where a text is wanted and gives "8080".
  // In content mode an integer node is rejected, as it is in JSON and TOML.
  if (mode == Mode::direct && reader.format() == Format::yaml) {
    if (!node.is_scalar()) reader.invalid_type(node, "a string");
    return node.text;
  }
  if (node.kind != Node::Kind::string) reader.invalid_type(node, "a string");
  return node.text;
}

std::uint32_t read_u32(Reader& reader, const Node& node, Mode) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  switch (node.kind) {
    case Node::Kind::unsigned_integer:
      // The largest value accepted is 4294967295. The check has to precede the cast, which would
      // turn 4294967296 into 0.
      if (node.big_integer || node.unsigned_integer > kMax) {
        reader.fail(node.mark,
                    fmt::format("invalid value: {}, expected u32", reader.describe(node, false)));
      }
      return static_cast<std::uint32_t>(node.unsigned_integer);
    case Node::Kind::negative_integer:
      // YAML reads a negative port as a signed integer, which is the wrong type for u32; JSON
      // and TOML see an integer out of range.
      if (reader.format() == Format::yaml) reader.invalid_type(node, "u32");
      reader.fail(node.mark,
                  fmt::format("invalid value: {}, expected u32", reader.describe(node, false)));
    default:
      reader.invalid_type(node, "u32");
  }
}

void check_no_enum_tags(Reader& reader, const Node& node) {
  // The flag settles the common case without a walk. Otherwise the error is placed at the tagged
  // node itself, not at the section around it.
  if (!node.contains_enum_tag) return;
  const Node* tagged = first_enum_tag(node);
  reader.fail(tagged != nullptr ? tagged->mark : node.mark, std::string(kEnumInput));
}

void read_record(Reader& reader, const Node& node, const RecordShape& shape, Mode mode,
                 RecordVisitor& visitor) {
  const std::size_t count = shape.fields.size();
  std::vector<bool> seen(count, false);

  if (node.kind == Node::Kind::map) {
    for (const auto& [key, value] : node.entries) {
      std::string name;
      const auto index = field_for_key(reader, *key, shape, mode, name);
      if (!index) {
        // Kept or skipped, the node reads no such key: it is noted all the same.
        reader.note_unknown_key(name.empty() ? key->text : name);
        if (shape.collects_others) visitor.other(std::move(name), value);
        continue;
      }
      // In content mode two different keys can meet here, such as a field's name and its position.
      if (seen[*index]) {
        reader.fail(key->mark, fmt::format("duplicate field `{}`", shape.fields[*index].name));
      }
      seen[*index] = true;
      Reader::Step step(reader, std::string(shape.fields[*index].name));
      visitor.field(*index, reader, *value, mode);
    }
    check_required(reader, shape, seen, node.end_mark);
    return;
  }

  if (node.kind == Node::Kind::sequence && sequences_allowed(shape.sequences, reader.format())) {
    const auto& items = node.items;
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= items.size()) {
        // The list form is stricter than the map form: a map may lack any field that is not
        // required, a list only those that are defaulted. One element where a second is needed
        // gives `invalid length 1`.
        if (shape.fields[i].need == Need::defaulted) continue;
        reader.fail(node.end_mark,
                    fmt::format("invalid length {}, expected {}", i, shape.with_elements));
      }
      Reader::Step step(reader, std::string(shape.fields[i].name));
      visitor.field(i, reader, *items[i], mode);
    }
    if (items.size() > count) {
      // Content mode refuses surplus elements in every format and quotes the full count: three for
      // two fields gives `invalid length 3, expected 2 elements in sequence`. An error inside a
      // field is reported before this one.
      if (mode == Mode::content) {
        const std::string expected = count == 1 ? std::string("1 element in sequence")
                                                : fmt::format("{} elements in sequence", count);
        reader.fail(node.end_mark,
                    fmt::format("invalid length {}, expected {}", items.size(), expected));
      }
      // The plain sections: JSON's reader stops at the first extra element; TOML's ignores
      // the extra elements.
      if (reader.format() == Format::json) reader.fail(items[count]->mark, "trailing characters");
    }
    return;
  }

  // The visitor is not called here, so a record without required fields is accepted untouched,
  // while a required field makes the empty value fail.
  if (mode == Mode::direct && node.is_yaml_empty_plain()) {
    // An empty YAML value where a section is required reads as the section with no entries.
    check_required(reader, shape, seen, node.mark);
    return;
  }
  reader.invalid_type(node, shape.expected, /*redact=*/true);
}

TaggedSplit split_tagged(Reader& reader, const Node& node, const TaggedShape& shape, Mode mode) {
  if (node.enum_tag) reader.fail(node.mark, std::string(kEnumInput));
  TaggedSplit split{0, Node{}};
  // `rest` keeps the original's kind and marks, so errors found while reading it still point at
  // the right place in the file.
  split.rest.kind = node.kind;
  split.rest.mark = node.mark;
  split.rest.end_mark = node.end_mark;

  if (node.kind == Node::Kind::map) {
    std::optional<std::size_t> variant;
    for (const auto& entry : node.entries) {
      const auto& [key, value] = entry;
      if (mode == Mode::direct) check_no_enum_tags(reader, *key);
      if (key->kind == Node::Kind::string && key->text == shape.tag_key) {
        // Only a repeated tag is caught here. Other repeats stay in `rest`, where read_record
        // reports those that name a field.
        if (variant) reader.fail(key->mark, fmt::format("duplicate field `{}`", shape.tag_key));
        Reader::Step step(reader, std::string(shape.tag_key));
        variant = read_variant_word(reader, *value, shape, mode);
        continue;
      }
      if (mode == Mode::direct) {
        Reader::Step step(reader, key->text);
        check_no_enum_tags(reader, *value);
      }
      split.rest.entries.push_back(entry);
    }
    if (!variant) reader.fail(node.end_mark, fmt::format("missing field `{}`", shape.tag_key));
    split.variant = *variant;
    return split;
  }

  if (node.kind == Node::Kind::sequence) {
    if (node.items.empty()) {
      reader.fail(node.end_mark, fmt::format("missing field `{}`", shape.tag_key));
    }
    {
      Reader::Step step(reader, std::string(shape.tag_key));
      split.variant = read_variant_word(reader, *node.items.front(), shape, mode);
    }
    for (std::size_t i = 1; i < node.items.size(); ++i) {
      if (mode == Mode::direct) check_no_enum_tags(reader, *node.items[i]);
      // Dropping the tag shifts the list by one: element 1 of the node becomes element 0 of
      // `rest`, and so the first field of the variant's record.
      split.rest.items.push_back(node.items[i]);
    }
    return split;
  }

  reader.invalid_type(node, shape.expected, /*redact=*/true);
}

void for_each_entry(Reader& reader, const Node& node, Mode mode,
                    const std::function<void(std::string, const Node&)>& each) {
  if (node.kind == Node::Kind::map) {
    for (const auto& [key, value] : node.entries) {
      std::string name;
      if (mode == Mode::direct && reader.format() == Format::yaml) {
        if (!key->is_scalar()) reader.invalid_type(*key, "a string");
      } else if (key->kind != Node::Kind::string) {
        reader.invalid_type(*key, "a string");
      }
      name = key->text;
      Reader::Step step(reader, name);
      // Runs once per entry in stored order. Repeated names are not noticed here, so `each` has to
      // deal with them.
      each(std::move(name), *value);
    }
    return;
  }
  if (mode == Mode::direct && node.is_yaml_empty_plain()) return;
  reader.invalid_type(node, "a map", /*redact=*/true);
}

}  // namespace kovra::config::schema
