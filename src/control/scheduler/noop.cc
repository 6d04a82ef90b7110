/*
 * Completes each call at once with an empty result, so callers need no special case for a missing
 * scheduler.
 */
#include "control/scheduler/noop.h"

namespace kovra::control::scheduler {

std::shared_ptr<NoopSchedulerBackend> NoopSchedulerBackend::shared() {
  // Created on first use; C++ runs this initialization once even when threads race.
  static const auto instance = std::make_shared<NoopSchedulerBackend>();
  return instance;
}

boost::asio::awaitable<ScheduledWakeup> NoopSchedulerBackend::schedule(ScheduleWakeupRequest) {
  co_return ScheduledWakeup{};
}

boost::asio::awaitable<void> NoopSchedulerBackend::cancel(std::string_view) { co_return; }

boost::asio::awaitable<void> NoopSchedulerBackend::close() { co_return; }

}  // namespace kovra::control::scheduler
