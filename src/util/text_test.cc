/*
 * Checks the text helpers against fixed inputs and expected results, chiefly through tables of
 * rows walked by one loop. EXPECT_EQ does not stop the test, so every row runs, and the loops
 * stream the input so that a failure shows which row broke. Non-ASCII input is often spelled as
 * hex escapes, which fixes the exact bytes and allows ill-formed sequences. The tests share no
 * state and can run in any order.
 */
#include "util/text.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::util {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The last row passes an explicit length because a string_view made from a plain literal would
  // end at the embedded NUL.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xFF", false},              // never a lead byte
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xA8" directly followed by "a b" would read the "a" as part of the escape.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n value \r\n", "value"},
      {"\xC2\xA0value\xE3\x80\x80", "value"},  // U+00A0 and U+3000
      {"\xE2\x80\xA8"
       "a b"
       "\xC2\x85",
       "a b"},  // U+2028 and U+0085
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is not White_Space
      {"inner  space", "inner  space"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

TEST(SplitWhitespace, GivesThePiecesBetweenRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
  };
  // White space at either end and runs of it must give no empty pieces. In the last row the space
  // after the bad byte still separates, which holds only if scanning moves a single byte past
  // \xFF.
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a", {"a"}},
      {"  */5 *\t\t* ", {"*/5", "*", "*"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},  // U+00A0 and U+3000
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},                          // U+200B is not White_Space
      {"\xFF \xC3", {"\xFF", "\xC3"}},  // bad bytes stay in their piece
  };
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.text), c.pieces) << c.text;
}

TEST(TrimmedNonEmpty, GivesTheInnerTextOrNothing) {
  EXPECT_EQ(trimmed_non_empty(""), std::nullopt);
  EXPECT_EQ(trimmed_non_empty(" \t\xC2\xA0"), std::nullopt);
  EXPECT_EQ(trimmed_non_empty("  a b  "), "a b");
  // The spaces stay as well, since text that is not UTF-8 is returned untrimmed.
  EXPECT_EQ(trimmed_non_empty(" \xFF "), " \xFF ");  // not UTF-8: kept whole
}

TEST(PercentEncode, KeepsOnlyUnreservedCharactersAndTheGivenOnes) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // "%" is encoded too, as "%25", so decoding the result gives back the original text.
  EXPECT_EQ(percent_encode("a b/c:d%"), "a%20b%2Fc%3Ad%25");
  EXPECT_EQ(percent_encode("a b/c", "/"), "a%20b/c");
  // Encoding goes byte by byte, so one two-byte character gives two escapes.
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  struct Case {
    std::string_view text;
    std::string_view decoded;
  };
  // Covers escapes cut off by the end of the text and ones with a bad digit. In "%%41" the first
  // "%" is copied because another "%" follows it, and the second then starts a valid escape.
  const Case cases[] = {
      {"", ""},
      {"a%20b%2fc%2F", "a b/c/"},
      {"%C3%A9", "\xC3\xA9"},
      {"%00", std::string_view("\0", 1)},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
      {"%41", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  // The last two bytes are "É", which must keep its case here, unlike in unicode_lower.
  EXPECT_EQ(ascii_lower("TrUe 1 \xC3\x89"), "true 1 \xC3\x89");
}

TEST(EqualsIgnoringCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last two rows differ only by the 0x20 bit in bytes that are not ASCII letters ('[' is 0x5B
  // and '{' is 0x7B), so folding by that bit alone would wrongly make them equal.
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"grpc-TIMEOUT", "GRPC-timeout", true},
      {"", "", true},
      {"te", "tea", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"a[", "A{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Repeats the comparison with the arguments swapped, as the result must not depend on their
    // order.
    EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(UnicodeLower, AppliesTheFullMappingOfTheRootLocale) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  // The first two rows are pure ASCII and take the shortcut through ascii_lower; the others
  // contain a byte of 0x80 or above and go through ICU.
  const Case cases[] = {
      {"", ""},
      {"Guides/SEO.md", "guides/seo.md"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      // İ becomes two characters, i and a combining dot; no Turkish dotless i.
      {"\xC4\xB0I", "i\xCC\x87i"},
      // A capital sigma at the end of a word is a final sigma.
      {"\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // ill-formed bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace kovra::util

namespace kovra::util {
namespace {

TEST(UnicodeAlphanumeric, LettersAndNumbersOfEveryScript) {
  struct Row {
    char32_t code_point;
    bool expected;
  };
  // The numbers cover the three accepted categories: '7' and '٣' are decimal digits, 'Ⅻ' is a
  // letter number and '½' an other number.
  const Row rows[] = {
      {U'a', true},  {U'Z', true},  {U'7', true},  {U'é', true},       {U'ß', true},  {U'Ж', true},
      {U'中', true}, {U'٣', true},  {U'Ⅻ', true},  {U'½', true},       {U'-', false}, {U'_', false},
      {U'.', false}, {U'@', false}, {U' ', false}, {U'\u00a0', false}, {U'!', false}, {U'😀', false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_unicode_alphanumeric(row.code_point), row.expected)
        << static_cast<std::uint32_t>(row.code_point);
  }
}

TEST(CodePoints, DecodeAtAndBeforeABytePosition) {
  // The characters start at bytes 0, 1, 3 and 6 and the text ends at 10, which is why 10 is past
  // the end for code_point_at but a good position for code_point_before.
  const std::string_view text = "aé中😀";  // 1, 2, 3 and 4 bytes
  EXPECT_EQ(code_point_at(text, 0), U'a');
  EXPECT_EQ(code_point_at(text, 1), U'é');
  EXPECT_EQ(code_point_at(text, 3), U'中');
  EXPECT_EQ(code_point_at(text, 6), U'😀');
  EXPECT_EQ(code_point_at(text, 10), std::nullopt);
  // Byte 2 is a continuation byte, which cannot start a character.
  EXPECT_EQ(code_point_at(text, 2), std::nullopt);  // inside a character
  EXPECT_EQ(code_point_before(text, 0), std::nullopt);
  EXPECT_EQ(code_point_before(text, 1), U'a');
  EXPECT_EQ(code_point_before(text, 3), U'é');
  EXPECT_EQ(code_point_before(text, 6), U'中');
  EXPECT_EQ(code_point_before(text, 10), U'😀');
  EXPECT_EQ(code_point_before(text, 5), std::nullopt);  // inside a character
  EXPECT_EQ(code_point_before("\xff", 1), std::nullopt);
}

}  // namespace
}  // namespace kovra::util
