#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/executor/agent_executor.h"
#include "testing/async.h"
#include "testing/fake_mcp_tool_client.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Answers the names it was given: a text, or kovra::Error when the text starts with "!".
// Records each name it was asked, with the namespace of the executor's session.
class ScriptedKind final : public ToolKind {
 public:
  ScriptedKind(std::string label, std::map<std::string, std::string> tools)
      : label_(std::move(label)), tools_(std::move(tools)) {}

  asio::awaitable<std::optional<std::string>> execute_tool(const AgentExecutor& executor,
                                                           std::string name,
                                                           json arguments) const override {
    asked->push_back(label_ + ":" + name + "@" + executor.namespace_name);
    const auto it = tools_.find(name);
    if (it == tools_.end()) co_return std::nullopt;
    if (it->second.starts_with("!")) throw Error(it->second.substr(1));
    co_return it->second + " " + arguments.dump();
  }

  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

 private:
  std::string label_;
  std::map<std::string, std::string> tools_;
};

RegisteredMcpTool mcp_entry(std::string server, std::string tool_name) {
  RegisteredMcpTool entry{.tool_name = std::move(tool_name)};
  entry.config.name = std::move(server);
  return entry;
}

TEST(ToolDispatchTest, RoutesByNameInTheFixedOrder) {
  struct Case {
    const char* name;
    bool plugged;  // the three kinds plugged in
    std::string tool;
    std::string expected;  // the output, or "error: <message>"
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"an MCP tool goes to its server under the server's name",
       true,
       "mcp_srv_search",
       "mcp srv/search {\"q\":1}",
       {}},
      {"a failing MCP tool fails even when a built-in has its name",
       true,
       "knowledge_get",
       "error: MCP server unreachable",
       {}},
      {"a built-in tool answers",
       true,
       "list_schedules",
       "schedules {\"q\":1}",
       {"builtin:list_schedules@ns1"}},
      {"a built-in error is the result",
       true,
       "delete_schedule",
       "error: denied",
       {"builtin:delete_schedule@ns1"}},
      {"a name that is not built-in goes to the knowledge tools",
       true,
       "knowledge_write",
       "wrote {\"q\":1}",
       {"builtin:knowledge_write@ns1", "knowledge:knowledge_write@ns1"}},
      {"a name no kind has is not found, as an output",
       true,
       "knowledge_delete",
       "Tool 'knowledge_delete' not found.",
       {"builtin:knowledge_delete@ns1", "knowledge:knowledge_delete@ns1"}},
      {"kinds not plugged in answer nothing",
       false,
       "list_schedules",
       "Tool 'list_schedules' not found.",
       {}},
      {"an MCP tool without the client plugged in is not found",
       false,
       "mcp_srv_search",
       "Tool 'mcp_srv_search' not found.",
       {}},
  };
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builtin = std::make_shared<ScriptedKind>(
        "builtin", std::map<std::string, std::string>{{"list_schedules", "schedules"},
                                                      {"delete_schedule", "!denied"},
                                                      {"knowledge_get", "builtin-shadow"}});
    auto knowledge = std::make_shared<ScriptedKind>(
        "knowledge",
        std::map<std::string, std::string>{{"knowledge_write", "wrote"}, {"knowledge_get", "got"}});
    AgentExecutor executor{.namespace_name = "ns1"};
    executor.mcp_tools.emplace("mcp_srv_search", mcp_entry("srv", "search"));
    executor.mcp_tools.emplace("knowledge_get", mcp_entry("srv", "broken"));
    if (c.plugged) {
      auto mcp = std::make_shared<testing::FakeMcpToolClient>();
      mcp->set_responder("srv", [](const testing::FakeMcpToolClient::Call& call) -> std::string {
        if (call.tool_name == "broken") throw Error("MCP server unreachable");
        return "mcp " + call.config.name + "/" + call.tool_name + " " + call.arguments.dump();
      });
      executor.mcp_client = mcp;
      executor.builtin_tools = builtin;
      executor.knowledge_tools = knowledge;
    }
    std::string output;
    try {
      output = testing::run_bounded(runtime, executor.execute_tool(c.tool, json{{"q", 1}}));
    } catch (const Error& error) {
      output = std::string("error: ") + error.what();
    }
    EXPECT_EQ(output, c.expected);
    std::vector<std::string> asked = *builtin->asked;
    asked.insert(asked.end(), knowledge->asked->begin(), knowledge->asked->end());
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(ToolDispatchTest, ErrorResultIsCompactJsonOfTheTopLevelMessage) {
  struct Case {
    std::string tool;
    Error error;
    std::string expected;
  };
  const Case cases[] = {
      {"x", Error("boom"), R"({"error":"boom","ok":false,"tool":"x"})"},
      {"get", Error("low level").with_context("top level"),
       R"({"error":"top level","ok":false,"tool":"get"})"},
      {"q", Error("say \"hi\"\n"), R"({"error":"say \"hi\"\n","ok":false,"tool":"q"})"},
      // A message that is not valid UTF-8 still gives a result.
      {"b", Error("bad \xff byte"),
       "{\"error\":\"bad \xef\xbf\xbd byte\",\"ok\":false,\"tool\":\"b\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_error_result(c.tool, c.error), c.expected);
  }
  EXPECT_EQ(tool_error_result("x", Error("boom")).size(), 38u);
  EXPECT_EQ(tool_error_result("t", std::runtime_error("plain")),
            R"({"error":"plain","ok":false,"tool":"t"})");
}

}  // namespace
}  // namespace kovra::core
