// JSON into the neutral tree, over nlohmann's SAX parser (its DOM keeps one value per key and
// no positions). Positions come from counting the characters the parser has taken.

#include <nlohmann/json.hpp>

#include <array>
#include <iterator>

#include "config/document.h"
#include "util/error.h"
#include "util/json.h"

namespace kovra::config {
namespace {

// A character iterator that counts how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `consumed` points to a counter owned by the caller, which must outlive the iterator. Copies
  // share that counter, so progress stays visible outside even when the parser advances a copy of
  // its own; it also means the text may be walked just once per counter.
  CountingIterator(const char* position, std::size_t* consumed)
      : position_(position), consumed_(consumed) {}

  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    ++position_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    // Going through the prefix form keeps a step counted once.
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }
  bool operator!=(const CountingIterator& other) const { return position_ != other.position_; }

 private:
  const char* position_;
  std::size_t* consumed_;
};

// Turns byte offsets into line and column, walking forward from the last offset asked for.
class MarkTracker {
 public:
  explicit MarkTracker(std::string_view text) : text_(text) {}

  Mark at(std::size_t offset) {
    if (offset < offset_) offset_ = 0, line_ = 1, line_start_ = 0;
    for (; offset_ < offset && offset_ < text_.size(); ++offset_) {
      if (text_[offset_] == '\n') ++line_, line_start_ = offset_ + 1;
    }
    return {line_, offset - line_start_ + 1};
  }

 private:
  std::string_view text_;
  // Invariant: `line_` and `line_start_` describe the line that holds `offset_`, with the newlines
  // before `offset_` already counted.
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// nlohmann's names of the tokens it may say it expected.
constexpr std::array<std::string_view, 16> kTokenNames = {"<uninitialized>",
                                                          "true literal",
                                                          "false literal",
                                                          "null literal",
                                                          "string literal",
                                                          "number literal",
                                                          "'['",
                                                          "'{'",
                                                          "']'",
                                                          "'}'",
                                                          "':'",
                                                          "','",
                                                          "<parse error>",
                                                          "end of input",
                                                          "'[', '{', or a literal",
                                                          "unknown token"};

// nlohmann's message without its prefix and without the "last read" excerpt of the input, which
// may be part of a secret.
std::string clean_message(std::string_view what) {
  constexpr std::string_view kAt = "parse error at line ";
  std::string_view message = what;
  // Messages without a position, such as the one for number overflow, lose just the bracketed
  // exception id.
  if (const auto at = message.find(kAt); at != std::string_view::npos) {
    message.remove_prefix(at + kAt.size());
    if (const auto colon = message.find(": "); colon != std::string_view::npos) {
      message.remove_prefix(colon + 2);
    }
  } else if (const auto bracket = message.find("] "); bracket != std::string_view::npos) {
    message.remove_prefix(bracket + 2);
  }

  std::string_view expected;
  constexpr std::string_view kExpected = "; expected ";
  // The excerpt is input text and may itself contain "; expected ". So the last occurrence is
  // taken, and its tail is kept only when it equals a known token name exactly; otherwise input
  // could slip into the message.
  if (const auto last = message.rfind(kExpected); last != std::string_view::npos) {
    const std::string_view name = message.substr(last + kExpected.size());
    for (const auto token : kTokenNames) {
      if (name == token) expected = message.substr(last);
    }
  }
  std::string_view main = message;
  if (const auto read = main.find("; last read: "); read != std::string_view::npos) {
    main = main.substr(0, read);
  } else if (!expected.empty()) {
    // Without an excerpt, `expected` is still the end of `main`; it is cut off here because it is
    // appended again at the return.
    main = main.substr(0, main.size() - expected.size());
  }
  // "number overflow parsing '...'" quotes the number itself.
  constexpr std::string_view kOverflow = "number overflow parsing";
  if (const auto overflow = main.find(kOverflow); overflow != std::string_view::npos) {
    main = main.substr(0, overflow + kOverflow.size());
  }
  return std::string(main) + std::string(expected);
}

// Used by `number_end` to tell whether the text's last character still belongs to a number.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Receives the parser's events and grows the tree from them. `stack_` holds the open containers,
// innermost last; a finished value goes into the top one, or becomes the root when none is open. A
// handler that returns false stops the parse, and `error_` then holds the message if one was set.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed)
      : text_(text), consumed_(consumed), marks_(text) {}

  NodePtr root() const { return root_; }
  const std::optional<std::string>& error() const { return error_; }

  bool null() override { return scalar(Node::Kind::null); }
  bool boolean(bool value) override {
    auto node = make(Node::Kind::boolean, last_char());
    node->boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    // "-0" arrives here with the value 0 and is therefore stored as unsigned, which keeps
    // `negative_integer` strictly below zero.
    auto node =
        make(value < 0 ? Node::Kind::negative_integer : Node::Kind::unsigned_integer, number_end());
    if (value < 0) {
      node->negative_integer = value;
    } else {
      node->unsigned_integer = static_cast<std::uint64_t>(value);
    }
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    auto node = make(Node::Kind::unsigned_integer, number_end());
    node->unsigned_integer = value;
    return add(std::move(node));
  }
  // Integers too wide for 64 bits also arrive here, so 18446744073709551616 becomes a floating
  // node.
  bool number_float(number_float_t value, const string_t&) override {
    auto node = make(Node::Kind::floating, number_end());
    node->floating = value;
    return add(std::move(node));
  }
  bool string(string_t& value) override {
    auto node = make(Node::Kind::string, last_char());
    node->text = std::move(value);
    return add(std::move(node));
  }
  bool binary(binary_t&) override { return false; }  // not produced by the JSON parser

  bool start_object(std::size_t) override { return open(Node::Kind::map); }
  bool key(string_t& value) override {
    auto node = make(Node::Kind::string, last_char());
    node->text = std::move(value);
    // The key waits in its object's frame until the value arrives and `add` pairs them. The parser
    // reports keys only inside an open object, so the stack is not empty.
    stack_.back().pending_key = std::move(node);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::sequence); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // `position` counts the characters read, so the offending one sits at offset `position - 1`.
    error_ =
        clean_message(error.what()) + describe_mark(marks_.at(position > 0 ? position - 1 : 0));
    return false;
  }

 private:
  struct Frame {
    // Non-const so that it can still be filled; the parent already holds the same node as a
    // pointer to const.
    std::shared_ptr<Node> node;
    NodePtr pending_key;
  };

  std::size_t last_char() const { return *consumed_ > 0 ? *consumed_ - 1 : 0; }

  // The parser reads one character past a number unless the number ends the text.
  std::size_t number_end() const {
    // In "[7]" the parser has taken the bracket too when it reports 7, so consumed is 3 and the
    // digit is at 3 - 2 = 1. In "7" nothing follows, consumed is 1 and the digit is at 0. In "7 "
    // the last character is not part of a number, so the first rule applies again.
    const std::size_t consumed = *consumed_;
    if (consumed == text_.size() && consumed > 0 && is_number_char(text_[consumed - 1])) {
      return consumed - 1;
    }
    return consumed >= 2 ? consumed - 2 : 0;
  }

  std::shared_ptr<Node> make(Node::Kind kind, std::size_t offset) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->mark = node->end_mark = marks_.at(offset);
    return node;
  }

  bool scalar(Node::Kind kind) { return add(make(kind, last_char())); }

  bool open(Node::Kind kind) {
    auto node = make(kind, last_char());
    // Tested before the push: with a bound of 128, the 129th open container is refused, and the
    // mark points at its opening bracket.
    if (stack_.size() >= max_nesting()) {
      error_ = util::nested_too_deep_message("JSON", max_nesting()) + describe_mark(node->mark);
      return false;
    }
    // The node must join its parent before it is pushed, otherwise it would be added to itself.
    // Passing a copy of the pointer keeps `node` usable for the frame.
    add(node);
    stack_.push_back({std::move(node), nullptr});
    return true;
  }

  bool close() {
    stack_.back().node->end_mark = marks_.at(last_char());
    stack_.pop_back();
    return true;
  }

  bool add(NodePtr node) {
    if (stack_.empty()) {
      root_ = std::move(node);
    } else if (Frame& top = stack_.back(); top.node->kind == Node::Kind::sequence) {
      top.node->items.push_back(std::move(node));
    } else {
      top.node->entries.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key = nullptr;
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  MarkTracker marks_;
  NodePtr root_;
  std::vector<Frame> stack_;
  std::optional<std::string> error_;
};

}  // namespace

NodePtr parse_json(std::string_view text) {
  // Shared by the iterators, which advance it, and the builder, which reads it to place marks. It
  // has to stay alive until parsing ends.
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  const CountingIterator begin(text.data(), &consumed);
  const CountingIterator end(text.data() + text.size(), &consumed);
  const bool parsed =
      nlohmann::json::sax_parse(begin, end, &builder, nlohmann::json::input_format_t::json, true);
  // The fallback covers a handler that stopped the parse without setting a message.
  if (!parsed) throw Error(builder.error().value_or("JSON parse error"));
  return builder.root();
}

}  // namespace kovra::config
