// The knowledge tools over SQLite: their definitions and the exact texts the model sees.

#include "knowledge/tools.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tool_registry/tool_registry.h"
#include "knowledge/knowledge_test_support.h"
#include "util/error.h"

namespace kovra::knowledge {
namespace {

using nlohmann::json;
using testing::kNowSeconds;

// GoogleTest builds a new fixture for each test, so every test starts with its own knowledge base
// and none sees another's artifacts.
class KnowledgeToolsTest : public ::testing::Test {
 protected:
  // The result text of one call in `ns` with the arguments given as JSON text.
  std::optional<std::string> call(std::string ns, std::string tool, std::string_view arguments) {
    // The arguments go through the JSON parser instead of being built in code, so numbers get the
    // same signed, unsigned or floating-point storage as any parsed text.
    return kb_.run(
        execute_tool(kb_.book_ptr(), std::move(ns), std::move(tool), json::parse(arguments)));
  }
  // For calls that have to be answered. When there is no result, the expectation fails with the
  // tool's name and the placeholder lets the test go on without reading an empty optional.
  std::string text(std::string ns, std::string tool, std::string_view arguments) {
    std::optional<std::string> result = call(std::move(ns), std::move(tool), arguments);
    EXPECT_TRUE(result) << tool;
    return result.value_or("<no result>");
  }

  testing::SqliteKnowledge kb_;
};

TEST(KnowledgeToolDefinitionsTest, RegistersTheFourToolsWithTheirSchemas) {
  core::ToolRegistry registry;
  // An earlier definition under a knowledge tool's name is replaced; other tools stay.
  registry.register_builtin("knowledge_get", "old", json::object());
  // Stands for an unrelated tool, to show that registration leaves other names alone.
  registry.register_builtin("list_schedules", "schedules", json::object());
  register_tools(registry);
  // Four knowledge tools and list_schedules. The earlier knowledge_get was replaced; had it been
  // kept beside the new one, the size would be 6.
  EXPECT_EQ(registry.size(), 5u);
  EXPECT_NE(registry.find("list_schedules"), nullptr);
  const std::string path =
      R"({"description":"Artifact path, e.g. 'seo/2025-best-practices.md' or 'goals.md'","type":"string"})";
  // The schemas are written with their keys in alphabetical order, as nlohmann::json dumps them,
  // not in the order register_tools gives them. The schema is an owning string because two of the
  // rows are joined at run time.
  const struct {
    std::string_view name;
    std::string_view description;
    std::string schema;
  } expected[] = {
      {"knowledge_write",
       "Write or overwrite an artifact in the agent's KnowledgeBook. Use this to persist curated "
       "facts, research findings, or guides that other agents or future sessions may need.",
       R"({"properties":{"content":{"description":"Full Markdown content of the artifact","type":"string"},"path":)" +
           path + R"(},"required":["path","content"],"type":"object"})"},
      {"knowledge_search",
       "Search the agent's KnowledgeBook for artifacts matching a keyword query.",
       R"({"properties":{"query":{"description":"Keyword or topic to search for","type":"string"}},"required":["query"],"type":"object"})"},
      {"knowledge_get", "Read a specific artifact from the agent's KnowledgeBook by its path.",
       R"({"properties":{"path":)" + path + R"(},"required":["path"],"type":"object"})"},
      {"knowledge_list",
       "List artifacts from the agent's KnowledgeBook under an optional folder-like path prefix. "
       "Use this before reading when you only know the area of knowledge you need.",
       R"({"properties":{"limit":{"description":"Maximum number of artifacts to return. Defaults to 50.","type":"integer"},)"
       R"("local":{"description":"Whether to restrict results to the current namespace only. Defaults to true. Set to false to include inherited knowledge from ancestor namespaces.","type":"boolean"},)"
       R"("path":{"description":"Optional path prefix to list under, e.g. 'seo/' or 'playbooks'.","type":"string"},)"
       R"("recursive":{"description":"Whether to include nested descendants. Defaults to true.","type":"boolean"}},"type":"object"})"},
  };
  for (const auto& tool : expected) {
    const core::ToolDefinition* found = registry.find(tool.name);
    // An ASSERT, not an EXPECT, because the lines after it dereference the pointer.
    ASSERT_NE(found, nullptr) << tool.name;
    EXPECT_EQ(found->description, tool.description);
    EXPECT_EQ(found->source, core::ToolSource::builtin());
    ASSERT_TRUE(found->parameters);
    EXPECT_EQ(found->parameters->dump(), tool.schema) << tool.name;
  }
}

TEST_F(KnowledgeToolsTest, GetAnswersTheEntryOrNotFound) {
  kb_.write("team", "goals.md", "# Goals\nShip it.");
  // Differs from the seo.md looked up below in both folder and case, so that lookup shows the
  // looser match and that the answer carries the stored path.
  kb_.write("team:dev", "Guides/SEO.md", "seo guide");
  struct Case {
    std::string_view arguments;
    std::string_view text;
  };
  // All are asked from team:dev, so the first row needs the ancestor lookup and the second is
  // found locally.
  const Case cases[] = {
      // Found in the parent: its namespace and the path in brackets, then the content.
      {R"({"path":"goals.md"})", "[team:goals.md]\n# Goals\nShip it."},
      {R"({"path":"seo.md"})", "[team:dev:Guides/SEO.md]\nseo guide"},
      {R"({"path":"missing.md"})", "KnowledgeBook: artifact 'missing.md' not found."},
      // Not trimmed.
      {R"({"path":" goals.md"})", "KnowledgeBook: artifact ' goals.md' not found."},
      // A missing or mistyped path looks up the empty path.
      {R"({})", "KnowledgeBook: artifact '' not found."},
      {R"({"path":7})", "KnowledgeBook: artifact '' not found."},
      {R"(null)", "KnowledgeBook: artifact '' not found."},
  };
  for (const Case& c : cases) EXPECT_EQ(text("team:dev", "knowledge_get", c.arguments), c.text);
}

TEST_F(KnowledgeToolsTest, WriteStoresInTheTurnsNamespace) {
  EXPECT_EQ(text("team:dev", "knowledge_write", R"({"path":"notes/a.md","content":"alpha"})"),
            "KnowledgeBook: wrote artifact 'notes/a.md'.");
  EXPECT_EQ(text("team:dev", "knowledge_get", R"({"path":"notes/a.md"})"),
            "[team:dev:notes/a.md]\nalpha");
  // The parent stays untouched: a write goes to the given namespace only, although reads also look
  // in ancestors.
  EXPECT_EQ(kb_.raw("team", "notes/a.md"), std::nullopt);

  // Without arguments: an empty artifact named untitled.md.
  EXPECT_EQ(text("team:dev", "knowledge_write", "{}"),
            "KnowledgeBook: wrote artifact 'untitled.md'.");
  // Compares the whole stored record. The doubled braces are fmt's escape for literal ones, and
  // the single placeholder takes the time.
  EXPECT_EQ(kb_.raw("team:dev", "untitled.md"),
            fmt::format(R"({{"namespace":"team:dev","name":"untitled.md","path":"untitled.md",)"
                        R"("content":"","updated_at":{}}})",
                        kNowSeconds));
  // Both values have the wrong type, so both defaults apply, and the write goes to the name
  // already used above, which succeeds as an overwrite.
  EXPECT_EQ(text("team:dev", "knowledge_write", R"({"path":false,"content":["x"]})"),
            "KnowledgeBook: wrote artifact 'untitled.md'.");
}

TEST_F(KnowledgeToolsTest, SearchAnswersAtMostFiveHitsSeparatedByThreeHyphens) {
  // Asked before anything is stored, so this is the answer for an empty namespace.
  EXPECT_EQ(text("team", "knowledge_search", R"({"query":"seo"})"),
            "KnowledgeBook: no matching artifacts found.");
  // All seven match "seo", which is more than the limit of five. The path seo exists in both
  // namespaces, to show which one wins. From team alone six artifacts are visible, so the search
  // without a query further down is also cut to five, and its limit of 1 has no effect.
  kb_.write_all({
      {"team", "seo", "root"},
      {"team", "a/seo", "nested"},
      {"team", "seo-tips.md", "tips"},
      {"team", "b/seo-more.md", "more"},
      {"team", "notes.md", "mentions SEO once"},
      {"team", "zz.md", "also seo"},
      {"team:dev", "seo", "nearer"},
  });
  // The nearer seo comes first and hides the one in team, which leaves six candidates. Path
  // matches precede content matches, and within team the paths are in alphabetical order. The last
  // place goes to notes.md, so zz.md is dropped. The lower-case path matches the query SEO, and
  // the content snippet keeps its own case.
  EXPECT_EQ(text("team:dev", "knowledge_search", R"({"query":"SEO"})"),
            "[team:dev:seo] Matched artifact path 'seo'.\n"
            "---\n"
            "[team:a/seo] Matched artifact path 'a/seo'.\n"
            "---\n"
            "[team:b/seo-more.md] Matched artifact path 'b/seo-more.md'.\n"
            "---\n"
            "[team:seo-tips.md] Matched artifact path 'seo-tips.md'.\n"
            "---\n"
            "[team:notes.md] ...mentions SEO once...");
  // No query: every artifact is a hit.
  EXPECT_EQ(text("team", "knowledge_search", R"({"limit":1})"),
            "[team:a/seo] Matched artifact path 'a/seo'.\n"
            "---\n"
            "[team:b/seo-more.md] Matched artifact path 'b/seo-more.md'.\n"
            "---\n"
            "[team:notes.md] Matched artifact path 'notes.md'.\n"
            "---\n"
            "[team:seo] Matched artifact path 'seo'.\n"
            "---\n"
            "[team:seo-tips.md] Matched artifact path 'seo-tips.md'.");
}

TEST_F(KnowledgeToolsTest, ListAnswersSortedPrettyJson) {
  // Nothing is stored yet. The empty path is shown as '/', while the next call shows a given path
  // unchanged, with its trailing slash.
  EXPECT_EQ(text("team:dev", "knowledge_list", "{}"),
            "KnowledgeBook: no artifacts found under '/'.");
  EXPECT_EQ(text("team:dev", "knowledge_list", R"({"path":"seo/"})"),
            "KnowledgeBook: no artifacts found under 'seo/'.");

  kb_.write("team", "playbooks/launch.md", "x");
  // Put into the store as bare text instead of the JSON record that a write makes, so it has no
  // time of its own and is listed with updated_at 0.
  kb_.put_raw("team:dev", "playbooks/oncall.md", "plain text");
  // One folder deeper than the others: missing from the listing with recursive false, present in
  // the one with the defaults.
  kb_.write("team:dev", "playbooks/deep/nested.md", "x");
  // The leading slash and the capital do not prevent the match, yet the result repeats the path as
  // it was given. The local row comes before the inherited one, although launch.md would sort
  // ahead of oncall.md by path alone.
  EXPECT_EQ(text("team:dev", "knowledge_list",
                 R"({"path":"/Playbooks","local":false,"recursive":false})"),
            fmt::format(R"({{
  "entries": [
    {{
      "namespace": "team:dev",
      "path": "playbooks/oncall.md",
      "scope": "local",
      "updated_at": 0
    }},
    {{
      "namespace": "team",
      "path": "playbooks/launch.md",
      "scope": "inherited",
      "updated_at": {}
    }}
  ],
  "local": false,
  "path": "/Playbooks",
  "recursive": false
}})",
                        kNowSeconds));
  // The defaults: local, recursive; "local" counts only as a JSON boolean.
  const std::string local_only = fmt::format(R"({{
  "entries": [
    {{
      "namespace": "team:dev",
      "path": "playbooks/deep/nested.md",
      "scope": "local",
      "updated_at": {}
    }},
    {{
      "namespace": "team:dev",
      "path": "playbooks/oncall.md",
      "scope": "local",
      "updated_at": 0
    }}
  ],
  "local": true,
  "path": "",
  "recursive": true
}})",
                                             kNowSeconds);
  // The artifact in team is missing here because local defaults to true.
  EXPECT_EQ(text("team:dev", "knowledge_list", "{}"), local_only);
  // The string "false" and the number 1 are not booleans, so both arguments fall back to true and
  // the text equals that of the empty call.
  EXPECT_EQ(text("team:dev", "knowledge_list", R"({"local":"false","recursive":1})"), local_only);
}

TEST_F(KnowledgeToolsTest, ListLimitIsCappedAndDefaulted) {
  // More than the cap of 200, so a listing of exactly 200 rows shows the cap at work and not the
  // end of the data. The padded numbers give every artifact its own path.
  for (int i = 0; i < 205; ++i) kb_.write("big", fmt::format("doc-{:03}.md", i), "x");
  struct Case {
    std::string_view arguments;
    std::size_t rows;
  };
  // Zero is raised to 1, whereas a negative, fractional, quoted or null limit counts as not given.
  // 3.0 is in that group too, because it is parsed as floating point. The largest unsigned 64-bit
  // value has to reach the cap, not wrap to a negative number and give 50.
  const Case cases[] = {
      {R"({})", 50},
      {R"({"limit":1000})", 200},
      {R"({"limit":200})", 200},
      {R"({"limit":7})", 7},
      {R"({"limit":0})", 1},
      {R"({"limit":-5})", 50},
      {R"({"limit":"3"})", 50},
      {R"({"limit":2.5})", 50},
      {R"({"limit":3.0})", 50},
      {R"({"limit":18446744073709551615})", 200},
      {R"({"limit":null})", 50},
  };
  for (const Case& c : cases) {
    // Parsing the answer also checks that it is valid JSON; any of the plain sentences would throw
    // here.
    const json result = json::parse(text("big", "knowledge_list", c.arguments));
    EXPECT_EQ(result["entries"].size(), c.rows) << c.arguments;
  }
}

TEST_F(KnowledgeToolsTest, OtherNamesGiveNoResultAndStoreErrorsPassUnchanged) {
  // Uses call instead of text, since having no result is the expected outcome. The second name
  // differs from a real tool only in its capital letter.
  EXPECT_EQ(call("team", "knowledge_delete", "{}"), std::nullopt);
  EXPECT_EQ(call("team", "Knowledge_get", "{}"), std::nullopt);

  // Makes the store's set operation fail, so the error starts below the book and has to pass
  // through both the book and the tool.
  kb_.store().fail(kovra::testing::StoreOp::set, std::nullopt, Error("disk full"));
  try {
    call("team", "knowledge_write", R"({"path":"a.md"})");
    // Without this, a write that succeeded would leave the try block quietly and the test would
    // pass.
    ADD_FAILURE() << "the write succeeded";
  } catch (const Error& error) {
    // The whole chain is just the store's message, so no layer on the way up has added words of
    // its own.
    EXPECT_EQ(error.chain_text(), "disk full");
  }
}

}  // namespace
}  // namespace kovra::knowledge
