#pragma once

// The declarative readers of the configuration file's records, over the neutral tree.
//
// A record type is described once by a `Record`: its fields in declaration order, which of them
// are required, and the texts its messages use. A tagged section is a `Tagged` over the records
// of its variants. One engine reads every record the same way in the three formats: document
// order, repeated and unknown keys, required fields, the sequence form, absent and null values,
// and the message templates:
//   "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}",
//   "invalid value: {}, expected {}", "invalid length {}, expected {}",
//   "unknown variant `{}`, expected {}".
//
// A schema failure throws `SchemaError`, whose text is the template's message, then the path of
// the field ("in `server.port`") and the position ("at line 2 column 7").

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/document.h"
#include "util/error.h"

namespace kovra::config::schema {

// How a value is reached.
//   direct:  straight from the document (the root, `server`, `database`, `control_plane`,
//            `message_broker`, the providers map). YAML text fields take the text of any scalar
//            and keys are the texts of scalars.
//   content: inside a tagged section or a secret value, read from the buffered tree. YAML
//            scalars keep their type, and a non-negative integer key selects a field by position.
enum class Mode { direct, content };

class SchemaError : public Error {
 public:
  SchemaError(std::string schema_message, std::string text)
      : Error(std::move(text)), schema_message_(std::move(schema_message)) {}

  // The template's message alone, without path and position.
  const std::string& schema_message() const noexcept { return schema_message_; }

 private:
  std::string schema_message_;
};

// The state of one reading: the format and the path of the field being read.
class Reader {
 public:
  explicit Reader(Format format) : format_(format) {}

  Format format() const noexcept { return format_; }

  // Notes a key that names no field, whether the record skips it or keeps it among its other
  // keys: its path in the file ("providres", "providers.local.api_kye").
  void note_unknown_key(std::string_view name);

  // The keys noted so far, in document order.
  const std::vector<std::string>& unknown_keys() const noexcept { return unknown_keys_; }

  // Throws the SchemaError of `message` at `mark`. A `hint` (what would have been accepted)
  // follows the path and the position in the error's text, in parentheses; the schema message
  // stays the template's.
  [[noreturn]] void fail(const Mark& mark, std::string message, std::string_view hint = {}) const;

  // "invalid type: {}, expected {}". `redact` writes a string without its text: used where a
  // section or a map was expected, the place where a secret written bare would be met.
  [[noreturn]] void invalid_type(const Node& node, std::string_view expected,
                                 bool redact = false) const;

  // The value met, as the messages write it ("integer `5`", "string \"x\"", "map", ...).
  std::string describe(const Node& node, bool redact) const;

  // Names one more step of the path while it lives.
  class Step {
   public:
    Step(Reader& reader, std::string name) : reader_(reader) {
      reader_.path_.push_back(std::move(name));
    }
    ~Step() { reader_.path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Reader& reader_;
  };

 private:
  Format format_;
  std::vector<std::string> path_;
  std::vector<std::string> unknown_keys_;
};

template <typename T>
using ValueReader = std::function<T(Reader&, const Node&, Mode)>;

// Whether an optional field's value means "absent": a null (in YAML the plain forms "", "~",
// "null", "Null", "NULL" or an explicit !!null). A !!null tag on other text fails with
// "invalid value: ..., expected null".
bool is_absent(Reader& reader, const Node& node);

// A text field: a string; in YAML's direct mode the text of any scalar. Else "a string".
std::string read_text(Reader& reader, const Node& node, Mode mode);

// An unsigned 32-bit integer ("u32").
std::uint32_t read_u32(Reader& reader, const Node& node, Mode mode);

// Fails with "untagged and internally tagged enums do not support enum input" at the first node
// under `node` (itself included) that carries a YAML enum tag.
void check_no_enum_tags(Reader& reader, const Node& node);

// ---- records -------------------------------------------------------------------------------

enum class Need {
  required,   // missing: "missing field `{}`"
  optional,   // missing or null: absent
  defaulted,  // missing: the default value; also in the sequence form
};

enum class Sequences {
  never,
  outside_yaml,  // JSON and TOML only (the root and the plain sections)
  always,
};

struct FieldShape {
  std::string_view name;
  Need need;
};

struct RecordShape {
  std::string_view expected;       // "struct ServerConfigWrapper"
  std::string_view with_elements;  // "struct ServerConfigWrapper with 2 elements"
  Sequences sequences;
  std::vector<FieldShape> fields;
  bool collects_others;  // keys that name no field go to `RecordVisitor::other`
};

class RecordVisitor {
 public:
  virtual void field(std::size_t index, Reader& reader, const Node& value, Mode mode) = 0;
  virtual void other(std::string name, const NodePtr& value) = 0;

 protected:
  ~RecordVisitor() = default;
};

// The engine behind `Record::read`.
void read_record(Reader& reader, const Node& node, const RecordShape& shape, Mode mode,
                 RecordVisitor& visitor);

template <typename R>
struct FieldSpec {
  FieldShape shape;
  std::function<void(Reader&, const Node&, Mode, R&)> read;
};

template <typename R, typename T>
FieldSpec<R> required(std::string_view name, T R::*member, ValueReader<T> read) {
  return {{name, Need::required},
          [member, read = std::move(read)](Reader& reader, const Node& node, Mode mode, R& out) {
            out.*member = read(reader, node, mode);
          }};
}

template <typename R, typename T>
FieldSpec<R> optional(std::string_view name, std::optional<T> R::*member, ValueReader<T> read) {
  return {{name, Need::optional},
          [member, read = std::move(read)](Reader& reader, const Node& node, Mode mode, R& out) {
            if (is_absent(reader, node)) {
              (out.*member).reset();
            } else {
              out.*member = read(reader, node, mode);
            }
          }};
}

template <typename R, typename T>
FieldSpec<R> defaulted(std::string_view name, T R::*member, ValueReader<T> read) {
  return {{name, Need::defaulted},
          [member, read = std::move(read)](Reader& reader, const Node& node, Mode mode, R& out) {
            out.*member = read(reader, node, mode);
          }};
}

// The description of one record type R.
template <typename R>
class Record {
 public:
  using Others = std::function<void(R&, std::string, const NodePtr&)>;

  Record(std::string_view expected, std::string_view with_elements, Sequences sequences,
         std::vector<FieldSpec<R>> fields, Others others = {})
      : fields_(std::move(fields)), others_(std::move(others)) {
    shape_.expected = expected;
    shape_.with_elements = with_elements;
    shape_.sequences = sequences;
    for (const auto& field : fields_) shape_.fields.push_back(field.shape);
    shape_.collects_others = static_cast<bool>(others_);
  }

  R read(Reader& reader, const Node& node, Mode mode) const {
    R out{};
    Visitor visitor(*this, out);
    read_record(reader, node, shape_, mode, visitor);
    return out;
  }

  // This record as a field's value reader. The record must outlive the reader.
  ValueReader<R> reader() const {
    return [this](Reader& reader, const Node& node, Mode mode) { return read(reader, node, mode); };
  }

 private:
  class Visitor final : public RecordVisitor {
   public:
    Visitor(const Record& record, R& out) : record_(record), out_(out) {}
    void field(std::size_t index, Reader& reader, const Node& value, Mode mode) override {
      record_.fields_[index].read(reader, value, mode, out_);
    }
    void other(std::string name, const NodePtr& value) override {
      record_.others_(out_, std::move(name), value);
    }

   private:
    const Record& record_;
    R& out_;
  };

  RecordShape shape_;
  std::vector<FieldSpec<R>> fields_;
  Others others_;
};

// ---- tagged sections -----------------------------------------------------------------------

struct TaggedShape {
  std::string_view tag_key;   // "type"
  std::string_view expected;  // "internally tagged enum FileProviderConfig"
  std::vector<std::string_view> words;
};

struct TaggedSplit {
  std::size_t variant;
  Node rest;  // the entries without the tag, or the elements after the tag word
};

// The engine behind `Tagged::read`: finds and checks the tag, and in direct mode buffers the
// rest (YAML enum tags fail there).
TaggedSplit split_tagged(Reader& reader, const Node& node, const TaggedShape& shape, Mode mode);

// A tagged section whose value type E is an aggregate over a std::variant of the variants'
// records, in the order of the words.
template <typename E>
class Tagged {
 public:
  struct Variant {
    std::string_view word;
    std::function<E(Reader&, const Node&)> read;
  };

  Tagged(std::string_view tag_key, std::string_view expected, std::vector<Variant> variants)
      : variants_(std::move(variants)) {
    shape_.tag_key = tag_key;
    shape_.expected = expected;
    for (const auto& variant : variants_) shape_.words.push_back(variant.word);
  }

  E read(Reader& reader, const Node& node, Mode mode) const {
    const TaggedSplit split = split_tagged(reader, node, shape_, mode);
    return variants_[split.variant].read(reader, split.rest);
  }

  ValueReader<E> reader() const {
    return [this](Reader& reader, const Node& node, Mode mode) { return read(reader, node, mode); };
  }

 private:
  TaggedShape shape_;
  std::vector<Variant> variants_;
};

// The variant `word` of E, read as the record R. The record must outlive the variant.
template <typename E, typename R>
typename Tagged<E>::Variant variant(std::string_view word, const Record<R>& record) {
  return {word, [&record](Reader& reader, const Node& rest) {
            return E{record.read(reader, rest, Mode::content)};
          }};
}

// ---- maps ----------------------------------------------------------------------------------

// Calls `each` with every entry of a map whose keys are texts, in document order; not a map:
// "a map". A YAML empty plain value in direct mode is an empty map.
void for_each_entry(Reader& reader, const Node& node, Mode mode,
                    const std::function<void(std::string, const Node&)>& each);

// A map from text to T; a repeated key replaces the earlier entry.
template <typename T>
ValueReader<std::map<std::string, T>> map_of(ValueReader<T> value) {
  return [value = std::move(value)](Reader& reader, const Node& node, Mode mode) {
    std::map<std::string, T> out;
    for_each_entry(reader, node, mode, [&](std::string key, const Node& item) {
      out.insert_or_assign(std::move(key), value(reader, item, mode));
    });
    return out;
  };
}

// A map from text to T as entries in document order; a repeated key replaces the value of the
// earlier entry, which keeps its place.
template <typename T>
ValueReader<std::vector<std::pair<std::string, T>>> ordered_map_of(ValueReader<T> value) {
  return [value = std::move(value)](Reader& reader, const Node& node, Mode mode) {
    std::vector<std::pair<std::string, T>> out;
    for_each_entry(reader, node, mode, [&](std::string key, const Node& item) {
      T read = value(reader, item, mode);
      for (auto& entry : out) {
        if (entry.first == key) {
          entry.second = std::move(read);
          return;
        }
      }
      out.emplace_back(std::move(key), std::move(read));
    });
    return out;
  };
}

}  // namespace kovra::config::schema
