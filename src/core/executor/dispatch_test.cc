/*
 * Checks how a tool call finds the kind that runs it, and how a failure is turned into a JSON
 * result. Scripted kinds with fixed answers are plugged into an AgentExecutor, and each writes
 * down what it was asked, so a case can compare both the output and the kinds reached. A kind's
 * answer or its error ends the search, while nullopt passes the name on to the next kind. The last
 * test calls tool_error_result directly and needs no runtime.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/executor/agent_executor.h"
#include "testing/async.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Answers the names it was given: a text, or kovra::Error when the text starts with "!".
// Records each name it was asked, with the session and spec of the context it was lent.
class ScriptedKind final : public ToolKind {
 public:
  ScriptedKind(std::string label, std::map<std::string, std::string> tools)
      : label_(std::move(label)), tools_(std::move(tools)) {}

  asio::awaitable<std::optional<std::string>> execute_tool(const ToolContext& context,
                                                           std::string name,
                                                           json arguments) const override {
    // Recorded before the lookup, so a kind that lacks the name leaves an entry too. For example,
    // "first:search@ns1/bot/s1/p" is the label, the tool, then namespace, agent, session and
    // system prompt.
    asked->push_back(label_ + ":" + name + "@" + std::string(context.namespace_name) + "/" +
                     std::string(context.agent_name) + "/" + std::string(context.session_id) + "/" +
                     context.agent_spec.system_prompt());
    const auto it = tools_.find(name);
    if (it == tools_.end()) co_return std::nullopt;
    // The marker is cut off: "!denied" throws Error("denied").
    if (it->second.starts_with("!")) throw Error(it->second.substr(1));
    co_return it->second + " " + arguments.dump();
  }

  // Held through a pointer because execute_tool is const: the pointer cannot change there, but the
  // vector behind it can still grow. It is made at construction and is never null unless a test
  // resets it.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

 private:
  std::string label_;
  std::map<std::string, std::string> tools_;
};

TEST(ToolDispatchTest, AsksTheKindsInOrderUntilOneAnswers) {
  struct Case {
    const char* name;
    bool plugged;  // the three kinds plugged in
    std::string tool;
    std::string expected;  // the output, or "error: <message>"
    std::vector<std::string> asked;
  };
  // Must match the fields set on the executor below, since every recorded entry ends with them.
  const std::string at = "@ns1/bot/s1/p";
  const Case cases[] = {
      {"the first kind answers its name", true, "search", "found {\"q\":1}", {"first:search" + at}},
      {"a failing kind ends the call even when a later kind has the name",
       true,
       "knowledge_get",
       "error: unreachable",
       {"first:knowledge_get" + at}},
      {"a name of the second kind",
       true,
       "list_schedules",
       "schedules {\"q\":1}",
       {"first:list_schedules" + at, "builtin:list_schedules" + at}},
      {"an error of the second kind is the result",
       true,
       "delete_schedule",
       "error: denied",
       {"first:delete_schedule" + at, "builtin:delete_schedule" + at}},
      {"a name the first two do not have goes to the third",
       true,
       "knowledge_write",
       "wrote {\"q\":1}",
       {"first:knowledge_write" + at, "builtin:knowledge_write" + at,
        "knowledge:knowledge_write" + at}},
      {"a name no kind has is not found, as an output",
       true,
       "knowledge_delete",
       "Tool 'knowledge_delete' not found.",
       {"first:knowledge_delete" + at, "builtin:knowledge_delete" + at,
        "knowledge:knowledge_delete" + at}},
      {"kinds not plugged in (null) answer nothing",
       false,
       "list_schedules",
       "Tool 'list_schedules' not found.",
       {}},
  };
  util::Runtime runtime({.threads = 1, .blocking_threads = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that the recorded lists start empty. All three kinds know
    // "knowledge_get", but only this one fails on it: had dispatch gone on after the error, the
    // output would be "builtin-shadow {"q":1}" instead of "error: unreachable".
    auto first = std::make_shared<ScriptedKind>(
        "first",
        std::map<std::string, std::string>{{"search", "found"}, {"knowledge_get", "!unreachable"}});
    auto builtin = std::make_shared<ScriptedKind>(
        "builtin", std::map<std::string, std::string>{{"list_schedules", "schedules"},
                                                      {"delete_schedule", "!denied"},
                                                      {"knowledge_get", "builtin-shadow"}});
    auto knowledge = std::make_shared<ScriptedKind>(
        "knowledge",
        std::map<std::string, std::string>{{"knowledge_write", "wrote"}, {"knowledge_get", "got"}});
    AgentExecutor executor{.namespace_name = "ns1", .agent_name = "bot", .session_id = "s1"};
    executor.agent_spec.set_system_prompt("p");
    if (c.plugged) {
      executor.tool_kinds = {first, builtin, knowledge};
    } else {
      // Null entries must be skipped without being dereferenced. The scripted kinds still exist
      // but are not plugged in, so their lists stay empty.
      executor.tool_kinds = {nullptr, nullptr};
    }
    std::string output;
    // Folds a thrown Error into the output, so that one string comparison covers success and
    // failure. Another exception type is not caught here and fails the test.
    try {
      output = testing::run_bounded(runtime, executor.execute_tool(c.tool, json{{"q", 1}}));
    } catch (const Error& error) {
      output = std::string("error: ") + error.what();
    }
    EXPECT_EQ(output, c.expected);
    // Joined kind by kind, not by time of call. The early stop still shows: "list_schedules" is
    // answered by the second kind, so the joined list has a "first" and a "builtin" entry and none
    // from "knowledge".
    std::vector<std::string> asked = *first->asked;
    asked.insert(asked.end(), builtin->asked->begin(), builtin->asked->end());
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
  // Keys are expected in alphabetical order with no spaces, and quotes and newlines inside a
  // message as JSON escapes. With added context only the outermost text appears, so "low level" is
  // dropped. In the last case the byte \xff becomes U+FFFD, whose UTF-8 bytes are ef bf bd; that
  // expectation is an ordinary literal because a raw one would not interpret the \x escapes.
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
  // An exception that is not a kovra::Error is accepted as well, and its what() text becomes the
  // message.
  EXPECT_EQ(tool_error_result("t", std::runtime_error("plain")),
            R"({"error":"plain","ok":false,"tool":"t"})");
}

}  // namespace
}  // namespace kovra::core
