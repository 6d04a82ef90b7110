#include "llm/resolver/resolver.h"

#include <cstdint>
#include <string>
#include <utility>

#include "config/secrets/resolve.h"
#include "llm/anthropic/provider.h"
#include "llm/openai/provider.h"
#include "telemetry/log.h"
#include "util/env.h"
#include "util/error.h"

namespace kovra::llm {
namespace {

namespace asio = boost::asio;
using config::proto::KovraConfig;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::llm::resolver"};

// The turn reports only the outermost message of a failed choice, so that message names the
// variable an environment key was read from (its name only: it holds no secret).
std::string key_failure(const config::Secret& secret, const std::string& name) {
  std::string message = fmt::format("Failed to resolve API key for '{}'", name);
  const config::SecretReference* reference = secret.reference_value();
  if (reference && reference->source == static_cast<std::int32_t>(config::SecretSource::env)) {
    message += fmt::format(" from the environment variable {}", reference->key);
  }
  return message;
}

asio::awaitable<std::string> resolve_key(config::Secret secret, std::string name) {
  try {
    co_return co_await config::secrets::resolve(secret);
  } catch (Error& error) {
    error.with_context(key_failure(secret, name));
    throw;
  }
}

}  // namespace

ProviderSettings ProviderSettings::from_environment() {
  return ProviderSettings{.calls = ModelCallSettings::from_environment(),
                          .openai_base_url = util::env::var(kOpenAiBaseUrlVariable),
                          .novita_base_url = util::env::var(kNovitaBaseUrlVariable)};
}

std::string chosen_provider_name(const KovraConfig& config, const manifests::Model* model) {
  if (model && !model->provider().empty()) return model->provider();
  if (!config.default_provider.empty()) return config.default_provider;
  // The file's first entry; a configuration built in code without an order takes the map's.
  for (const std::string& name : config.provider_order) {
    if (config.providers.contains(name)) return name;
  }
  if (!config.providers.empty()) return config.providers.begin()->first;
  return "novita";
}

asio::awaitable<LlmProviderPtr> resolve_llm(std::shared_ptr<const KovraConfig> config,
                                            std::optional<manifests::Model> model,
                                            ProviderSettings settings) {
  const manifests::Model* chosen = model ? &*model : nullptr;
  const std::string name = chosen_provider_name(*config, chosen);
  KOVRA_DEBUG(kLog, "Resolved LLM provider", field("provider", name));

  const auto entry = config->providers.find(name);
  if (entry == config->providers.end()) {
    throw Error("LLM provider '{}' not found in config", name);
  }
  const config::proto::LlmProviderConfig& provider = entry->second;
  if (std::holds_alternative<std::monostate>(provider.value)) {
    throw Error("LLM provider '{}' has no config; refusing to fall back to a mock provider", name);
  }
  if (provider.google()) {
    throw Error("LLM provider '{}' uses Google config, which is not supported by this runtime yet",
                name);
  }
  auto model_name = [&](const std::string& configured) {
    return chosen && !chosen->name().empty() ? chosen->name() : configured;
  };

  if (const auto* openai = provider.openai()) {
    if (!openai->api_key) throw Error("OpenAI provider config is missing api_key");
    std::string key = co_await resolve_key(*openai->api_key, name);
    std::string base_url = settings.openai_base_url.value_or(kOpenAiBaseUrl);
    co_return std::make_shared<openai::OpenAiCompatibleProvider>(
        std::move(key), std::move(base_url), model_name(openai->model), settings.calls);
  }
  if (const auto* anthropic = provider.anthropic()) {
    if (!anthropic->api_key) throw Error("Anthropic provider config is missing api_key");
    std::string key = co_await resolve_key(*anthropic->api_key, name);
    co_return std::make_shared<anthropic::AnthropicProvider>(
        std::move(key), model_name(anthropic->model), std::nullopt, settings.calls);
  }
  const auto* generic = provider.generic();
  if (!generic->api_key) throw Error("OpenAI-compatible provider config is missing api_key");
  std::string key = co_await resolve_key(*generic->api_key, name);
  std::string base_url = generic->base_url;
  if (settings.novita_base_url) {
    KOVRA_WARN(kLog, "Overriding LLM base URL with NOVITA_BASE_URL");
    base_url = *settings.novita_base_url;
  }
  co_return std::make_shared<openai::OpenAiCompatibleProvider>(
      std::move(key), std::move(base_url), model_name(generic->model), settings.calls);
}

}  // namespace kovra::llm
