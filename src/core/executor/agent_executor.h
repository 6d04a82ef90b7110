#pragma once

// One agent turn: the conversation so far and the user's input go to the model as a streamed
// request; the answer streams into an ExecutionSink; the tool calls it asks for run one at a
// time and their results go back to the model, until it answers without tools, 25 model calls
// have been made, the turn is stopped, or something fails.
//
//   AgentExecutor executor{.context_assembler = ContextAssembler("."), .provider = provider,
//                          .tool_registry = tools, ...};
//   std::string reply = co_await executor.execute(context, input, sink, stop_token);

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/context_budget/context_budget.h"
#include "core/execution_sink.h"
#include "core/executor/context_assembler.h"
#include "core/executor/execution_context.h"
#include "core/executor/tool_kinds.h"
#include "core/tool_registry/tool_registry.h"
#include "kovra/manifests/manifests.pb.h"
#include "llm/provider.h"
#include "util/cancellation.h"
#include "util/error.h"

namespace kovra::config::proto {
struct KovraConfig;
}

namespace kovra::core {

// The most model calls one turn makes.
inline constexpr int kMaxModelCalls = 25;

// The bounds on the tool calls of one turn, fixed at start-up (KOVRA_MAX_TOOL_CALLS_PER_ANSWER,
// KOVRA_MAX_TOOL_CALLS_PER_TURN). Each call stores its arguments and its output with the reply,
// so without them one turn could store a quarter of a million calls within the reply bound.
inline constexpr const char* kMaxToolCallsPerAnswerVariable = "KOVRA_MAX_TOOL_CALLS_PER_ANSWER";
inline constexpr const char* kMaxToolCallsPerTurnVariable = "KOVRA_MAX_TOOL_CALLS_PER_TURN";
inline constexpr std::size_t kDefaultMaxToolCallsPerAnswer = 128;
inline constexpr std::size_t kDefaultMaxToolCallsPerTurn = 1024;

struct ToolCallLimits {
  std::size_t per_answer = kDefaultMaxToolCallsPerAnswer;
  std::size_t per_turn = kDefaultMaxToolCallsPerTurn;
};

// Thrown by AgentExecutor::execute when its stop came from the node's own stop rather than from
// a caller: the turn was cut short and did not end, so nothing was reported as done. What the sink
// got of the answer before stays with it.
class StoppedByNode : public Error {
 public:
  StoppedByNode() : Error("The turn was cut short by the node's stop") {}
};

// The agent of one turn and everything its loop and its tools use. Built per turn by the runtime
// and only read afterwards; execute() keeps no state in it, so one executor may run several
// turns one after the other.
struct AgentExecutor {
  // Builds the system prompt when the conversation starts empty.
  ContextAssembler context_assembler{"."};
  // The session that runs the turn, as its tools see it (ToolContext).
  std::string namespace_name{};
  std::string agent_name{};
  std::string session_id{};
  // The agent's effective spec: the loop reads only its model policy (the thinking settings of
  // the chosen model go with every request) and its system prompt; the built-in tools read its
  // capabilities.
  manifests::AgentSpec agent_spec{};
  std::shared_ptr<const config::proto::KovraConfig> config{};  // held for the turn, not read
  llm::LlmProviderPtr provider{};
  // The tools offered to the model; null offers none.
  std::shared_ptr<SharedToolRegistry> tool_registry{};
  // What the tools may use besides the session and the agent's definition.
  ToolServices tool_services{};
  // The kinds of tool, asked in this order until one answers; a null entry answers no name.
  // The runtime plugs in the turn's MCP tools, then the built-in tools, then the knowledge
  // tools.
  std::vector<std::shared_ptr<const ToolKind>> tool_kinds{};
  // How many tool calls one answer, and the turn's answers together, may ask for.
  ToolCallLimits tool_call_limits{};
  // The bound on what each model call is sent (compact_history_for_llm) and on the previews of
  // tool results the loop appends.
  context_budget::ContextBudget context_budget{};
  // The bound on one model answer: the bytes of its text, reasoning and tool-call pieces (ids,
  // names, arguments) together (KOVRA_LLM_REPLY_MAX_BYTES, llm::ModelCallSettings).
  std::size_t max_reply_bytes = llm::kDefaultReplyMaxBytes;
  // Cancelled when the node stops; `stop` of execute() is then cancelled too. Tells a stop the
  // node made from one a caller asked for. None: every stop is a caller's.
  std::optional<util::CancellationToken> node_stop{};

  // The system prompt of the agent's conversations: the spec's system prompt when it is set,
  // else the prompt that `context_assembler` assembles from its files. Never fails.
  boost::asio::awaitable<std::string> system_prompt() const;

  // Runs one turn over `context` (borrowed for writing: the loop only appends) with the user's
  // `input`, reporting to `sink` (borrowed), and gives the text of the last answer.
  //
  // An empty context first gets the system prompt (system_prompt()); then `input` is
  // appended as a "user" message, followed by one "assistant" message per answer and one "tool"
  // message per tool call. Ends in one of four ways:
  // - the model answers without tools: on_done(answer), and the answer is returned;
  // - `stop` is cancelled while the model call is open or its answer streams: the answer read
  //   so far (empty while the call is open) is appended and given to on_done, and returned;
  //   tool-call fragments read so far are dropped;
  // - the same, with `node_stop` cancelled by then: StoppedByNode, with no on_done and nothing
  //   appended (the node stopped; a caller's stop that met it is taken as the node's);
  // - the model asked for tools in each of kMaxModelCalls answers: on_error("Turn limit
  //   reached") and kovra::Error "Turn limit reached";
  // - the provider call or its stream fails: that error, with nothing sent to the sink for that
  //   answer and no message appended for it;
  // - an answer grows past max_reply_bytes: kovra::Error "The model's reply exceeded {n} bytes
  //   (KOVRA_LLM_REPLY_MAX_BYTES)", the stream dropped at once;
  //   what the sink got of that answer before stays with it, and no message is appended for it;
  // - an answer asks for more tool calls than `tool_call_limits.per_answer`, or for more than
  //   the turn's `tool_call_limits.per_turn` left: kovra::Error "The model asked for {n} tool
  //   calls in one answer, over the bound of {b} (KOVRA_MAX_TOOL_CALLS_PER_ANSWER)" or "The model
  //   asked for more than {b} tool calls in one turn (KOVRA_MAX_TOOL_CALLS_PER_TURN)", before any
  //   call of that answer runs; what the sink got of that answer stays with it, and no message is
  //   appended for it. A turn that stays within them is unchanged: the calls of a model that went
  //   wild are refused as a whole rather than run in part, since the model must get a result for
  //   every call it made.
  // The stop is watched only while the model is awaited, never during a sink call or a tool
  // call. `context`, `sink` and this executor must outlive the call.
  boost::asio::awaitable<std::string> execute(ExecutionContext& context, std::string input,
                                              ExecutionSink& sink,
                                              std::optional<util::CancellationToken> stop) const;

  // The output of one tool call, routed by name: each kind of `tool_kinds` in order is asked
  // with this executor's ToolContext until one answers (a kind that fails ends the call: no
  // later kind is asked); a name that none answers gives tool_not_found(name) as an ordinary
  // output. Throws kovra::Error when the tool fails.
  boost::asio::awaitable<std::string> execute_tool(std::string name,
                                                   nlohmann::json arguments) const;
};

// The output the model gets for a failed call: the compact JSON
// {"error":"<the error's top-level message>","ok":false,"tool":"<name>"}.
std::string tool_error_result(std::string_view tool_name, const std::exception& error);

}  // namespace kovra::core
