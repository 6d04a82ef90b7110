/*
 * Fills McpClientSettings from the environment on top of the struct's own defaults, so a variable
 * without a usable value leaves its field as it was.
 */
#include "connectors/mcp/settings.h"

#include <cstdint>

#include "util/env.h"

namespace kovra::connectors::mcp {
namespace {

std::chrono::milliseconds seconds_or(const char* variable, std::chrono::milliseconds fallback) {
  // 0 doubles as the mark for "no usable value", so a literal 0 also gives the fallback; 12 gives
  // 12000 ms.
  const auto seconds = util::env::integer_or<std::uint32_t>(variable, 0);
  return seconds == 0 ? fallback : std::chrono::seconds(seconds);
}

}  // namespace

McpClientSettings McpClientSettings::from_env() {
  McpClientSettings settings;
  settings.connect_timeout = seconds_or(kConnectTimeoutVariable, settings.connect_timeout);
  settings.list_timeout = seconds_or(kListTimeoutVariable, settings.list_timeout);
  settings.call_timeout = seconds_or(kCallTimeoutVariable, settings.call_timeout);
  settings.max_list_bytes =
      util::env::integer_or<std::size_t>(kListMaxBytesVariable, settings.max_list_bytes);
  settings.max_list_pages =
      util::env::integer_or<std::size_t>(kListMaxPagesVariable, settings.max_list_pages);
  settings.broker_signing_secret = broker_jwt_secret();
  return settings;
}

std::optional<std::string> broker_jwt_secret() {
  for (const char* name : {kJwtSecretVariable, kFallbackJwtSecretVariable}) {
    // An empty value does not end the search: the fallback variable is still tried.
    if (auto value = util::env::var(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace kovra::connectors::mcp
