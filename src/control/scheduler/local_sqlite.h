#pragma once

// The local scheduler on SQLite: the job table (control/scheduler/local_job_table.h) in the
// control-plane store's database file. Every operation is a write, run by a writer of the
// table's own (kv/sqlite/writer.h: one connection and its queue, whose idle writes run inline on
// the caller's thread, with WAL, synchronous NORMAL, a 5 s busy timeout and foreign keys on; the
// writer's default limits); the store's KOVRA_SQLITE_* settings do not apply.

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

// The table access: the table name and a share of the writer. Copies share the writer.
class LocalSqliteSchedulerStore final : public SchedulerJobTable {
 public:
  // Connects to `database_url` ("sqlite://path" or "sqlite:path", kv::sqlite::parse_url's
  // syntax; the file is created when missing), then checks `table` with
  // kv::validate_identifier and creates the table and its due index when missing. Throws
  // kovra::Error with the first failure (URL, database, name check, CREATE statement). The
  // runtime must outlive the store.
  static boost::asio::awaitable<std::shared_ptr<LocalSqliteSchedulerStore>> open(
      util::Runtime& runtime, std::string database_url, std::string table,
      LocalSchedulerOptions options = {});

  ~LocalSqliteSchedulerStore() override;

  LocalDialect dialect() const noexcept override { return LocalDialect::kSqlite; }
  const std::string& table() const noexcept override;

  boost::asio::awaitable<ScheduledWakeup> schedule(ScheduleWakeupRequest request) override;
  boost::asio::awaitable<void> cancel(std::string_view handle) override;
  boost::asio::awaitable<std::vector<DueWakeup>> claim_due_wakeups(std::int64_t limit) override;
  boost::asio::awaitable<void> mark_delivered(std::string_view handle) override;
  boost::asio::awaitable<bool> mark_delivery_failed(std::string_view handle, std::int32_t attempts,
                                                    std::string_view error) override;
  // The table runs nothing in the background.
  boost::asio::awaitable<void> close() override;

  struct State;
  explicit LocalSqliteSchedulerStore(std::shared_ptr<State> state) noexcept;

 private:
  std::shared_ptr<State> state_;
};

// The SchedulerBackend over the SQLite job table. It owns the delivery loop it started: close()
// stops it in order (see DeliveryRunner::stop), dropping the last handle aborts it.
class LocalSqliteSchedulerBackend final : public SchedulerBackend {
 public:
  // Builds the backend: opens the store (see LocalSqliteSchedulerStore::open) on
  // `database_url` with the settings' table name (kDefaultLocalSchedulerTable when none). With
  // the runner switch on it starts the delivery loop, owned by the backend, given the target URL
  // untrimmed and the scheduler token unless that is blank; without a target URL, or a blank
  // one, it logs the warning "local_sqlite scheduler runner enabled without target URL; wakeups
  // will not fire" and starts none. Throws the store's error.
  static boost::asio::awaitable<std::shared_ptr<LocalSqliteSchedulerBackend>> create(
      util::Runtime& runtime, std::string database_url, LocalSchedulerSettings settings,
      LocalSchedulerOptions options = {});

  // `runner` (none: no delivery loop) runs over `store`.
  LocalSqliteSchedulerBackend(std::shared_ptr<LocalSqliteSchedulerStore> store,
                              std::unique_ptr<DeliveryRunner> runner = nullptr) noexcept;
  ~LocalSqliteSchedulerBackend() override;
  LocalSqliteSchedulerBackend(const LocalSqliteSchedulerBackend&) = delete;
  LocalSqliteSchedulerBackend& operator=(const LocalSqliteSchedulerBackend&) = delete;

  const std::shared_ptr<LocalSqliteSchedulerStore>& store() const noexcept { return store_; }

  boost::asio::awaitable<ScheduledWakeup> schedule(ScheduleWakeupRequest request) override;
  boost::asio::awaitable<void> cancel(std::string_view handle) override;
  // Stops the delivery loop, if it started one.
  boost::asio::awaitable<void> close() override;

 private:
  std::shared_ptr<LocalSqliteSchedulerStore> store_;
  std::unique_ptr<DeliveryRunner> runner_;
};

}  // namespace kovra::control::scheduler
