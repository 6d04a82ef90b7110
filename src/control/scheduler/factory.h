#pragma once

// The scheduler step of the control plane's assembly: picks the backend by the selection rules
// (control/scheduler/selection.h), builds it, and falls back to the noop backend when it cannot
// be built. Start-up goes on in every case.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.h"
#include "control/scheduler/backend.h"
#include "control/scheduler/cloud_tasks.h"
#include "control/scheduler/local_job_table.h"

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control::scheduler {

// The scheduler backend of the node:
//   - KOVRA_SCHEDULER_DRIVER exactly "local_postgres" or "local_sqlite": the local job table of
//     that dialect in the store's database (`store_address`, the exact text the store was opened
//     with), with LocalSchedulerSettings::from_env(); the section is ignored;
//   - otherwise configured_scheduler(section): Cloud Tasks with `cloud_tasks`, or the noop
//     backend without a further log.
// A backend that cannot be built logs the warning "Failed to initialize local_postgres
// scheduler; using noop", "Failed to initialize local_sqlite scheduler; using noop" or "Failed to
// initialize Cloud Tasks scheduler; using noop" (field `error`) and gives the noop backend.
// Never throws, except operation_aborted when its task is aborted.
boost::asio::awaitable<SchedulerBackendPtr> build_scheduler_backend(
    util::Runtime& runtime, std::string store_address,
    const std::optional<config::proto::SchedulerConfig>& section, CloudTasksServices cloud_tasks,
    LocalSchedulerOptions local = {});

// The driver word of the backend `build_scheduler_backend` gave: "local_postgres",
// "local_sqlite", "cloud_tasks" or "noop" (also for a backend of another kind).
std::string_view scheduler_backend_name(const SchedulerBackendPtr& backend);

}  // namespace kovra::control::scheduler
