#pragma once

// The settings of one connection to one MCP server, and the node's form of a listed tool.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovra::manifests {
class McpServer;
}

namespace kovra::connectors::mcp {

// Header name to value. Ordered by name, so that "the first" entry met is the same on every run.
using HeaderMap = std::map<std::string, std::string>;

// A binding's auth-broker settings, copied from its manifest as they are.
struct McpAuthBrokerConfig {
  std::string kind;  // empty or "http_bearer"
  std::string url;
  std::string audience;  // sent when not blank
  // Lifetime of a token whose broker reply carries no expiry; 0 or less: none.
  std::int32_t cache_ttl_seconds = 0;

  friend bool operator==(const McpAuthBrokerConfig&, const McpAuthBrokerConfig&) = default;
};

// One connection to one MCP server as the worker uses it: the server's manifest, completed with
// the namespace's binding and, for tool calls, with the turn's agent. A plain value; copies are
// independent.
struct McpConnectionConfig {
  std::string name;               // the server's name, used in every message about it
  std::string server_ref;         // the server the binding refers to; passed on to the auth broker
  std::string transport;          // "http" or "stdio"; anything else is refused at connect time
  std::string target;             // the endpoint URL ("http") or the program to start ("stdio")
  std::vector<std::string> args;  // the child's arguments ("stdio")
  HeaderMap headers;              // static request headers ("http"); only Authorization passes
  bool disabled = false;
  std::optional<std::string> config_namespace;
  std::optional<std::string> binding_name;
  std::optional<std::string> agent_name;  // set on the copies that make tool calls
  std::optional<McpAuthBrokerConfig> auth_broker;

  // The connection of a stored server manifest: name and server_ref from its metadata name,
  // the spec's fields copied, the binding's fields absent. Throws kovra::Error "MCPServer
  // missing metadata" or "MCPServer missing spec".
  static McpConnectionConfig try_from(const manifests::McpServer& server);

  friend bool operator==(const McpConnectionConfig&, const McpConnectionConfig&) = default;
};

// One tool as an MCP server lists it.
struct McpTool {
  std::string name;
  std::string description;      // empty when the server gives none
  nlohmann::json input_schema;  // a JSON object

  friend bool operator==(const McpTool&, const McpTool&) = default;
};

// The node's form of one tool of a tools/list result: name, description and input schema; every
// other attribute is dropped. Throws kovra::Error when the description is not a tool (no name
// text, an input schema that is not an object, a description that is not text).
McpTool convert_mcp_tool(const nlohmann::json& tool);

}  // namespace kovra::connectors::mcp
