#include "control/pubsub/local_socket/frames.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/base64.h"
#include "util/error.h"
#include "util/text.h"

namespace kovra::control::pubsub::local_socket {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t clean = 0;  // start of the run of characters that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(clean, i - clean));
    clean = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(clean));
  out.push_back('"');
}

void check_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) throw Error("frame text is not valid UTF-8");
}

// Builds a body member by member: {"type":"...","name":value,...}.
class BodyWriter {
 public:
  BodyWriter(std::string& out, std::string_view type) : out_(out) {
    out_.append("{\"type\":\"").append(type).append("\"");
  }
  // Continues a body that `out` has begun.
  explicit BodyWriter(std::string& out) : out_(out) {}
  BodyWriter& text(std::string_view name, std::string_view value) {
    check_text(value);
    out_.append(",\"").append(name).append("\":");
    append_json_string(out_, value);
    return *this;
  }
  BodyWriter& number(std::string_view name, std::uint64_t value) {
    out_.append(",\"").append(name).append("\":");
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  void finish() { out_.push_back('}'); }

 private:
  std::string& out_;
};

void append_body(std::string& out, const ClientFrame& frame) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ClientFrame::Publish>) {
          BodyWriter(out, "publish")
              .number("request_id", kind.request_id)
              .text("topic", kind.topic)
              .text("payload_b64", kind.payload_b64)
              .finish();
        } else {
          BodyWriter(out, "subscribe")
              .number("request_id", kind.request_id)
              .text("topic", kind.topic)
              .text("subscription", kind.subscription)
              .finish();
        }
      },
      frame.kind);
}

void append_body(std::string& out, const ServerFrame& frame) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ServerFrame::Ack>) {
          BodyWriter(out, "ack").number("request_id", kind.request_id).finish();
        } else if constexpr (std::is_same_v<Kind, ServerFrame::Error>) {
          BodyWriter(out, "error")
              .number("request_id", kind.request_id)
              .text("message", kind.message)
              .finish();
        } else {
          BodyWriter(out, "delivery")
              .text("topic", kind.topic)
              .text("payload_b64", kind.payload_b64)
              .finish();
        }
      },
      frame.kind);
}

// Appends a frame whose body `append(out)` writes; on a failure `out` is left as it was.
template <typename AppendBody>
void append_framed(std::string& out, AppendBody append) {
  const std::size_t start = out.size();
  out.append(4, '\0');
  try {
    append(out);
  } catch (...) {
    out.resize(start);
    throw;
  }
  const std::size_t length = out.size() - start - 4;
  if (length > kMaxFrameBytes) {
    out.resize(start);
    throw Error("frame too large: {}", length);
  }
  out[start] = static_cast<char>(length >> 24);
  out[start + 1] = static_cast<char>(length >> 16);
  out[start + 2] = static_cast<char>(length >> 8);
  out[start + 3] = static_cast<char>(length);
}

template <typename Frame>
void append_whole_frame(std::string& out, const Frame& frame) {
  append_framed(out, [&frame](std::string& body) { append_body(body, frame); });
}

// ---------------------------------------------------------------------------------------------
// Reading

// The members that any variant of either family has; "type" first.
enum Member : std::size_t { kType, kRequestId, kTopic, kPayloadB64, kSubscription, kMessage };
constexpr std::array<std::string_view, 6> kMemberNames = {"type",        "request_id",   "topic",
                                                          "payload_b64", "subscription", "message"};

// What one top-level member held: a string, an unsigned integer, or something else (described
// for the error text).
struct MemberValue {
  int count = 0;
  std::variant<std::monostate, std::string, std::uint64_t> value;
  std::string other;  // the JSON type of a value that is neither, e.g. "floating point `1.5`"
};

// A strict JSON reader (RFC 8259) for frame bodies: one object whose top-level members are
// collected into `members`; nested values are checked and skipped. Bodies carry payloads of up
// to 32 MiB, so strings are copied in runs rather than character by character.
class FrameReader {
 public:
  explicit FrameReader(std::string_view body) : text_(body) {}

  std::array<MemberValue, kMemberNames.size()> members;

  void read() {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() != '{') {
      fail(fmt::format("invalid type: {}, expected a frame object", describe_value_start()));
    }
    ++pos_;
    skip_space();
    if (!consume('}')) {
      for (;;) {
        skip_space();
        if (at_end() || peek() != '"') fail("key must be a string");
        std::string key = read_string();
        MemberValue* member = nullptr;
        for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
          if (key == kMemberNames[i]) {
            member = &members[i];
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
    if (!at_end()) fail("trailing characters");
  }

 private:
  static constexpr int kMaxDepth = 128;

  [[noreturn]] void fail(std::string_view what) const {
    throw Error("{} at offset {}", what, pos_);
  }

  bool at_end() const { return pos_ >= text_.size(); }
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

  void read_member_value(MemberValue* member) {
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
        member->value = std::monostate{};
        const bool integral = literal.find_first_of(".eE") == literal.npos;
        member->other = fmt::format("{} `{}`", integral ? "integer" : "floating point", literal);
      }
      return;
    }
    const std::size_t start = pos_;
    skip_value(1);
    if (member) {
      member->value = std::monostate{};
      member->other = c == '{'   ? "map"
                      : c == '[' ? "sequence"
                                 : std::string(text_.substr(start, pos_ - start));
    }
  }

  // Checks and passes over one value of any kind.
  void skip_value(int depth) {
    if (depth > kMaxDepth) fail("recursion limit exceeded");
    if (at_end()) fail("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      skip_string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      read_number();
    } else if (c == '{' || c == '[') {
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
    if (consume('0')) {
      if (!at_end() && peek() >= '0' && peek() <= '9') fail("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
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
      return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0u;
    };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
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
  std::size_t pos_ = 0;
};

FrameReader read_members(std::string_view body) {
  FrameReader reader(body);
  reader.read();
  return reader;
}

MemberValue& required(FrameReader& sax, Member member) {
  MemberValue& value = sax.members[member];
  if (value.count == 0) throw Error("missing field `{}`", kMemberNames[member]);
  if (value.count > 1) throw Error("duplicate field `{}`", kMemberNames[member]);
  return value;
}

std::string take_text(FrameReader& sax, Member member) {
  MemberValue& value = required(sax, member);
  if (auto* text = std::get_if<std::string>(&value.value)) return std::move(*text);
  const std::string found = std::holds_alternative<std::uint64_t>(value.value)
                                ? fmt::format("integer `{}`", std::get<std::uint64_t>(value.value))
                                : value.other;
  throw Error("invalid type: {}, expected a string for field `{}`", found, kMemberNames[member]);
}

std::uint64_t take_request_id(FrameReader& sax) {
  const MemberValue& value = required(sax, kRequestId);
  if (const auto* number = std::get_if<std::uint64_t>(&value.value)) return *number;
  const std::string found =
      std::holds_alternative<std::string>(value.value) ? std::string("string") : value.other;
  throw Error(
      "invalid type: {}, expected an integer from 0 to 18446744073709551615 for field "
      "`request_id`",
      found);
}

// The text of "type"; the caller matches it against its family's names.
std::string take_type(FrameReader& sax) {
  const MemberValue& value = required(sax, kType);
  const auto* text = std::get_if<std::string>(&value.value);
  if (text == nullptr) throw Error("invalid type for field `type`: expected a string");
  return *text;
}

}  // namespace

std::string encode_body(const ClientFrame& frame) {
  std::string out;
  append_body(out, frame);
  return out;
}

std::string encode_body(const ServerFrame& frame) {
  std::string out;
  append_body(out, frame);
  return out;
}

void append_frame(std::string& out, const ClientFrame& frame) { append_whole_frame(out, frame); }

EncodedPublish::EncodedPublish(std::string_view topic, std::string_view payload) {
  // The member order of append_body's publish body, split around the request id.
  BodyWriter(before_id_, "publish");
  before_id_.append(",\"request_id\":");
  BodyWriter{after_id_}.text("topic", topic).text("payload_b64", encode_payload(payload)).finish();
  const std::size_t shortest = before_id_.size() + 1 + after_id_.size();
  if (shortest > kMaxFrameBytes) throw Error("frame too large: {}", shortest);
}

void EncodedPublish::append_to(std::string& out, std::uint64_t request_id) const {
  append_framed(out, [&](std::string& body) {
    body.append(before_id_);
    fmt::format_to(std::back_inserter(body), "{}", request_id);
    body.append(after_id_);
  });
}
void append_frame(std::string& out, const ServerFrame& frame) { append_whole_frame(out, frame); }

ClientFrame decode_client_frame(std::string_view body) {
  FrameReader sax = read_members(body);
  const std::string type = take_type(sax);
  if (type == "publish") {
    ClientFrame::Publish publish;
    publish.request_id = take_request_id(sax);
    publish.topic = take_text(sax, kTopic);
    publish.payload_b64 = take_text(sax, kPayloadB64);
    return ClientFrame{std::move(publish)};
  }
  if (type == "subscribe") {
    ClientFrame::Subscribe subscribe;
    subscribe.request_id = take_request_id(sax);
    subscribe.topic = take_text(sax, kTopic);
    subscribe.subscription = take_text(sax, kSubscription);
    return ClientFrame{std::move(subscribe)};
  }
  throw Error("unknown variant `{}`, expected `publish` or `subscribe`", type);
}

ServerFrame decode_server_frame(std::string_view body) {
  FrameReader sax = read_members(body);
  const std::string type = take_type(sax);
  if (type == "ack") return ServerFrame{ServerFrame::Ack{take_request_id(sax)}};
  if (type == "error") {
    ServerFrame::Error error;
    error.request_id = take_request_id(sax);
    error.message = take_text(sax, kMessage);
    return ServerFrame{std::move(error)};
  }
  if (type == "delivery") {
    ServerFrame::Delivery delivery;
    delivery.topic = take_text(sax, kTopic);
    delivery.payload_b64 = take_text(sax, kPayloadB64);
    return ServerFrame{std::move(delivery)};
  }
  throw Error("unknown variant `{}`, expected one of `ack`, `error`, `delivery`", type);
}

namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string debug_text(const ServerFrame& frame) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ServerFrame::Ack>) {
          return fmt::format("Ack {{ request_id: {} }}", kind.request_id);
        } else if constexpr (std::is_same_v<Kind, ServerFrame::Error>) {
          return fmt::format("Error {{ request_id: {}, message: {} }}", kind.request_id,
                             debug_quoted(kind.message));
        } else {
          return fmt::format("Delivery {{ topic: {}, payload_b64: {} }}", debug_quoted(kind.topic),
                             debug_quoted(kind.payload_b64));
        }
      },
      frame.kind);
}

std::string encode_payload(std::string_view bytes) { return util::base64::encode(bytes); }

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Why `text` is not what the strict encoder writes; only called once decoding failed.
std::string describe_base64_fault(std::string_view text) {
  const std::size_t padding_start = text.find('=');
  const std::size_t data_end = padding_start == text.npos ? text.size() : padding_start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=' && i >= data_end) continue;
    if (symbol_value(c) < 0) return fmt::format("Invalid symbol {}, offset {}.", c, i);
    if (i > data_end) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  if (text.size() % 4 != 0) return "Invalid input length";
  const std::size_t padding = text.size() - data_end;
  if (padding > 2) return "Invalid padding";
  if (data_end > 0) {
    const auto last = static_cast<unsigned char>(text[data_end - 1]);
    const int unused_bits = padding == 2 ? 4 : padding == 1 ? 2 : 0;
    if ((symbol_value(last) & ((1 << unused_bits) - 1)) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", last, data_end - 1);
    }
  }
  return "Invalid padding";
}

}  // namespace

std::string decode_payload(std::string_view text) {
  auto bytes = util::base64::decode(text);
  if (!bytes) throw Error(describe_base64_fault(text));
  return std::move(*bytes);
}

}  // namespace kovra::control::pubsub::local_socket
