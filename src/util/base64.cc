/*
 * Converts between raw bytes and Base64 text through two symbol tables built at compile time. The
 * public encoders and decoders just pick a table and a padding mode; one shared encoder and one
 * shared decoder do the work, three bytes against four symbols at a time, with a shorter last
 * group. The decoder answers nullopt without a reason, so decode_fault walks a refused text again
 * to word one. No state outlives a call.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kovra::util::base64 {
namespace {

constexpr std::int8_t kNotInAlphabet = -1;

struct Alphabet {
  std::array<char, 64> symbols;
  std::array<std::int8_t, 256> values;  // symbol byte -> 0..63, or kNotInAlphabet
};

// Fills both directions in one pass, so 'A' gives symbols[0] = 'A' and values[65] = 0. The
// argument must hold 64 distinct characters: a repeated one would overwrite its earlier value and
// no longer decode to it.
constexpr Alphabet make_alphabet(std::string_view symbols) {
  Alphabet alphabet{};
  // Must come before the loop: entries left at zero would decode as the first symbol.
  alphabet.values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < 64; ++i) {
    alphabet.symbols[i] = symbols[i];
    alphabet.values[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  }
  return alphabet;
}

constexpr Alphabet kStandard =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Alphabet kUrl =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

enum class Padding { kPadded, kUnpadded };

std::string encode_with(std::string_view bytes, const Alphabet& alphabet, Padding padding) {
  const std::size_t full_groups = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string text;
  text.reserve(4 * full_groups + (rest == 0 ? 0 : 4));

  const auto byte = [&](std::size_t i) {
    // Going through unsigned char stops a byte such as 0xFB from sign-extending over its
    // neighbours' bits where char is signed.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  const auto put = [&](std::uint32_t bits, int shift) {
    text.push_back(alphabet.symbols[(bits >> shift) & 0x3F]);
  };

  for (std::size_t g = 0; g < full_groups; ++g) {
    // "foo" packs to 0x666F6F, which splits into 25, 38, 61, 47 and gives "Zm9v".
    const std::uint32_t bits = byte(3 * g) << 16 | byte(3 * g + 1) << 8 | byte(3 * g + 2);
    put(bits, 18);
    put(bits, 12);
    put(bits, 6);
    put(bits, 0);
  }
  // Eight bits need two symbols, and the low 4 bits of the second stay zero: 'f' gives 25 and 32,
  // "Zg".
  if (rest == 1) {
    const std::uint32_t bits = byte(3 * full_groups) << 16;
    put(bits, 18);
    put(bits, 12);
    if (padding == Padding::kPadded) text += "==";
  } else if (rest == 2) {
    const std::uint32_t bits = byte(3 * full_groups) << 16 | byte(3 * full_groups + 1) << 8;
    put(bits, 18);
    put(bits, 12);
    put(bits, 6);
    if (padding == Padding::kPadded) text += '=';
  }
  return text;
}

std::optional<std::string> decode_with(std::string_view text, const Alphabet& alphabet,
                                       Padding padding) {
  if (padding == Padding::kPadded) {
    // A multiple of four, of which at most the last two characters are '='; any other '=' is
    // outside the alphabet and refused below.
    if (text.size() % 4 != 0) return std::nullopt;
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // "x===" leaves "x=", and "====" leaves "==": both still end in '=' and fail below.
  }
  // Stripping padding leaves a remainder of 0, 3 or 2, so only unpadded text can be refused here.
  if (text.size() % 4 == 1) return std::nullopt;  // 6 bits cannot make a byte

  const std::size_t full_groups = text.size() / 4;
  const std::size_t rest = text.size() % 4;  // 0, 2 or 3
  std::string bytes;
  bytes.reserve(3 * full_groups + (rest == 0 ? 0 : rest - 1));

  bool valid = true;
  const auto value = [&](std::size_t i) {
    const std::int8_t v = alphabet.values[static_cast<unsigned char>(text[i])];
    valid &= v != kNotInAlphabet;
    // The mask turns -1 into 63, so a bad symbol cannot spill into the other symbols' bits; the
    // bytes built from it are dropped when valid is checked at the end.
    return static_cast<std::uint32_t>(v) & 0x3F;
  };
  const auto put = [&](std::uint32_t bits, int shift) {
    bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
  };

  for (std::size_t g = 0; g < full_groups; ++g) {
    const std::size_t i = 4 * g;
    const std::uint32_t bits =
        value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    put(bits, 16);
    put(bits, 8);
    put(bits, 0);
  }
  const std::size_t i = 4 * full_groups;
  if (rest == 2) {
    const std::uint32_t bits = value(i) << 18 | value(i + 1) << 12;
    // "QQ" packs to 0x410000 and passes; "QR" packs to 0x411000 and is refused.
    if ((bits & 0xFFFF) != 0) return std::nullopt;  // the last symbol's low 4 bits are unused
    put(bits, 16);
  } else if (rest == 3) {
    const std::uint32_t bits = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6;
    if ((bits & 0xFF) != 0) return std::nullopt;  // the last symbol's low 2 bits are unused
    put(bits, 16);
    put(bits, 8);
  }
  if (!valid) return std::nullopt;
  return bytes;
}

}  // namespace

std::string encode(std::string_view bytes) {
  return encode_with(bytes, kStandard, Padding::kPadded);
}

std::optional<std::string> decode(std::string_view text) {
  return decode_with(text, kStandard, Padding::kPadded);
}

// Checks symbols first, then length, padding count and unused bits, so a text with several faults
// gets the earliest of these.
std::string decode_fault(std::string_view text) {
  const auto symbol_value = [](unsigned char c) { return kStandard.values[c]; };
  const std::size_t padding_start = text.find('=');
  const std::size_t data_end = padding_start == text.npos ? text.size() : padding_start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=' && i >= data_end) continue;
    // Past the first '=' even an alphabet symbol is a fault. Without padding data_end is the
    // text's size, so the second test never holds.
    if (symbol_value(c) == kNotInAlphabet || i > data_end) {
      return fmt::format("Invalid symbol {}, offset {}.", c, i);
    }
  }
  if (text.size() % 4 != 0) return "Invalid input length";
  const std::size_t padding = text.size() - data_end;
  if (padding > 2) return "Invalid padding";
  if (data_end > 0) {
    const auto last = static_cast<unsigned char>(text[data_end - 1]);
    // With no padding the mask below becomes 0 and any last symbol passes.
    const int unused_bits = padding == 2 ? 4 : padding == 1 ? 2 : 0;
    if ((symbol_value(last) & ((1 << unused_bits) - 1)) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", last, data_end - 1);
    }
  }
  return "Invalid padding";
}

std::string encode_unpadded(std::string_view bytes) {
  return encode_with(bytes, kStandard, Padding::kUnpadded);
}

std::optional<std::string> decode_unpadded(std::string_view text) {
  return decode_with(text, kStandard, Padding::kUnpadded);
}

std::string encode_url_unpadded(std::string_view bytes) {
  return encode_with(bytes, kUrl, Padding::kUnpadded);
}

std::optional<std::string> decode_url_unpadded(std::string_view text) {
  return decode_with(text, kUrl, Padding::kUnpadded);
}

}  // namespace kovra::util::base64
