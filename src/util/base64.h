#pragma once

// Base64 of RFC 4648: the standard alphabet (section 4) with and without padding, and the URL-safe
// alphabet (section 5) without padding, as JWT uses it. Bytes are held in std::string.
//
// Decoding is strict and accepts only what the matching encoder produces: nullopt for a length
// that no encoding has, padding that is missing, extra or misplaced, any character outside the
// alphabet (white space and line breaks included), and non-zero unused bits in the last symbol
// ("QQ==" decodes, "QR==" does not). So each byte string has exactly one accepted text.

#include <optional>
#include <string>
#include <string_view>

namespace kovra::util::base64 {

// Standard alphabet, padded with '=' to a multiple of four characters.
std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

// Why decode() refuses `text`, for error messages: "Invalid symbol {byte}, offset {i}." (a byte
// outside the alphabet, or one after the padding), "Invalid input length", "Invalid padding",
// or "Invalid last symbol {byte}, offset {i}." (unused bits set). Meant for a text that decode()
// refused; for one it accepts the answer is "Invalid padding".
std::string decode_fault(std::string_view text);

// Standard alphabet without padding: no '=' at all, and a length that is not 1 modulo 4.
std::string encode_unpadded(std::string_view bytes);
std::optional<std::string> decode_unpadded(std::string_view text);

// URL-safe alphabet ('-' and '_' in place of '+' and '/') without padding.
std::string encode_url_unpadded(std::string_view bytes);
std::optional<std::string> decode_url_unpadded(std::string_view text);

}  // namespace kovra::util::base64
