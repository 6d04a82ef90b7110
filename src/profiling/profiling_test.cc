#include "profiling/profiling.h"

#include <gtest/gtest.h>

#include "testing/captured_log.h"
#include "testing/scoped_env.h"

namespace kovra::profiling {
namespace {

TEST(Profiling, SwitchOnWarnsOnce) {
  struct Case {
    std::optional<std::string> cpu, heap;
    std::vector<std::string> warnings;
  };
  const std::string cpu =
      " WARN kovra::profiling: KOVRA_CPU_PROFILE_ENABLED is set, but Kovra "
      "was built without cpu-profile";
  const std::string heap =
      " WARN kovra::profiling: KOVRA_HEAP_PROFILE_ENABLED is set, but Kovra "
      "was built without heap-profile";
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {" Yes ", std::nullopt, {cpu}},
      {"y", "TRUE", {heap}},
      {"on", "1", {cpu, heap}},
      {"enable", "2", {}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set("KOVRA_CPU_PROFILE_ENABLED", c.cpu).set("KOVRA_HEAP_PROFILE_ENABLED", c.heap);
    testing::CapturedLog log;
    init_cpu_profiler_from_env();
    init_heap_profiler_from_env();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.cpu.value_or("-");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(28), c.warnings[i]);
    }
  }
}

}  // namespace
}  // namespace kovra::profiling
