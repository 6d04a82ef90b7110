// YAML into the neutral tree, over yaml-cpp's event parser (its node API merges repeated keys
// and forgets how a scalar was written, both of which the readers need).

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <unordered_map>

#include "config/document.h"
#include "util/error.h"
#include "util/json.h"

namespace kovra::config {
namespace {

// A tag such as `!!int` reaches the handler already expanded, as this prefix followed by `int`.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool is_null_form(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Empty text is refused, so a bare "+" or "-", once its sign is removed, does not pass for a
// decimal integer.
bool all_of(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_form(std::string_view text) {
  // One index moves through the whole text, and the form holds only if it ends at the last
  // character: ".5", "1." and "1e+3" pass, while ".", "1e" and "1.2.3" do not. Plain integers pass
  // too, so callers must test for those first.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_decimal_digit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      // The count is ignored because digits after the point are optional once some stand before
      // it.
      digits();
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

double parse_float(std::string_view text) {
  std::string_view number = text;
  // std::from_chars takes a leading "-" but not a leading "+".
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc{} && end == number.data() + number.size()) return value;
  // Out of range: strtod gives the infinity or the zero that the text stands for.
  return std::strtod(std::string(number).c_str(), nullptr);
}

// `digits` must come without sign or base prefix. A value that does not fit is not an error: the
// node keeps its integer kind and is marked big_integer, and its digits can still be read from
// node.text. For example 18446744073709551616, which is 2^64, overflows the unsigned 64-bit range
// and sets the flag.
void set_integer(Node& node, std::string_view digits, int base, bool negative) {
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  const bool fits = error == std::errc{} && end == digits.data() + digits.size();
  if (!negative) {
    node.kind = Node::Kind::unsigned_integer;
    node.unsigned_integer = magnitude;
    node.big_integer = !fits;
    return;
  }
  if (fits && magnitude == 0) {  // "-0" is zero
    node.kind = Node::Kind::unsigned_integer;
    return;
  }
  node.kind = Node::Kind::negative_integer;
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  if (fits && magnitude <= kMostNegative) {
    // The negation is done in unsigned arithmetic because a magnitude of 2^63 has no positive
    // int64 counterpart. It wraps to the bit pattern of -9223372036854775808, the lowest value
    // that fits; -9223372036854775809 goes to the branch below.
    node.negative_integer = static_cast<std::int64_t>(0 - magnitude);
  } else {
    node.big_integer = true;
  }
}

// The typed reading of a plain scalar by the YAML 1.2 core schema.
void resolve_plain(Node& node) {
  // The tests run from narrow to wide, and their order matters. The null test also takes empty
  // text, which is why the later calls to front() have a character to read. The view points into
  // node.text, so the text must not change while it is in use.
  const std::string_view text = node.text;
  if (is_null_form(text)) {
    node.kind = Node::Kind::null;
    return;
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    node.kind = Node::Kind::boolean;
    node.boolean = true;
    return;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    node.kind = Node::Kind::boolean;
    return;
  }
  // A prefix needs at least one digit and takes no sign: "0x1F" is 31, but "0x" and "-0x1F" end up
  // as strings.
  if (text.size() > 2 && text.substr(0, 2) == "0x" && all_of(text.substr(2), is_hex_digit)) {
    set_integer(node, text.substr(2), 16, false);
    return;
  }
  if (text.size() > 2 && text.substr(0, 2) == "0o" && all_of(text.substr(2), is_octal_digit)) {
    set_integer(node, text.substr(2), 8, false);
    return;
  }
  {
    // Leading zeros do not mean octal here: "007" is read in base 10 as 7, while "0o17" was
    // already taken above as 15.
    std::string_view digits = text;
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (all_of(digits, is_decimal_digit)) {
      set_integer(node, digits, 10, negative);
      return;
    }
  }
  // This must follow the integer test, since "12" also has the float form and would lose its
  // integer kind.
  if (is_float_form(text)) {
    node.kind = Node::Kind::floating;
    node.floating = parse_float(text);
    return;
  }
  std::string_view unsigned_text = text;
  bool negative = false;
  if (unsigned_text.front() == '+' || unsigned_text.front() == '-') {
    negative = unsigned_text.front() == '-';
    unsigned_text.remove_prefix(1);
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    node.kind = Node::Kind::floating;
    node.floating = negative ? -HUGE_VAL : HUGE_VAL;
    return;
  }
  // The whole text is compared, not the part after the sign, so "-.nan" stays a string although
  // "-.inf" is a number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    node.kind = Node::Kind::floating;
    node.floating = std::nan("");
    return;
  }
  node.kind = Node::Kind::string;
}

Mark to_mark(const YAML::Mark& mark) {
  // yaml-cpp counts lines and columns from 0, while Mark counts from 1. A null mark becomes an
  // empty Mark instead of a shifted one.
  if (mark.is_null()) return {};
  return {static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1};
}

[[noreturn]] void fail_nesting(const YAML::Mark& mark) {
  throw Error(util::nested_too_deep_message("YAML", max_nesting()) + describe_mark(to_mark(mark)));
}

// Turns parser events into nodes. stack_ holds the open containers, innermost last; a scalar, null
// or alias goes into the top one, and a container is attached to its parent when it opens and
// filled afterwards. Heights, tag flags and container anchors are settled only on closing. State
// is not reset between documents, so one builder serves one document.
class TreeBuilder : public YAML::EventHandler {
 public:
  // `text` is the document without a byte-order mark; yaml-cpp's positions count its bytes.
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  NodePtr root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // This must come before pending_null_ is replaced. With `a:` on one line and `~: 1` on the
    // next, the empty value first reads "~" from the key's position; the key's own event then
    // clears it.
    node_starts_at(mark);
    auto node = std::make_shared<Node>();
    node->plain = true;
    node->mark = node->end_mark = to_mark(mark);
    // yaml-cpp reports "~", "null" and an empty value alike. The written form matters (an empty
    // value reads as an empty section, "~" does not), so it is taken from the text at the
    // mark. An empty value borrows the mark of whatever follows it; that case is caught when
    // the next node turns up at the same place.
    const std::size_t pos = static_cast<std::size_t>(std::max(mark.pos, 0));
    const std::string_view rest = pos < text_.size() ? text_.substr(pos) : std::string_view{};
    for (const std::string_view form : {"~", "null", "Null", "NULL"}) {
      // Only a prefix is compared, so an empty value followed by the key `nullable` matches "null"
      // for a moment, until that key's event clears it.
      if (rest.substr(0, form.size()) == form) {
        node->text = std::string(form);
        break;
      }
    }
    pending_null_ = node;
    pending_null_pos_ = pos;
    add(node, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    node_starts_at(mark);
    // Containers enter anchors_ in close(), so a lookup made from inside the anchored container
    // finds nothing.
    const auto found = anchors_.find(anchor);
    // An alias of a node that is still open would make the tree a cycle.
    if (found == anchors_.end()) fail_nesting(mark);
    // A chain of aliases, each naming a container that holds the one before, nests as deep as
    // it is long without any nesting in the text.
    const auto& [node, height] = found->second;
    // With 3 containers open, an alias of a container of height 2 reaches depth 5. Reaching the
    // limit exactly is allowed, as in open(), and an aliased scalar has height 0 and adds no
    // depth.
    if (stack_.size() + height > max_nesting()) fail_nesting(mark);
    // The tree shares the anchored node and makes no copy, so the node keeps the mark of the place
    // where it was defined.
    add_existing(node, height);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    node_starts_at(mark);
    auto node = std::make_shared<Node>();
    node->text = value;
    node->mark = node->end_mark = to_mark(mark);
    // yaml-cpp reports "?" for an untagged plain scalar and "!" for an untagged quoted one, so a
    // quoted "5" stays a string.
    if (tag == "?") {
      node->plain = true;
      resolve_plain(*node);
    } else if (tag == "!") {
      node->kind = Node::Kind::string;
    } else if (tag.rfind(kCoreTagPrefix, 0) == 0) {
      const std::string_view suffix = std::string_view(tag).substr(kCoreTagPrefix.size());
      if (suffix == "null") {
        node->kind = Node::Kind::null;
        // `!!null foo` still becomes a null node, with the mismatch recorded in this flag and not
        // thrown here.
        node->bad_null_tag = !is_null_form(value);
      } else if (suffix == "bool" || suffix == "int" || suffix == "float") {
        // The text decides the kind, not the tag: `!!int 1.5` becomes a floating node and `!!bool
        // abc` a string.
        resolve_plain(*node);
      } else {
        node->kind = Node::Kind::string;
      }
    } else {
      node->kind = Node::Kind::string;
      // Any other tag, such as `!Name`, marks the node and leaves its text untyped, even if it
      // looks like a number.
      node->enum_tag = node->contains_enum_tag = true;
    }
    add(node, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, Node::Kind::sequence);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, Node::Kind::map);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
    // A map's key that still waits for its value; null between entries and in sequences.
    NodePtr pending_key;
    std::size_t height = 1;  // the containers on the longest path down from `node`, itself included
  };

  // Each node event calls this first. A null whose position equals the start of the next node had
  // no text of its own, so the borrowed form is erased. The pending null is dropped either way,
  // because only the very next node can share its position.
  void node_starts_at(const YAML::Mark& mark) {
    if (pending_null_ && mark.pos >= 0 && static_cast<std::size_t>(mark.pos) == pending_null_pos_) {
      pending_null_->text.clear();
    }
    pending_null_.reset();
  }

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
            Node::Kind kind) {
    node_starts_at(mark);
    // The size is taken before the push, so it counts the containers around this one.
    if (stack_.size() >= max_nesting()) fail_nesting(mark);
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->mark = node->end_mark = to_mark(mark);
    const bool core = tag == "?" || tag == "!" || tag.rfind(kCoreTagPrefix, 0) == 0;
    node->enum_tag = node->contains_enum_tag = !core;
    // The parent must still be on top of the stack here, so the node is added before its own frame
    // is pushed.
    add_existing(node);
    stack_.push_back({std::move(node), anchor, nullptr});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Node& node = *frame.node;
    // Children are complete by now, aliased ones included, so one level of flags is enough to
    // carry a tag up from any depth.
    for (const auto& item : node.items) node.contains_enum_tag |= item->contains_enum_tag;
    for (const auto& [key, value] : node.entries) {
      node.contains_enum_tag |= key->contains_enum_tag || value->contains_enum_tag;
    }
    if (frame.anchor != YAML::NullAnchor) anchors_[frame.anchor] = {frame.node, frame.height};
    // For `[[1]]` the inner sequence closes with height 1, which raises the outer one to 2.
    if (!stack_.empty()) stack_.back().height = std::max(stack_.back().height, frame.height + 1);
  }

  void add(const std::shared_ptr<Node>& node, YAML::anchor_t anchor) {
    // A leaf is complete at once, so its anchor can be used from the next event on.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {node, 0};
    add_existing(node);
  }

  // Adds `node`, `height` containers deep, to the open container (a container being opened
  // counts when it closes).
  void add_existing(NodePtr node, std::size_t height = 0) {
    // With no container open, the node is the document's root.
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    top.height = std::max(top.height, height + 1);
    if (top.node->kind == Node::Kind::sequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.pending_key) {
      top.pending_key = std::move(node);
    } else {
      // Nodes in a map arrive as key, value, key, value. Entries are appended without comparing
      // keys, so repeated keys survive in document order for the readers to judge.
      top.node->entries.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key = nullptr;
    }
  }

  std::string_view text_;
  NodePtr root_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::pair<NodePtr, std::size_t>> anchors_;  // node, height
  // Points at the same node the tree holds, so clearing its text changes the tree.
  std::shared_ptr<Node> pending_null_;
  std::size_t pending_null_pos_ = 0;
};

// Receives a second document only to learn that there is one.
class DiscardingHandler : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

NodePtr parse_yaml(std::string_view text) {
  std::istringstream input{std::string(text)};
  // The stream keeps the byte-order mark, but the builder gets the text without it, so that
  // mark.pos indexes the right byte. `body` is a view, so `text` must outlive the parsing.
  const std::string_view body =
      text.substr(0, kUtf8Bom.size()) == kUtf8Bom ? text.substr(kUtf8Bom.size()) : text;
  YAML::Parser parser(input);
  TreeBuilder builder(body);
  try {
    // False means that there was no document at all, as with empty input or comments alone.
    if (!parser.HandleNextDocument(builder)) throw Error("EOF while parsing a value");
  } catch (const YAML::Exception& error) {
    throw Error(error.msg + describe_mark(to_mark(error.mark)));
  }

  bool another = false;
  try {
    DiscardingHandler discard;
    // The same parser continues after the first document, whose tree is already complete in
    // `builder`; with `a: 1`, `---`, `b: 2` this call returns true.
    another = parser.HandleNextDocument(discard);
  } catch (const YAML::Exception&) {
    another = true;  // whatever follows the first document begins a second one
  }
  if (another) {
    throw Error("deserializing from YAML containing more than one document is not supported");
  }
  return builder.root();
}

}  // namespace kovra::config
