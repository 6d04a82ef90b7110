/*
 * Checks LevelFilter through its public interface: a table pairs directive strings with a target
 * and the threshold expected for it, and a second list holds strings that parse must refuse as a
 * whole.
 */
#include "telemetry/filter.h"

#include <gtest/gtest.h>

namespace kovra::telemetry {
namespace {

using L = Level;
// As a lookup result, nullopt means that nothing passes; a failed parse is tested separately.
constexpr std::optional<Level> kOff = std::nullopt;

TEST(LevelFilter, DefaultIsInfo) { EXPECT_EQ(LevelFilter().threshold("kovra::anything"), L::info); }

TEST(LevelFilter, DirectivesDecidePerModule) {
  struct Case {
    std::string_view directives;
    std::string_view target;
    std::optional<Level> threshold;
  };
  // Where a parent and a child path are both set, the rows list them in either order, since the
  // longest match must win regardless of position.
  const Case cases[] = {
      {"debug", "kovra::control::kv", L::debug},
      {"WARN", "kovra_node", L::warn},
      {"off", "kovra_node", kOff},
      {"", "kovra_node", L::info},
      {"kovra::control=debug", "kovra::control", L::debug},
      {"kovra::control=debug", "kovra::control::kv", L::debug},
      {"kovra::control=debug", "kovra::controller", L::info},  // module boundary, not prefix
      {"kovra::control=debug", "kovra::gateway", L::info},
      {"error,kovra::control=debug,kovra::control::kv=trace", "kovra::control::kv::sqlite",
       L::trace},
      {"error,kovra::control::kv=trace,kovra::control=debug", "kovra::control::pubsub", L::debug},
      {"error,kovra::control=debug", "kovra_node", L::error},
      {"kovra::control", "kovra::control::kv", L::trace},  // a bare module: every level
      {"info, kovra::gateway = off ", "kovra::gateway::rpc", kOff},
      {"kovra=debug,kovra=warn", "kovra::x", L::warn},  // the later directive wins
  };
  for (const auto& c : cases) {
    const auto filter = LevelFilter::parse(c.directives);
    // ASSERT rather than EXPECT, because the next line dereferences the filter.
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->threshold(c.target), c.threshold) << c.directives << " / " << c.target;
  }
}

// Strings such as "info,kovra=loud" begin with a valid directive, which must not survive the bad
// one.
TEST(LevelFilter, RefusesTheWholeValueOnOneBadDirective) {
  for (const std::string_view directives :
       {"debug!", "info,kovra=loud", "kovra::=debug", "=debug", "kovra::x=", "kovra x=info",
        "info,kovra::control=debug,::bad", "a=b=c"}) {
    EXPECT_FALSE(LevelFilter::parse(directives)) << directives;
  }
}

}  // namespace
}  // namespace kovra::telemetry
