#pragma once

// An in-memory SchedulerBackend for the tests of other subsystems: it records every request and
// cancellation and answers as the test sets it up.
//
// By default `schedule` arms every request and names it "wakeup-1", "wakeup-2", ... in order,
// and `cancel` succeeds. `fail_schedule_with` / `fail_cancel_with` make those calls throw
// kovra::Error with the message (until cleared); `answer_with` replaces the answer. Thread-safe;
// no operation suspends.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/scheduler/backend.h"

namespace kovra::testing {

class FakeScheduler : public control::scheduler::SchedulerBackend {
 public:
  boost::asio::awaitable<control::scheduler::ScheduledWakeup> schedule(
      control::scheduler::ScheduleWakeupRequest request) override;
  boost::asio::awaitable<void> cancel(std::string_view handle) override;
  boost::asio::awaitable<void> close() override;

  void fail_schedule_with(std::optional<std::string> message);
  void fail_cancel_with(std::optional<std::string> message);
  // Every later `schedule` gives `wakeup` (nullopt: back to the numbered handles).
  void answer_with(std::optional<control::scheduler::ScheduledWakeup> wakeup);

  // What the calls received, oldest first; failed calls included.
  std::vector<control::scheduler::ScheduleWakeupRequest> requests() const;
  std::vector<std::string> cancelled() const;

 private:
  mutable std::mutex mutex_;
  std::vector<control::scheduler::ScheduleWakeupRequest> requests_;
  std::vector<std::string> cancelled_;
  std::optional<std::string> schedule_failure_;
  std::optional<std::string> cancel_failure_;
  std::optional<control::scheduler::ScheduledWakeup> answer_;
};

}  // namespace kovra::testing
