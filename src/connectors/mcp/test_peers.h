#pragma once

// The real MCP peers of the client's tests (test executables only): node and the npm packages
// pinned in tests/js. A test without them skips, or fails where the test script installed them
// (KOVRA_REQUIRE_JS_CLIENTS).

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/child_process.h"

namespace kovra::connectors::mcp::testing {

using ::kovra::testing::find_program;

inline std::filesystem::path js_dir() { return KOVRA_JS_DIR; }

// The path of node when it and the MCP packages are there.
inline std::optional<std::string> mcp_peers() {
  const auto node = find_program("node");
  if (!node || !std::filesystem::exists(js_dir() / "node_modules/@modelcontextprotocol/sdk") ||
      !std::filesystem::exists(js_dir() / "node_modules/@modelcontextprotocol/server-everything")) {
    return std::nullopt;
  }
  return node;
}

inline std::string test_server_script() { return (js_dir() / "mcp_test_server.mjs").string(); }

inline std::string everything_server_script() {
  return (js_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}

}  // namespace kovra::connectors::mcp::testing

// Gives `node` the path of node, or skips the test (fails it under KOVRA_REQUIRE_JS_CLIENTS).
#define KOVRA_REQUIRE_MCP_PEERS(node)                                                              \
  const auto node##_found = ::kovra::connectors::mcp::testing::mcp_peers();                        \
  if (!node##_found) {                                                                             \
    if (std::getenv("KOVRA_REQUIRE_JS_CLIENTS") != nullptr) {                                      \
      FAIL() << "node or the MCP packages of tests/js are missing";                                \
    }                                                                                              \
    GTEST_SKIP() << "node or the MCP packages of tests/js are missing (npm ci --prefix tests/js)"; \
  }                                                                                                \
  const std::string node = *node##_found
