/*
 * Checks the comparison over a table of pairs that differ at the start, at the end, in length or
 * not at all.
 */
#include "security/constant_time.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kovra::security {
namespace {

using namespace std::string_view_literals;

TEST(ConstantTimeEqualTest, ComparesEveryByte) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // The sv suffix keeps the literal's full length, so "a\0b"sv has 3 bytes. Built from a plain
  // char pointer, both sides of the NUL rows would stop at "a" and compare equal.
  const Case cases[] = {
      {"secret"sv, "secret"sv, true},
      {""sv, ""sv, true},
      {"secret"sv, "Secret"sv, false},  // first byte
      {"secret"sv, "secreT"sv, false},  // last byte
      {"secret"sv, "secret "sv, false},
      {"secret"sv, "secre"sv, false},
      {""sv, "x"sv, false},
      {"a\0b"sv, "a\0c"sv, false},  // bytes after a NUL still count
      {"a\0b"sv, "a\0b"sv, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    // Swapped arguments must give the same answer, whichever side is the shorter.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

}  // namespace
}  // namespace kovra::security
