#pragma once

// Which scheduler backend a node uses, read once at start-up from KOVRA_SCHEDULER_DRIVER and the
// configuration's scheduler section. The order of the rules (see build_scheduler_backend in
// control/scheduler/factory.h):
//   1. KOVRA_SCHEDULER_DRIVER exactly "local_sqlite" or "local_postgres" (no trimming, case
//      counts): the local job table of that dialect; the file's section is ignored.
//   2. Otherwise configured_scheduler decides: Cloud Tasks settings, or none (the noop backend).

#include <optional>
#include <string>

#include "config/model.h"

namespace kovra::control::scheduler {

inline constexpr const char* kSchedulerDriverVariable = "KOVRA_SCHEDULER_DRIVER";
inline constexpr const char* kSchedulerProjectIdVariable = "KOVRA_SCHEDULER_PROJECT_ID";
inline constexpr const char* kSchedulerLocationVariable = "KOVRA_SCHEDULER_LOCATION";
inline constexpr const char* kSchedulerQueueVariable = "KOVRA_SCHEDULER_QUEUE";
inline constexpr const char* kSchedulerTargetUrlVariable = "KOVRA_SCHEDULER_TARGET_URL";
inline constexpr const char* kSchedulerAuthTokenVariable = "KOVRA_SCHEDULER_AUTH_TOKEN";
inline constexpr const char* kSchedulerAudienceVariable = "KOVRA_SCHEDULER_AUDIENCE";
inline constexpr const char* kSchedulerServiceAccountEmailVariable =
    "KOVRA_SCHEDULER_SERVICE_ACCOUNT_EMAIL";
inline constexpr const char* kGcpProjectIdVariable = "GCP_PROJECT_ID";

// The raw value of KOVRA_SCHEDULER_DRIVER, untrimmed and not case-folded; nullopt when it is
// unset or not valid UTF-8.
std::optional<std::string> scheduler_driver();

// The Cloud Tasks settings when Cloud Tasks is to be used, else nullopt. Never fails.
//
// A section with the cloud_tasks driver is copied field for field (empty texts and the callback
// auth as written) and no variable is read. Without one, KOVRA_SCHEDULER_DRIVER decides: unset
// or blank gives nullopt quietly; a trimmed value other than exactly "cloud_tasks" logs the
// warning "Unsupported scheduler backend configured; using noop" (field `driver`, the trimmed
// text) and gives nullopt; "cloud_tasks" gives settings from the environment: project, location,
// queue and target URL from KOVRA_SCHEDULER_PROJECT_ID, _LOCATION, _QUEUE, _TARGET_URL (raw, empty
// when unset), and the callback auth: a shared secret holding KOVRA_SCHEDULER_AUTH_TOKEN's raw
// value when that is not blank, else Google OIDC with KOVRA_SCHEDULER_AUDIENCE (raw) and
// KOVRA_SCHEDULER_SERVICE_ACCOUNT_EMAIL (raw, empty when unset) when the audience is not blank,
// else none. Missing values are left for the Cloud Tasks set-up to fill or refuse.
std::optional<config::proto::CloudTasksSchedulerConfig> configured_scheduler(
    const std::optional<config::proto::SchedulerConfig>& section);

namespace cloud_tasks {

// `text` without Unicode white space at both ends, or nullopt when nothing is left. Used for
// every Cloud Tasks setting.
std::optional<std::string> non_empty(std::string text);

}  // namespace cloud_tasks

}  // namespace kovra::control::scheduler
