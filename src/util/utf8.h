#pragma once

// UTF-8 validation with the error positions that key and store errors report, and lossy
// conversion. util/text.h's is_valid_utf8 answers the plain yes/no question.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::util {

struct Utf8Error {
  std::size_t valid_up_to;               // bytes before the first bad sequence
  std::optional<std::size_t> error_len;  // its length, or nothing when the input ends inside it
};

// The first error of `bytes`, or nothing when they are valid UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF).
std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string describe_utf8_error(const Utf8Error& error);

// The length of the well-formed UTF-8 sequence that starts at `bytes[index]`, or 1 when none
// starts there: a byte that cannot begin or complete a character counts as one character of its
// own, so walking by this length never splits a valid character. `index` < `bytes.size()`.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t index) noexcept;

// The longest prefix of `bytes` of at most `max_size` bytes that ends on a character boundary:
// `bytes` itself when it fits, else cut before the character that would cross `max_size` (a
// byte that is not part of a well-formed sequence counts as a character, as above).
std::string_view utf8_prefix(std::string_view bytes, std::size_t max_size) noexcept;

// `bytes` with each invalid sequence (each maximal bad prefix) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kovra::util
