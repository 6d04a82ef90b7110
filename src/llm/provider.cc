#include "llm/provider.h"

#include <utility>

#include <fmt/format.h>

namespace kovra::llm {

std::string reply_too_large(std::size_t max_bytes) {
  return fmt::format("The model's reply exceeded {} bytes ({})", max_bytes, kReplyMaxBytesVariable);
}

boost::asio::awaitable<std::string> LlmProvider::completion(std::string prompt) {
  ChatRequest request;
  request.messages.push_back(ChatMessage{.role = "user", .content = std::move(prompt)});
  ChatResponse response = co_await chat_completion(std::move(request));
  co_return std::move(response.content);
}

const manifests::Model* resolve_model_profile(const manifests::ModelPolicy* policy) {
  if (policy == nullptr) return nullptr;
  for (const manifests::ModelProfile& profile : policy->profiles()) {
    if (profile.name() == "default") return profile.has_model() ? &profile.model() : nullptr;
  }
  for (const manifests::ModelProfile& profile : policy->profiles()) {
    if (profile.has_model()) return &profile.model();
  }
  return nullptr;
}

}  // namespace kovra::llm
