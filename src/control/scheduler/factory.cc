#include "control/scheduler/factory.h"

#include <exception>
#include <utility>

#include "control/scheduler/local_postgres.h"
#include "control/scheduler/local_sqlite.h"
#include "control/scheduler/noop.h"
#include "control/scheduler/selection.h"
#include "telemetry/log.h"
#include "util/outcome.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;

constinit telemetry::LogTarget kLog{"kovra::control"};

// How a failure to build the backend of `driver` is logged.
const char* failure_message(const std::optional<std::string>& driver) {
  if (driver == "local_postgres")
    return "Failed to initialize local_postgres scheduler; using noop";
  if (driver == "local_sqlite") return "Failed to initialize local_sqlite scheduler; using noop";
  return "Failed to initialize Cloud Tasks scheduler; using noop";
}

// The backend that `driver` or else `section` names; null when neither names one.
asio::awaitable<SchedulerBackendPtr> named_backend(
    util::Runtime& runtime, std::string store_address, std::optional<std::string> driver,
    const std::optional<config::proto::SchedulerConfig>& section, CloudTasksServices cloud_tasks,
    LocalSchedulerOptions local) {
  if (driver == "local_postgres") {
    LocalSchedulerSettings settings = LocalSchedulerSettings::from_env();
    co_return co_await LocalPostgresSchedulerBackend::create(runtime, std::move(store_address),
                                                             std::move(settings), std::move(local));
  }
  if (driver == "local_sqlite") {
    LocalSchedulerSettings settings = LocalSchedulerSettings::from_env();
    co_return co_await LocalSqliteSchedulerBackend::create(runtime, std::move(store_address),
                                                           std::move(settings), std::move(local));
  }
  if (auto settings = configured_scheduler(section)) {
    co_return co_await CloudTasksSchedulerBackend::create(std::move(*settings),
                                                          std::move(cloud_tasks));
  }
  co_return nullptr;
}

}  // namespace

asio::awaitable<SchedulerBackendPtr> build_scheduler_backend(
    util::Runtime& runtime, std::string store_address,
    const std::optional<config::proto::SchedulerConfig>& section, CloudTasksServices cloud_tasks,
    LocalSchedulerOptions local) {
  const std::optional<std::string> driver = scheduler_driver();
  util::Outcome<SchedulerBackendPtr> built =
      co_await util::outcome_of(named_backend(runtime, std::move(store_address), driver, section,
                                              std::move(cloud_tasks), std::move(local)));
  if (built.failure()) {
    KOVRA_WARN(kLog, failure_message(driver), telemetry::field("error", built.failure()));
  }
  SchedulerBackendPtr backend = std::move(built).value_or(nullptr);
  co_return backend ? backend : NoopSchedulerBackend::shared();
}

std::string_view scheduler_backend_name(const SchedulerBackendPtr& backend) {
  if (std::dynamic_pointer_cast<LocalPostgresSchedulerBackend>(backend)) return "local_postgres";
  if (std::dynamic_pointer_cast<LocalSqliteSchedulerBackend>(backend)) return "local_sqlite";
  if (std::dynamic_pointer_cast<CloudTasksSchedulerBackend>(backend)) return "cloud_tasks";
  return "noop";
}

}  // namespace kovra::control::scheduler
