#include "util/utf8.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::util {
namespace {

TEST(Utf8Check, FindsTheFirstErrorLikeRust) {
  struct Case {
    std::string bytes;
    std::string description;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", ""},
      {"caf\xC3\xA9", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"\xEF\xBF\xBD", ""},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    const auto error = find_utf8_error(c.bytes);
    if (c.description.empty()) {
      EXPECT_FALSE(error) << c.bytes;
    } else {
      ASSERT_TRUE(error) << c.description;
      EXPECT_EQ(describe_utf8_error(*error), c.description);
    }
  }
}

// Runs of ASCII are checked a word at a time: an error or a character just past a run, or
// split across the end of a word, is found where it lies.
TEST(Utf8Check, FindsErrorsAfterAsciiRunsOfEveryLength) {
  struct Tail {
    std::string bytes;
    std::optional<std::size_t> error_at;  // from the tail's start; nothing: valid
    std::optional<std::size_t> error_len;
  };
  const std::vector<Tail> tails = {
      {"\xC3\xA9", std::nullopt, std::nullopt},
      {"\xF0\x9F\x98\x80zz", std::nullopt, std::nullopt},
      {"\x80", 0, 1},
      {"\xC3\xA9\xFF", 2, 1},
      {"\xE2\x82(", 0, 2},
      {"\xE2\x82", 0, std::nullopt},
  };
  for (std::size_t run = 0; run <= 19; ++run) {
    for (const Tail& tail : tails) {
      for (const std::string& after : {std::string(), std::string(9, 'y')}) {
        const std::string bytes = std::string(run, 'x') + tail.bytes + after;
        SCOPED_TRACE(testing::Message() << "run " << run << ", tail " << tail.bytes.size()
                                        << " bytes, " << after.size() << " after");
        const auto error = find_utf8_error(bytes);
        // An incomplete sequence is only incomplete at the end; with bytes after, it is bad.
        if (!tail.error_at) {
          EXPECT_FALSE(error);
          continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->valid_up_to, run + *tail.error_at);
        if (tail.error_len || after.empty()) {
          EXPECT_EQ(error->error_len, tail.error_len);
        } else {
          EXPECT_TRUE(error->error_len);
        }
      }
    }
  }
}

TEST(Utf8Check, LossyReplacesEachBadSequence) {
  EXPECT_EQ(lossy_utf8("abc"), "abc");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("ab\xE2\x82(x"), "ab\xEF\xBF\xBD(x");
  EXPECT_EQ(lossy_utf8("ab\xE2\x82"), "ab\xEF\xBF\xBD");
}

TEST(Utf8Check, SequenceLengthCountsABadByteAsOneCharacter) {
  struct Case {
    std::string_view bytes;
    std::size_t index;
    std::size_t expected;
  };
  const Case cases[] = {
      {"a", 0, 1},
      {"\xC3\xA9", 0, 2},          // é
      {"\xE2\x82\xAC", 0, 3},      // €
      {"\xF0\x9F\x98\x80", 0, 4},  // an emoji
      {"\xF0\x9F\x98\x80", 1, 1},  // a continuation byte alone
      {"\xE2\x82", 0, 1},          // cut short
      {"\xED\xA0\x80", 0, 1},      // a surrogate
      {"\xC0\xAF", 0, 1},          // an overlong form
      {"x\xFF", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, c.index), c.expected)
        << ::testing::PrintToString(std::string(c.bytes)) << " at " << c.index;
  }
}

TEST(Utf8Check, PrefixEndsOnACharacterBoundary) {
  struct Case {
    std::string_view bytes;
    std::size_t max_size;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},  // fits: untouched
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},          // é would be split
      {"a\xC3\xA9", 3, "a\xC3\xA9"},  // é fits exactly
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // €€
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
      {"x\xF0\x9F\x98\x80", 4, "x"},  // an emoji
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"ab\xFF\xFE", 3, "ab\xFF"},  // bad bytes count one each
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},
      {"ab\xE2\x82", 3, "ab\xE2"},  // a sequence cut short is bad bytes too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.bytes, c.max_size), c.expected)
        << ::testing::PrintToString(std::string(c.bytes)) << " to " << c.max_size;
  }
}

}  // namespace
}  // namespace kovra::util
