/*
 * Works on text held as UTF-8 bytes: classifying, looking up, trimming, splitting, percent-coding
 * and lower-casing it. The code point lookups, trim and split_whitespace share one file-local
 * decoder, which turns a byte position into a code point and its byte length; going backwards,
 * they first find where a character starts and then decode forwards from there. The percent and
 * ASCII functions treat each byte on its own, so they also accept input that is not UTF-8. ICU
 * supplies the character properties and the full lower-case mapping. Nothing is kept between
 * calls.
 */
#include "util/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "util/utf8.h"

namespace kovra::util {
namespace {

// `length` counts the bytes consumed, 1 to 4, so a caller reaches the next character by adding it
// to its position.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the code point that starts at `text[pos]`; nullopt when the bytes there are not
// well-formed UTF-8.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) noexcept {
  // Indexes relative to `pos` without a bounds check. The caller must therefore pass `pos` below
  // `text.size()`, and the length check below must come before any continuation byte is read.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};

  std::size_t length;
  char32_t code_point;
  char32_t minimum;
  // The high bits of the lead byte give the sequence length and the rest are the top bits of the
  // code point. For C3 A9, the lead leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9. `minimum`
  // is the smallest value that needs this length.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    // Reached by continuation bytes (80 to BF) and by F8 to FF, none of which can start a
    // character.
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms, such as C0 AF, which decodes to 0x2F although two bytes start at 0x80,
  // and values past the last code point, such as F4 90 80 80, which gives 0x110000.
  if (code_point < minimum || code_point > 0x10FFFF) return std::nullopt;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
  return Decoded{code_point, length};
}

// Start of the code point that ends at `end` (exclusive) in valid UTF-8.
std::size_t previous_start(std::string_view text, std::size_t end) noexcept {
  // `end` must be at least 1, since 0 would wrap around. The walk back passes over continuation
  // bytes (10xxxxxx) and stops at index 0 at the latest, so on ill-formed text the result may not
  // be a real start; callers decode there to find out.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept { return !find_utf8_error(text); }

bool is_unicode_whitespace(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_unicode_alphanumeric(char32_t c) noexcept {
  const auto code_point = static_cast<UChar32>(c);
  if (u_isUAlphabetic(code_point)) return true;
  // Digits are not Alphabetic, so numbers are recognised by general category: '7' is a decimal
  // digit and '½' an other number.
  const std::int8_t category = u_charType(code_point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::optional<char32_t> code_point_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return std::nullopt;
  const auto decoded = decode_at(text, pos);
  if (!decoded) return std::nullopt;
  return decoded->code_point;
}

std::optional<char32_t> code_point_before(std::string_view text, std::size_t pos) noexcept {
  if (pos == 0 || pos > text.size()) return std::nullopt;
  const std::size_t start = previous_start(text, pos);
  const auto decoded = decode_at(text, start);
  // The decoded character must end exactly at `pos`. With a three-byte character at bytes 3 to 5
  // and `pos` 5, the walk back finds 3, but 3 + 3 is 6, so `pos` lies inside the character and
  // there is no answer.
  if (!decoded || start + decoded->length != pos) return std::nullopt;
  return decoded->code_point;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode_at(text, begin);
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  // Stopping at `begin` keeps the walk back out of what the first loop removed, so blank text ends
  // with `end == begin` and an empty view. The result points into the caller's bytes and copies
  // nothing.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    const auto decoded = decode_at(text, start);
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // `piece` is where the current piece starts and `pos` where scanning has got to. They are equal
  // right after white space, so the `pos > piece` tests keep runs of white space from producing
  // empty pieces.
  std::size_t piece = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decode_at(text, pos);
    if (decoded && is_unicode_whitespace(decoded->code_point)) {
      if (pos > piece) pieces.push_back(text.substr(piece, pos - piece));
      pos += decoded->length;
      piece = pos;
    } else {
      // An undecodable byte is stepped over singly, so that scanning resumes at the next byte and
      // still finds white space after it.
      pos += decoded ? decoded->length : 1;
    }
  }
  if (pos > piece) pieces.push_back(text.substr(piece, pos - piece));
  return pieces;
}

std::optional<std::string> trimmed_non_empty(std::string_view text) {
  // Validity is settled before trimming, because trim only stops at a bad byte: it would strip the
  // spaces around " \xFF " rather than leave the text whole.
  if (!is_valid_utf8(text)) return text.empty() ? std::nullopt : std::optional<std::string>(text);
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that the shift below gives a table index from 0 to 15 for bytes above 0x7F too:
    // 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  const auto hex_value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // `i + 2` is the index of the second hex digit, so an escape that ends the text is still
    // decoded, while "%4" at the end is copied as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes the whole escape. The decoded byte is not
        // looked at again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  // Folding replaces one byte with one byte, so texts of different lengths cannot match.
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  // Without a branch, so that the compiler does a field name's bytes many at a time: 'A'..'Z'
  // gain the 0x20 bit, nothing else changes.
  for (char& c : lowered) {
    // The unsigned cast turns two comparisons into one: bytes below 'A' wrap to large values ('@'
    // gives 255) and '[' gives 26, so only 'A' to 'Z' fall under 26.
    const bool upper = static_cast<unsigned char>(c - 'A') < 26;
    c = static_cast<char>(c | (upper << 5));
  }
  return lowered;
}

std::string unicode_lower(std::string_view text) {
  // ASCII maps to ASCII with no context rules, and is most of what the node lower-cases.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(text);
  }
  std::string out;
  out.reserve(text.size());
  // The sink appends to `out`, which may end up shorter or longer than the input: the three-byte
  // Kelvin sign becomes "k", while the two-byte "İ" becomes three bytes. The reservation above is
  // only a starting size.
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language's tailoring, but the context rules (final sigma) apply.
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  return out;
}

std::string expected_words(const std::vector<std::string_view>& words) {
  if (words.empty()) return "there are no variants";
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

}  // namespace kovra::util
