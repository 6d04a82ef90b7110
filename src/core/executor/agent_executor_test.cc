/*
 * Runs single agent turns against a scripted model and checks them from several sides: the text
 * returned or error thrown, the lines the sink recorded, the messages left in the context, and the
 * requests the model was sent. A test queues replies on the fake model, usually one for each model
 * call it expects, then runs the turn under a time limit. Stop and abort tests instead spawn the
 * turn as a task, wait for the model to stall, and only then interfere, which fixes the point of
 * interruption. The fixture's executor, context and sink live through a whole test, so loops over
 * cases reset the parts that their rows check.
 */
#include "core/executor/agent_executor.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context_budget/context_budget.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_llm_provider.h"
#include "testing/nested_json.h"
#include "testing/recording_sink.h"
#include "testing/temp_dir.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra::core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeLlmProvider;
using Lines = std::vector<std::string>;

// Time limit passed to each run_bounded call. Scripted replies need almost none of it, so it
// matters only for a turn that hangs, and for the hold test, which relies on an hour being longer
// than this.
constexpr auto kBound = std::chrono::seconds(30);

// "echo" answers with its arguments as compact JSON, "fail" fails; `on_call` runs first.
class EchoTools final : public ToolKind {
 public:
  asio::awaitable<std::optional<std::string>> execute_tool(const ToolContext&, std::string name,
                                                           json arguments) const override {
    // Runs before the name is looked at, so the hook fires for failing and unknown tools too. A
    // test uses it to cancel a stop while a call is under way.
    if (on_call) on_call(name);
    // dump() without an indent writes no spaces, so compact input such as {"a":1} comes back
    // unchanged, and a null value comes back as the text null.
    if (name == "echo") co_return arguments.dump();
    if (name == "fail") throw Error("tool failed");
    co_return std::nullopt;
  }

  // May be empty, which execute_tool checks for. Tests set it through the fixture's tools_, the
  // same object the executor holds, so a hook stays active until it is cleared.
  std::function<void(const std::string&)> on_call;
};

LoopMessage message(std::string role, std::string content) {
  return LoopMessage{.role = std::move(role), .content = std::move(content)};
}

// An assistant message that asks for tools, as the context should keep it: the text, often empty,
// beside the calls with their raw argument strings.
LoopMessage asking(std::string content, std::vector<llm::ToolCall> calls) {
  return LoopMessage{.role = "assistant", .content = std::move(content), .tool_calls = calls};
}

// The context keeps a preview of a tool's output, not the output itself, so expected messages pass
// through the same function. The {} means the default budget; a test that changes the executor's
// budget has to build its expectation differently.
LoopMessage tool_message(std::string call_id, const std::string& output) {
  return LoopMessage{.role = "tool",
                     .content = context_budget::tool_result_preview(output, {}),
                     .tool_call_id = std::move(call_id)};
}

// Turns a context into the request expected for it: compaction under the default budget, then
// conversion message by message. Comparing with this shows that the executor sends the compacted
// history, but not what compaction did to it, so tests that care about that add checks of their
// own.
std::vector<llm::ChatMessage> as_request(const std::vector<LoopMessage>& messages) {
  std::vector<llm::ChatMessage> converted;
  for (const LoopMessage& m : context_budget::compact_history_for_llm(messages, {})) {
    converted.push_back(to_chat_message(m));
  }
  return converted;
}

// The whole system prompt for a directory that holds none of the three files. It is compared as
// one string, so blank lines and the final newline count.
const std::string kPlaceholderPrompt =
    "# IDENTITY & PERSONALITY (SOUL.md)\n(No SOUL.md provided)\n\n"
    "# USER CONTEXT (USER.md)\n(No USER.md provided)\n\n"
    "# OPERATIONAL RULES (AGENTS.md)\n(No AGENTS.md provided)\n";

class AgentExecutorTest : public ::testing::Test {
 protected:
  // The registry starts out empty and the echo tests still work: calls are answered by tool_kinds,
  // while the registry supplies the list of tools sent with a request.
  AgentExecutorTest() {
    executor_.context_assembler = ContextAssembler(prompt_dir_.path().string());
    executor_.provider = provider_;
    executor_.tool_registry = std::make_shared<SharedToolRegistry>();
    executor_.tool_kinds = {tools_};
  }

  // Runs one turn to its end.
  std::string run(std::string input = "hi", std::optional<util::CancellationToken> stop = {}) {
    // The context and the sink are fixture members, so they outlive the turn and can be inspected
    // after it. An error of the turn comes out of this call as an exception, which run_failing
    // depends on.
    return testing::run_bounded(runtime_,
                                executor_.execute(context_, std::move(input), sink_, stop), kBound);
  }

  // The message of the error that the turn ends with, or "" when it succeeds.
  std::string run_failing(std::string input = "hi") {
    // Catches Error only, so an exception of another type still fails the test. The reply text is
    // thrown away, which lets table rows use an empty error string to mean that the turn
    // succeeded.
    try {
      run(std::move(input));
    } catch (const Error& error) {
      return error.what();
    }
    return "";
  }

  // Makes the next turn start over: an empty context and sink, and a new model that gives
  // `reply`.
  void start_over(FakeLlmProvider::Reply reply) {
    context_.messages.clear();
    sink_.clear();
    // A new model rather than one more reply on the old one, so that its call count, recorded
    // holds and stall signal start afresh. A stall signal left from an earlier turn would end the
    // next wait too early.
    provider_ = std::make_shared<FakeLlmProvider>();
    // The executor holds its own shared pointer. Replacing provider_ alone would leave it asking
    // the old model while the test queues replies on the new one.
    executor_.provider = provider_;
    provider_->push_reply(std::move(reply));
  }

  // Starts a turn, waits until the provider stalls, stops the turn and gives its result. With
  // `node`, the turn's stop is a child of it, as the worker makes it, and the stop cancels `node`.
  std::string run_stopped_at_stall(std::optional<util::CancellationToken> node = {}) {
    // A child token is cancelled along with its node, so in both cases the turn sees its own stop
    // cancelled. Only the executor's node_stop lets it tell the two apart.
    const util::CancellationToken stop = node ? node->child() : util::CancellationToken();
    // Shared with the coroutine, so its write still has a valid target if this function is left
    // early by an exception.
    auto result = std::make_shared<std::string>();
    // The lambda captures nothing and takes all it needs as parameters, because a coroutine's
    // frame keeps its parameters but not the captures of the closure. The token and the result
    // pointer are copied into the frame; the references are bound to fixture members.
    auto body = [](const AgentExecutor& executor, ExecutionContext& context, ExecutionSink& sink,
                   util::CancellationToken token,
                   std::shared_ptr<std::string> out) -> asio::awaitable<void> {
      *out = co_await executor.execute(context, "hi", sink, token);
    };
    util::Task turn = util::spawn(runtime_.loop_executor(0),
                                  body(executor_, context_, sink_, stop, result), "turn");
    // Cancelling before the model stalls would race with the items ahead of the stall, and the
    // recorded lines would vary from run to run.
    testing::run_bounded(runtime_, provider_->stalled().cancelled(), kBound);
    (node ? *node : stop).cancel();
    // join() hands the turn's exception back as a value. It is rethrown below so that a caller can
    // catch it by type, as the node stop test does with StoppedByNode.
    const std::exception_ptr outcome = testing::run_bounded(runtime_, turn.join(), kBound);
    if (outcome) std::rethrow_exception(outcome);
    return *result;
  }

  // Declared first and therefore destroyed last, after the executor, the context and the sink that
  // the turns running on it refer to.
  util::Runtime runtime_{{.threads = 1, .blocking_threads = 1}};
  testing::TempDir prompt_dir_;  // holds no prompt file
  std::shared_ptr<FakeLlmProvider> provider_ = std::make_shared<FakeLlmProvider>();
  std::shared_ptr<EchoTools> tools_ = std::make_shared<EchoTools>();
  AgentExecutor executor_;
  // The log tests look for this id in the span of the turn and in the message about an
  // interruption.
  ExecutionContext context_{.agent_id = "helper"};
  testing::RecordingSink sink_;
};

TEST_F(AgentExecutorTest, OpeningMessagesDependOnWhetherTheContextIsEmpty) {
  struct Case {
    const char* name;
    std::vector<LoopMessage> shared;  // one run of the context's history
    std::vector<LoopMessage> before;
    std::vector<LoopMessage> expected;  // the context's own messages after the turn
  };
  // The user message here equals the input of the turn, so an executor that skipped repeated input
  // would leave the context one message short.
  const std::vector<LoopMessage> earlier = {message("user", "hi"), message("assistant", "")};
  const Case cases[] = {
      {"an empty context gets the system prompt, with the placeholder of each missing file",
       {},
       {},
       {message("system", kPlaceholderPrompt), message("user", "hi"), message("assistant", "ok")}},
      {"a context with messages gets none, and the input even when it repeats the last one",
       {},
       earlier,
       {message("user", "hi"), message("assistant", ""), message("user", "hi"),
        message("assistant", "ok")}},
      {"a history that holds messages counts as messages, and is sent before them unchanged",
       {message("system", "kept"), message("user", "before")},
       earlier,
       {message("user", "hi"), message("assistant", ""), message("user", "hi"),
        message("assistant", "ok")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by the test as well as by the context, so that its content can be compared with the
    // original after the turn.
    const auto run_held = std::make_shared<const std::vector<LoopMessage>>(c.shared);
    // A run without messages counts for nothing.
    context_.history = {std::make_shared<const std::vector<LoopMessage>>(), run_held};
    context_.messages = c.before;
    // The model is shared by the rows and keeps the requests of earlier ones, so the count before
    // the turn is the index of this row's request: 0 for the first row, 1 for the second.
    const std::size_t calls_before = provider_->call_count();
    provider_->push_reply(FakeLlmProvider::text({"ok"}));
    EXPECT_EQ(run("hi"), "ok");
    EXPECT_EQ(context_.messages, c.expected);
    EXPECT_EQ(*run_held, c.shared);
    // The request is the shared history followed by the context's own messages without the last
    // one, the answer, which did not exist when the model was asked. For the empty context that
    // leaves the system prompt and the input.
    std::vector<LoopMessage> asked = c.shared;
    asked.insert(asked.end(), c.expected.begin(), c.expected.end() - 1);
    EXPECT_EQ(provider_->requests().at(calls_before).messages, as_request(asked));
  }
  context_.history.clear();
}

// Reads the prompt directly before and after the spec is changed, then runs a turn to show that an
// empty context opens with the spec's text.
TEST_F(AgentExecutorTest, TheSpecsSystemPromptTakesThePlaceOfTheAssembledOne) {
  EXPECT_EQ(testing::run_bounded(runtime_, executor_.system_prompt(), kBound), kPlaceholderPrompt);
  executor_.agent_spec.set_system_prompt("You are terse.");
  EXPECT_EQ(testing::run_bounded(runtime_, executor_.system_prompt(), kBound), "You are terse.");
  provider_->push_reply(FakeLlmProvider::text({"ok"}));
  run("hi");
  EXPECT_EQ(context_.messages.front(), message("system", "You are terse."));
}

TEST_F(AgentExecutorTest, TextAnswerStreamsToTheSinkInOrder) {
  // Has to exist before the turn starts, or the turn's span would not be captured.
  testing::CapturedLog log("info");
  // Only the tokens make up the answer: "Hel", "lo" and the empty one join to "Hello". Reasoning
  // and usage go to the sink in between and leave no trace in the context. The empty token is
  // still reported, as a line with nothing after its space.
  provider_->push_reply(
      {.items = {llm::Reasoning{"think"}, llm::Token{"Hel"}, llm::Usage{{1, 2, 3, 6}},
                 llm::Token{"lo"}, llm::Token{""}, llm::Reasoning{"more"}}});
  EXPECT_EQ(run("four"), "Hello");
  EXPECT_EQ(sink_.lines(), (Lines{"reasoning think", "token Hel", "usage 1 2 3 6", "token lo",
                                  "token ", "reasoning more", "done Hello"}));
  EXPECT_EQ(context_.messages,
            (std::vector<LoopMessage>{message("system", kPlaceholderPrompt),
                                      message("user", "four"), message("assistant", "Hello")}));
  EXPECT_EQ(provider_->call_count(), 1u);
  // The stream must be released however the turn ends; the failure, stop and abort tests make the
  // same check.
  EXPECT_EQ(provider_->open_streams(), 0u);

  // Other spans may be captured too, so the turn's span is looked up by name. Its task_chars is
  // the length of the input, 4 for "four".
  const auto spans = log.spans();
  const auto span = std::find_if(spans.begin(), spans.end(), [](const testing::CapturedSpan& s) {
    return s.name == "AgentExecutor.execute";
  });
  ASSERT_NE(span, spans.end());
  EXPECT_EQ(span->value("agent_id"), "helper");
  EXPECT_EQ(span->value("task_chars"), "4");
}

// That calls do not overlap shows in the line order: the result of c1 comes before the call of c2.
// The failing tool does not end the turn; its error becomes an ordinary tool result, and the model
// is asked again.
TEST_F(AgentExecutorTest, ToolCallsRunOneAtATimeAndTheirResultsGoBack) {
  provider_->push_reply(
      FakeLlmProvider::calls({{"c1", "echo", R"({"a":1})"}, {"c2", "fail", "{}"}}));
  provider_->push_reply(FakeLlmProvider::text({"all ", "done"}));
  // The keys are in alphabetical order because nlohmann::json keeps its objects sorted by key.
  const std::string error_output = R"({"error":"tool failed","ok":false,"tool":"fail"})";

  EXPECT_EQ(run(), "all done");
  EXPECT_EQ(sink_.lines(), (Lines{"tool_call c1 echo {\"a\":1}", "tool_result c1 echo {\"a\":1}",
                                  "tool_call c2 fail {}", "tool_result c2 fail " + error_output,
                                  "token all ", "token done", "done all done"}));
  const std::vector<llm::ToolCall> calls = {{"c1", "echo", R"({"a":1})"}, {"c2", "fail", "{}"}};
  const std::vector<LoopMessage> expected = {message("system", kPlaceholderPrompt),
                                             message("user", "hi"),
                                             asking("", calls),
                                             tool_message("c1", R"({"a":1})"),
                                             tool_message("c2", error_output),
                                             message("assistant", "all done")};
  EXPECT_EQ(context_.messages, expected);
  ASSERT_EQ(provider_->call_count(), 2u);
  // The second request must hold both tool results. The final answer is left off the expectation
  // because it is the reply to this very request.
  EXPECT_EQ(provider_->requests()[1].messages,
            as_request(std::vector<LoopMessage>(expected.begin(), expected.end() - 1)));
  EXPECT_EQ(provider_->open_streams(), 0u);
}

TEST_F(AgentExecutorTest, ToolCallsAreAssembledFromDeltasByIndex) {
  using Delta = llm::ToolCallDelta;
  struct Case {
    const char* name;
    std::vector<FakeLlmProvider::Item> items;
    std::vector<llm::ToolCall> calls;
    Lines tool_call_lines;  // what on_tool_call saw
  };
  // In the second row the fragments of index 0 give the id "new" over "old", the name "echo" over
  // "fail", and the arguments {"k": and 2} joined to {"k":2}. In the third, index 0 has no name
  // and is dropped while index 7 is kept, so indexes may have gaps. The last row nests arguments
  // 128 levels deep, which is still accepted; the next test shows that 129 is not.
  const Case cases[] = {
      {"index 0 runs first whatever the arrival order",
       {Delta{.id = "b", .name = "echo", .arguments = "{}", .index = 1},
        Delta{.id = "a", .name = "echo", .arguments = "[1]", .index = 0}},
       {{"a", "echo", "[1]"}, {"b", "echo", "{}"}},
       {"tool_call a echo [1]", "tool_call b echo {}"}},
      {"arguments are appended, a later id or name replaces the earlier one",
       {Delta{.id = "old", .name = "fail", .index = 0}, Delta{.arguments = "{\"k\":", .index = 0},
        Delta{.id = "new", .index = 0}, Delta{.name = "echo", .arguments = "2}", .index = 0}},
       {{"new", "echo", R"({"k":2})"}},
       {"tool_call new echo {\"k\":2}"}},
      {"an entry that never gets a name is dropped; an empty id stays empty",
       {Delta{.id = "x", .arguments = "{}", .index = 0}, Delta{.name = "echo", .index = 7}},
       {{"", "echo", ""}},
       {"tool_call  echo null"}},
      {"arguments that are not JSON reach the sink and the tool as null",
       {Delta{.id = "c", .name = "echo", .arguments = "{not json", .index = 3}},
       {{"c", "echo", "{not json"}},
       {"tool_call c echo null"}},
      {"arguments nested as deep as the JSON bound reach the tool",
       {Delta{.id = "d", .name = "echo", .arguments = testing::nested_json_arrays(128)}},
       {{"d", "echo", testing::nested_json_arrays(128)}},
       {"tool_call d echo " + testing::nested_json_arrays(128)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.messages.clear();
    sink_.clear();
    provider_->push_reply({.items = c.items});
    // Each row leaves at least one named call, so the executor runs it and asks the model a second
    // time. This reply ends the turn.
    provider_->push_reply(FakeLlmProvider::text({"ok"}));
    EXPECT_EQ(run(), "ok");
    // An ASSERT because the next line indexes the vector: 0 is the system prompt, 1 the input, 2
    // the answer that asked for tools.
    ASSERT_GE(context_.messages.size(), 3u);
    // The context keeps the argument text as the model wrote it, such as "{not json" or an empty
    // string, even where the sink and the tool were given null.
    EXPECT_EQ(context_.messages[2], asking("", c.calls));
    Lines seen;
    for (const std::string& line : sink_.lines()) {
      if (line.starts_with("tool_call ")) seen.push_back(line);
    }
    EXPECT_EQ(seen, c.tool_call_lines);
  }
}

// Arguments that no tool could take and no code could walk safely fail the turn before any call
// of the answer runs, and the answer does not enter the context.
TEST_F(AgentExecutorTest, ArgumentsNestedPastTheJsonBoundFailTheTurn) {
  const std::string kError =
      "The model's arguments to the tool 'echo': JSON nested deeper than "
      "128 levels";
  // Covers arrays, objects, a depth just one past the bound, and an unclosed text. The last is not
  // valid JSON either, yet it must fail for its depth instead of being passed on as null like
  // other malformed arguments.
  const std::string cases[] = {
      testing::nested_json_arrays(100'000), testing::nested_json_objects(100'000),
      testing::nested_json_arrays(129), "{\"a\":" + std::string(100'000, '[')};
  for (const std::string& arguments : cases) {
    // Shortened because some of these strings are at least 100,000 characters long.
    SCOPED_TRACE(arguments.substr(0, 20));
    context_.messages.clear();
    sink_.clear();
    // The call with acceptable arguments comes first. An empty sink therefore shows that the
    // arguments of the whole answer are checked before its first call runs.
    provider_->push_reply(
        FakeLlmProvider::calls({{"c1", "echo", "{}"}, {"c2", "echo", arguments}}));
    EXPECT_EQ(run_failing(), kError);
    EXPECT_EQ(sink_.lines(), Lines{});
    EXPECT_EQ(context_.messages, (std::vector<LoopMessage>{message("system", kPlaceholderPrompt),
                                                           message("user", "hi")}));
    EXPECT_EQ(provider_->open_streams(), 0u);
  }
}

// Once the nameless fragment is dropped no call is left, so the text counts as the final answer
// and the model is not asked again.
TEST_F(AgentExecutorTest, NamelessFragmentsAloneEndTheTurnAsAnAnswer) {
  provider_->push_reply(
      {.items = {llm::Token{"plain"}, llm::ToolCallDelta{.id = "x", .arguments = "{}"}}});
  EXPECT_EQ(run(), "plain");
  EXPECT_EQ(context_.messages.back(), message("assistant", "plain"));
  EXPECT_EQ(provider_->call_count(), 1u);
}

TEST_F(AgentExecutorTest, TurnLimitEndsTheTwentyFifthAnswerThatAsksForTools) {
  // Every answer asks for another call, so the turn never finishes by itself and uses up all the
  // model calls it is allowed.
  for (int i = 0; i < kMaxModelCalls; ++i) {
    provider_->push_reply(FakeLlmProvider::calls({{"c" + std::to_string(i), "echo", "{}"}}));
  }
  EXPECT_EQ(run_failing(), "Turn limit reached");
  EXPECT_EQ(provider_->call_count(), static_cast<std::size_t>(kMaxModelCalls));
  const Lines lines = sink_.lines();
  ASSERT_FALSE(lines.empty());
  // This limit is reported to the sink as well as thrown. Arguments nested too deep, by contrast,
  // are only thrown and leave the sink empty.
  EXPECT_EQ(lines.back(), "error Turn limit reached");
  // As many results as model calls: the tools of the last permitted answer still run before the
  // turn fails.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("tool_result "); }),
            kMaxModelCalls);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("done"); }),
            0);
  // The opening two, then an assistant and a tool message per answer.
  EXPECT_EQ(context_.messages.size(), 2u + 2u * kMaxModelCalls);
}

// `count` calls of "echo" in one answer, ids from `first`.
FakeLlmProvider::Reply many_calls(std::size_t count, std::size_t first = 0) {
  std::vector<FakeLlmProvider::Call> calls;
  for (std::size_t i = 0; i < count; ++i) {
    // With first = 3 and count = 2 the ids are c3 and c4, so answers queued one after another in a
    // turn do not share ids.
    calls.push_back({"c" + std::to_string(first + i), "echo", "{}"});
  }
  return FakeLlmProvider::calls(std::move(calls));
}

// A model that asks for calls past a bound ends the turn before any call of that answer runs:
// the answer does not enter the context, and earlier answers keep their calls and results.
TEST_F(AgentExecutorTest, ToolCallsPastTheirBoundsEndTheTurn) {
  struct Case {
    const char* name;
    ToolCallLimits limits;
    std::vector<std::size_t> answers;  // calls per answer, a text answer after them
    std::string error;                 // "" when the turn ends with the text
    std::size_t calls_run;
  };
  // An answer is accepted or refused as a whole. With 7 calls per turn and answers of 3, 3 and 2,
  // the first two bring the total to 6; the third would make it 8, so none of its calls run and
  // the count stays at 6 rather than 7. With 3 per answer, {2, 4} runs the first 2 and refuses all
  // 4 of the second.
  const Case cases[] = {
      {"the default bounds refuse ten thousand calls in one answer",
       {},
       {10'000},
       "The model asked for 10000 tool calls in one answer, over the bound of 128 "
       "(KOVRA_MAX_TOOL_CALLS_PER_ANSWER)",
       0},
      {"an answer at its bound runs", {.per_answer = 3, .per_turn = 10}, {3}, "", 3},
      {"an answer past its bound",
       {.per_answer = 3, .per_turn = 10},
       {2, 4},
       "The model asked for 4 tool calls in one answer, over the bound of 3 "
       "(KOVRA_MAX_TOOL_CALLS_PER_ANSWER)",
       2},
      {"answers up to the turn's bound run", {.per_answer = 3, .per_turn = 6}, {3, 3}, "", 6},
      {"the answer that passes the turn's bound",
       {.per_answer = 3, .per_turn = 7},
       {3, 3, 2},
       "The model asked for more than 7 tool calls in one turn (KOVRA_MAX_TOOL_CALLS_PER_TURN)",
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.messages.clear();
    sink_.clear();
    // Assigned for every row, so a row with {} gets the default limits back whatever the row
    // before it used.
    executor_.tool_call_limits = c.limits;
    std::size_t ids = 0;
    for (std::size_t count : c.answers) {
      provider_->push_reply(many_calls(count, ids));
      ids += count;
    }
    // A refused answer ends the turn, so the closing text is queued only for rows that get that
    // far. Otherwise it would stay in the queue and be served to the next row.
    if (c.error.empty()) provider_->push_reply(FakeLlmProvider::text({"ok"}));
    EXPECT_EQ(run_failing(), c.error);
    const Lines lines = sink_.lines();
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.starts_with("tool_result "); })),
              c.calls_run);
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(context_.messages.begin(), context_.messages.end(),
                                [](const LoopMessage& m) { return m.role == "tool"; })),
              c.calls_run);
    // Only the answers whose calls ran (and the final text) enter the context.
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(context_.messages.begin(), context_.messages.end(),
                                [](const LoopMessage& m) { return m.role == "assistant"; })),
              (c.error.empty() ? c.answers.size() + 1 : c.answers.size() - 1));
    EXPECT_EQ(provider_->open_streams(), 0u);
  }
}

TEST_F(AgentExecutorTest, FailuresEndTheTurnWithTheirErrorAndKeepEarlierMessages) {
  struct Case {
    const char* name;
    FakeLlmProvider::Reply second;
    std::string error;
    Lines second_lines;  // what the sink saw of the second answer
    // Defaulted so that only the row about the bound has to name it. The loop assigns it each
    // time, which also undoes the value of an earlier row.
    std::size_t max_reply_bytes = llm::kDefaultReplyMaxBytes;
  };
  // In the last row "abc" and "defgh" add up to 8 bytes and reach the sink; "ijk" would make 11,
  // over 10, and does not. The count starts again with each answer: if the first answer's 8 bytes
  // were carried over, "abc" would already be too much. In the stream row the sink has seen "par",
  // but neither that text nor the half-built call is kept.
  const Case cases[] = {
      {"the provider call fails", {.call_error = "model down"}, "model down", {}},
      {"the stream fails",
       {.items = {llm::Token{"par"}, llm::ToolCallDelta{.name = "echo"},
                  FakeLlmProvider::Fail{"stream broke"}, llm::Token{"never"}}},
       "stream broke",
       {"token par"}},
      // The first answer's 8 bytes (id, name, arguments) fit; the second passes 10 bytes.
      {"the answer passes the executor's bound",
       {.items = {llm::Token{"abc"}, llm::Token{"defgh"}, llm::Token{"ijk"}}},
       "The model's reply exceeded 10 bytes (KOVRA_LLM_REPLY_MAX_BYTES)",
       {"token abc", "token defgh"},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executor_.max_reply_bytes = c.max_reply_bytes;
    context_.messages.clear();
    sink_.clear();
    provider_->push_reply(FakeLlmProvider::calls({{"c1", "echo", "{}"}}));
    provider_->push_reply(c.second);
    EXPECT_EQ(run_failing(), c.error);
    // The first answer's call and result come first in each row, followed by what got through of
    // the second answer. No error line is expected, since these failures are only thrown.
    Lines expected_lines = {"tool_call c1 echo {}", "tool_result c1 echo {}"};
    expected_lines.insert(expected_lines.end(), c.second_lines.begin(), c.second_lines.end());
    EXPECT_EQ(sink_.lines(), expected_lines);
    // The completed first round stays in the context and nothing of the failed second answer is
    // added.
    EXPECT_EQ(
        context_.messages,
        (std::vector<LoopMessage>{message("system", kPlaceholderPrompt), message("user", "hi"),
                                  asking("", {{"c1", "echo", "{}"}}), tool_message("c1", "{}")}));
    EXPECT_EQ(provider_->open_streams(), 0u);
  }
}

TEST_F(AgentExecutorTest, StopEndsTheTurnWithTheTextReadSoFar) {
  struct Case {
    const char* name;
    FakeLlmProvider::Reply reply;
    std::string expected;
    Lines lines;
  };
  // A stop counts as a normal end: the sink gets a done line and the context an assistant message
  // even when no text had arrived, both then empty.
  const Case cases[] = {
      {"stalled while the model call is open", {.stall_call = true}, "", {"done "}},
      {"stalled before the first fragment", {.items = {FakeLlmProvider::Stall{}}}, "", {"done "}},
      {"stalled mid-answer: fragments of tool calls are dropped",
       {.items = {llm::Token{"a"}, llm::ToolCallDelta{.id = "c", .name = "echo"}, llm::Token{"b"},
                  FakeLlmProvider::Stall{}}},
       "ab",
       {"token a", "token b", "done ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so that a message logged by an earlier row cannot satisfy the
    // checks below.
    testing::CapturedLog log("info");
    start_over(c.reply);
    EXPECT_EQ(run_stopped_at_stall(), c.expected);
    EXPECT_EQ(sink_.lines(), c.lines);
    EXPECT_EQ(context_.messages.back(), message("assistant", c.expected));
    // The system prompt, the input and the possibly empty answer. A tool call that was only partly
    // read adds no message.
    EXPECT_EQ(context_.messages.size(), 3u);
    EXPECT_EQ(provider_->open_streams(), 0u);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("Generation interrupted by user"));
    EXPECT_THAT(log.text(), ::testing::HasSubstr("agent_id=helper"));
  }
}

// The loop holds a read while text streams and the sink says it holds text: the stop ends the
// hold at once, as it ends a read, and the answer keeps the text read before it. After a usage
// report (the end of an answer) the read is not held.
TEST_F(AgentExecutorTest, ReadsAreHeldWhileTextStreamsAndTheStopEndsAHold) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<FakeLlmProvider::Item> items;
    Lines lines;
    std::vector<milliseconds> holds;
  };
  const Case cases[] = {
      {"after text",
       {llm::Token{"a"}, FakeLlmProvider::Stall{}},
       {"token a", "done a"},
       {std::chrono::hours(1)}},
      {"after a usage report",
       {llm::Token{"a"}, llm::Usage{}, FakeLlmProvider::Stall{}},
       {"token a", "usage 0 0 0 0", "done a"},
       {milliseconds(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over({.items = c.items});
    // An hour is far beyond the 30 seconds of kBound, so a held turn can finish in time only if
    // the stop breaks the hold.
    sink_.hold = std::chrono::hours(1);
    EXPECT_EQ(run_stopped_at_stall(), "a");
    EXPECT_EQ(sink_.lines(), c.lines);
    EXPECT_EQ(provider_->holds(), c.holds);
    EXPECT_EQ(provider_->open_streams(), 0u);
  }
}

// Only the stop a caller asked for ends the turn as done; the node's own stop leaves it cut
// short, with the text the sink got so far and nothing reported as done or kept as the answer.
TEST_F(AgentExecutorTest, TheNodesStopCutsTheTurnShortWhereACallersStopEndsIt) {
  struct Case {
    const char* name;
    bool node_stops;
    bool watches_node;  // node_stop is set
    Lines lines;
  };
  // The second row is the one that separates the two stops: the executor watches the node, but the
  // cancelled token is an independent one, so the turn must still end as done.
  const Case cases[] = {
      {"a caller's stop, the node's stop not given", false, false, {"token a", "done a"}},
      {"a caller's stop, the node running on", false, true, {"token a", "done a"}},
      {"the node's stop", true, true, {"token a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log("info");
    start_over({.items = {llm::Token{"a"}, FakeLlmProvider::Stall{}}});
    const util::CancellationToken node;
    // Cleared first because the executor is shared by the rows, and the first row needs it to have
    // no node stop at all.
    executor_.node_stop.reset();
    if (c.watches_node) executor_.node_stop = node;
    std::optional<std::string> reply;
    bool cut_short = false;
    try {
      // Passing the node makes the turn's stop a child of it and cancels the node itself. Without
      // it, the helper cancels a separate token and the node is never touched.
      reply = run_stopped_at_stall(c.node_stops ? std::optional(node) : std::nullopt);
    } catch (const StoppedByNode&) {
      cut_short = true;
    }
    EXPECT_EQ(cut_short, c.node_stops);
    EXPECT_EQ(sink_.lines(), c.lines);
    EXPECT_EQ(provider_->open_streams(), 0u);
    // The message about an interruption by the user belongs to a caller's stop only, so it must be
    // absent when the node stopped the turn.
    EXPECT_EQ(log.text().find("Generation interrupted by user") != std::string::npos,
              !c.node_stops);
    if (c.node_stops) {
      // The system prompt and the input; no answer.
      EXPECT_EQ(context_.messages.size(), 2u);
    } else {
      // Comparing the optional with "a" also fails if no reply was given.
      EXPECT_EQ(reply, "a");
      EXPECT_EQ(context_.messages.back(), message("assistant", "a"));
    }
  }
  executor_.node_stop.reset();
}

// A stop that comes while the sink takes an item is not lost for want of a pending read: the
// answer ends before the next item, including items already received.
TEST_F(AgentExecutorTest, StopDuringASinkCallEndsTheAnswerBeforeTheNextItem) {
  util::CancellationToken stop;
  // The lambda holds a copy of the token, and copies share their state, so cancelling it stops the
  // turn that was given the original.
  sink_.on_record = [stop](const std::string& line) {
    if (line == "token a") stop.cancel();
  };
  // The second token is ready right behind the first, with no wait between them. An executor that
  // noticed a stop only while waiting for a read would return "ab".
  provider_->push_reply({.items = {llm::Token{"a"}, llm::Token{"b"}, FakeLlmProvider::Stall{}}});
  EXPECT_EQ(run("hi", stop), "a");
  EXPECT_EQ(sink_.lines(), (Lines{"token a", "done a"}));
  EXPECT_EQ(context_.messages.back(), message("assistant", "a"));
  EXPECT_EQ(provider_->open_streams(), 0u);
}

// A stop that comes as a read finishes, after the read's last wait but before its event is handed
// back, ends the answer as stopped with what the sink had: the event is the stop's, and no later
// await of the answer fails for the cancellation the stop left behind.
TEST_F(AgentExecutorTest, StopAsAReadFinishesEndsTheAnswerAsStopped) {
  util::CancellationToken stop;
  // The second token arrives in the same step that cancels the stop. The stop wins: "b" is dropped
  // though its read had finished, and "c" is never reached.
  provider_->push_reply(
      {.items = {llm::Token{"a"}, FakeLlmProvider::ArriveWithStop{llm::Token{"b"}, stop},
                 llm::Token{"c"}, FakeLlmProvider::Stall{}}});
  EXPECT_EQ(run("hi", stop), "a");
  EXPECT_EQ(sink_.lines(), (Lines{"token a", "done a"}));
  EXPECT_EQ(context_.messages.back(), message("assistant", "a"));
  EXPECT_EQ(provider_->open_streams(), 0u);
}

// Aborting the turn while its answer streams ends it with the abort, whether or not it has a
// stop token: the abort is no stop, so nothing is reported as done.
TEST_F(AgentExecutorTest, AbortWhileTheAnswerStreamsEndsTheTurnAsAborted) {
  // The token, where there is one, is never cancelled here, so the abort is the only thing that
  // can end the turn in either round.
  for (const bool with_stop : {false, true}) {
    SCOPED_TRACE(with_stop ? "with a stop token" : "without a stop token");
    context_.messages.clear();
    sink_.clear();
    // The wait below needs a stall signal that has not fired yet, and the model of the first round
    // has already stalled.
    provider_ = std::make_shared<FakeLlmProvider>();
    executor_.provider = provider_;
    provider_->push_reply({.items = {llm::Token{"a"}, FakeLlmProvider::Stall{}}});
    std::optional<util::CancellationToken> stop;
    if (with_stop) stop.emplace();
    auto body = [](const AgentExecutor& executor, ExecutionContext& context, ExecutionSink& sink,
                   std::optional<util::CancellationToken> token) -> asio::awaitable<void> {
      co_await executor.execute(context, "hi", sink, token);
    };
    util::Task turn =
        util::spawn(runtime_.loop_executor(0), body(executor_, context_, sink_, stop), "turn");
    // The abort must come after "token a" has reached the sink, or the single line expected below
    // would depend on timing.
    testing::run_bounded(runtime_, provider_->stalled().cancelled(), kBound);
    turn.abort();
    const std::exception_ptr outcome = testing::run_bounded(runtime_, turn.join(), kBound);
    EXPECT_TRUE(util::ended_by_abort(turn, outcome));
    // An abort leaves the text that was already streamed but adds no done line, unlike a caller's
    // stop at the same point.
    EXPECT_EQ(sink_.lines(), (Lines{"token a"}));
    EXPECT_EQ(provider_->open_streams(), 0u);
  }
}

TEST_F(AgentExecutorTest, StopBeforeTheTurnOrDuringAToolCallEndsItAtTheNextModelCall) {
  struct Case {
    const char* name;
    bool stop_first;
    Lines lines;
    // 3 is the system prompt, the input and an empty answer. 5 adds the message that asked for the
    // tool and the tool's result.
    std::size_t messages;
  };
  const Case cases[] = {
      {"stopped before the turn starts", true, {"done "}, 3},
      {"stopped during a tool call: the call finishes and is reported",
       false,
       {"tool_call c1 echo {}", "tool_result c1 echo {}", "done "},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.messages.clear();
    sink_.clear();
    // A new model for each row, so a reply that one row leaves unused cannot be served to the
    // next.
    provider_ = std::make_shared<FakeLlmProvider>();
    executor_.provider = provider_;
    util::CancellationToken stop;
    if (c.stop_first) {
      stop.cancel();
    } else {
      provider_->push_reply(FakeLlmProvider::calls({{"c1", "echo", "{}"}}));
      // Cancels from inside the tool. The call is still carried through and its result recorded;
      // the stop takes effect at the model call after it.
      tools_->on_call = [stop](const std::string&) { stop.cancel(); };
    }
    // Whether the stop is taken while the call is open or at the first stream item, only the
    // stop can end this reply.
    provider_->push_reply({.items = {FakeLlmProvider::Stall{}}});
    EXPECT_EQ(run("hi", stop), "");
    // The tools object outlives the row, so the hook and its copy of this row's token are dropped
    // here.
    tools_->on_call = nullptr;
    EXPECT_EQ(sink_.lines(), c.lines);
    EXPECT_EQ(context_.messages.size(), c.messages);
    EXPECT_EQ(context_.messages.back(), message("assistant", ""));
  }
}

TEST_F(AgentExecutorTest, RequestsCarryTheRegistryToolsAndTheModelThinking) {
  {
    ToolRegistry registry;
    registry.register_builtin("echo", "Echoes", json{{"type", "object"}});
    registry.register_builtin("fail", "Fails", json{{"type", "object"}});
    executor_.tool_registry = std::make_shared<SharedToolRegistry>(std::move(registry));
  }
  manifests::ThinkingConfig thinking;
  thinking.set_enabled(true);
  thinking.set_budget_tokens(2048);
  thinking.set_effort("high");

  struct Case {
    const char* name;
    std::optional<manifests::ModelPolicy> policy;
    bool thinking;
  };
  // The profile named "default" comes second and is the only one with thinking. An executor that
  // simply took the first profile would send none and fail the first row.
  manifests::ModelPolicy with_thinking;
  {
    auto* other = with_thinking.add_profiles();
    other->set_name("fast");
    other->mutable_model()->set_name("small");
    auto* chosen = with_thinking.add_profiles();
    chosen->set_name("default");
    chosen->mutable_model()->set_name("large");
    *chosen->mutable_model()->mutable_thinking() = thinking;
  }
  manifests::ModelPolicy without_thinking;
  without_thinking.add_profiles()->mutable_model()->set_name("plain");
  const Case cases[] = {
      {"the chosen model's thinking goes along", with_thinking, true},
      {"a model without thinking sends none", without_thinking, false},
      {"no policy sends none", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spec is shared by the rows, so the policy of the last one has to go; the row without a
    // policy depends on it.
    executor_.agent_spec.clear_model_policy();
    if (c.policy) *executor_.agent_spec.mutable_model_policy() = *c.policy;
    context_.messages.clear();
    provider_->push_reply(FakeLlmProvider::text({"ok"}));
    run();
    const llm::ChatRequest request = provider_->requests().back();
    std::vector<std::string> names;
    for (const llm::Tool& tool : request.tools) names.push_back(tool.name);
    // Sorted because only the set of tools matters here, not the order in which the registry lists
    // them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail"}));
    // An ASSERT because the comparison below dereferences the optional.
    ASSERT_EQ(request.thinking.has_value(), c.thinking);
    if (c.thinking) {
      // Protobuf messages have no equality operator, so the differencer compares them field by
      // field.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*request.thinking, thinking));
    }
  }
}

TEST_F(AgentExecutorTest, RequestIsTheCompactedHistoryWhileTheContextKeepsEverything) {
  const std::string long_text(20000, 'x');
  // The context opens with a tool result that no call asked for, followed by a text of 20,000
  // characters. As it is not empty, no system prompt is added and the expected list starts with
  // that tool message.
  context_.messages = {message("tool", "orphaned result"), message("user", long_text)};
  provider_->push_reply(FakeLlmProvider::text({"ok"}));
  run("next");
  const std::vector<LoopMessage> asked = {message("tool", "orphaned result"),
                                          message("user", long_text), message("user", "next")};
  EXPECT_EQ(provider_->requests().at(0).messages, as_request(asked));
  // as_request uses the same compaction as its expectation, so equality alone would hold even if
  // nothing were changed. These checks show that the request no longer opens with a tool message
  // and that the long text was not sent in full.
  EXPECT_NE(provider_->requests().at(0).messages[0].role, "tool");
  EXPECT_LT(provider_->requests().at(0).messages[1].content.size(), long_text.size());
  EXPECT_EQ(context_.messages[1].content, long_text);
}

// The executor's own budget bounds what the model is sent and the tool previews it keeps.
TEST_F(AgentExecutorTest, ItsBudgetBoundsTheRequestsAndTheToolPreviews) {
  // Both limits are well below the inputs used here: the user message has 1000 characters and the
  // echoed arguments 208 (6 before the run of y, 200 in it, 2 after).
  executor_.context_budget =
      context_budget::ContextBudget{.message_max_chars = 100, .tool_result_max_chars = 40};
  const std::string long_text(1000, 'x');
  const std::string arguments = R"({"a":")" + std::string(200, 'y') + R"("})";
  provider_->push_reply(FakeLlmProvider::calls({{"c1", "echo", arguments}}));
  provider_->push_reply(FakeLlmProvider::text({"ok"}));
  run(long_text);
  ASSERT_EQ(provider_->call_count(), 2u);
  const std::vector<llm::ChatMessage> sent = provider_->requests()[1].messages;
  // The system prompt, the input, the answer with its call, and the tool result. The checks below
  // index into these four.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].content, context_budget::truncate_middle(long_text, 100));
  // The two limits act at different times. The user message is cut only in the request and stays
  // whole in the context, while a tool result is already cut when it is stored.
  EXPECT_EQ(context_.messages[1].content, long_text);
  EXPECT_EQ(context_.messages[3].content,
            context_budget::tool_result_preview(arguments, executor_.context_budget));
  // The stored preview has 40 characters, under the message limit of 100, so it is sent without
  // being cut a second time.
  EXPECT_EQ(sent[3].content, context_.messages[3].content);
  EXPECT_EQ(sent[3].content.size(), 40u);
}

}  // namespace
}  // namespace kovra::core
