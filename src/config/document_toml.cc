// TOML into the neutral tree, over toml++. toml++ keeps a table's keys sorted by name; the
// entries are put back into document order by the positions of their keys.

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <tuple>

#include "config/document.h"
#include "util/error.h"
#include "util/json.h"
#include "util/text.h"

namespace kovra::config {
namespace {

Mark to_mark(const toml::source_position& position) {
  if (!position) return {};
  return {position.line, position.column};
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return std::tie(a.line, a.column) < std::tie(b.line, b.column);
}

template <typename Value>
std::string to_text(const Value& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

[[noreturn]] void fail_nesting(const Mark& mark) {
  throw Error(util::nested_too_deep_message("TOML", max_nesting()) + describe_mark(mark));
}

// toml++ keeps each segment of a table header or dotted key as one more nested table, and it
// builds and frees those tables recursively: a header of 100,000 segments overflows the stack
// inside toml::parse, past the reach of the conversion's bound. Its own bound covers only arrays
// and inline tables (256). So the text is first scanned for how deep its keys and brackets
// reach, counted as the conversion counts (the root table at 0; a header of n segments at n, an
// element of an array of tables at n + 1; a key of n segments under a table at depth d puts its
// value at d + n; an array or inline table one deeper than where it stands), and refused when a
// table or array would stand at the bound. The scan never counts deeper than the tree: a line it
// cannot follow is passed over to its end, for toml++ to judge.
class TomlDepthScan {
 public:
  explicit TomlDepthScan(std::string_view text) : text_(text), max_(max_nesting()) {}

  void run() {
    std::size_t table_depth = 0;
    while (skip_blank(true), !at_end()) {
      if (peek() == '[') {
        header(table_depth);
      } else {
        key_value(table_depth);
      }
      skip_line();
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool at_triple(char quote) const {
    return text_.size() - pos_ >= 3 && text_[pos_] == quote && text_[pos_ + 1] == quote &&
           text_[pos_ + 2] == quote;
  }

  void check(std::size_t depth) const {
    if (depth < max_) return;
    Mark mark{1, 1};
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++mark.line;
        mark.column = 1;
      } else {
        ++mark.column;
      }
    }
    fail_nesting(mark);
  }

  // Spaces and tabs; with `lines`, also line ends and comments.
  void skip_blank(bool lines) {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || (lines && (c == '\r' || c == '\n'))) {
        ++pos_;
      } else if (lines && c == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }

  void skip_line() {
    while (!at_end() && peek() != '\n') ++pos_;
  }

  void skip_string() {
    const char quote = peek();
    const bool multi = at_triple(quote);
    pos_ += multi ? 3 : 1;
    while (!at_end()) {
      const char c = peek();
      if (c == '\\' && quote == '"') {
        pos_ += 2;
      } else if (c == quote && (!multi || at_triple(quote))) {
        pos_ += multi ? 3 : 1;
        // A multi-line string may end in up to two quotes of its own.
        while (multi && !at_end() && peek() == quote) ++pos_;
        return;
      } else if (c == '\n' && !multi) {
        return;
      } else {
        ++pos_;
      }
    }
  }

  // The segments of a key; 0 when no key stands here.
  std::size_t key() {
    std::size_t segments = 0;
    for (;;) {
      skip_blank(false);
      if (at_end()) return 0;
      const char c = peek();
      if (c == '"' || c == '\'') {
        skip_string();
      } else {
        const std::size_t start = pos_;
        while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) != 0 ||
                             peek() == '_' || peek() == '-')) {
          ++pos_;
        }
        if (pos_ == start) return 0;
      }
      ++segments;
      skip_blank(false);
      if (at_end() || peek() != '.') return segments;
      ++pos_;
    }
  }

  void header(std::size_t& table_depth) {
    ++pos_;
    const bool array = !at_end() && peek() == '[';
    if (array) ++pos_;
    const std::size_t segments = key();
    if (segments == 0 || at_end() || peek() != ']') return;
    table_depth = segments + (array ? 1 : 0);
    check(table_depth);
  }

  // A key, "=" and a value, the key under a table at `depth`; false when the text is not one.
  bool key_value(std::size_t depth) {
    const std::size_t segments = key();
    if (segments == 0 || at_end() || peek() != '=') return false;
    check(depth + segments - 1);
    ++pos_;
    return value(depth + segments);
  }

  bool value(std::size_t depth) {
    skip_blank(false);
    if (at_end()) return false;
    const char c = peek();
    if (c == '"' || c == '\'') {
      skip_string();
      return true;
    }
    if (c == '[' || c == '{') {
      check(depth);
      ++pos_;
      const bool array = c == '[';
      const char close = array ? ']' : '}';
      for (;;) {
        skip_blank(array);
        if (at_end()) return false;
        if (peek() == close) break;
        if (!(array ? value(depth + 1) : key_value(depth))) return false;
        skip_blank(array);
        if (at_end()) return false;
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != close) {
          return false;
        }
      }
      ++pos_;
      return true;
    }
    while (!at_end() && std::string_view(",]}\n#").find(peek()) == std::string_view::npos) ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t max_;
  std::size_t pos_ = 0;
};

NodePtr convert(const toml::node& value, std::size_t depth);

std::shared_ptr<Node> convert_table(const toml::table& table, std::size_t depth) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::map;
  node->mark = node->end_mark = to_mark(table.source().begin);
  if (depth >= max_nesting()) fail_nesting(node->mark);

  std::vector<std::pair<const toml::key*, const toml::node*>> ordered;
  for (const auto& [key, child] : table) ordered.emplace_back(&key, &child);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  for (const auto& [key, child] : ordered) {
    auto key_node = std::make_shared<Node>();
    key_node->kind = Node::Kind::string;
    key_node->text = std::string(key->str());
    key_node->mark = key_node->end_mark = to_mark(key->source().begin);
    node->entries.emplace_back(std::move(key_node), convert(*child, depth + 1));
  }
  return node;
}

NodePtr convert(const toml::node& value, std::size_t depth) {
  if (const auto* table = value.as_table()) return convert_table(*table, depth);

  auto node = std::make_shared<Node>();
  node->mark = node->end_mark = to_mark(value.source().begin);
  if (const auto* array = value.as_array()) {
    if (depth >= max_nesting()) fail_nesting(node->mark);
    node->kind = Node::Kind::sequence;
    for (const auto& item : *array) node->items.push_back(convert(item, depth + 1));
  } else if (const auto* text = value.as_string()) {
    node->kind = Node::Kind::string;
    node->text = text->get();
  } else if (const auto* integer = value.as_integer()) {
    const std::int64_t number = integer->get();
    if (number < 0) {
      node->kind = Node::Kind::negative_integer;
      node->negative_integer = number;
    } else {
      node->kind = Node::Kind::unsigned_integer;
      node->unsigned_integer = static_cast<std::uint64_t>(number);
    }
  } else if (const auto* floating = value.as_floating_point()) {
    node->kind = Node::Kind::floating;
    node->floating = floating->get();
  } else if (const auto* boolean = value.as_boolean()) {
    node->kind = Node::Kind::boolean;
    node->boolean = boolean->get();
  } else {
    // A date, time or date-time: a map with one private entry that holds its text.
    std::string datetime;
    if (const auto* date = value.as_date()) datetime = to_text(date->get());
    if (const auto* time = value.as_time()) datetime = to_text(time->get());
    if (const auto* date_time = value.as_date_time()) datetime = to_text(date_time->get());
    auto key = std::make_shared<Node>();
    key->kind = Node::Kind::string;
    key->text = std::string(kTomlDatetimeKey);
    key->mark = key->end_mark = node->mark;
    auto holder = std::make_shared<Node>(*key);
    holder->text = std::move(datetime);
    node->kind = Node::Kind::map;
    node->entries.emplace_back(std::move(key), std::move(holder));
  }
  return node;
}

// The dotted name of the last table header above `line` (1-based), or "" for the root.
std::string enclosing_table(std::string_view text, std::size_t line) {
  std::string table;
  std::size_t number = 1;
  for (std::size_t start = 0; start < text.size() && number < line; ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view row = util::trim(text.substr(start, end - start));
    if (!row.empty() && row.front() == '[') {
      std::string_view name = row;
      while (!name.empty() && name.front() == '[') name.remove_prefix(1);
      if (const auto close = name.find(']'); close != std::string_view::npos) {
        name = name.substr(0, close);
      }
      table.clear();
      for (const char c : name) {
        if (c != ' ' && c != '\t' && c != '"' && c != '\'') table.push_back(c);
      }
    }
    start = end + 1;
  }
  return table;
}

// toml++ reports a repeated key as "cannot redefine existing ... 'a.b'", naming the key
// relative to the table being filled. The message names the key and its table instead.
std::optional<std::string> duplicate_key_message(const toml::parse_error& error,
                                                 std::string_view text) {
  const std::string_view description = error.description();
  if (description.find("cannot redefine existing") == std::string_view::npos) return std::nullopt;
  const auto open = description.find('\'');
  const auto close = description.rfind('\'');
  if (open == std::string_view::npos || close <= open) return std::nullopt;
  std::string path(description.substr(open + 1, close - open - 1));

  const auto line = error.source().begin.line;
  if (description.find("table header") == std::string_view::npos) {
    // A key/value pair: relative to the last table header, or to an inline table on its line.
    std::string prefix = enclosing_table(text, line);
    std::size_t start = 0;
    for (std::size_t number = 1; number < line && start < text.size(); ++number) {
      start = text.find('\n', start);
      start = start == std::string_view::npos ? text.size() : start + 1;
    }
    const std::string_view row =
        text.substr(start, std::min(text.find('\n', start), text.size()) - start);
    const auto brace = row.find('{');
    const auto equals = row.find('=');
    if (brace != std::string_view::npos && equals != std::string_view::npos && equals < brace) {
      std::string inline_key;
      for (const char c : util::trim(row.substr(0, equals))) {
        if (c != '"' && c != '\'') inline_key.push_back(c);
      }
      prefix = prefix.empty() ? inline_key : prefix + "." + inline_key;
    }
    if (!prefix.empty()) path = prefix + "." + path;
  }

  const auto dot = path.rfind('.');
  if (dot == std::string::npos) return "duplicate key `" + path + "` in document root";
  return "duplicate key `" + path.substr(dot + 1) + "` in table `" + path.substr(0, dot) + "`";
}

// toml++'s description with quoted excerpts of the input dropped: an over-long number or a
// broken value may be part of a secret.
std::string clean_description(std::string_view description) {
  std::string out;
  for (std::size_t i = 0; i < description.size(); ++i) {
    if (description[i] == '\'') {
      const auto close = description.find('\'', i + 1);
      if (close != std::string_view::npos && close - i - 1 > 2) {
        out += "value";
        i = close;
        continue;
      }
    }
    out.push_back(description[i]);
  }
  return out;
}

}  // namespace

NodePtr parse_toml(std::string_view text) {
  TomlDepthScan(text).run();
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const std::string message =
        duplicate_key_message(error, text).value_or(clean_description(error.description()));
    throw Error(message + describe_mark(to_mark(error.source().begin)));
  }
  auto root = convert_table(table, 0);
  root->mark = root->end_mark = {1, 1};
  return root;
}

}  // namespace kovra::config
