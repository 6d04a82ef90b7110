#pragma once

// A model service that speaks the OpenAI chat-completions protocol (the public OpenAI service, or
// any compatible one behind a base URL).
//
// Every call is one JSON POST to "{base_url}/chat/completions" with the key as a bearer token. A
// refused request is retried at most twice, in reduced forms, when the service's error text shows
// that an optional part of the request caused the refusal: streaming usage options, or tools on
// the Novita service. Every attempt is logged with its size statistics; with the settings'
// debug_requests (KOVRA_LLM_DEBUG_REQUESTS), the payload and the whole error text are logged as
// well (never the key). The streamed reply is parsed as it arrives.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/call_settings.h"
#include "llm/provider.h"

namespace kovra::net {
class Client;
class ResponseStream;
}  // namespace kovra::net

namespace kovra::llm::openai {

class OpenAiCompatibleProvider final : public LlmProvider {
 public:
  // Cannot fail. Requests go through `client` with the time-outs of `settings`.
  OpenAiCompatibleProvider(std::string api_key, std::string base_url, std::string model,
                           ModelCallSettings settings = {},
                           std::shared_ptr<net::Client> client = shared_http_client());

  // 768 zeros, without contacting the service.
  boost::asio::awaitable<std::vector<float>> generate_embedding(std::string text) override;
  boost::asio::awaitable<ChatResponse> chat_completion(ChatRequest request) override;
  boost::asio::awaitable<std::unique_ptr<ChatStream>> stream_chat_completion(
      ChatRequest request) override;

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& model() const noexcept { return model_; }
  const ModelCallSettings& settings() const noexcept { return settings_; }

  struct Prepared;  // one request in wire form, shared by its attempts
  struct Attempt;   // how one attempt ended

 private:
  // The request with its retry ladder: the first response with a 2xx status, else the error.
  boost::asio::awaitable<net::ResponseStream> send_chat_request(
      std::shared_ptr<const Prepared> prepared);
  boost::asio::awaitable<Attempt> attempt(std::shared_ptr<const Prepared> prepared,
                                          std::string label, bool include_tools,
                                          bool include_stream_options);

  // `text` as logged or shown: the key hidden wherever it stands as a whole token.
  std::string without_key(std::string_view text) const;

  const std::string api_key_;
  const std::string base_url_;
  const std::string shown_base_url_;  // for logs: without user information or query
  const std::string url_;
  const std::string model_;
  const ModelCallSettings settings_;
  const std::shared_ptr<net::Client> client_;
};

}  // namespace kovra::llm::openai
