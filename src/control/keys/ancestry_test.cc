/*
 * Compares ancestry() with a table of namespaces and their expected chains.
 */
#include "control/keys/ancestry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::control::keys {
namespace {

TEST(Ancestry, NearestFirst) {
  struct Case {
    std::string ns;
    std::vector<std::string> chain;
  };
  // The order inside each chain counts. Blanks are trimmed at the outer ends only, so "team: dev"
  // keeps its inner blank, and a lone ":" gives one entry because the cut before it leaves
  // nothing.
  const std::vector<Case> cases = {
      {"team:dev:bots", {"team:dev:bots", "team:dev", "team"}},
      {"default", {"default"}},
      {"  team:dev  ", {"team:dev", "team"}},
      {"", {}},
      {" \t\n ", {}},
      {"\xE3\x80\x80", {}},                    // U+3000 ideographic space
      {"\xC2\xA0team\xE2\x80\x83", {"team"}},  // U+00A0 and U+2003 at the ends
      {":a", {":a"}},
      {"a:", {"a:", "a"}},
      {"a::b", {"a::b", "a:", "a"}},
      {"a b:c d", {"a b:c d", "a b"}},
      {":", {":"}},
      {"team: dev", {"team: dev", "team"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ancestry(c.ns), c.chain) << "'" << c.ns << "'";
}

}  // namespace
}  // namespace kovra::control::keys
