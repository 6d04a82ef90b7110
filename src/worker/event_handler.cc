#include "worker/event_handler.h"

#include <utility>

#include "telemetry/log.h"

namespace kovra::worker {
namespace {

constinit telemetry::LogTarget kLog{"kovra::worker"};

}  // namespace

WorkerEventHandler::WorkerEventHandler(
    std::shared_ptr<const control::ControlPlane> control_plane,
    std::shared_ptr<const config::proto::KovraConfig> config,
    std::shared_ptr<const SchedulerRequestAuthenticator> scheduler_auth)
    : control_plane(std::move(control_plane)),
      config(std::move(config)),
      scheduler_auth(std::move(scheduler_auth)) {}

boost::asio::awaitable<void> WorkerEventHandler::dispatch(
    std::optional<std::string_view> event_type, std::string_view payload) const {
  KOVRA_WARN(kLog, "No worker is installed; event dropped",
             telemetry::field("event_type", event_type.value_or("")),
             telemetry::field("payload_bytes", payload.size()));
  co_return;
}

}  // namespace kovra::worker
