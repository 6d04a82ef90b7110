/*
 * Checks which values the MCP client's settings take from the environment and which variables a
 * child process inherits. The settings tests run table rows: each sets the variables, calls
 * from_env() and compares the fields with the row.
 */
#include "connectors/mcp/settings.h"

#include <gtest/gtest.h>

#include "connectors/mcp/stdio_transport.h"
#include "testing/fake_mcp_tool_client.h"  // compiled here, used by the worker's tests
#include "testing/scoped_env.h"

namespace kovra::connectors::mcp {
namespace {

using namespace std::chrono_literals;

TEST(McpClientSettings, TimeLimitsComeFromTheEnvironmentInWholeSeconds) {
  // Zero, a negative number and a word all fall back to the default of 300 s, just as an unset
  // variable does.
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds call_timeout;
  } cases[] = {
      {std::nullopt, 300s}, {"12", 12s}, {"0", 300s}, {"-3", 300s}, {"soon", 300s},
  };
  for (const auto& row : cases) {
    // Made anew for each row, before from_env() reads the variables.
    kovra::testing::ScopedEnv env;
    env.set(kCallTimeoutVariable, row.value)
        .set(kConnectTimeoutVariable, "7")
        .unset(kListTimeoutVariable);
    const McpClientSettings settings = McpClientSettings::from_env();
    EXPECT_EQ(settings.call_timeout, row.call_timeout) << row.value.value_or("(unset)");
    EXPECT_EQ(settings.connect_timeout, 7s);
    // Its variable is unset in every row, so the default must show through whatever the other two
    // hold.
    EXPECT_EQ(settings.list_timeout, 60s);
  }
}

TEST(McpClientSettings, ListingBoundsComeFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::size_t max_list_bytes;
    std::size_t max_list_pages;
  } cases[] = {
      {std::nullopt, std::size_t{4} << 20, 100},
      {"0", std::size_t{4} << 20, 100},
      {"many", std::size_t{4} << 20, 100},
      {"3", 3, 3},
  };
  for (const auto& row : cases) {
    kovra::testing::ScopedEnv env;
    // One text feeds both bounds, so "3" must give 3 bytes and 3 pages.
    env.set(kListMaxBytesVariable, row.value).set(kListMaxPagesVariable, row.value);
    const McpClientSettings settings = McpClientSettings::from_env();
    EXPECT_EQ(settings.max_list_bytes, row.max_list_bytes) << row.value.value_or("(unset)");
    EXPECT_EQ(settings.max_list_pages, row.max_list_pages) << row.value.value_or("(unset)");
  }
}

TEST(ChildEnvironment, LeavesOutTheWithheldVariablesOnly) {
  kovra::testing::ScopedEnv env;
  // The third name begins with the withheld one: hiding by prefix instead of by whole name would
  // lose it.
  env.set("KOVRA_TEST_KEEP", "1").set("KOVRA_TEST_DROP", "2").set("KOVRA_TEST_DROP_LONGER", "3");
  const std::vector<std::string> child = child_environment({"KOVRA_TEST_DROP"});
  const auto has = [&](const std::string& entry) {
    return std::find(child.begin(), child.end(), entry) != child.end();
  };
  EXPECT_TRUE(has("KOVRA_TEST_KEEP=1"));
  EXPECT_FALSE(has("KOVRA_TEST_DROP=2"));
  EXPECT_TRUE(has("KOVRA_TEST_DROP_LONGER=3"));
}

}  // namespace
}  // namespace kovra::connectors::mcp
