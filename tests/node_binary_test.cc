// The real kovra_node binary, started as a user would start it.

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "testing/child_process.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

testing::ChildProcess start_node(std::map<std::string, std::optional<std::string>> env) {
  env.emplace("NO_COLOR", "1");
  env.emplace("KOVRA_LOG", std::nullopt);
  return testing::ChildProcess({.argv = {KOVRA_NODE_BINARY}, .env = std::move(env)});
}

TEST(NodeBinary, LogsItsStartAndEndsCleanly) {
  auto node = start_node({});
  ASSERT_EQ(node.wait(30s), 0) << node.stderr_text();
  EXPECT_TRUE(std::regex_search(
      node.stdout_text(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kovra_node: )"
                                     R"(Starting Kovra node runtime\.\.\.\n$)")))
      << node.stdout_text();
  EXPECT_EQ(node.stderr_text(), "");
}

TEST(NodeBinary, ProfilerSwitchesWarnBeforeTheStart) {
  auto node =
      start_node({{"KOVRA_CPU_PROFILE_ENABLED", " Yes "}, {"KOVRA_HEAP_PROFILE_ENABLED", "y"}});
  ASSERT_EQ(node.wait(30s), 0) << node.stderr_text();
  const std::string out = node.stdout_text();
  const auto warning = out.find(
      "  WARN kovra::profiling: KOVRA_CPU_PROFILE_ENABLED is set, but Kovra was built without "
      "cpu-profile\n");
  ASSERT_NE(warning, std::string::npos) << out;
  EXPECT_LT(warning, out.find("Starting Kovra node runtime..."));
  EXPECT_EQ(out.find("heap-profile"), std::string::npos) << out;
}

}  // namespace
}  // namespace kovra
