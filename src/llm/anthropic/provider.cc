/*
 * Turns a chat request into one HTTP POST to the messages endpoint, and the answer into a whole
 * response or a stream of events. Both chat calls start alike: build_body writes the JSON,
 * messages_request adds the headers and call settings, and send throws on a status outside 200 to
 * 299. Then they part: chat_completion reads and parses the full body, while
 * stream_chat_completion hands the open response to an SseChatStream that runs a StreamParser over
 * the arriving bytes. URL, key, model and settings are fixed at construction.
 */
#include "llm/anthropic/provider.h"

#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/anthropic/stream_parser.h"
#include "llm/sse_stream.h"
#include "net/client.h"
#include "util/error.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kovra::llm::anthropic {
namespace {

namespace asio = boost::asio;
namespace http = net;
using nlohmann::json;

constexpr const char* kInvalidResponse = "Invalid Anthropic response format";

// Invalid UTF-8 inside a string is written as U+FFFD; under dump's default strict handler it would
// throw instead. Indent -1 keeps the output on one line.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string endpoint(const std::optional<std::string>& base_url) {
  if (!base_url) return kMessagesUrl;
  // Trailing slashes go first so that a base ending in "/base//" gives "/base/v1/messages".
  std::string_view base = *base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1/messages";
}

// Only decides whether build_body skips a message; text that is kept is sent untrimmed.
bool is_blank_text(const std::string& text) { return util::trim(util::lossy_utf8(text)).empty(); }

http::Request messages_request(const std::string& url, const std::string& api_key, std::string body,
                               const ModelCallSettings& settings) {
  http::Request request{.method = "POST",
                        .url = url,
                        .headers = {{"x-api-key", api_key},
                                    {"anthropic-version", "2023-06-01"},
                                    {"content-type", "application/json"}},
                        .body = std::move(body)};
  settings.apply(request);
  return request;
}

// Sends the request; the response once its status is a success, else "Anthropic API error".
asio::awaitable<http::ResponseStream> send(std::shared_ptr<http::Client> client,
                                           http::Request request) {
  http::ResponseStream response = co_await client->send_streaming(std::move(request));
  if (response.status() < 200 || response.status() > 299) {
    // The body is read here because the response is dropped with the throw, and its text is the
    // only detail the caller gets.
    throw Error("Anthropic API error: {}", co_await response.read_all());
  }
  co_return response;
}

}  // namespace

std::pair<std::uint64_t, std::optional<json>> resolve_thinking_config(
    const std::optional<manifests::ThinkingConfig>& thinking) {
  if (!thinking || !thinking->enabled()) return {1024, std::nullopt};
  // A budget set to 0 stays 0 and gives max_tokens 4096; only an unset one becomes 1024 and gives
  // 5120.
  const std::uint64_t budget = thinking->has_budget_tokens() ? thinking->budget_tokens() : 1024;
  return {budget + 4096, json{{"type", "enabled"}, {"budget_tokens", budget}}};
}

std::string build_body(const std::string& model, const ChatRequest& request, bool stream) {
  const auto [max_tokens, thinking] = resolve_thinking_config(request.thinking);
  // Made an array explicitly: a default json is null, which is what a conversation without turns
  // would otherwise send.
  json messages = json::array();
  std::string system;
  for (const ChatMessage& message : request.messages) {
    if (is_blank_text(message.content)) continue;
    if (message.role == "system") {
      if (!system.empty()) system += "\n\n";
      system += message.content;
      continue;
    }
    // System messages have already left the loop, so "tool" and any unknown role end up as "user".
    const char* role = message.role == "assistant" ? "assistant" : "user";
    messages.push_back({{"role", role}, {"content", message.content}});
  }
  json body = {{"model", model}, {"max_tokens", max_tokens}, {"messages", std::move(messages)}};
  if (stream) body["stream"] = true;
  if (!system.empty()) body["system"] = system;
  if (thinking) body["thinking"] = *thinking;
  return compact(body);
}

AnthropicProvider::AnthropicProvider(std::string api_key, std::string model,
                                     std::optional<std::string> base_url,
                                     ModelCallSettings settings,
                                     std::shared_ptr<net::Client> client)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      url_(endpoint(base_url)),
      settings_(settings),
      client_(std::move(client)) {}

asio::awaitable<std::vector<float>> AnthropicProvider::generate_embedding(std::string) {
  throw Error(
      "Anthropic does not natively support embeddings. Use an OpenAI-compatible provider for "
      "embeddings.");
  // Never reached, but it makes the function a coroutine, so the throw comes when the result is
  // awaited and not at the call.
  co_return std::vector<float>{};
}

asio::awaitable<ChatResponse> AnthropicProvider::chat_completion(ChatRequest request) {
  http::ResponseStream response = co_await send(
      client_, messages_request(url_, api_key_, build_body(model_, request, false), settings_));
  const std::string body = co_await response.read_all();
  json parsed;
  try {
    parsed = util::parse_json(body);
  } catch (const json::exception& error) {
    // Rethrown as Error so that callers meet the same type as for a refused request.
    throw Error(error.what());
  }
  // A non-object takes end() and is rejected by the first test below, before the iterator is
  // compared or followed.
  const auto content = parsed.is_object() ? parsed.find("content") : parsed.end();
  if (!parsed.is_object() || content == parsed.end() || !content->is_array()) {
    throw Error(kInvalidResponse);
  }
  ChatResponse out;
  for (const json& block : *content) {
    if (!block.is_object()) continue;
    const auto text = block.find("text");
    if (text != block.end() && text->is_string()) out.content += text->get<std::string>();
  }
  // A reply without any text, such as one holding only a tool use, fails here, so a returned
  // response has non-empty content.
  if (out.content.empty()) throw Error(kInvalidResponse);
  out.usage = extract_usage(parsed);
  co_return out;
}

asio::awaitable<std::unique_ptr<ChatStream>> AnthropicProvider::stream_chat_completion(
    ChatRequest request) {
  http::ResponseStream response = co_await send(
      client_, messages_request(url_, api_key_, build_body(model_, request, true), settings_));
  // The callback owns the parser and is mutable because feeding changes it: an event split over
  // two reads is completed on the later call.
  co_return std::make_unique<SseChatStream>(
      std::move(response), [parser = StreamParser(settings_.max_reply_bytes)](
                               std::string_view bytes, std::deque<ChatStreamEvent>& out) mutable {
        std::optional<std::string> error = parser.feed(bytes, out);
        // Reported mid-stream, with a success status: it fails the call as a refusal does.
        if (error) error = fmt::format("Anthropic API error: {}", *error);
        return error;
      });
}

}  // namespace kovra::llm::anthropic
