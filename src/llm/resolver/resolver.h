#pragma once

// The choice of a turn's model provider from the node's configuration and the model that the
// agent's model policy selects (llm::resolve_model_profile).
//
//   LlmProviderPtr provider = co_await resolve_llm(config, model);
//
// The provider name is the model's `provider`, else the configuration's `default_provider`, else
// the first provider of the configuration file, else "novita". Its entry's kind decides the
// provider; the API key secret is resolved now, and the base URL is the settings' override when
// there is one (OPENAI_BASE_URL for openai, NOVITA_BASE_URL for openai_compatible, both read at
// the node's start-up).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/model.h"
#include "llm/call_settings.h"
#include "llm/provider.h"

namespace kovra::llm {

// The API base of the public OpenAI service, used when OPENAI_BASE_URL is not set.
inline constexpr const char* kOpenAiBaseUrl = "https://api.openai.com/v1";

inline constexpr const char* kOpenAiBaseUrlVariable = "OPENAI_BASE_URL";
inline constexpr const char* kNovitaBaseUrlVariable = "NOVITA_BASE_URL";

// How the providers of the turns are made, fixed at the node's start-up.
struct ProviderSettings {
  // The time-outs and bounds of every model call.
  ModelCallSettings calls{};
  // The API base of the openai providers; nullopt: kOpenAiBaseUrl.
  std::optional<std::string> openai_base_url{};
  // Replaces the base URL of every openai_compatible provider when set (a warning at each
  // choice says so).
  std::optional<std::string> novita_base_url{};

  // ModelCallSettings::from_environment(), and OPENAI_BASE_URL and NOVITA_BASE_URL as read (set
  // but empty counts as set).
  static ProviderSettings from_environment();
};

// The provider name that the choice takes (see above), before any lookup.
std::string chosen_provider_name(const config::proto::KovraConfig& config,
                                 const manifests::Model* model);

// Throws kovra::Error with one of: "LLM provider '{}' not found in config", "LLM provider '{}'
// has no config; refusing to fall back to a mock provider", "LLM provider '{}' uses Google
// config, which is not supported by this runtime yet", "OpenAI provider config is missing
// api_key", "Anthropic provider config is missing api_key", "OpenAI-compatible provider config
// is missing api_key", or "Failed to resolve API key for '{}'" with the secret's error as cause;
// for a key read from the environment, that message goes on with " from the environment
// variable {variable}".
boost::asio::awaitable<LlmProviderPtr> resolve_llm(
    std::shared_ptr<const config::proto::KovraConfig> config, std::optional<manifests::Model> model,
    ProviderSettings settings);

}  // namespace kovra::llm
