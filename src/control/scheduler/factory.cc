#include "control/scheduler/factory.h"

#include <exception>
#include <utility>

#include "control/scheduler/local_postgres.h"
#include "control/scheduler/local_sqlite.h"
#include "control/scheduler/noop.h"
#include "control/scheduler/selection.h"
#include "telemetry/log.h"
#include "util/task.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;

constinit telemetry::LogTarget kLog{"kovra::control"};

}  // namespace

asio::awaitable<SchedulerBackendPtr> build_scheduler_backend(
    util::Runtime& runtime, std::string store_address,
    const std::optional<config::proto::SchedulerConfig>& section, CloudTasksServices cloud_tasks,
    LocalSchedulerOptions local) {
  const std::optional<std::string> driver = scheduler_driver();
  const char* failure_message = nullptr;
  std::optional<std::string> failure;
  SchedulerBackendPtr backend;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  try {
    if (driver == "local_postgres") {
      failure_message = "Failed to initialize local_postgres scheduler; using noop";
      LocalSchedulerSettings settings = LocalSchedulerSettings::from_env();
      backend = co_await LocalPostgresSchedulerBackend::create(
          runtime, std::move(store_address), std::move(settings), std::move(local));
    } else if (driver == "local_sqlite") {
      failure_message = "Failed to initialize local_sqlite scheduler; using noop";
      LocalSchedulerSettings settings = LocalSchedulerSettings::from_env();
      backend = co_await LocalSqliteSchedulerBackend::create(runtime, std::move(store_address),
                                                             std::move(settings), std::move(local));
    } else if (auto settings = configured_scheduler(section)) {
      failure_message = "Failed to initialize Cloud Tasks scheduler; using noop";
      backend =
          co_await CloudTasksSchedulerBackend::create(std::move(*settings), std::move(cloud_tasks));
    }
  } catch (const std::exception& error) {
    if (util::is_aborted(error, cancellation)) throw;
    failure = error.what();
  }
  if (failure) {
    KOVRA_WARN(kLog, failure_message, telemetry::field("error", *failure));
  }
  co_return backend ? backend : NoopSchedulerBackend::shared();
}

std::string_view scheduler_backend_name(const SchedulerBackendPtr& backend) {
  if (std::dynamic_pointer_cast<LocalPostgresSchedulerBackend>(backend)) return "local_postgres";
  if (std::dynamic_pointer_cast<LocalSqliteSchedulerBackend>(backend)) return "local_sqlite";
  if (std::dynamic_pointer_cast<CloudTasksSchedulerBackend>(backend)) return "cloud_tasks";
  return "noop";
}

}  // namespace kovra::control::scheduler
