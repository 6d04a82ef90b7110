#include "llm/openai/stream_chunk.h"

#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/usage_json.h"
#include "util/json.h"
#include "util/utf8.h"

namespace kovra::llm::openai {
namespace {

// A member of the usage object: whether it is there, and its value when it is a counter (a
// non-negative integer).
struct Counter {
  bool present = false;
  std::optional<std::uint64_t> value;

  void set(std::optional<std::uint64_t> counter) {
    present = true;
    value = counter;
  }
};

struct UsageFields {
  Counter prompt_tokens, input_tokens, completion_tokens, output_tokens, reasoning_tokens,
      thinking_tokens, total_tokens;
  Counter details_reasoning_tokens;  // completion_tokens_details.reasoning_tokens
};

struct DeltaFields {
  std::optional<std::string> content, reasoning, reasoning_content;
  std::vector<ToolCallDelta> tool_calls;
};

struct ChunkFields {
  std::optional<DeltaFields> delta;  // the first choice's delta, when it is an object
  bool error = false;                // a member "error" that is not null
  std::optional<UsageFields> usage;  // a member "usage" (all absent when it is not an object)
};

// The counters as the whole-response reader takes them (request.cc's extract_usage): the first
// key present counts, 0 when it is not a counter.
ChatUsage usage_of(const UsageFields& fields) {
  const auto first = [](const Counter& a, const Counter& b) -> std::uint64_t {
    if (a.present) return a.value.value_or(0);
    return b.value.value_or(0);
  };
  ChatUsage usage;
  usage.input_tokens = first(fields.prompt_tokens, fields.input_tokens);
  usage.output_tokens = first(fields.completion_tokens, fields.output_tokens);
  if (fields.reasoning_tokens.present || fields.thinking_tokens.present) {
    usage.reasoning_tokens = first(fields.reasoning_tokens, fields.thinking_tokens);
  } else {
    usage.reasoning_tokens = fields.details_reasoning_tokens.value.value_or(0);
  }
  usage.total_tokens = fields.total_tokens.value
                           ? *fields.total_tokens.value
                           : add_counters(usage.input_tokens, usage.output_tokens);
  return usage;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// A recursive-descent reader over one text. Every member function that reads a value starts at
// its first byte (white space already skipped) and returns false when the text is not JSON;
// the containers it opens count against the depth bound.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(util::json_max_depth()) {}

  std::optional<ChunkFields> chunk() {
    // nlohmann skips a byte order mark before the first token, and refuses a partial one.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return std::nullopt;
      }
      p_ += 3;
    }
    skip_space();
    ChunkFields fields;
    const bool read =
        peek('{') ? object([&](std::string_view key) { return top(key, fields); }) : skip_value();
    if (!read) return std::nullopt;
    skip_space();
    // nlohmann takes a NUL byte where a token would start for the end of the input.
    if (p_ != end_ && *p_ != '\0') return std::nullopt;
    return fields;
  }

 private:
  bool peek(char c) const { return p_ != end_ && *p_ == c; }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  void open() {
    if (depth_ >= max_depth_) throw util::JsonTooDeep(max_depth_);
    ++depth_;
  }

  // An object at p_, each member's value read by `member(key)` (which starts at the value).
  template <typename Member>
  bool object(Member&& member) {
    open();
    ++p_;
    skip_space();
    if (peek('}')) {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      std::string_view name;
      if (!peek('"') || !key(name)) return false;
      skip_space();
      if (!peek(':')) return false;
      ++p_;
      skip_space();
      // `member` looks at the key before it reads the value, which may reuse key_.
      if (!member(name)) return false;
      skip_space();
      if (peek(',')) {
        ++p_;
        skip_space();
        continue;
      }
      if (!peek('}')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // An array at p_, each element read by `element(index)`.
  template <typename Element>
  bool array(Element&& element) {
    open();
    ++p_;
    skip_space();
    if (peek(']')) {
      ++p_;
      --depth_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      if (!element(index)) return false;
      skip_space();
      if (peek(',')) {
        ++p_;
        skip_space();
        continue;
      }
      if (!peek(']')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // A member name at p_ (on its opening quote): a view of the input when it holds no escape, as
  // nearly every name does, else its text decoded into key_.
  bool key(std::string_view& name) {
    const char* const opening = p_;
    if (!string(nullptr)) return false;
    name = std::string_view(opening + 1, static_cast<std::size_t>(p_ - opening - 2));
    if (name.find('\\') == std::string_view::npos) return true;
    const char* const after = p_;
    p_ = opening;
    string(&key_);  // read once already, so it reads again
    p_ = after;
    name = key_;
    return true;
  }

  // A string at p_ (on its opening quote), decoded into `out` unless it is null.
  bool string(std::string* out) {
    ++p_;
    if (out) out->clear();
    const char* run = p_;
    while (true) {
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (out) out->append(run, p_);
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
  }

  // A UTF-8 sequence of two to four bytes at p_, as RFC 3629 allows it (no overlong forms, no
  // surrogates, nothing past U+10FFFF).
  bool utf8_sequence() {
    // p_ is on a byte past ASCII: a length of 1 means no character starts there.
    const std::size_t length =
        util::utf8_sequence_length({p_, static_cast<std::size_t>(end_ - p_)}, 0);
    if (length == 1) return false;
    p_ += length;
    return true;
  }

  // Four hexadecimal digits at p_.
  std::optional<std::uint32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    p_ += 4;
    return value;
  }

  // An escape at p_ (on its backslash).
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (c != 'u') {
      if (out) *out += plain;
      return true;
    }
    std::optional<std::uint32_t> code_point = hex4();
    if (!code_point) return false;
    if (*code_point >= 0xD800 && *code_point <= 0xDBFF) {
      // A high surrogate must be followed by the escape of a low one.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const std::optional<std::uint32_t> low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      *code_point = 0x10000 + ((*code_point - 0xD800) << 10) + (*low - 0xDC00);
    } else if (*code_point >= 0xDC00 && *code_point <= 0xDFFF) {
      return false;
    }
    if (out) append_utf8(*out, *code_point);
    return true;
  }

  // A number at p_. Returns false when it is not one or does not stay finite as a double;
  // `counter` is its value when it is a non-negative integer (an integer that fits 64 bits, as
  // nlohmann keeps it: "-0" is the integer 0), else nullopt.
  bool number(std::optional<std::uint64_t>& counter) {
    counter.reset();
    const char* start = p_;
    const bool negative = peek('-');
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* digits_end = p_;
    bool integer = true;
    if (peek('.')) {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (peek('e') || peek('E')) {
      ++p_;
      if (peek('+') || peek('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (integer) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char* digit = start + (negative ? 1 : 0); digit != digits_end; ++digit) {
        const auto value = static_cast<std::uint64_t>(*digit - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - value) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + value;
      }
      constexpr auto kMostNegative =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (fits && !negative) {
        counter = magnitude;
        return true;
      }
      if (fits && magnitude <= kMostNegative) {
        if (magnitude == 0) counter = 0;
        return true;
      }
    }
    // A floating-point number, or an integer too large for 64 bits, which nlohmann keeps as a
    // double: it must not overflow. Read as nlohmann reads it, with the locale's decimal point.
    std::string text(start, p_);
    if (const char point = *std::localeconv()->decimal_point; point != '.') {
      for (char& c : text) {
        if (c == '.') c = point;
      }
    }
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A scalar at p_ (string, number or literal); false for anything else.
  bool scalar() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        std::optional<std::uint64_t> ignored;
        return number(ignored);
      }
    }
  }

  // Any value at p_, checked and passed over. Containers are walked without recursion: a
  // passed-over member may nest as deep as the bound allows.
  bool skip_value() {
    std::array<std::uint64_t, util::kJsonMaxDepthCeiling / 64> in_object{};  // one bit a level
    std::size_t levels = 0;  // containers open in this value
    const auto top_is_object = [&] {
      return (in_object[(levels - 1) / 64] >> ((levels - 1) % 64)) & 1;
    };
    const auto push = [&](bool object) {
      open();
      const std::uint64_t bit = std::uint64_t{1} << (levels % 64);
      if (object) {
        in_object[levels / 64] |= bit;
      } else {
        in_object[levels / 64] &= ~bit;
      }
      ++levels;
      ++p_;
      skip_space();
    };
    const auto key = [&] {
      if (!peek('"') || !string(nullptr)) return false;
      skip_space();
      if (!peek(':')) return false;
      ++p_;
      skip_space();
      return true;
    };
    while (true) {
      // At a value.
      if (peek('{')) {
        push(true);
        if (peek('}')) {
          ++p_;
          --levels;
          --depth_;
        } else {
          if (!key()) return false;
          continue;
        }
      } else if (peek('[')) {
        push(false);
        if (peek(']')) {
          ++p_;
          --levels;
          --depth_;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, then go on to the next member or element.
      while (true) {
        if (levels == 0) return true;
        skip_space();
        const bool object = top_is_object();
        if (peek(',')) {
          ++p_;
          skip_space();
          if (object && !key()) return false;
          break;
        }
        if (!peek(object ? '}' : ']')) return false;
        ++p_;
        --levels;
        --depth_;
      }
    }
  }

  // A string member that is kept: set when the value is a string, reset when it is anything
  // else (the last duplicate counts).
  bool string_member(std::optional<std::string>& field) {
    if (!peek('"')) {
      field.reset();
      return skip_value();
    }
    field.emplace();
    return string(&*field);
  }

  // A member whose value counts when it is a non-negative integer.
  bool counter_member(std::optional<std::uint64_t>& counter) {
    if (p_ != end_ && (*p_ == '-' || is_digit(*p_))) return number(counter);
    counter.reset();
    return skip_value();
  }

  bool counter_member(Counter& counter) {
    std::optional<std::uint64_t> value;
    if (!counter_member(value)) return false;
    counter.set(value);
    return true;
  }

  bool top(std::string_view key, ChunkFields& fields) {
    if (key == "choices") {
      fields.delta.reset();
      if (!peek('[')) return skip_value();
      return array([&](std::size_t index) {
        if (index != 0 || !peek('{')) return skip_value();
        return object([&](std::string_view member) { return choice(member, fields); });
      });
    }
    if (key == "error") {
      fields.error = !peek('n');
      return fields.error ? skip_value() : literal("null");
    }
    if (key == "usage") {
      fields.usage.emplace();
      if (!peek('{')) return skip_value();
      return object([&](std::string_view member) { return usage(member, *fields.usage); });
    }
    return skip_value();
  }

  bool choice(std::string_view key, ChunkFields& fields) {
    if (key != "delta") return skip_value();
    fields.delta.reset();
    if (!peek('{')) return skip_value();
    fields.delta.emplace();
    return object([&](std::string_view member) { return delta(member, *fields.delta); });
  }

  bool delta(std::string_view key, DeltaFields& fields) {
    if (key == "content") return string_member(fields.content);
    if (key == "reasoning") return string_member(fields.reasoning);
    if (key == "reasoning_content") return string_member(fields.reasoning_content);
    if (key == "tool_calls") {
      fields.tool_calls.clear();
      if (!peek('[')) return skip_value();
      return array([&](std::size_t) {
        ToolCallDelta& call = fields.tool_calls.emplace_back();
        if (!peek('{')) return skip_value();
        return object([&](std::string_view member) { return tool_call(member, call); });
      });
    }
    return skip_value();
  }

  bool tool_call(std::string_view key, ToolCallDelta& call) {
    if (key == "index") {
      std::optional<std::uint64_t> index;
      if (!counter_member(index)) return false;
      call.index = index.value_or(0);
      return true;
    }
    if (key == "id") return string_member(call.id);
    if (key == "function") {
      call.name.reset();
      call.arguments.reset();
      if (!peek('{')) return skip_value();
      return object([&](std::string_view member) {
        if (member == "name") return string_member(call.name);
        if (member == "arguments") return string_member(call.arguments);
        return skip_value();
      });
    }
    return skip_value();
  }

  bool usage(std::string_view key, UsageFields& fields) {
    if (key == "prompt_tokens") return counter_member(fields.prompt_tokens);
    if (key == "input_tokens") return counter_member(fields.input_tokens);
    if (key == "completion_tokens") return counter_member(fields.completion_tokens);
    if (key == "output_tokens") return counter_member(fields.output_tokens);
    if (key == "reasoning_tokens") return counter_member(fields.reasoning_tokens);
    if (key == "thinking_tokens") return counter_member(fields.thinking_tokens);
    if (key == "total_tokens") return counter_member(fields.total_tokens);
    if (key == "completion_tokens_details") {
      fields.details_reasoning_tokens = {};
      if (!peek('{')) return skip_value();
      return object([&](std::string_view member) {
        if (member == "reasoning_tokens") return counter_member(fields.details_reasoning_tokens);
        return skip_value();
      });
    }
    return skip_value();
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string key_;  // the last key read
};

}  // namespace

ChunkReading read_stream_chunk(std::string_view data, std::deque<ChatStreamEvent>& out) {
  std::optional<ChunkFields> fields = Reader(data).chunk();
  if (!fields) return ChunkReading::not_json;
  if (fields->error) return ChunkReading::error;
  if (DeltaFields* delta = fields->delta ? &*fields->delta : nullptr) {
    if (delta->content) out.emplace_back(Token{std::move(*delta->content)});
    std::optional<std::string>& reasoning =
        delta->reasoning ? delta->reasoning : delta->reasoning_content;
    if (reasoning) out.emplace_back(Reasoning{std::move(*reasoning)});
    for (ToolCallDelta& call : delta->tool_calls) {
      if (call.id || call.name || call.arguments) out.emplace_back(std::move(call));
    }
  }
  if (fields->usage) out.emplace_back(Usage{usage_of(*fields->usage)});
  return ChunkReading::items;
}

}  // namespace kovra::llm::openai
