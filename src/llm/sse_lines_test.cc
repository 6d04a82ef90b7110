/*
 * Feeds the line buffer the same bytes cut in many ways and expects the same lines each time, then
 * checks the bound on a line in both append and next_line.
 */
#include "llm/sse_lines.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/error.h"

namespace kovra::llm {
namespace {

using ::testing::ElementsAreArray;

// Every line `input` yields when fed in the pieces that `cuts` (ascending offsets) make.
std::vector<std::string> lines_of(const std::string& input, const std::vector<std::size_t>& cuts) {
  SseLineBuffer buffer;
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Appends the bytes up to `to` and takes every line that is whole by then. The lines are copied,
  // since a view ends with the next call on the buffer.
  auto feed = [&](std::size_t to) {
    buffer.append(std::string_view(input).substr(from, to - from));
    from = to;
    while (auto line = buffer.next_line()) lines.emplace_back(*line);
  };
  for (const std::size_t cut : cuts) feed(cut);
  feed(input.size());
  return lines;
}

TEST(SseLineBuffer, GivesTheSameLinesWhereverTheBytesAreCut) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"plain lines", "data: a\n\ndata: b\n", {"data: a", "", "data: b"}},
      {"carriage returns and blanks are trimmed",
       "  event: x \r\ndata: y\r\n",
       {"event: x", "data: y"}},
      {"a multi-byte character",
       "data: caf\xC3\xA9 \xE2\x82\xAC\n",
       {"data: caf\xC3\xA9 \xE2\x82\xAC"}},
      {"invalid bytes become U+FFFD", "data: \xFF!\n", {"data: \xEF\xBF\xBD!"}},
      {"a tail without a line feed waits", "data: a\ndata: b", {"data: a"}},
      {"unicode white space is trimmed", "\xE2\x80\x83x\xC2\xA0\n", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(lines_of(c.input, {}), ElementsAreArray(c.lines));
    // Tries every pair of cuts, including equal ones and those at either end, which feed empty
    // pieces. The inner check is an ASSERT, so one broken case does not report hundreds of times.
    for (std::size_t first = 0; first <= c.input.size(); ++first) {
      EXPECT_THAT(lines_of(c.input, {first}), ElementsAreArray(c.lines)) << "cut at " << first;
      for (std::size_t second = first; second <= c.input.size(); ++second) {
        ASSERT_THAT(lines_of(c.input, {first, second}), ElementsAreArray(c.lines))
            << "cut at " << first << " and " << second;
      }
    }
    // Stops one short of the end, because lines_of feeds the last byte itself.
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < c.input.size(); ++at) every_byte.push_back(at);
    EXPECT_THAT(lines_of(c.input, every_byte), ElementsAreArray(c.lines));
  }
}

TEST(SseLineBuffer, ALineThatNeverEndsIsRefusedAtTheBound) {
  SseLineBuffer buffer(16);
  buffer.append("0123456789");
  EXPECT_FALSE(buffer.next_line());
  try {
    // 10 bytes wait already, and 10 more make 20 without a line feed, past the bound of 16.
    buffer.append("0123456789");
    ADD_FAILURE() << "a line past the bound was buffered";
  } catch (const ReplyTooLarge& error) {
    EXPECT_EQ(error.message(), "The model's reply exceeded 16 bytes (KOVRA_LLM_REPLY_MAX_BYTES)");
  }

  // A line that ends in the same piece is refused too, while one at the bound is taken.
  SseLineBuffer whole(16);
  // append accepts all 35 bytes because they hold a line feed. The first line has 16 bytes and is
  // taken; the second has 17 and is refused by next_line.
  whole.append("0123456789abcdef\n0123456789abcdefg\n");
  EXPECT_EQ(whole.next_line(), "0123456789abcdef");
  EXPECT_THROW(whole.next_line(), ReplyTooLarge);

  // The default bound is the answer's.
  SseLineBuffer standard;
  // Exactly the bound is still accepted without a line feed; one byte more is not.
  standard.append(std::string(kDefaultReplyMaxBytes, 'x'));
  EXPECT_THROW(standard.append("x"), ReplyTooLarge);

  // Lines that end keep the buffer small however much passes through it.
  SseLineBuffer steady(16);
  // 12,000 bytes pass through a bound of 16, as each 12-byte piece is taken whole before the next
  // arrives.
  for (int i = 0; i < 1000; ++i) {
    steady.append("data: 12345\n");
    EXPECT_EQ(steady.next_line(), "data: 12345");
  }
  EXPECT_EQ(steady.pending(), 0u);
}

}  // namespace
}  // namespace kovra::llm
