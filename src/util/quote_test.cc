#include "util/quote.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kovra::util {
namespace {

// The log's own cases (telemetry/log_test.cc) hold for every value it shows; these are the
// quoted form that configuration and broker texts use too.
TEST(DebugQuoted, EscapesQuotesBackslashesControlsAndInvalidBytes) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string_view("a\0b", 3), R"("a\u{0}b")"},
      {"\x1b[31m\x7f\x01", R"("\u{1b}[31m\u{7f}\u{1}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // UTF-8 as it is
      {"a\xc2\x9b"
       "2J",
       R"("a\u{9b}2J")"},                             // a C1 control
      {"caf\xff \xe6\x97", R"("caf\xff \xe6\x97")"},  // bytes of no character
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace kovra::util
