#include "util/json.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "util/utf8.h"

namespace kovra::util {
namespace {

// Set once before the runtime starts; relaxed loads are enough after that.
std::atomic<std::size_t> max_depth{kDefaultJsonMaxDepth};

constexpr std::uint64_t kEveryByte = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Whether one of the eight bytes of `word` is below `bound` (at most 0x80).
constexpr bool has_byte_below(std::uint64_t word, std::uint64_t bound) {
  return ((word - bound * kEveryByte) & ~word & kHighBits) != 0;
}

// Whether one of the eight bytes of `word` is one that a JSON string escapes: a control
// character, '"' or '\\'. The text of a message is mostly free of them, eight bytes at a time.
constexpr bool has_byte_to_escape(std::uint64_t word) {
  return has_byte_below(word, 0x20) || has_byte_below(word ^ ('"' * kEveryByte), 1) ||
         has_byte_below(word ^ ('\\' * kEveryByte), 1);
}

// The length of the start of `text` that a JSON string holds as it is: ASCII with no byte to
// escape.
std::size_t plain_ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHighBits) != 0 || has_byte_to_escape(word)) break;
  }
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
  }
  return i;
}

// `text` (valid UTF-8) as a JSON string, its first `plain` bytes known to need no escape.
void append_escaped(std::string& out, std::string_view text, std::size_t plain) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  out.append(text.substr(0, plain));
  // `plain` is from here on the start of the run not yet appended.
  for (std::size_t i = plain; i < text.size(); ++i) {
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (has_byte_to_escape(word)) break;
      i += 8;
    }
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (byte) {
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
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
        break;
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

}  // namespace

void set_json_max_depth(std::size_t depth) noexcept {
  max_depth.store(depth == 0 ? kDefaultJsonMaxDepth : std::min(depth, kJsonMaxDepthCeiling),
                  std::memory_order_relaxed);
}

std::size_t json_max_depth() noexcept { return max_depth.load(std::memory_order_relaxed); }

std::string nested_too_deep_message(std::string_view format, std::size_t max_depth) {
  return fmt::format("{} nested deeper than {} levels", format, max_depth);
}

JsonTooDeep::JsonTooDeep(std::size_t max_depth)
    : Error(nested_too_deep_message("JSON", max_depth)) {}

void append_json_string(std::string& out, std::string_view text) {
  // Most text is plain ASCII: one pass over it, and it is copied as it is. Only what follows a
  // plain start is checked for UTF-8 and escaped.
  const std::size_t plain = plain_ascii_prefix(text);
  if (plain < text.size() && find_utf8_error(text.substr(plain))) {
    // nlohmann decides how bad bytes are replaced; such text is rare enough to hand it over.
    out.append(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  append_escaped(out, text, plain);
}

void append_valid_json_string(std::string& out, std::string_view text) {
  append_escaped(out, text, 0);
}

}  // namespace kovra::util
