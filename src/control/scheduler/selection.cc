/*
 * Decides whether Cloud Tasks schedules the wakeups, and with which settings. A cloud_tasks
 * section in the configuration wins; without one the driver variable decides, and only the value
 * cloud_tasks leads to settings read from the environment. In the remaining cases the result is
 * nullopt, with a warning when the driver is another name.
 */
#include "control/scheduler/selection.h"

#include <utility>

#include "telemetry/log.h"
#include "util/env.h"
#include "util/text.h"

namespace kovra::control::scheduler {
namespace {

// The selection's warning belongs to the control plane's assembly, whose module it names.
constinit telemetry::LogTarget kLog{"kovra::control"};

using config::proto::CloudTasksSchedulerConfig;
using config::proto::GoogleOidcAuthConfig;
using config::proto::SchedulerCallbackAuthConfig;

CloudTasksSchedulerConfig settings_from_env() {
  namespace env = util::env;
  CloudTasksSchedulerConfig settings;
  // A variable that is not set becomes an empty string, so a missing setting is not reported here.
  settings.project_id = env::var(kSchedulerProjectIdVariable).value_or("");
  settings.location = env::var(kSchedulerLocationVariable).value_or("");
  settings.queue = env::var(kSchedulerQueueVariable).value_or("");
  settings.target_url = env::var(kSchedulerTargetUrlVariable).value_or("");
  // The token has priority: when it is set and not blank, the audience and the service account are
  // not read. With neither token nor audience, callback_auth keeps its default.
  if (auto token = env::non_blank(kSchedulerAuthTokenVariable)) {
    settings.callback_auth =
        SchedulerCallbackAuthConfig{config::Secret::literal(std::move(*token))};
  } else if (auto audience = env::non_blank(kSchedulerAudienceVariable)) {
    settings.callback_auth = SchedulerCallbackAuthConfig{GoogleOidcAuthConfig{
        std::move(*audience), env::var(kSchedulerServiceAccountEmailVariable).value_or("")}};
  }
  return settings;
}

}  // namespace

std::optional<std::string> scheduler_driver() { return util::env::var(kSchedulerDriverVariable); }

std::optional<CloudTasksSchedulerConfig> configured_scheduler(
    const std::optional<config::proto::SchedulerConfig>& section) {
  if (section) {
    // Returned as it stands; the environment does not fill its gaps.
    if (const CloudTasksSchedulerConfig* cloud_tasks = section->cloud_tasks()) return *cloud_tasks;
  }
  const std::optional<std::string> driver = scheduler_driver();
  if (!driver) return std::nullopt;
  // A view into driver, which must stay alive while it is used. Spaces around the name are
  // accepted, but the comparison below is case-sensitive.
  const std::string_view trimmed = util::trim(*driver);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed != "cloud_tasks") {
    KOVRA_WARN(kLog, "Unsupported scheduler backend configured; using noop",
               telemetry::field("driver", trimmed),
               telemetry::field("expected", util::expected_words({"local_sqlite", "local_postgres",
                                                                  "cloud_tasks"})));
    return std::nullopt;
  }
  return settings_from_env();
}

namespace cloud_tasks {

std::optional<std::string> non_empty(std::string text) {
  // Settings come from the configuration file or the environment and are valid UTF-8.
  return util::trimmed_non_empty(text);
}

}  // namespace cloud_tasks

}  // namespace kovra::control::scheduler
