#pragma once

// How the node talks to a large-language-model service: the records that cross the provider
// interface, the streamed reply, and the choice of a model profile from an agent's model policy.
//
//   std::shared_ptr<LlmProvider> provider = ...;  // bound to one service, key and model
//   ChatRequest request{.messages = {{.role = "user", .content = "Hi"}}};
//   std::unique_ptr<ChatStream> stream = co_await provider->stream_chat_completion(request);
//   while (std::optional<ChatStreamEvent> event = co_await stream->next()) handle(*event);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "kovra/manifests/manifests.pb.h"

namespace kovra::llm {

// The bound on one model answer (its text, reasoning and tool-call pieces together), and so on
// one line of its stream: KOVRA_LLM_REPLY_MAX_BYTES, default 1 MiB.
inline constexpr const char* kReplyMaxBytesVariable = "KOVRA_LLM_REPLY_MAX_BYTES";
inline constexpr std::size_t kDefaultReplyMaxBytes = std::size_t{1} << 20;

// The text of the error that ends an answer past `max_bytes`: "The model's reply exceeded {n}
// bytes (KOVRA_LLM_REPLY_MAX_BYTES)".
std::string reply_too_large(std::size_t max_bytes);

// One tool invocation that the model requested.
struct ToolCall {
  std::string id{};
  std::string name{};
  // The arguments as the model produced them (normally a JSON object's text); never parsed here.
  std::string arguments{};

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One message of the conversation sent to the model.
struct ChatMessage {
  std::string role{};  // "system", "user", "assistant" or "tool"
  std::string content{};
  // Set on assistant messages that requested tools; an empty list differs from an absent one.
  std::optional<std::vector<ToolCall>> tool_calls{};
  // Set on "tool" messages: the id of the call this message answers.
  std::optional<std::string> tool_call_id{};

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// One tool offered to the model.
struct Tool {
  std::string name{};
  std::string description{};
  std::shared_ptr<const nlohmann::json> parameters{};  // the JSON schema of the arguments
};

// The input of one model call. It carries no model name: the model is bound to the provider.
struct ChatRequest {
  std::vector<ChatMessage> messages{};
  std::vector<Tool> tools{};
  std::optional<manifests::ThinkingConfig> thinking{};
};

// Token counts of one model call, in their declared (and serialised) order.
struct ChatUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t total_tokens = 0;

  friend bool operator==(const ChatUsage&, const ChatUsage&) = default;
};

// The stream items, in their declaration order.
struct Token {
  std::string text{};  // a fragment of the reply text (may be empty)
  friend bool operator==(const Token&, const Token&) = default;
};
struct Reasoning {
  std::string text{};
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
// A fragment of one tool call of the reply. Fragments with one `index` belong to one call; a
// provider never emits one whose three optional members are all absent.
struct ToolCallDelta {
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<std::string> arguments{};  // a piece of the arguments text
  std::uint64_t index = 0;
  friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};
struct Usage {
  ChatUsage usage{};
  friend bool operator==(const Usage&, const Usage&) = default;
};

using ChatStreamEvent = std::variant<Token, Reasoning, ToolCallDelta, Usage>;

// The result of a call that is not streamed.
struct ChatResponse {
  std::string content{};
  std::vector<ToolCall> tool_calls{};
  std::optional<ChatUsage> usage{};
};

// One streamed reply, read by one consumer. Destroying it closes the reply's connection.
class ChatStream {
 public:
  virtual ~ChatStream() = default;

  // The next item, or nullopt once the reply has ended (and at every later call). An error item
  // is thrown as kovra::Error; the stream is finished after it.
  //
  // Supports terminal per-operation cancellation, so that a consumer can race it against a stop
  // (`co_await (token.cancelled() || stream->next())`): the wait ends promptly with
  // boost::system::system_error(operation_aborted) and the stream is finished.
  virtual boost::asio::awaitable<std::optional<ChatStreamEvent>> next() = 0;

  // next(), except that a read of the network it has to wait for is made no sooner than `hold`
  // from now, so that what arrives meanwhile is taken in one read; an item already received
  // comes at once. The hold is part of the wait, for cancellation as for the time-outs' start.
  virtual boost::asio::awaitable<std::optional<ChatStreamEvent>> next_after(
      std::chrono::milliseconds hold) {
    (void)hold;
    return next();
  }

  // The next item when it has arrived already and next() would give it without waiting; else
  // nullopt, which says nothing of whether more will come (next() tells). Lets a consumer take
  // the items of one received piece without setting up a wait for each.
  virtual std::optional<ChatStreamEvent> try_next() { return std::nullopt; }
};

// A model service bound to one endpoint, key and model. Shared and immutable: any number of
// calls may run at once, from any task. Every operation throws kovra::Error on failure and, like
// ChatStream::next, supports terminal per-operation cancellation.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  virtual boost::asio::awaitable<std::vector<float>> generate_embedding(std::string text) = 0;

  // The whole reply, once it has arrived.
  virtual boost::asio::awaitable<ChatResponse> chat_completion(ChatRequest request) = 0;

  // The reply as a stream, once the service has accepted the request; a transport failure or a
  // refused request is thrown instead.
  virtual boost::asio::awaitable<std::unique_ptr<ChatStream>> stream_chat_completion(
      ChatRequest request) = 0;

  // One "user" message with `prompt`, no tools and no thinking, through chat_completion; gives
  // the reply's content only.
  virtual boost::asio::awaitable<std::string> completion(std::string prompt);
};

using LlmProviderPtr = std::shared_ptr<LlmProvider>;

// The model of the policy's profile named exactly "default" (none when that profile has no
// model: there is no further search); with no such profile, the model of the first profile that
// has one; none for an absent policy. Points into `policy`.
const manifests::Model* resolve_model_profile(const manifests::ModelPolicy* policy);

}  // namespace kovra::llm
