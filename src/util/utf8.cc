/*
 * Finds where bytes stop being well-formed UTF-8, and rests stepping, cutting and lossy
 * replacement on that answer. error_at judges one sequence, and find_utf8_error walks the input by
 * the lengths it yields. Nothing is kept between calls, and all positions and lengths count bytes,
 * not characters.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kovra::util {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The error at `index`, a sequence that is not valid there, or nothing when one is.
std::optional<Utf8Error> error_at(std::string_view bytes, std::size_t index,
                                  std::size_t* length) noexcept {
  // Gives nothing past the end, which keeps input that runs out apart from a byte that is wrong.
  const auto at = [&](std::size_t offset) -> std::optional<unsigned char> {
    if (index + offset >= bytes.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes[index + offset]);
  };
  const auto bad = [&](std::size_t len) { return Utf8Error{index, len}; };
  const auto incomplete = [&] { return Utf8Error{index, std::nullopt}; };

  const unsigned char first = static_cast<unsigned char>(bytes[index]);
  if (first < 0x80) {
    *length = 1;
    return std::nullopt;
  }
  std::size_t width = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up would pass U+10FFFF. They end
  // in bad(1), as does a lone continuation byte.
  if (first >= 0xC2 && first <= 0xDF)
    width = 2;
  else if (first >= 0xE0 && first <= 0xEF)
    width = 3;
  else if (first >= 0xF0 && first <= 0xF4)
    width = 4;
  else
    return bad(1);

  const auto second = at(1);
  if (!second) return incomplete();
  // Four lead bytes narrow the second byte: 0xE0 and 0xF0 to bar overlong forms, 0xED surrogates,
  // 0xF4 values past U+10FFFF. So ED A0 fails at once with length 1.
  unsigned char low = 0x80, high = 0xBF;
  if (first == 0xE0)
    low = 0xA0;
  else if (first == 0xED)
    high = 0x9F;
  else if (first == 0xF0)
    low = 0x90;
  else if (first == 0xF4)
    high = 0x8F;
  if (*second < low || *second > high) return bad(1);
  for (std::size_t offset = 2; offset < width; ++offset) {
    const auto next = at(offset);
    if (!next) return incomplete();
    // `offset` equals the number of good bytes so far: E2 82 28 gives length 2, and 28 is then
    // read afresh.
    if (!is_continuation(*next)) return bad(offset);
  }
  *length = width;
  return std::nullopt;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept {
  std::size_t index = 0;
  while (index < bytes.size()) {
    // ASCII, the common case, eight bytes at a time.
    if (index + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy because the position may be unaligned. The mask tests the top bit of all eight
      // bytes, so byte order does not matter.
      std::memcpy(&word, bytes.data() + index, 8);
      if ((word & 0x8080808080808080u) == 0) {
        index += 8;
        continue;
      }
    }
    std::size_t length = 0;
    if (auto error = error_at(bytes, index, &length)) return error;
    index += length;
  }
  return std::nullopt;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t index) noexcept {
  std::size_t length = 0;
  return error_at(bytes, index, &length) ? 1 : length;
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t max_size) noexcept {
  if (bytes.size() <= max_size) return bytes;
  // Only the character that crosses the bound can be split, and it starts at most three bytes
  // before it (a continuation byte starts no sequence: its length is 1).
  const std::size_t earliest = max_size >= 3 ? max_size - 3 : 0;
  // For "x" plus a four-byte character and max_size 4, starts 3 and 2 have length 1 and fit; start
  // 1 ends at 5, so "x" remains.
  for (std::size_t start = max_size; start > earliest;) {
    --start;
    if (start + utf8_sequence_length(bytes, start) > max_size) return bytes.substr(0, start);
  }
  return bytes.substr(0, max_size);
}

std::string describe_utf8_error(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                       error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto error = find_utf8_error(bytes);
    if (!error) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // An incomplete sequence reaches the end of the input, so the whole rest is skipped. Otherwise
    // error_len is at least 1, so the loop advances.
    const std::size_t skip =
        error->error_len ? *error->error_len : bytes.size() - error->valid_up_to;
    bytes.remove_prefix(error->valid_up_to + skip);
  }
  return out;
}

}  // namespace kovra::util
