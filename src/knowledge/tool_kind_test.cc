// The knowledge tools reached through the agent loop's dispatch, over SQLite.

#include "knowledge/tool_kind.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/executor/agent_executor.h"
#include "knowledge/knowledge_test_support.h"
#include "util/error.h"

namespace kovra::knowledge {
namespace {

using nlohmann::json;

TEST(KnowledgeToolKindTest, DispatchRunsTheKnowledgeToolsInTheSessionsNamespace) {
  testing::SqliteKnowledge kb;
  // Written to the parent namespace, so the get from team:dev below succeeds only if the lookup
  // reaches the ancestor.
  kb.write("team", "goals.md", "Ship it.");
  core::AgentExecutor executor;
  executor.namespace_name = "team:dev";
  executor.tool_services.knowledge = kb.book_ptr();
  executor.tool_kinds = {std::make_shared<KnowledgeToolKind>()};

  const auto call = [&](std::string name, std::string_view arguments) {
    return kb.run(executor.execute_tool(std::move(name), json::parse(arguments)));
  };
  EXPECT_EQ(call("knowledge_get", R"({"path":"goals.md"})"), "[team:goals.md]\nShip it.");
  EXPECT_EQ(call("knowledge_write", R"({"path":"notes.md","content":"n"})"),
            "KnowledgeBook: wrote artifact 'notes.md'.");
  // Reads the store under the session's own namespace: the write landed there, not in team, where
  // the inherited artifact lies.
  EXPECT_TRUE(kb.raw("team:dev", "notes.md").has_value());
  EXPECT_EQ(call("knowledge_search", R"({"query":"notes"})"),
            "[team:dev:notes.md] Matched artifact path 'notes.md'.");
  // The knowledge_ prefix alone claims nothing. This name is none of the four, so the kind gives
  // no result and the executor answers with its own text.
  EXPECT_EQ(call("knowledge_erase", "{}"), "Tool 'knowledge_erase' not found.");

  // Without a book, a knowledge tool fails and other names still are not its own.
  executor.tool_services.knowledge = nullptr;
  EXPECT_EQ(call("other_tool", "{}"), "Tool 'other_tool' not found.");
  try {
    // The path is missing too, yet the book's absence is what gets reported, since it is checked
    // before the arguments are read.
    call("knowledge_get", "{}");
    ADD_FAILURE() << "ran without a knowledge book";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "knowledge book is not available");
  }
}

}  // namespace
}  // namespace kovra::knowledge
