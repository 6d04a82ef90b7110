#include "util/quote.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kovra::util {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlsOnly) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x1b[31m\x7f\x01", R"("\u{1b}[31m\u{7f}\u{1}")"},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // bytes above DEL as they are
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace kovra::util
