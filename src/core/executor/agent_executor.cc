#include "core/executor/agent_executor.h"

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/context_budget/context_budget.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/json.h"
#include "util/task.h"

namespace kovra::core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constinit telemetry::LogTarget kLog{"kovra::core::executor"};

constexpr std::string_view kTurnLimitReached = "Turn limit reached";

// Awaits `operation`, or the cancellation of `stop` when there is one, whichever comes first;
// nullopt when the stop came first. The loser is cancelled (terminally) and awaited. A parallel
// group of plain operations rather than awaitable operators, which would end the losing side
// with an exception. Used once per model call; an answer's reads have a StopHook instead.
template <typename T>
asio::awaitable<std::optional<T>> unless_stopped(const std::optional<util::CancellationToken>& stop,
                                                 asio::awaitable<T> operation) {
  if (!stop) co_return co_await std::move(operation);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [order, stop_error, failure, value] =
      co_await asio::experimental::make_parallel_group(
          stop->async_wait(asio::bind_executor(executor, asio::deferred)),
          asio::co_spawn(executor, std::move(operation), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (!stop_error) co_return std::nullopt;
    // The stop's wait was cancelled without the stop: this coroutine is being aborted.
    throw boost::system::system_error(stop_error, "AgentExecutor.execute");
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(value);
}

// The pieces of one tool call of an answer, by the index the provider gives them.
struct CallFragments {
  std::string id;
  std::string name;
  std::string arguments;
};

// One answer as read from its stream.
struct Answer {
  std::string text;
  std::map<std::uint64_t, CallFragments> calls;  // ascending index
  bool stopped = false;                          // the stop came before the stream ended
};

// Counts the bytes of one answer against its bound.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Throws once the answer would exceed the bound with `bytes` more.
  void take(std::size_t bytes) {
    if (bytes > max_bytes_ - used_) {
      throw Error(llm::reply_too_large(max_bytes_));
    }
    used_ += bytes;
  }

 private:
  const std::size_t max_bytes_;
  std::size_t used_ = 0;
};

std::size_t size_of(const std::optional<std::string>& piece) { return piece ? piece->size() : 0; }

// The stop of one answer, hooked once for all of its reads rather than raced against each: a
// wait on the stop token whose handler, when the stop comes while a read is pending, cancels
// that read (terminally) through `reads`, the cancellation slot of the coroutine that reads the
// answer. A stop that comes during a sink call only marks the answer; the loop ends it before the
// next read. Everything here runs on the reading coroutine's executor, which serialises the
// handler with the reads.
struct StopHook {
  explicit StopHook(util::CancellationToken token) : stop(std::move(token)) {}

  bool is_stopped() const noexcept { return stop.is_cancelled(); }

  const util::CancellationToken stop;
  asio::cancellation_signal reads;  // the reading coroutine's cancellation
  asio::cancellation_signal wait;   // ends the wait on `stop` once the answer has ended
  bool reading = false;             // a read of the stream is pending
  bool cut = false;                 // the stop cancelled a pending read
};

// Reads one answer into the sink; with a hook, ends it as stopped once the hook's stop has come.
asio::awaitable<Answer> read_items(llm::ChatStream& stream, ExecutionSink& sink, StopHook* hook,
                                   std::size_t max_bytes) {
  Answer answer;
  ReplyBudget budget(max_bytes);
  bool streaming_text = false;  // the last item passed on was text or reasoning
  while (true) {
    if (hook != nullptr && hook->is_stopped()) {
      answer.stopped = true;
      co_return answer;
    }
    // The items of a piece already received are taken without a wait of their own each.
    std::optional<llm::ChatStreamEvent> item = stream.try_next();
    if (!item) {
      if (hook != nullptr) hook->reading = true;
      try {
        // While text streams and the sink holds it for its batch, what the model sends
        // meanwhile waits in the connection, to be read in one go when the batch is due. After
        // anything else (a usage report, which ends an answer, or a tool call's fragments) the
        // read is not held: the answer is likely at its end.
        const std::chrono::milliseconds hold = co_await sink.settle();
        item = co_await stream.next_after(streaming_text ? hold : std::chrono::milliseconds{});
      } catch (...) {
        if (hook == nullptr) throw;
        hook->reading = false;
        // Whatever the cut read ended with, the stop came first.
        if (!hook->cut) throw;
        answer.stopped = true;
        co_return answer;
      }
      if (hook != nullptr) {
        hook->reading = false;
        // The stop came as the read finished: its cancellation is left on this coroutine, where
        // the next await would fail with it, and the event it raced is dropped as the stop's.
        if (hook->cut) {
          answer.stopped = true;
          co_return answer;
        }
      }
      if (!item) co_return answer;
    }
    llm::ChatStreamEvent& event = *item;
    streaming_text =
        std::holds_alternative<llm::Token>(event) || std::holds_alternative<llm::Reasoning>(event);
    if (auto* token = std::get_if<llm::Token>(&event)) {
      budget.take(token->text.size());
      answer.text += token->text;
      co_await sink.on_token(std::move(token->text));
    } else if (auto* reasoning = std::get_if<llm::Reasoning>(&event)) {
      budget.take(reasoning->text.size());
      co_await sink.on_reasoning(std::move(reasoning->text));
    } else if (auto* delta = std::get_if<llm::ToolCallDelta>(&event)) {
      budget.take(size_of(delta->id) + size_of(delta->name) + size_of(delta->arguments));
      CallFragments& call = answer.calls[delta->index];
      if (delta->id) call.id = std::move(*delta->id);
      if (delta->name) call.name = std::move(*delta->name);
      if (delta->arguments) call.arguments += *delta->arguments;
    } else if (auto* usage = std::get_if<llm::Usage>(&event)) {
      co_await sink.on_usage(usage->usage);
    }
  }
}

asio::awaitable<Answer> read_answer(llm::ChatStream& stream, ExecutionSink& sink,
                                    const std::optional<util::CancellationToken>& stop,
                                    std::size_t max_bytes) {
  if (!stop) co_return co_await read_items(stream, sink, nullptr, max_bytes);
  if (stop->is_cancelled()) co_return Answer{.stopped = true};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto hook = std::make_shared<StopHook>(*stop);
  stop->async_wait(asio::bind_cancellation_slot(
      hook->wait.slot(), asio::bind_executor(executor, [hook](boost::system::error_code error) {
        if (error || !hook->reading) return;
        hook->cut = true;
        hook->reads.emit(asio::cancellation_type::terminal);
      })));
  // The reads run under the hook's slot, so the caller's own cancellation (an abort) is passed
  // on to them through it while they run.
  asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) {
    outer.assign([hook](asio::cancellation_type type) { hook->reads.emit(type); });
  }
  std::exception_ptr failure;
  Answer answer;
  try {
    answer = co_await asio::co_spawn(
        executor, read_items(stream, sink, hook.get(), max_bytes),
        asio::bind_cancellation_slot(hook->reads.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  if (outer.is_connected()) outer.clear();
  hook->wait.emit(asio::cancellation_type::terminal);
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

// The calls of an answer in index order; fragments that never got a name are dropped.
std::vector<llm::ToolCall> tool_calls_of(std::map<std::uint64_t, CallFragments> fragments) {
  std::vector<llm::ToolCall> calls;
  for (auto& [index, call] : fragments) {
    if (call.name.empty()) continue;
    calls.push_back(llm::ToolCall{.id = std::move(call.id),
                                  .name = std::move(call.name),
                                  .arguments = std::move(call.arguments)});
  }
  return calls;
}

// The arguments of `call` as JSON; null when the text is not JSON (the tools then read their
// defaults). Arguments nested deeper than the JSON bound fail the turn, as a reply over its byte
// bound does: no tool could take them, and the tree could not be walked safely.
json arguments_of(const llm::ToolCall& call) {
  try {
    return util::parse_json(call.arguments);
  } catch (const util::JsonTooDeep& error) {
    throw Error("The model's arguments to the tool '{}': {}", call.name, error.message());
  } catch (const json::exception&) {
    return nullptr;
  }
}

// Throws when the `calls` of one answer pass `limits`, with `made` calls run earlier in the turn.
void check_tool_calls(const ToolCallLimits& limits, std::size_t calls, std::size_t made) {
  if (calls > limits.per_answer) {
    throw Error("The model asked for {} tool calls in one answer, over the bound of {} ({})", calls,
                limits.per_answer, kMaxToolCallsPerAnswerVariable);
  }
  if (calls > limits.per_turn || made > limits.per_turn - calls) {
    throw Error("The model asked for more than {} tool calls in one turn ({})", limits.per_turn,
                kMaxToolCallsPerTurnVariable);
  }
}

llm::ChatRequest request_for(const ExecutionContext& context,
                             const context_budget::ContextBudget& budget,
                             std::vector<llm::Tool> tools, const manifests::Model* model) {
  llm::ChatRequest request;
  std::vector<LoopMessage> compacted =
      context_budget::compact_history_for_llm(context.all(), budget, context.earlier_messages);
  request.messages.reserve(compacted.size());
  for (LoopMessage& message : compacted) {
    request.messages.push_back(llm::ChatMessage{.role = std::move(message.role),
                                                .content = std::move(message.content),
                                                .tool_calls = std::move(message.tool_calls),
                                                .tool_call_id = std::move(message.tool_call_id)});
  }
  request.tools = std::move(tools);
  if (model != nullptr && model->has_thinking()) request.thinking = model->thinking();
  return request;
}

}  // namespace

asio::awaitable<std::string> AgentExecutor::execute(
    ExecutionContext& context, std::string input, ExecutionSink& sink,
    std::optional<util::CancellationToken> stop) const {
  telemetry::Span span(kLog, "AgentExecutor.execute",
                       {telemetry::field("agent_id", context.agent_id),
                        telemetry::field("task_chars", input.size())});
  if (context.empty()) {
    context.push(LoopMessage{.role = "system", .content = co_await system_prompt()});
  }
  context.push(LoopMessage{.role = "user", .content = std::move(input)});

  const manifests::Model* model = llm::resolve_model_profile(
      agent_spec.has_model_policy() ? &agent_spec.model_policy() : nullptr);
  std::size_t calls_made = 0;
  for (int remaining = kMaxModelCalls;; --remaining) {
    if (remaining == 0) {
      co_await sink.on_error(std::string(kTurnLimitReached));
      throw Error(std::string(kTurnLimitReached));
    }
    std::vector<llm::Tool> tools;
    if (tool_registry) tools = (co_await tool_registry->read())->to_provider_tools();

    Answer answer;
    std::optional<std::unique_ptr<llm::ChatStream>> stream =
        co_await unless_stopped(stop, provider->stream_chat_completion(request_for(
                                          context, context_budget, std::move(tools), model)));
    if (stream) {
      answer = co_await read_answer(**stream, sink, stop, max_reply_bytes);
    } else {
      answer.stopped = true;
    }

    if (answer.stopped) {
      if (node_stop && node_stop->is_cancelled()) throw StoppedByNode();
      KOVRA_INFO(kLog, "Generation interrupted by user",
                 telemetry::field("agent_id", context.agent_id));
      context.push(LoopMessage{.role = "assistant", .content = answer.text});
      co_await sink.on_done(answer.text);
      co_return std::move(answer.text);
    }

    std::vector<llm::ToolCall> calls = tool_calls_of(std::move(answer.calls));
    if (calls.empty()) {
      context.push(LoopMessage{.role = "assistant", .content = answer.text});
      co_await sink.on_done(answer.text);
      co_return std::move(answer.text);
    }
    check_tool_calls(tool_call_limits, calls.size(), calls_made);
    calls_made += calls.size();
    std::vector<json> arguments_of_calls;
    for (const llm::ToolCall& call : calls) arguments_of_calls.push_back(arguments_of(call));
    context.push(LoopMessage{.role = "assistant", .content = answer.text, .tool_calls = calls});
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const llm::ToolCall& call = calls[i];
      json arguments = std::move(arguments_of_calls[i]);
      co_await sink.on_tool_call(call.id, call.name, arguments);
      std::string output;
      const auto cancellation = co_await asio::this_coro::cancellation_state;
      try {
        output = co_await execute_tool(call.name, std::move(arguments));
      } catch (const std::exception& error) {
        if (util::is_aborted(error, cancellation)) throw;
        output = tool_error_result(call.name, error);
      }
      std::string preview = context_budget::tool_result_preview(output, context_budget);
      co_await sink.on_tool_result(call.id, call.name, std::move(output));
      context.push(
          LoopMessage{.role = "tool", .content = std::move(preview), .tool_call_id = call.id});
    }
  }
}

asio::awaitable<std::string> AgentExecutor::system_prompt() const {
  if (!agent_spec.system_prompt().empty()) co_return agent_spec.system_prompt();
  co_return co_await context_assembler.assemble();
}

asio::awaitable<std::string> AgentExecutor::execute_tool(std::string name, json arguments) const {
  const ToolContext context{.namespace_name = namespace_name,
                            .agent_name = agent_name,
                            .session_id = session_id,
                            .agent_spec = agent_spec,
                            .services = tool_services};
  for (const std::shared_ptr<const ToolKind>& kind : tool_kinds) {
    if (!kind) continue;
    if (auto output = co_await kind->execute_tool(context, name, arguments)) {
      co_return std::move(*output);
    }
  }
  co_return tool_not_found(name);
}

std::string tool_not_found(std::string_view name) {
  return fmt::format("Tool '{}' not found.", name);
}

std::string tool_error_result(std::string_view tool_name, const std::exception& error) {
  const json result = {{"error", error.what()}, {"ok", false}, {"tool", tool_name}};
  // Bytes that are not UTF-8 (an outside server's message) are replaced rather than thrown on.
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kovra::core
