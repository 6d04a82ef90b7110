#include "connectors/mcp/settings.h"

#include <cstdint>

#include "config/model.h"
#include "util/env.h"

namespace kovra::connectors::mcp {
namespace {

std::chrono::milliseconds seconds_or(const char* variable, std::chrono::milliseconds fallback) {
  const auto seconds = util::env::integer_or<std::uint32_t>(variable, 0);
  return seconds == 0 ? fallback : std::chrono::seconds(seconds);
}

}  // namespace

McpClientSettings McpClientSettings::from_env() {
  McpClientSettings settings;
  settings.connect_timeout = seconds_or(kConnectTimeoutVariable, settings.connect_timeout);
  settings.list_timeout = seconds_or(kListTimeoutVariable, settings.list_timeout);
  settings.call_timeout = seconds_or(kCallTimeoutVariable, settings.call_timeout);
  return settings;
}

std::vector<std::string> provider_key_variables(const config::proto::KovraConfig& config) {
  std::vector<std::string> names;
  const auto add = [&](const std::optional<config::Secret>& key) {
    if (!key) return;
    const config::SecretReference* reference = key->reference_value();
    if (reference && reference->source == static_cast<std::int32_t>(config::SecretSource::env)) {
      names.push_back(reference->key);
    }
  };
  for (const auto& [name, provider] : config.providers) {
    if (const auto* openai = provider.openai()) add(openai->api_key);
    if (const auto* anthropic = provider.anthropic()) add(anthropic->api_key);
    if (const auto* google = provider.google()) add(google->api_key);
    if (const auto* generic = provider.generic()) add(generic->api_key);
  }
  return names;
}

}  // namespace kovra::connectors::mcp
