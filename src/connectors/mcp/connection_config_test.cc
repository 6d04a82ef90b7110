/*
 * Checks the two converters on hand-built inputs: what is copied, what stays absent and which
 * inputs are refused. One shared manifest feeds the copying tests, while the refusal tests build a
 * small input per row. The expected messages are compared in full, so rewording an error in the
 * converter means changing the table here too.
 */
#include "connectors/mcp/connection_config.h"

#include <gtest/gtest.h>

#include "kovra/manifests/manifests.pb.h"
#include "util/error.h"

namespace kovra::connectors::mcp {
namespace {

using nlohmann::json;

// Sets each spec field that try_from reads to a value unlike its default, so that a field left
// uncopied shows in the comparison.
manifests::McpServer server_manifest() {
  manifests::McpServer server;
  server.mutable_metadata()->set_name("files");
  auto* spec = server.mutable_spec();
  spec->set_transport("stdio");
  spec->set_target("npx");
  spec->add_args("-y");
  spec->add_args("server");
  (*spec->mutable_headers())["Authorization"] = "Bearer t";
  spec->set_disabled(true);
  return server;
}

TEST(McpConnectionConfig, FromManifestCopiesTheSpecAndLeavesTheBindingFieldsAbsent) {
  const McpConnectionConfig config = McpConnectionConfig::try_from(server_manifest());
  EXPECT_EQ(config.name, "files");
  EXPECT_EQ(config.server_ref, "files");
  EXPECT_EQ(config.transport, "stdio");
  EXPECT_EQ(config.target, "npx");
  EXPECT_EQ(config.args, (std::vector<std::string>{"-y", "server"}));
  EXPECT_EQ(config.headers, (HeaderMap{{"Authorization", "Bearer t"}}));
  EXPECT_TRUE(config.disabled);
  EXPECT_FALSE(config.config_namespace);
  EXPECT_FALSE(config.binding_name);
  EXPECT_FALSE(config.agent_name);
  EXPECT_FALSE(config.auth_broker);
}

TEST(McpConnectionConfig, CopiesAreIndependent) {
  const McpConnectionConfig cached = McpConnectionConfig::try_from(server_manifest());
  McpConnectionConfig copy = cached;
  // The edits reach an optional, a vector and a map: the copy now holds three arguments, and the
  // first value must still hold two.
  copy.agent_name = "helper";
  copy.args.push_back("--more");
  copy.headers["Authorization"] = "Bearer other";
  EXPECT_FALSE(cached.agent_name);
  EXPECT_EQ(cached.args.size(), 2u);
  EXPECT_EQ(cached.headers.at("Authorization"), "Bearer t");
}

TEST(McpConnectionConfig, RefusesManifestsWithoutMetadataOrSpec) {
  const struct {
    bool metadata;
    bool spec;
    const char* message;
  } cases[] = {
      {false, false, "MCPServer missing metadata"},
      {false, true, "MCPServer missing metadata"},
      {true, false, "MCPServer missing spec"},
  };
  for (const auto& row : cases) {
    manifests::McpServer server;
    if (row.metadata) server.mutable_metadata()->set_name("s");
    if (row.spec) server.mutable_spec()->set_transport("http");
    try {
      McpConnectionConfig::try_from(server);
      // Reached when try_from throws nothing; ADD_FAILURE records the row and lets the loop go on
      // to the next.
      ADD_FAILURE() << row.message;
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), row.message);
    }
  }
}

TEST(ConvertMcpTool, KeepsNameDescriptionAndSchemaOnly) {
  const json listed = {{"name", "echo"},
                       {"title", "Echo"},
                       {"description", "Repeats"},
                       {"inputSchema", {{"type", "object"}}},
                       {"annotations", {{"readOnlyHint", true}}}};
  // Comparing whole values also pins that the title and the annotations leave no trace.
  EXPECT_EQ(convert_mcp_tool(listed), (McpTool{"echo", "Repeats", json{{"type", "object"}}}));
  const McpTool bare = convert_mcp_tool({{"name", "x"}, {"inputSchema", json::object()}});
  EXPECT_EQ(bare.description, "");
}

TEST(ConvertMcpTool, RefusesToolsThatAreNotTools) {
  // The rows fail at different checks: no object, no name, a schema that is text, no schema, and a
  // numeric description beside a valid name and schema.
  for (const json& listed :
       {json::array(), json{{"inputSchema", json::object()}},
        json{{"name", "x"}, {"inputSchema", "object"}}, json{{"name", "x"}},
        json{{"name", "x"}, {"description", 3}, {"inputSchema", json::object()}}}) {
    EXPECT_THROW(convert_mcp_tool(listed), Error) << listed.dump();
  }
}

}  // namespace
}  // namespace kovra::connectors::mcp
