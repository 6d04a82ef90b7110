#pragma once

// The Anthropic messages service. The conversation goes as text turns: system messages in the
// request's "system" field, tool results as user text, messages without text left out (the
// service refuses empty turns and any role but "user" and "assistant"). No tools are offered and
// no tool calls come back; an enabled thinking option asks for extended thinking with its token
// budget. The streamed reply gives Token, Reasoning and Usage items.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "llm/call_settings.h"
#include "llm/provider.h"

namespace kovra::net {
class Client;
}

namespace kovra::llm::anthropic {

// The endpoint without a base URL.
inline constexpr const char* kMessagesUrl = "https://api.anthropic.com/v1/messages";

class AnthropicProvider final : public LlmProvider {
 public:
  // Cannot fail. Without `base_url` the public endpoint is used; with one,
  // "{base_url}/v1/messages". Requests go through `client`: the shared one keeps the service's
  // connections open from one turn's provider to the next.
  AnthropicProvider(std::string api_key, std::string model,
                    std::optional<std::string> base_url = std::nullopt,
                    ModelCallSettings settings = {},
                    std::shared_ptr<net::Client> client = shared_http_client());

  // Always fails: the service has no embeddings.
  boost::asio::awaitable<std::vector<float>> generate_embedding(std::string text) override;
  boost::asio::awaitable<ChatResponse> chat_completion(ChatRequest request) override;
  boost::asio::awaitable<std::unique_ptr<ChatStream>> stream_chat_completion(
      ChatRequest request) override;

  const std::string& messages_url() const noexcept { return url_; }
  const ModelCallSettings& settings() const noexcept { return settings_; }

 private:
  const std::string api_key_;
  const std::string model_;
  const std::string url_;
  const ModelCallSettings settings_;
  const std::shared_ptr<net::Client> client_;
};

// "max_tokens" and the "thinking" object for a request's thinking option: with thinking
// enabled, (budget + 4096, {"budget_tokens": budget, "type": "enabled"}) where the budget is
// `budget_tokens` or 1024; otherwise (1024, none).
std::pair<std::uint64_t, std::optional<nlohmann::json>> resolve_thinking_config(
    const std::optional<manifests::ThinkingConfig>& thinking);

// The compact JSON body of a request, keys in ascending byte order.
std::string build_body(const std::string& model, const ChatRequest& request, bool stream);

}  // namespace kovra::llm::anthropic
