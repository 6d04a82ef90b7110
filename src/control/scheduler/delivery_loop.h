#pragma once

// The local scheduler's delivery loop: a long-running task that claims due rows of a job table
// under a lease, POSTs each row's payload to the target URL and records the outcome.
//
// Each round: claim up to kClaimBatchSize rows; deliver all of them at once, each under the
// delivery limit (the HTTP exchange and the recording of its success); record every failure as
// it comes in (the row is tried again after compute_retry_delay_seconds, or given up at its
// kMaxDeliveryAttempts-th attempt); then claim again at once after a full batch, or after the
// poll interval otherwise. A failed poll, delivery or recording is logged and the loop goes on.
// Delivery is at least once: a wake-up whose success could not be recorded is sent again.
//
// Log lines name the target URL without its user information, query or fragment, and error
// texts lose those parts of it too, also in last_error.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/scheduler/local_job_table.h"
#include "util/cancellation.h"
#include "util/task.h"

namespace kovra::net {
class Client;
}  // namespace kovra::net

namespace kovra::control::scheduler {

// Runs the loop over `jobs` until `stop` is cancelled: at once when that happens during the wait
// between polls, otherwise before the next claim (a batch that has begun is finished first).
// Without `stop` it never ends by itself. Builds its HTTP client first (total time-out
// `options.request_timeout`); when that fails it logs the ERROR "failed to build local scheduler
// client; exiting runner loop" and returns. Never throws, except operation_aborted when its task
// is aborted. Must run in a task started by util::spawn.
boost::asio::awaitable<void> run_delivery_loop(std::shared_ptr<SchedulerJobTable> jobs,
                                               std::string target_url,
                                               std::optional<std::string> scheduler_token,
                                               std::optional<util::CancellationToken> stop,
                                               LocalSchedulerOptions options = {});

// How long DeliveryRunner::stop lets a batch in flight finish before it aborts the loop.
inline constexpr std::chrono::milliseconds kRunnerStopGrace = std::chrono::seconds(1);

// The owner of a backend's delivery loop: the loop is a task of its own that this object stops
// and joins. Destroying the runner aborts the loop without waiting; stop() is the orderly end.
class DeliveryRunner {
 public:
  // Starts run_delivery_loop over `jobs` on `executor` (its loop), stopped by this runner only.
  DeliveryRunner(const boost::asio::any_io_executor& executor,
                 std::shared_ptr<SchedulerJobTable> jobs, std::string target_url,
                 std::optional<std::string> scheduler_token, LocalSchedulerOptions options);
  ~DeliveryRunner();
  DeliveryRunner(const DeliveryRunner&) = delete;
  DeliveryRunner& operator=(const DeliveryRunner&) = delete;

  // Asks the loop to stop (at once during its wait between polls, else after the batch in
  // flight), aborts it when it has not ended within `grace`, and returns once it has ended.
  // Idempotent; may be called from any thread.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = kRunnerStopGrace);

 private:
  util::CancellationToken stop_;
  util::TaskGroup tasks_;
};

// Sends one wake-up: a POST of the payload to `target_url` with "content-type:
// application/json" and, when there is a token, "X-Kovra-Scheduler-Token". A status from 400 to
// 599 is a failure; every other status counts as accepted, and the body is not read. An
// accepted wake-up is recorded with mark_delivered. Throws the HTTP client's error, a status
// error or the database error.
boost::asio::awaitable<void> deliver_wakeup(SchedulerJobTable& jobs, net::Client& client,
                                            const std::string& target_url,
                                            const std::optional<std::string>& scheduler_token,
                                            const DueWakeup& wakeup);

}  // namespace kovra::control::scheduler
