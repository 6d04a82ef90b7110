#pragma once

// Timed wake-ups: a backend arms one delivery of an opaque payload at a time, and cancels it by
// the handle it gave.
//
// Contract of every implementation:
// - schedule arms one delivery of `payload` due at `fire_at` and says whether it did; a time in
//   the past is due at once. It does not look for earlier wake-ups of the same schedule.
// - cancel makes sure the named wake-up is not delivered from now on; an unknown or already
//   delivered handle counts as done.
// - Failures are thrown as kovra::Error; the callers decide what they mean.
// - close stops what the backend runs in the background and waits until it has ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kovra::control::scheduler {

struct ScheduleWakeupRequest {
  std::string ns;           // the schedule's namespace
  std::string schedule_id;  // the schedule's name within it
  std::int64_t revision = 0;
  std::int64_t fire_at_us = 0;  // UTC, microseconds since the Unix epoch
  std::string payload;          // the exact body the wake-up delivers; opaque here
};

struct ScheduledWakeup {
  std::optional<std::string> handle;  // the backend's name for the wake-up, for cancel
  bool armed = false;                 // the backend took it and will deliver it
};

class SchedulerBackend {
 public:
  virtual ~SchedulerBackend() = default;
  virtual boost::asio::awaitable<ScheduledWakeup> schedule(ScheduleWakeupRequest request) = 0;
  virtual boost::asio::awaitable<void> cancel(std::string_view handle) = 0;

  // Stops the background work this backend started (a delivery loop) and returns once it has
  // ended: nothing of it runs afterwards. schedule and cancel keep working. Idempotent; throws
  // only operation_aborted, when the caller's own task is aborted.
  virtual boost::asio::awaitable<void> close() = 0;
};

using SchedulerBackendPtr = std::shared_ptr<SchedulerBackend>;

}  // namespace kovra::control::scheduler
