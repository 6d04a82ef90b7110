/*
 * Runs the environment readers over tables of raw values, setting a variable through ScopedEnv and
 * comparing what each reader returns. Where several rules cover the same kind of setting, one
 * table holds a column for each, so that the inputs on which they differ stand side by side. The
 * pure integer and duration parsers are also called directly on the text, without the environment.
 */
#include "util/env.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace kovra::util::env {
namespace {

constexpr const char* kVar = "KOVRA_ENV_TEST_VALUE";

// No UTF-8 text contains the bytes 0xFF or 0xFE, so that value reads as unset, whereas an empty
// value is still a value.
TEST(EnvVar, InvalidUtf8CountsAsUnset) {
  testing::ScopedEnv env;
  env.set(kVar, "\xFF\xFE");
  EXPECT_EQ(var(kVar), std::nullopt);
  env.set(kVar, "");
  EXPECT_EQ(var(kVar), "");
  env.unset(kVar);
  EXPECT_EQ(var(kVar), std::nullopt);
}

// Blankness is judged on trimmed text, but the result keeps its blanks: " value " comes back
// whole. The bytes C2 A0 encode a no-break space, which counts as white space only under the
// Unicode rule.
TEST(EnvVar, NonBlankKeepsTheValueAsRead) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},     {" \t ", std::nullopt},
      {"\xC2\xA0", std::nullopt},   {" value ", " value "}, {"x", "x"},
      {"\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set(kVar, c.value);
    EXPECT_EQ(non_blank(kVar), c.expected) << c.value.value_or("<unset>");
  }
}

// The rows that matter are those where the columns part: "True" fails only the exact rule, "yes"
// fails only the strict one, and " 1" passes only the rule that trims. Widening one rule to match
// another would break them.
TEST(EnvSwitch, TheThreeRules) {
  struct Case {
    std::optional<std::string> value;
    bool exact;         // trace export
    bool trimmed;       // most switches
    bool one_or_true_;  // the local scheduler runner
  };
  const Case cases[] = {
      {std::nullopt, false, false, false},
      {"", false, false, false},
      {"1", true, true, true},
      {"true", true, true, true},
      {"TRUE", true, true, true},
      {"True", false, true, true},
      {"yes", true, true, false},
      {"YES", true, true, false},
      {"Yes", false, true, false},
      {"on", true, true, false},
      {"ON", true, true, false},
      {"On", false, true, false},
      {" 1", false, true, false},
      {"1 ", false, true, false},
      {" Yes ", false, true, false},
      {"\tON\n", false, true, false},
      {"y", false, false, false},
      {"enable", false, false, false},
      {"2", false, false, false},
      {"0", false, false, false},
      {"false", false, false, false},
      {"\xFF", false, false, false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set(kVar, c.value);
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(exact_switch(kVar), c.exact) << label;
    EXPECT_EQ(switch_on(kVar), c.trimmed) << label;
    EXPECT_EQ(one_or_true(kVar), c.one_or_true_) << label;
  }
}

// The long numbers sit on the edges of the types: 4294967295 is the largest 32-bit unsigned value,
// and one more fits only the signed 64-bit type. 9223372036854775808 is one too large there, yet
// with a minus sign it is exactly INT64_MIN. "0x10" fails because parsing stops at the x and
// leaves text over.
TEST(EnvInteger, ParsesSignDigitsAndRange) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> as_u32;
    std::optional<std::int64_t> as_i64;
  };
  const Case cases[] = {
      {"4", 4, 4},
      {"+4", 4, 4},
      {"004", 4, 4},
      {"0", 0, 0},
      {"-3", std::nullopt, -3},
      {"4294967295", 4294967295u, 4294967295},
      {"4294967296", std::nullopt, 4294967296},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"++4", std::nullopt, std::nullopt},
      {"+-4", std::nullopt, std::nullopt},
      {" 4", std::nullopt, std::nullopt},
      {"4 ", std::nullopt, std::nullopt},
      {"4.0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_integer<std::uint32_t>(c.text), c.as_u32) << c.text;
    EXPECT_EQ(parse_integer<std::int64_t>(c.text), c.as_i64) << c.text;
  }
}

// With a fallback of 1, the two readers differ only on "0". The largest 64-bit unsigned value is
// kept, and one more overflows to the fallback.
TEST(EnvInteger, FallsBackWhenUnsetUnparsableOrZero) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t lenient;    // integer_or
    std::uint64_t keep_zero;  // integer_or_keep_zero
  };
  const Case cases[] = {
      {std::nullopt, 1, 1},
      {"", 1, 1},
      {"0", 1, 0},
      {"-3", 1, 1},
      {"abc", 1, 1},
      {" 4", 1, 1},
      {"4 ", 1, 1},
      {"4", 4, 4},
      {"+4", 4, 4},
      {"004", 4, 4},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", 1, 1},
      {"\xFF", 1, 1},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set(kVar, c.value);
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(integer_or<std::uint64_t>(kVar, 1), c.lenient) << label;
    EXPECT_EQ(integer_or_keep_zero<std::uint64_t>(kVar, 1), c.keep_zero) << label;
  }
}

// "-0" parses as zero and so falls below the minimum of 1, while "0005" is simply 5. The largest
// signed 64-bit value is accepted; one more does not parse and gives 1800.
TEST(DurationFromEnvTest, ParsesWholeSecondsStrictly) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 1800},
      {"", 1800},
      {"0", 1800},
      {"-1", 1800},
      {"-0", 1800},
      {" 5", 1800},
      {"5 ", 1800},
      {"5s", 1800},
      {"1.5", 1800},
      {"++5", 1800},
      {"+5", 5},
      {"5", 5},
      {"1", 1},
      {"0005", 5},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 1800},
  };
  testing::ScopedEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // The pure rule and the environment reader must agree on each row.
    EXPECT_EQ(parse_duration_seconds(c.value, 1800), c.want);
    env.set("KOVRA_TEST_DURATION_SECONDS", c.value);
    EXPECT_EQ(duration_from_env("KOVRA_TEST_DURATION_SECONDS", 1800), c.want);
  }
  // Tested through the environment alone, because the UTF-8 check is made by var() and not by the
  // parser.
  env.set("KOVRA_TEST_DURATION_SECONDS", std::string("\xff\xfe"));
  EXPECT_EQ(duration_from_env("KOVRA_TEST_DURATION_SECONDS", 1800), 1800);
}

}  // namespace
}  // namespace kovra::util::env
