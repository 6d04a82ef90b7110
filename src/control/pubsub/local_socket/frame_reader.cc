/*
 * Turns one frame body into a FrameMembers table, checking the whole body as strict JSON on the
 * way. A single cursor, pos_, moves forward through a view of the body: read() walks the top-level
 * object, matches each key against kFrameMemberNames and stores strings and unsigned 64-bit
 * integers as values, while other kinds leave only a description. Members with unknown names and
 * nested values are parsed by the same rules but not kept. The first violation throws Error with
 * the byte offset reached, so read_frame_members returns a table only for a body that parsed to
 * its end.
 */
#include "control/pubsub/local_socket/frame_reader.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/error.h"
#include "util/json.h"

namespace kovra::control::pubsub::local_socket {
namespace {

// A strict JSON reader (RFC 8259) for frame bodies: one object whose top-level members are
// collected into `members`; nested values are checked and skipped. Bodies carry payloads of up
// to 32 MiB, so strings are copied in runs rather than character by character.
class FrameReader {
 public:
  // The reader keeps a view, so the bytes behind `body` must stay alive and unchanged until read()
  // returns. The depth limit is fetched once here and holds for the whole parse.
  explicit FrameReader(std::string_view body) : text_(body), max_depth_(util::json_max_depth()) {}

  // Indexed in step with kFrameMemberNames: entry i describes the member named by entry i there.
  FrameMembers members;

  // Meant for one call per reader: the cursor is not rewound, so a second call after a success
  // would find the end of the text and fail.
  void read() {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() != '{') {
      fail(fmt::format("invalid type: {}, expected a frame object", describe_value_start()));
    }
    ++pos_;
    skip_space();
    // An empty object is accepted here. Past this point a key is required, also after each comma,
    // so `{"x":1,}` fails with "key must be a string".
    if (!consume('}')) {
      for (;;) {
        skip_space();
        if (at_end() || peek() != '"') fail("key must be a string");
        std::string key = read_string();
        FrameMemberValue* member = nullptr;
        for (std::size_t i = 0; i < kFrameMemberNames.size(); ++i) {
          if (key == kFrameMemberNames[i]) {
            member = &members[i];
            // Counted before the value is read and whatever its kind, so a null member also
            // counts. A repeated name raises the count again and its later value replaces the
            // earlier one.
            ++member->count;
            break;
          }
        }
        skip_space();
        if (!consume(':')) fail("expected `:`");
        skip_space();
        read_member_value(member);
        skip_space();
        if (consume(',')) continue;
        if (consume('}')) break;
        fail("expected `,` or `}`");
      }
    }
    skip_space();
    // Only whitespace may follow the closing brace; a second object in the same body is refused.
    if (!at_end()) fail("trailing characters");
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw Error("{} at offset {}", what, pos_);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs !at_end(), since the view is indexed without a bounds check; callers test for the end
  // first.
  char peek() const { return text_[pos_]; }
  bool consume(char c) {
    if (!at_end() && peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Serves only the error text for a body that does not start with `{`. Numbers and malformed
  // input share the default wording, as nothing has been parsed yet.
  std::string describe_value_start() const {
    switch (peek()) {
      case '[':
        return "sequence";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      default:
        return "a value that is not an object";
    }
  }

  // `member` is null for an unknown name; the value is still checked and the cursor still moves
  // past it.
  void read_member_value(FrameMemberValue* member) {
    if (at_end()) fail("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      std::string text = read_string();
      if (member) member->value = std::move(text);
      return;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos_;
      const std::optional<std::uint64_t> number = read_number();
      if (!member) return;
      const std::string_view literal = text_.substr(start, pos_ - start);
      if (number) {
        member->value = *number;
      } else {
        // The number is valid JSON but not an unsigned 64-bit integer, so its literal is kept as
        // text: `-5` becomes "integer `-5`" and `1.0` becomes "floating point `1.0`". The
        // monostate also clears a value left by an earlier duplicate.
        member->value = std::monostate{};
        const bool integral = literal.find_first_of(".eE") == literal.npos;
        member->other = fmt::format("{} `{}`", integral ? "integer" : "floating point", literal);
      }
      return;
    }
    const std::size_t start = pos_;
    // Depth starts at 1 because the frame object itself is already open.
    skip_value(1);
    if (member) {
      member->value = std::monostate{};
      // For true, false and null the description is the word itself, cut from the text that
      // skip_value just passed.
      member->other = c == '{'   ? "map"
                      : c == '[' ? "sequence"
                                 : std::string(text_.substr(start, pos_ - start));
    }
  }

  // Checks and passes over one value of any kind; `depth` containers are open around it.
  void skip_value(std::size_t depth) {
    if (at_end()) fail("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      skip_string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      read_number();
    } else if (c == '{' || c == '[') {
      // Tested before descending, which bounds the recursion and so the stack use. With a limit of
      // 3, `{"x":[[1]]}` passes, but one more array inside would arrive with depth 3 and fail.
      if (depth >= max_depth_) fail(util::nested_too_deep_message("JSON", max_depth_));
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      skip_space();
      if (consume(close)) return;
      for (;;) {
        skip_space();
        if (c == '{') {
          if (at_end() || peek() != '"') fail("key must be a string");
          skip_string();
          skip_space();
          if (!consume(':')) fail("expected `:`");
          skip_space();
        }
        // A trailing comma in an array is caught here: in `[1,]` the call meets `]` and fails with
        // "expected value".
        skip_value(depth + 1);
        skip_space();
        if (consume(',')) continue;
        if (consume(close)) return;
        fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    } else if (!literal("true") && !literal("false") && !literal("null")) {
      fail("expected value");
    }
  }

  // Moves the cursor only on a match. It compares a prefix, so `truex` passes here and fails in
  // the caller, which finds `x` where a comma or closing bracket must be.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A JSON number; its value when it is an integer from 0 to 2^64 - 1 ("-0" included).
  std::optional<std::uint64_t> read_number() {
    const bool negative = consume('-');
    if (at_end() || peek() < '0' || peek() > '9') fail("invalid number");
    bool fits = true;
    std::uint64_t value = 0;
    // A leading zero must stand alone in the integer part: `0` and `0.5` pass, `01` fails.
    if (consume('0')) {
      if (!at_end() && peek() >= '0' && peek() <= '9') fail("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        // Tests whether value * 10 + digit would exceed 2^64 - 1 before computing it. After an
        // overflow the value wraps harmlessly: `fits` stays false and the loop goes on only to
        // pass the remaining digits.
        if (value > (UINT64_MAX - digit) / 10) fits = false;
        value = value * 10 + digit;
        ++pos_;
      }
    }
    bool integral = true;
    if (consume('.')) {
      integral = false;
      if (at_end() || peek() < '0' || peek() > '9') fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!consume('+')) consume('-');
      if (at_end() || peek() < '0' || peek() > '9') fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    // An empty result means valid but not representable, never malformed. `1e2` also ends here,
    // because any fraction or exponent rules out an integer whatever its numeric value.
    if (!integral || !fits || (negative && value != 0)) return std::nullopt;
    return value;
  }

  void skip_string() { read_string_into(nullptr); }

  std::string read_string() {
    std::string out;
    read_string_into(&out);
    return out;
  }

  // Reads the string at the position (its opening quote) into `out` when given.
  void read_string_into(std::string* out) {
    ++pos_;  // the opening quote
    for (;;) {
      const std::size_t run = pos_;
      const char* p = text_.data() + pos_;
      const char* const end = text_.data() + text_.size();
      while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
      }
      pos_ = static_cast<std::size_t>(p - text_.data());
      if (out) out->append(text_.substr(run, pos_ - run));
      if (at_end()) fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) fail("control character while parsing a string");
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length();
        if (out) out->append(text_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      read_escape(out);
    }
  }

  // The length of the valid UTF-8 sequence at the position; fails for an invalid one.
  std::size_t utf8_sequence_length() {
    const std::string_view rest = text_.substr(pos_, 4);
    const auto byte = [&](std::size_t i) {
      // Bytes past the end read as 0, which lies below every allowed continuation range, so a
      // sequence cut off by the end of the body fails as invalid.
      return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0u;
    };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed second-byte ranges refuse overlong forms after 0xE0 and 0xF0, and code points
      // above U+10FFFF after 0xF4. Leads 0xC0 and 0xC1 could only start overlong forms and match
      // no branch.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      fail("invalid UTF-8");
    }
    if (byte(1) < low || byte(1) > high) fail("invalid UTF-8");
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) fail("invalid UTF-8");
    }
    return length;
  }

  unsigned read_hex4() {
    // Checked for all four digits at once, so the loop can index without testing for the end.
    if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return value;
  }

  void read_escape(std::string* out) {
    ++pos_;  // the backslash
    if (at_end()) fail("EOF while parsing a string");
    const char c = text_[pos_++];
    char simple = 0;
    switch (c) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        fail("invalid escape");
    }
    if (simple != 0) {
      if (out) out->push_back(simple);
      return;
    }
    char32_t code = read_hex4();
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!literal("\\u")) fail("lone leading surrogate in hex escape");
      const unsigned trail = read_hex4();
      if (trail < 0xDC00 || trail > 0xDFFF) fail("lone leading surrogate in hex escape");
      code = 0x10000 + ((code - 0xD800) << 10) + (trail - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      fail("lone trailing surrogate in hex escape");
    }
    if (out) append_utf8(*out, code);
  }

  // Expects a code point up to U+10FFFF that is not a surrogate; read_escape has combined or
  // refused surrogates before calling.
  static void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  std::string_view text_;
  std::size_t max_depth_;
  // Offset of the next unread byte; it never passes text_.size(), which the substr calls rely on
  // to not throw.
  std::size_t pos_ = 0;
};

}  // namespace

FrameMembers read_frame_members(std::string_view body) {
  FrameReader reader(body);
  reader.read();
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the collected strings would be copied.
  return std::move(reader.members);
}

}  // namespace kovra::control::pubsub::local_socket
