/*
 * Stands in for a scheduler backend in memory, with one mutex over two logs and three optional
 * settings. A test changes the settings while coroutines call in; a call is logged first and then
 * fails or succeeds by the settings in force at that moment.
 */
#include "testing/fake_scheduler.h"

#include <utility>

#include "util/error.h"

namespace kovra::testing {

using control::scheduler::ScheduledWakeup;
using control::scheduler::ScheduleWakeupRequest;

// The request is logged before the failure check, and the default handle is numbered from the
// log's size, so failed calls use up numbers: after one failed first call the next handle is
// "wakeup-2".
boost::asio::awaitable<ScheduledWakeup> FakeScheduler::schedule(ScheduleWakeupRequest request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(std::move(request));
  if (schedule_failure_) throw Error(*schedule_failure_);
  ScheduledWakeup wakeup =
      answer_ ? *answer_ : ScheduledWakeup{"wakeup-" + std::to_string(requests_.size()), true};
  lock.unlock();
  co_return wakeup;
}

boost::asio::awaitable<void> FakeScheduler::cancel(std::string_view handle) {
  std::unique_lock lock(mutex_);
  cancelled_.emplace_back(handle);
  if (cancel_failure_) throw Error(*cancel_failure_);
  co_return;
}

boost::asio::awaitable<void> FakeScheduler::close() { co_return; }

void FakeScheduler::fail_schedule_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  schedule_failure_ = std::move(message);
}

void FakeScheduler::fail_cancel_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  cancel_failure_ = std::move(message);
}

void FakeScheduler::answer_with(std::optional<ScheduledWakeup> wakeup) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(wakeup);
}

std::vector<ScheduleWakeupRequest> FakeScheduler::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeScheduler::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace kovra::testing
