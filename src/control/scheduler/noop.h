#pragma once

// The scheduler backend that arms nothing: what a node runs with when no scheduler is
// configured, and what every failed scheduler set-up falls back to.

#include <memory>
#include <string_view>

#include "control/scheduler/backend.h"

namespace kovra::control::scheduler {

// `schedule` gives no handle and armed false; `cancel` accepts every handle, also one that
// another backend issued. Both complete at once, without I/O or logging, and never fail. It has
// no state, so any number of tasks may call it at once.
class NoopSchedulerBackend final : public SchedulerBackend {
 public:
  // The one instance of the process.
  static std::shared_ptr<NoopSchedulerBackend> shared();

  boost::asio::awaitable<ScheduledWakeup> schedule(ScheduleWakeupRequest request) override;
  boost::asio::awaitable<void> cancel(std::string_view handle) override;
  // Nothing runs in the background.
  boost::asio::awaitable<void> close() override;
};

}  // namespace kovra::control::scheduler
