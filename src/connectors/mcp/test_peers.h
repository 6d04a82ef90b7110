#pragma once

// The real MCP peers of the client's tests (test executables only): node and the npm packages
// pinned in tests/js. A test without them skips, or fails where the test script installed them
// (KOVRA_REQUIRE_JS_CLIENTS).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kovra::connectors::mcp::testing {

inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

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
