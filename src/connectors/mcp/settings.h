#pragma once

// The bounds of the MCP client: time limits on every exchange with a server, and sizes.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kovra::connectors::mcp {

// Variables that hold the node's own credentials or lead to them (KOVRA_CONFIG_PATH names the
// file that may hold the configuration's inline keys); a stdio server's child never sees them.
inline constexpr const char* kNodeSecretVariables[] = {
    "GATEWAY_JWT_SECRET",         "GATEWAY_TOKEN",     "GATEWAY_PASSWORD", "KOVRA_JWT_SECRET",
    "KOVRA_SCHEDULER_AUTH_TOKEN", "KOVRA_CONFIG_PATH",
};

inline constexpr const char* kJwtSecretVariable = "KOVRA_JWT_SECRET";
inline constexpr const char* kFallbackJwtSecretVariable = "GATEWAY_JWT_SECRET";
inline constexpr const char* kConnectTimeoutVariable = "KOVRA_MCP_CONNECT_TIMEOUT_SECONDS";
inline constexpr const char* kListTimeoutVariable = "KOVRA_MCP_LIST_TIMEOUT_SECONDS";
inline constexpr const char* kCallTimeoutVariable = "KOVRA_MCP_CALL_TIMEOUT_SECONDS";
inline constexpr const char* kListMaxBytesVariable = "KOVRA_MCP_LIST_MAX_BYTES";
inline constexpr const char* kListMaxPagesVariable = "KOVRA_MCP_LIST_MAX_PAGES";

struct McpClientSettings {
  // Starting the child or reaching the server, and the initialisation handshake.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The whole tools/list, every page included.
  std::chrono::milliseconds list_timeout = std::chrono::seconds(60);
  // One tools/call.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(300);
  // Ending the server's HTTP session at close.
  std::chrono::milliseconds close_timeout = std::chrono::seconds(5);
  // The largest JSON-RPC message (a line on stdio, a body or one event over HTTP).
  std::size_t max_message_bytes = std::size_t{8} << 20;
  // The most tools/list pages one listing follows.
  std::size_t max_list_pages = 100;
  // The most bytes of tool descriptions (each as compact JSON) one listing gathers over all its
  // pages: what a server's tools may add to every model request, and what the worker's cache
  // keeps of them.
  std::size_t max_list_bytes = std::size_t{4} << 20;
  // Environment variables removed from a stdio child's environment: kNodeSecretVariables and
  // whatever the node adds (the variables its configuration's secrets are read from).
  std::vector<std::string> withheld_environment{std::begin(kNodeSecretVariables),
                                                std::end(kNodeSecretVariables)};
  // Set when no stdio server may be started, whatever its record says: the error text that
  // connecting to one fails with. The node sets it when anyone on the network could have stored
  // such a record.
  std::optional<std::string> stdio_refusal;
  // The secret that signs the node's requests to auth brokers (auth_broker.h); nullopt: a
  // connection through an auth broker fails.
  std::optional<std::string> broker_signing_secret;

  // The defaults, with the three time limits read from KOVRA_MCP_CONNECT_TIMEOUT_SECONDS,
  // KOVRA_MCP_LIST_TIMEOUT_SECONDS and KOVRA_MCP_CALL_TIMEOUT_SECONDS (whole seconds), the
  // listing's bounds from KOVRA_MCP_LIST_MAX_BYTES and KOVRA_MCP_LIST_MAX_PAGES (unset,
  // unparsable or 0 keeps the default) and the signing secret (broker_jwt_secret). Read by the
  // node's start-up.
  static McpClientSettings from_env();
};

// The signing secret of auth-broker requests: KOVRA_JWT_SECRET, else GATEWAY_JWT_SECRET. A
// variable that is unset, not UTF-8 or empty counts as unset (an empty HS256 key would let anyone
// sign broker tokens).
std::optional<std::string> broker_jwt_secret();

}  // namespace kovra::connectors::mcp
