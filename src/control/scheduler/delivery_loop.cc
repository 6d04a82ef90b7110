/*
 * Turns due job rows into HTTP POSTs and writes each result back to its row. run_delivery_loop
 * builds one client and one shared Delivery, then repeats claim_and_deliver, which claims a batch
 * and hands it to deliver_batch. There each wake-up gets its own task, which races the sending
 * against a timer and pushes one Outcome into a bounded queue. A success is recorded inside that
 * task; failures are recorded one after another by the single consumer of the queue.
 * DeliveryRunner owns such a loop as a task and ends it through a cancellation token.
 */
#include "control/scheduler/delivery_loop.h"

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/scheduler/status_text.h"
#include "net/client.h"
#include "telemetry/log.h"
#include "util/async.h"
#include "util/error.h"
#include "util/outcome.h"
#include "util/redaction.h"
#include "util/task.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using telemetry::field;
using util::display_url;
using util::scrub_url_secrets;

constinit telemetry::LogTarget kSqliteLog{"kovra::control::scheduler::local_sqlite"};
constinit telemetry::LogTarget kPostgresLog{"kovra::control::scheduler::local_postgres"};

// The returned reference is to a static object, so callers may keep it across a co_await.
const telemetry::LogTarget& log_of(LocalDialect dialect) {
  return dialect == LocalDialect::kSqlite ? kSqliteLog : kPostgresLog;
}

// The wake-up travels with its error because recording a failure needs its handle and attempt
// number.
struct Outcome {
  DueWakeup wakeup;
  std::optional<std::string> error;  // nullopt: delivered and recorded
};

// What one delivery task shares with the loop.
struct Delivery {
  std::shared_ptr<SchedulerJobTable> jobs;
  std::shared_ptr<net::Client> client;
  std::string target_url;
  // Only nullopt leaves the token header out; an empty string would still send it, with an empty
  // value.
  std::optional<std::string> scheduler_token;
  // Covers the whole of deliver_wakeup, so the time spent in mark_delivered counts as well as the
  // HTTP exchange.
  std::chrono::milliseconds limit;
};

// deliver_wakeup with its failure as a text (secrets of the target URL removed).
asio::awaitable<std::optional<std::string>> attempt(std::shared_ptr<const Delivery> delivery,
                                                    const DueWakeup& wakeup) {
  // The failure must come back as a value. Asio's || waits for the first operand that succeeds, so
  // an exception here would not end the race: a refused connection would hold its task until the
  // timer fired and then be reported as a time-out.
  try {
    co_await deliver_wakeup(*delivery->jobs, *delivery->client, delivery->target_url,
                            delivery->scheduler_token, wakeup);
    co_return std::nullopt;
  } catch (const std::exception& error) {
    co_return scrub_url_secrets(error.what(), delivery->target_url);
  }
}

// One delivery under its limit; its outcome goes to `results`, which has room for it.
asio::awaitable<void> deliver_within_limit(std::shared_ptr<const Delivery> delivery,
                                           DueWakeup wakeup,
                                           std::shared_ptr<util::BoundedQueue<Outcome>> results) {
  // The deadline counts from this construction, before the request is started.
  asio::steady_timer timer(co_await asio::this_coro::executor, delivery->limit);
  auto sending = attempt(delivery, wakeup);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(sending) || std::move(expiry);
  // Index 0 is the attempt and index 1 the timer. The race completes only after the cancelled
  // loser has ended too, so no request of this wake-up is still running below.
  util::Outcome<std::variant<std::optional<std::string>, std::monostate>> first =
      co_await util::outcome_of(std::move(race));
  std::optional<std::string> error;
  if (first.failure()) {
    error = scrub_url_secrets(util::what_of(first.failure()), delivery->target_url);
  } else if (first.value().index() == 0) {
    // Holds nullopt after a success and the error text after a failure, so both pass through
    // unchanged.
    error = std::move(std::get<0>(first.value()));
  } else {
    error = fmt::format("timed out delivering scheduler wakeup to {}",
                        display_url(delivery->target_url));
  }
  // Each task pushes exactly once and the queue holds one slot per wake-up, so it cannot be full
  // here. record_failures counts on this push: a path that skipped it would leave the consumer
  // waiting. Moving the wake-up is possible only now, since attempt() held a reference to it.
  results->try_push(Outcome{std::move(wakeup), std::move(error)});
}

// Logs a failed delivery and records it; a failure to record is logged too.
asio::awaitable<void> record_failure(const Delivery& delivery, const Outcome& outcome) {
  const telemetry::LogTarget& log = log_of(delivery.jobs->dialect());
  const DueWakeup& w = outcome.wakeup;
  // Precondition: the outcome carries an error, which record_failures checks before it calls.
  const std::string& message = *outcome.error;
  KOVRA_WARN(log, "failed to deliver local scheduler wakeup", field("handle", w.handle),
             field("namespace", w.ns), field("schedule_id", w.schedule_id),
             field("revision", w.revision), field("fire_at_micros", w.fire_at_micros),
             field("attempts", w.attempts), field("error", message));
  // A true result means the row was given up. The attempt number already includes this attempt: a
  // row that stood at 19 is claimed and reported as 20. Catching the exception as an outcome lets
  // the remaining failures of the batch still be recorded.
  util::Outcome<bool> gave_up =
      co_await util::outcome_of(delivery.jobs->mark_delivery_failed(w.handle, w.attempts, message));
  if (gave_up.failure()) {
    KOVRA_ERROR(log, "failed to record local scheduler delivery failure", field("handle", w.handle),
                field("namespace", w.ns), field("schedule_id", w.schedule_id),
                field("revision", w.revision), field("fire_at_micros", w.fire_at_micros),
                field("attempts", w.attempts), field("error", gave_up.failure()));
  } else if (gave_up.value()) {
    KOVRA_ERROR(log, "giving up local scheduler wakeup after its last attempt",
                field("handle", w.handle), field("namespace", w.ns),
                field("schedule_id", w.schedule_id), field("revision", w.revision),
                field("fire_at_micros", w.fire_at_micros), field("attempts", w.attempts),
                field("error", message));
  }
}

// Records the failures among the first `count` outcomes of `results`, in the order they come.
asio::awaitable<void> record_failures(std::shared_ptr<const Delivery> delivery,
                                      std::shared_ptr<util::BoundedQueue<Outcome>> results,
                                      std::size_t count) {
  for (std::size_t done = 0; done < count; ++done) {
    std::optional<Outcome> outcome = co_await results->pop();
    // Successes need nothing more, because deliver_wakeup has already marked them as delivered.
    if (outcome && outcome->error) co_await record_failure(*delivery, *outcome);
  }
}

// Delivers `batch` at once and records each failure in the order the deliveries finish. The
// deliveries are tasks of their own under this call: it returns, also when it is aborted, only
// once every one of them has ended.
asio::awaitable<void> deliver_batch(const std::shared_ptr<const Delivery>& delivery,
                                    std::vector<DueWakeup> batch) {
  // Ten claimed wake-ups give ten slots, ten tasks and ten pops.
  auto results = std::make_shared<util::BoundedQueue<Outcome>>(batch.size());
  util::TaskGroup deliveries(co_await asio::this_coro::executor);
  const std::size_t count = batch.size();
  for (DueWakeup& wakeup : batch) {
    deliveries.spawn(deliver_within_limit(delivery, std::move(wakeup), results),
                     "local scheduler delivery");
  }
  co_await deliveries.join_after(record_failures(delivery, results, count));
}

// Claims the due wakeups of one poll and delivers them; whether the claim was a full batch.
asio::awaitable<bool> claim_and_deliver(const std::shared_ptr<const Delivery>& delivery,
                                        const std::string& claimed_due,
                                        const std::string& shown_url) {
  // An exception from the claim is left to run_delivery_loop, which logs it as a failed poll.
  std::vector<DueWakeup> claimed = co_await delivery->jobs->claim_due_wakeups(kClaimBatchSize);
  if (claimed.empty()) co_return false;
  const telemetry::LogTarget& log = log_of(delivery->jobs->dialect());
  KOVRA_INFO(log, claimed_due, field("claimed_wakeups", claimed.size()),
             field("target_url", shown_url));
  // Must be taken before the vector is moved away. With a batch size of 10, claiming 10 rows gives
  // true and the loop claims again at once; claiming 5 gives false and it waits.
  const bool full = claimed.size() == static_cast<std::size_t>(kClaimBatchSize);
  co_await deliver_batch(delivery, std::move(claimed));
  co_return full;
}

// Waits `interval`; false when `stop` was cancelled first.
asio::awaitable<bool> wait_between_polls(std::chrono::milliseconds interval,
                                         const std::optional<util::CancellationToken>& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  if (!stop) {
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
  }
  auto cancelled = stop->cancelled();
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(cancelled) || std::move(expiry);
  const auto first = co_await std::move(race);
  // Index 1 is the timer, so true means the full interval has passed.
  co_return first.index() == 1;
}

}  // namespace

asio::awaitable<void> deliver_wakeup(SchedulerJobTable& jobs, net::Client& client,
                                     const std::string& target_url,
                                     const std::optional<std::string>& scheduler_token,
                                     const DueWakeup& wakeup) {
  const telemetry::LogTarget& log = log_of(jobs.dialect());
  KOVRA_INFO(log, "delivering local scheduler wakeup", field("handle", wakeup.handle),
             field("namespace", wakeup.ns), field("schedule_id", wakeup.schedule_id),
             field("revision", wakeup.revision), field("fire_at_micros", wakeup.fire_at_micros),
             field("target_url", display_url(target_url)), field("attempts", wakeup.attempts));

  net::Request request;
  request.method = "POST";
  request.url = target_url;
  request.headers.push_back({"content-type", "application/json"});
  if (scheduler_token) request.headers.push_back({"X-Kovra-Scheduler-Token", *scheduler_token});
  // Copied, not moved: the wake-up belongs to the caller, which still needs it to report the
  // outcome.
  request.body = wakeup.payload;
  {
    // The body is not read: the stream is dropped as soon as the status is known.
    net::ResponseStream response = co_await client.send_streaming(std::move(request));
    const int status = response.status();
    // For example, 399 passes, 404 is a client error and 503 a server error whose text contains
    // "(503 Service Unavailable)".
    if (status >= 400 && status <= 599) {
      throw Error("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server",
                  status_text(status), display_url(target_url));
    }
  }
  KOVRA_INFO(log, "local scheduler wakeup HTTP delivery succeeded", field("handle", wakeup.handle),
             field("namespace", wakeup.ns), field("schedule_id", wakeup.schedule_id),
             field("revision", wakeup.revision), field("fire_at_micros", wakeup.fire_at_micros));
  // Comes last on purpose: the row is marked only after the receiver has accepted. If this call
  // throws or the limit runs out during it, the attempt counts as failed although the payload has
  // arrived.
  co_await jobs.mark_delivered(wakeup.handle);
}

asio::awaitable<void> run_delivery_loop(std::shared_ptr<SchedulerJobTable> jobs,
                                        std::string target_url,
                                        std::optional<std::string> scheduler_token,
                                        std::optional<util::CancellationToken> stop,
                                        LocalSchedulerOptions options) {
  const telemetry::LogTarget& log = log_of(jobs->dialect());
  const std::string name(dialect_name(jobs->dialect()));
  // Computed before target_url is moved into the shared Delivery below.
  const std::string shown_url = display_url(target_url);

  auto delivery = std::make_shared<Delivery>();
  // The client is built before the first claim, so a failure here leaves no row claimed.
  try {
    net::ClientOptions client_options;
    client_options.request_timeout = options.request_timeout;
    client_options.total_timeout = options.request_timeout;
    delivery->client = net::Client::create(client_options);
  } catch (const std::exception& error) {
    KOVRA_ERROR(log, "failed to build local scheduler client; exiting runner loop",
                field("error", error), field("target_url", shown_url));
    co_return;
  }
  delivery->jobs = jobs;
  delivery->target_url = std::move(target_url);
  delivery->scheduler_token = std::move(scheduler_token);
  delivery->limit = options.delivery_limit;
  // From here on the tasks see the Delivery as const, so they can read its fields concurrently
  // without a lock.
  const std::shared_ptr<const Delivery> shared = delivery;

  const std::string poll_failed = name + " scheduler poll failed";
  const std::string claimed_due = name + " scheduler claimed due wakeups";
  while (!(stop && stop->is_cancelled())) {
    util::Outcome<bool> polled =
        co_await util::outcome_of(claim_and_deliver(shared, claimed_due, shown_url));
    if (polled.failure()) KOVRA_ERROR(log, poll_failed, field("error", polled.failure()));
    // A failed poll counts as "not full" and so waits for the interval; a broken database is not
    // polled in a tight loop. After a full batch, continue still goes through the stop check
    // above.
    if (std::move(polled).value_or(false)) continue;
    if (!co_await wait_between_polls(options.poll_interval, stop)) break;
  }
  // Reached only by an orderly stop; an aborted loop does not log this line.
  KOVRA_DEBUG(log, name + " scheduler runner stopped", field("target_url", shown_url));
}

DeliveryRunner::DeliveryRunner(const asio::any_io_executor& executor,
                               std::shared_ptr<SchedulerJobTable> jobs, std::string target_url,
                               std::optional<std::string> scheduler_token,
                               LocalSchedulerOptions options)
    : tasks_(executor) {
  // The label is built first because jobs is moved into the loop in the next statement.
  const std::string label = std::string(dialect_name(jobs->dialect())) + " scheduler runner";
  // The loop gets a copy of stop_ that shares its state, so cancelling the member reaches the
  // running loop.
  tasks_.spawn(run_delivery_loop(std::move(jobs), std::move(target_url), std::move(scheduler_token),
                                 stop_, std::move(options)),
               label);
}

// Cancels before the members go; tasks_ is then destroyed ahead of stop_, in reverse order of
// declaration.
DeliveryRunner::~DeliveryRunner() { stop_.cancel(); }

asio::awaitable<void> DeliveryRunner::stop(std::chrono::milliseconds grace) {
  // Must precede the join: an idle loop would otherwise sit in its wait until the grace period ran
  // out and then be aborted.
  stop_.cancel();
  co_await tasks_.join_with_grace(grace);
}

}  // namespace kovra::control::scheduler
