#pragma once

// The local scheduler on PostgreSQL: the job table (control/scheduler/local_job_table.h) in the
// control-plane store's database, through kv's PostgreSQL database layer
// (control/kv/postgres/database.h) with connections of its own: at most 10 over all of the
// runtime's loops, at least one per loop (the store's KOVRA_POSTGRES_MAX_CONNECTIONS does not
// apply), each statement awaited on its socket by the caller's loop. Claims lock the rows they
// pick with FOR UPDATE SKIP LOCKED, so concurrent runners skip each other's rows instead of
// waiting.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/scheduler/delivery_loop.h"
#include "control/scheduler/local_job_table.h"

namespace kovra::util {
class Runtime;
}  // namespace kovra::util

namespace kovra::control::scheduler {

namespace local_postgres {

// Succeeds when `name` is not empty and holds only ASCII letters, digits and underscores;
// otherwise throws kovra::Error "invalid identifier: {name}". Unlike kv::validate_identifier it
// has no length limit, no rule for the first character and no reserved words: the server
// decides about those when the table is created.
void validate_identifier(std::string_view name);

}  // namespace local_postgres

// The SchedulerBackend and job table on PostgreSQL. Instances over one state share the pool. The
// backend that create() gives owns the delivery loop it started: close() stops it in order (see
// DeliveryRunner::stop), dropping that backend aborts it.
class LocalPostgresSchedulerBackend final : public SchedulerJobTable {
 public:
  // Builds the backend: opens the database on `database_url` (a postgres:// or
  // postgresql:// URL or a libpq key/value string), one connection per loop, checks the table name
  // (kDefaultLocalSchedulerTable when the settings have none) with
  // local_postgres::validate_identifier, and creates the table and its due index when missing.
  // With the runner switch on it starts the delivery loop (over a backend of its own on the
  // same pool), given the target URL untrimmed and the scheduler token unless that is blank;
  // without a target URL, or a blank one, it logs the warning "local_postgres scheduler runner
  // enabled without target URL; wakeups will not fire" and starts none. Throws kovra::Error with
  // the first failure; no message shows the URL's password. The runtime must outlive the backend
  // and its loop.
  static boost::asio::awaitable<std::shared_ptr<LocalPostgresSchedulerBackend>> create(
      util::Runtime& runtime, std::string database_url, LocalSchedulerSettings settings,
      LocalSchedulerOptions options = {});

  ~LocalPostgresSchedulerBackend() override;

  LocalDialect dialect() const noexcept override { return LocalDialect::kPostgres; }
  const std::string& table() const noexcept override;

  boost::asio::awaitable<ScheduledWakeup> schedule(ScheduleWakeupRequest request) override;
  boost::asio::awaitable<void> cancel(std::string_view handle) override;
  boost::asio::awaitable<std::vector<DueWakeup>> claim_due_wakeups(std::int64_t limit) override;
  boost::asio::awaitable<void> mark_delivered(std::string_view handle) override;
  boost::asio::awaitable<bool> mark_delivery_failed(std::string_view handle, std::int32_t attempts,
                                                    std::string_view error) override;

  // Stops the delivery loop, if this backend started one.
  boost::asio::awaitable<void> close() override;

  struct State;
  // `runner` (none: no delivery loop) runs over a backend on the same state.
  explicit LocalPostgresSchedulerBackend(std::shared_ptr<State> state,
                                         std::unique_ptr<DeliveryRunner> runner = nullptr) noexcept;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<DeliveryRunner> runner_;
};

}  // namespace kovra::control::scheduler
