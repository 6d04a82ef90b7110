/*
 * Reports doubtful settings of an already loaded configuration as log warnings, first the unknown
 * keys and then the default provider, and leaves the configuration unchanged.
 */
#include "bin/node/configuration_warnings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/pubsub/local_socket/publisher.h"
#include "telemetry/log.h"

namespace kovra::node {
namespace {

constinit telemetry::LogTarget kLog{"kovra_node"};

// The trailing dot limits the prefix match to keys inside the section:
// "control_plane.message_broker.path" matches, "control_plane.message_brokers" does not.
constexpr std::string_view kBrokerSection = "control_plane.message_broker.";

}  // namespace

void warn_about_configuration(const config::proto::KovraConfig& config,
                              const std::vector<std::string>& unknown_keys) {
  for (const std::string& key : unknown_keys) {
    if (key.starts_with(kBrokerSection)) {
      // Where a user looks for the broker's socket path: say where it is set.
      KOVRA_WARN(kLog, "Unknown configuration key ignored", telemetry::quoted("key", key),
                 telemetry::quoted(
                     "hint", fmt::format("message_broker takes only driver; the "
                                         "local broker's socket is set by {}",
                                         control::pubsub::local_socket::kSocketPathVariable)));
      // The warning with the hint replaces the plain one below, so a key is not logged twice.
      continue;
    }
    KOVRA_WARN(kLog, "Unknown configuration key ignored", telemetry::quoted("key", key));
  }
  // An empty default_provider counts as not set and logs nothing, even when there are no
  // providers.
  if (!config.default_provider.empty() && !config.providers.contains(config.default_provider)) {
    KOVRA_WARN(
        kLog,
        "default_provider names no provider of the configuration; turns of agents "
        "without a provider of their own fail",
        telemetry::quoted("default_provider", config.default_provider),
        telemetry::field("providers", fmt::format("[{}]", fmt::join(config.provider_order, ", "))));
  }
}

}  // namespace kovra::node
