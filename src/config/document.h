#pragma once

// The format-neutral tree that the configuration file is read into before the schema readers
// look at it. One tree serves YAML, JSON and TOML:
//   - maps keep their entries in document order, repeated keys included (the readers decide what
//     a repeated key means);
//   - integers are told apart as non-negative and negative;
//   - YAML plain scalars carry their typed reading (null, boolean, integer, floating point or
//     string) and the text as written, because some fields take the text and others the type;
//   - YAML aliases share the node of their anchor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::config {

enum class Format { yaml, json, toml };

// A position in the document, 1-based; line 0 means unknown.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind {
    null,
    boolean,
    unsigned_integer,  // 0 and above
    negative_integer,
    floating,
    string,
    sequence,
    map,
  };

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t negative_integer = 0;
  double floating = 0.0;
  // The value of a string. For every YAML scalar, whatever its kind, the scalar as written
  // ("8080", "true", "~", "" for an empty value).
  std::string text;
  // A YAML integer that does not fit 64 bits; `text` holds it as written.
  bool big_integer = false;
  // YAML: a plain (unquoted, untagged) scalar.
  bool plain = false;
  // YAML: the node carries a tag other than the core schema's (!env, !<tag:...>): the YAML form
  // of an enum value, which the configuration has no use for.
  bool enum_tag = false;
  // YAML: this node or a node below it (keys included) has `enum_tag`.
  bool contains_enum_tag = false;
  // YAML: an explicit !!null tag on text that is not one of the null forms; `kind` is null.
  bool bad_null_tag = false;

  std::vector<NodePtr> items;                        // sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // map: key, value

  Mark mark;      // where the node starts (JSON scalars: their last character)
  Mark end_mark;  // containers: where the node ends (JSON: the closing bracket); else `mark`

  bool is_scalar() const noexcept { return kind != Kind::sequence && kind != Kind::map; }
  bool is_yaml_empty_plain() const noexcept { return plain && kind == Kind::null && text.empty(); }
};

// The key under which a TOML date, time or date-time reaches the readers: such a value is a map
// with this one entry, holding the value's text.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

// How many containers may be open at once in a document of any format: the process's bound of
// JSON from outside (util/json.h). A deeper document is refused with "{format} nested deeper
// than {n} levels" and its position; a YAML alias counts as deep as the node it names.
std::size_t max_nesting() noexcept;

// Parsers into the tree. Each throws kovra::Error with the parser's message and position when
// the text is not well-formed; messages never quote the document's content.

// Exactly one YAML document: none fails with "EOF while parsing a value", a second one with
// "deserializing from YAML containing more than one document is not supported". A document
// that is present but empty is an empty plain scalar.
NodePtr parse_yaml(std::string_view text);

// One JSON value followed only by white space.
NodePtr parse_json(std::string_view text);

// A TOML document; the root is always a map (an empty text gives an empty map). Table entries
// come in the order their keys first appear in the text.
NodePtr parse_toml(std::string_view text);

// " at line {line} column {column}", or nothing when the mark is unknown.
std::string describe_mark(const Mark& mark);

}  // namespace kovra::config
