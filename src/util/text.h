#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::util {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Whether `code_point` has the Unicode White_Space property (ICU's table).
bool is_unicode_whitespace(char32_t code_point) noexcept;

// Whether `code_point` is alphabetic (the Alphabetic property) or numeric (general category Nd,
// Nl or No), from ICU's tables.
bool is_unicode_alphanumeric(char32_t code_point) noexcept;

// The code point that starts at byte `pos` of `text`; nullopt at the end or where the bytes are
// not well-formed UTF-8.
std::optional<char32_t> code_point_at(std::string_view text, std::size_t pos) noexcept;

// The code point that ends just before byte `pos` of `text`; nullopt at the start or where the
// bytes are not well-formed UTF-8.
std::optional<char32_t> code_point_before(std::string_view text, std::size_t pos) noexcept;

// `text` without leading and trailing Unicode white space. `text` must be valid UTF-8.
std::string_view trim(std::string_view text) noexcept;

// The pieces of `text` between runs of Unicode white space, in order; none for blank text.
// Bytes that are not valid UTF-8 count as part of a piece.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Whether `text` is empty or white space only.
inline bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

// `text` trimmed of Unicode white space at both ends, or nullopt when nothing is left. Text that
// is not valid UTF-8 is kept as it is (trimming needs to know its characters), nullopt when empty.
std::optional<std::string> trimmed_non_empty(std::string_view text);

// `text` with every byte outside RFC 3986's unreserved characters (ASCII letters and digits,
// "-", ".", "_", "~") and outside `keep` percent-encoded with upper-case hex digits: "a b/c" gives
// "a%20b%2Fc", or "a%20b/c" with `keep` "/".
std::string percent_encode(std::string_view text, std::string_view keep = {});

// `text` with every "%" followed by two hex digits (either case) turned into that byte; any other
// "%" stays as written, so "a%2Fb%zz" gives "a/b%zz". "+" is not a space.
std::string percent_decode(std::string_view text);

// `text` with the ASCII letters A-Z turned to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal once their ASCII letters are lower-cased (header names, tokens);
// every other byte compares exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept;

// The words a setting accepts, as an error or a warning lists them after "expected": "`a`",
// "`a` or `b`", "one of `a`, `b`, `c`" ("there are no variants" for none).
std::string expected_words(const std::vector<std::string_view>& words);

// `text` with the full Unicode lower-case mapping (ICU, root locale: not tailored to a language,
// with the final-sigma rule), so one character may become several ("İ" gives "i̇"). Ill-formed
// UTF-8 bytes are copied unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace kovra::util
