/*
 * Turns a stored server manifest, and each JSON entry of a tools/list result, into the plain
 * values that the MCP connectors pass around. Both converters test that a part is present before
 * they read it, and they throw on a bad input, so a caller gets no half-filled value. Content is
 * not judged here: an unknown transport or an empty tool name passes through unchanged.
 */
#include "connectors/mcp/connection_config.h"

#include "kovra/manifests/manifests.pb.h"
#include "util/error.h"

namespace kovra::connectors::mcp {

McpConnectionConfig McpConnectionConfig::try_from(const manifests::McpServer& server) {
  // Metadata is tested first, so a manifest lacking both parts is reported as missing its
  // metadata.
  if (!server.has_metadata()) throw Error("MCPServer missing metadata");
  if (!server.has_spec()) throw Error("MCPServer missing spec");
  const manifests::McpServerSpec& spec = server.spec();
  McpConnectionConfig config;
  config.name = server.metadata().name();
  config.server_ref = server.metadata().name();
  config.transport = spec.transport();
  config.target = spec.target();
  config.args.assign(spec.args().begin(), spec.args().end());
  config.headers.insert(spec.headers().begin(), spec.headers().end());
  config.disabled = spec.disabled();
  return config;
}

McpTool convert_mcp_tool(const nlohmann::json& tool) {
  if (!tool.is_object()) throw Error("invalid tool in tools/list result: not an object");
  const auto name = tool.find("name");
  if (name == tool.end() || !name->is_string()) {
    throw Error("invalid tool in tools/list result: missing field `name`");
  }
  McpTool converted;
  converted.name = name->get<std::string>();
  // An absent description and a JSON null both leave the field empty, while a value such as 3 is
  // refused.
  if (const auto description = tool.find("description");
      description != tool.end() && !description->is_null()) {
    if (!description->is_string()) {
      throw Error("invalid tool '{}' in tools/list result: description is not a string",
                  converted.name);
    }
    converted.description = description->get<std::string>();
  }
  const auto schema = tool.find("inputSchema");
  if (schema == tool.end() || !schema->is_object()) {
    throw Error("invalid tool '{}' in tools/list result: inputSchema is not a JSON object",
                converted.name);
  }
  converted.input_schema = *schema;
  return converted;
}

}  // namespace kovra::connectors::mcp
