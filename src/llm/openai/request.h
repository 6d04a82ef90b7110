#pragma once

// The OpenAI chat-completions request: the JSON of a conversation, the payload of one attempt,
// the rules of the retry ladder and the size statistics that every attempt logs. Pure functions,
// safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "llm/provider.h"

namespace kovra::llm::openai {

// The labels of the attempts, in the order the ladder may make them.
inline constexpr std::string_view kInitial = "initial";
inline constexpr std::string_view kRetryWithoutStreamOptions = "retry_without_stream_options";
inline constexpr std::string_view kRetryWithoutTools = "retry_without_tools";
inline constexpr std::string_view kRetryWithoutStreamOptionsOrTools =
    "retry_without_stream_options_or_tools";

// The host that marks a base URL as the Novita service, whose refusals of tool conversations
// the ladder retries without tools.
inline constexpr std::string_view kNovitaHost = "api.novita.ai";

// One conversation in wire form, computed once per request and shared by its attempts: each
// message (in one array) and each tool as compact JSON text (object keys in ascending byte order).
struct SerializedRequest {
  std::string messages = "[]";  // the JSON array of message_json_text of each message
  std::vector<std::string> tools;
  std::uint64_t message_chars = 0;      // sum of the messages' lengths
  std::uint64_t tool_schema_chars = 0;  // sum of each tool's name, description and parameters
};

SerializedRequest serialize_request(const ChatRequest& request);

// The JSON of one message as compact text, written directly (bad UTF-8 replaced by U+FFFD), its
// members in ascending key order: "content" always, "role", "tool_call_id" and "tool_calls" when
// set (an empty list too); each call's arguments stay the text the model gave.
std::string message_json_text(const ChatMessage& message);

struct PayloadSwitches {
  bool stream = false;
  bool include_tools = false;           // and the request has tools
  bool include_stream_options = false;  // only when streaming
};

// The compact JSON payload of one attempt, keys in ascending byte order.
std::string build_payload(std::string_view model, const SerializedRequest& serialized,
                          const std::optional<manifests::ThinkingConfig>& thinking,
                          const PayloadSwitches& switches);

// Whether a refused streamed request is worth one more try without "stream_options": the error
// text, ASCII-lower-cased, names the option or an unknown field.
bool supports_stream_options_retry(bool stream, std::string_view error_text);

// Whether a refused request is worth one more try without tools: the Novita service refuses
// some tool conversations with an internal server error.
bool supports_tool_retry_without_tools(bool include_tools, std::string_view base_url,
                                       const std::vector<ChatMessage>& messages,
                                       std::string_view error_text);

// `text` when it has at most `max_chars` characters, else its first `max_chars` characters (a
// byte outside any valid character counting as one), without a marker.
std::string truncate_for_log(std::string_view text, std::size_t max_chars = 4000);

// The usage counters of a chunk or a response, or nullopt when it has no member "usage".
std::optional<ChatUsage> extract_usage(const nlohmann::json& object);

// The endpoint: `base_url` without trailing "/" followed by "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

}  // namespace kovra::llm::openai
