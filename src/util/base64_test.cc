/*
 * Tests the codec from three sides: fixed vectors pin the exact text in each of the three forms,
 * round trips cover lengths 0 to 256, and tables of malformed text check that the decoders answer
 * nullopt. A further test checks the messages of decode_fault. The tables are constant and shared
 * between tests, so a new row is picked up by each loop over its table.
 */
#include "util/base64.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace kovra::util::base64 {
namespace {

using namespace std::string_view_literals;

// One byte string with its text in each form. The fields are views made with the sv suffix, which
// keeps the literal's full length; "\x00" would otherwise be cut to an empty string at its NUL.
struct Vector {
  std::string_view bytes;
  std::string_view padded;
  std::string_view unpadded;
  std::string_view url_unpadded;
};

// RFC 4648 section 10, plus bytes that reach the two symbols where the alphabets differ.
constexpr Vector kVectors[] = {
    {""sv, ""sv, ""sv, ""sv},
    {"f"sv, "Zg=="sv, "Zg"sv, "Zg"sv},
    {"fo"sv, "Zm8="sv, "Zm8"sv, "Zm8"sv},
    {"foo"sv, "Zm9v"sv, "Zm9v"sv, "Zm9v"sv},
    {"foob"sv, "Zm9vYg=="sv, "Zm9vYg"sv, "Zm9vYg"sv},
    {"fooba"sv, "Zm9vYmE="sv, "Zm9vYmE"sv, "Zm9vYmE"sv},
    {"foobar"sv, "Zm9vYmFy"sv, "Zm9vYmFy"sv, "Zm9vYmFy"sv},
    {"\xfb\xff"sv, "+/8="sv, "+/8"sv, "-_8"sv},
    {"\xff\xff\xff"sv, "////"sv, "////"sv, "____"sv},
    {"\xfb\xef\xbe"sv, "++++"sv, "++++"sv, "----"sv},
    {"\x00"sv, "AA=="sv, "AA"sv, "AA"sv},
    {"\x00\x00\x00"sv, "AAAA"sv, "AAAA"sv, "AAAA"sv},
    {"A"sv, "QQ=="sv, "QQ"sv, "QQ"sv},
    {"\x14\xfb\x9c\x03\xd9\x7e"sv, "FPucA9l+"sv, "FPucA9l+"sv, "FPucA9l-"sv},
    {"\x14\xfb\x9c\x03\xd9"sv, "FPucA9k="sv, "FPucA9k"sv, "FPucA9k"sv},
    {"\x14\xfb\x9c\x03"sv, "FPucAw=="sv, "FPucAw"sv, "FPucAw"sv},
};

TEST(Base64Test, EncodesTestVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(encode(v.bytes), v.padded) << v.padded;
    EXPECT_EQ(encode_unpadded(v.bytes), v.unpadded) << v.padded;
    EXPECT_EQ(encode_url_unpadded(v.bytes), v.url_unpadded) << v.padded;
  }
}

// The expected bytes are wrapped in an optional, so a refusal shows up as a mismatch. For the
// empty vector the decoders must return a present but empty string, not nullopt.
TEST(Base64Test, DecodesTestVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(decode(v.padded), std::optional<std::string>(v.bytes)) << v.padded;
    EXPECT_EQ(decode_unpadded(v.unpadded), std::optional<std::string>(v.bytes)) << v.unpadded;
    EXPECT_EQ(decode_url_unpadded(v.url_unpadded), std::optional<std::string>(v.bytes))
        << v.url_unpadded;
  }
}

// Shows only that each encoder and its decoder agree; an error made alike in both directions would
// pass here and is left to the fixed vectors.
TEST(Base64Test, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
  // loop would not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The last pass, at length 256, is valid: substr accepts a start equal to the size and returns
  // an empty string, so all 256 byte values are used in order.
  for (std::size_t length = 0; length <= all.size(); ++length) {
    // Rotate so that each length ends on different bytes.
    const std::string bytes = (all.substr(length) + all.substr(0, length)).substr(0, length);
    EXPECT_EQ(decode(encode(bytes)), bytes) << length;
    EXPECT_EQ(decode_unpadded(encode_unpadded(bytes)), bytes) << length;
    EXPECT_EQ(decode_url_unpadded(encode_url_unpadded(bytes)), bytes) << length;
  }
}

// The reason is only streamed into the failure message; no test compares it with anything.
struct Refusal {
  std::string_view text;
  const char* why;
};

// Bad characters appear in texts of four characters, such as "Zm 9", where the length is right and
// only the alphabet check can refuse them, as well as in texts whose length is already wrong.
constexpr Refusal kPaddedRefusals[] = {
    {"Z"sv, "length 1"},
    {"Zg"sv, "missing padding"},
    {"Zg="sv, "short padding"},
    {"Zm8"sv, "missing padding"},
    {"Zm9vY"sv, "length 5"},
    {"Zm9vYg="sv, "length 7"},
    {"Zg==="sv, "extra padding"},
    {"Zm9v===="sv, "a whole quantum of padding"},
    {"===="sv, "padding only"},
    {"="sv, "padding only"},
    {"=="sv, "padding only"},
    {"Z==="sv, "three padding characters"},
    {"Zm9v="sv, "padding after a full quantum"},
    {"Zg==Zm9v"sv, "padding in the middle"},
    {"Z=g="sv, "padding inside the last quantum"},
    {"Zm=v"sv, "padding inside a quantum"},
    {"=Zm9"sv, "leading padding"},
    {"Zm8=="sv, "padding beyond the quantum"},
    {" Zm9v"sv, "leading space"},
    {"Zm9v "sv, "trailing space"},
    {"Zm 9"sv, "inner space"},
    {"Zm\n9"sv, "line feed"},
    {"Zm9v\n"sv, "trailing line feed"},
    {"Zm9v\r\nZm9v"sv, "CR LF"},
    {"Zm\t9"sv, "tab"},
    {"-_8="sv, "URL-safe symbols"},
    {"Zm9-"sv, "URL-safe symbol"},
    {"Zm9_"sv, "URL-safe symbol"},
    {"Zm.v"sv, "outside any alphabet"},
    {"Zm9\0"sv, "NUL"},
    {"Zm\xc3\xa9"sv, "non-ASCII"},
    {"QR=="sv, "non-zero unused bits (4)"},
    {"Zh=="sv, "non-zero unused bits (4)"},
    {"AB=="sv, "non-zero unused bits (4)"},
    {"Zm9="sv, "non-zero unused bits (2)"},
    {"AAB="sv, "non-zero unused bits (2)"},
    {"Zm9vYh=="sv, "non-zero unused bits after a full quantum"},
};

// Used with both unpadded decoders, so no row contains '+', '/', '-' or '_', whose validity
// depends on the alphabet. Padding is refused here as a character outside the alphabet, even where
// it brings the length to four, as in "Zm8=".
constexpr Refusal kUnpaddedRefusals[] = {
    {"Z"sv, "length 1"},
    {"Zm9vY"sv, "length 5"},
    {"Zg=="sv, "padding"},
    {"Zm8="sv, "padding"},
    {"Zg="sv, "padding"},
    {"Zm9v="sv, "padding"},
    {"="sv, "padding"},
    {"Zm 9v"sv, "space"},
    {"Zm9v\n"sv, "line feed"},
    {"Zm.9"sv, "outside any alphabet"},
    {"QR"sv, "non-zero unused bits (4)"},
    {"Zh"sv, "non-zero unused bits (4)"},
    {"Zm9"sv, "non-zero unused bits (2)"},
};

TEST(Base64Test, DecodeRefusesMalformedText) {
  for (const Refusal& r : kPaddedRefusals) {
    EXPECT_EQ(decode(r.text), std::nullopt) << r.why << ": \"" << r.text << '"';
  }
}

// The fault named for each refused text: the first bad symbol, else the length, the padding or
// the unused bits.
TEST(Base64Test, DecodeFaultNamesWhatIsWrong) {
  // "!!!" also has a bad length, but the symbol is reported first. In "YW=I" the 'I' is in the
  // alphabet and is at fault only for following '='. In "QR==" the 'R' has value 17, whose low 4
  // bits are 0001.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"!!!", "Invalid symbol 33, offset 0."},
      {"YW=I", "Invalid symbol 73, offset 3."},
      {"YWI", "Invalid input length"},
      {"Y===", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
  };
  for (const auto& [text, fault] : cases) {
    // Confirms that the text is really refused, since decode_fault is only meaningful for such
    // text.
    EXPECT_EQ(decode(text), std::nullopt) << text;
    EXPECT_EQ(decode_fault(text), fault) << text;
  }
}

TEST(Base64Test, DecodeUnpaddedRefusesMalformedText) {
  for (const Refusal& r : kUnpaddedRefusals) {
    EXPECT_EQ(decode_unpadded(r.text), std::nullopt) << r.why << ": \"" << r.text << '"';
  }
  // The symbols stand for 62, 63 and 60, which pack to 0xFBFF00 with the unused bits zero. The
  // next text has the same shape, so its alphabet alone gets it refused.
  EXPECT_EQ(decode_unpadded("+/8"), "\xfb\xff");
  EXPECT_EQ(decode_unpadded("-_8"), std::nullopt) << "URL-safe symbols";
}

TEST(Base64Test, DecodeUrlUnpaddedRefusesMalformedText) {
  for (const Refusal& r : kUnpaddedRefusals) {
    EXPECT_EQ(decode_url_unpadded(r.text), std::nullopt) << r.why << ": \"" << r.text << '"';
  }
  EXPECT_EQ(decode_url_unpadded("-_8"), "\xfb\xff");
  EXPECT_EQ(decode_url_unpadded("+/8"), std::nullopt) << "standard symbols";
  EXPECT_EQ(decode_url_unpadded("Zm9v+"), std::nullopt) << "standard symbol";
  EXPECT_EQ(decode_url_unpadded("-_8="), std::nullopt) << "padding";
}

// Each pair differs by one in the value of the last symbol, 16 against 17 and 60 against 61. That
// bit lies below the last whole byte, so ignoring it would give two texts for the same bytes.
TEST(Base64Test, UnusedBitsZeroAccepted) {
  EXPECT_EQ(decode("QQ=="), "A");
  EXPECT_EQ(decode("QR=="), std::nullopt);
  EXPECT_EQ(decode("Zm8="), "fo");
  EXPECT_EQ(decode("Zm9="), std::nullopt);
}

}  // namespace
}  // namespace kovra::util::base64
