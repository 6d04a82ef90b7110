#pragma once

// The local scheduler: every armed wake-up is one row of a job table in the node's own SQLite
// or PostgreSQL database, and a delivery loop (control/scheduler/delivery_loop.h) claims the due
// rows under a lease and POSTs their payloads to a configured URL.
//
// The table, in both dialects (SQLite type / PostgreSQL type):
//   handle              TEXT PRIMARY KEY         a UUID v7 made by schedule
//   namespace           TEXT NOT NULL
//   schedule_id         TEXT NOT NULL
//   revision            INTEGER / BIGINT NOT NULL
//   fire_at_micros      INTEGER / BIGINT NOT NULL  when the wake-up is due
//   payload             BLOB / BYTEA NOT NULL      the POST body, stored unchanged
//   canceled_at_micros  NULL                     set by cancel, or when the loop gives up
//   delivered_at_micros NULL                     set after a successful delivery
//   claimed_at_micros   NULL                     the latest claim
//   claim_until_micros  NULL                     lease end, or the earliest next attempt
//   attempts            INTEGER NOT NULL DEFAULT 0  claims so far
//   last_error          TEXT NULL                the latest failure
//   created_at_micros   INTEGER / BIGINT NOT NULL
// with the partial index "{table}_due_idx" on fire_at_micros over the rows that are neither
// cancelled nor delivered. Rows are never deleted. Times are microseconds since the Unix epoch.
//
// A row is claimable while it is neither cancelled nor delivered, its fire time has come, its
// claim_until_micros is NULL or past, and it has had fewer than kMaxDeliveryAttempts claims.
// Several node processes may share one table: a claim picks and updates rows in one statement,
// and the lease keeps every other runner off a claimed row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/scheduler/backend.h"
#include "util/time.h"

namespace kovra::control::scheduler {

inline constexpr std::string_view kDefaultLocalSchedulerTable = "kovra_local_scheduler_jobs";

inline constexpr const char* kLocalSchedulerTableVariable = "KOVRA_LOCAL_SCHEDULER_TABLE";
inline constexpr const char* kLocalSchedulerTargetUrlVariable = "KOVRA_LOCAL_SCHEDULER_TARGET_URL";
inline constexpr const char* kLocalSchedulerRunnerVariable = "KOVRA_LOCAL_SCHEDULER_RUNNER";
// The scheduler token shares its variable with Cloud Tasks' shared secret.
inline constexpr const char* kLocalSchedulerTokenVariable = "KOVRA_SCHEDULER_AUTH_TOKEN";

// Rows claimed by one poll.
inline constexpr std::int64_t kClaimBatchSize = 10;
// Claims per row; a row that failed this many times is given up.
inline constexpr std::int32_t kMaxDeliveryAttempts = 20;

// The two databases the job table lives in.
enum class LocalDialect { kSqlite, kPostgres };

// "local_sqlite" or "local_postgres": the driver name, which also starts the loop's messages.
std::string_view dialect_name(LocalDialect dialect) noexcept;

// The four settings of a local backend, as the assembly passes them to its constructor.
struct LocalSchedulerSettings {
  std::optional<std::string> table;            // nullopt: kDefaultLocalSchedulerTable
  std::optional<std::string> target_url;       // where the delivery loop POSTs
  std::optional<std::string> scheduler_token;  // sent as "X-Kovra-Scheduler-Token"
  bool runner = false;                         // start a delivery loop in this process

  // Reads, in this order and without trimming: KOVRA_LOCAL_SCHEDULER_TABLE (used as set, an
  // empty value included), KOVRA_LOCAL_SCHEDULER_TARGET_URL, KOVRA_SCHEDULER_AUTH_TOKEN and
  // KOVRA_LOCAL_SCHEDULER_RUNNER, which is on only for "1" or "true" in any ASCII letter case.
  // A variable that is unset or not valid UTF-8 counts as absent.
  static LocalSchedulerSettings from_env();
};

// The fixed values of the job table and its delivery loop. Production uses the defaults; tests
// shorten the waits and fix the clock.
struct LocalSchedulerOptions {
  // The time every statement stamps, in microseconds since the Unix epoch.
  util::Clock clock = util::now_micros;
  // The wait between polls when the last claim was not a full batch.
  std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
  // The length of the lease a claim writes.
  std::int64_t lease_seconds = 60;
  // The limit of one delivery: the HTTP exchange plus recording its success.
  std::chrono::milliseconds delivery_limit = std::chrono::seconds(20);
  // The total time-out of one HTTP request of the loop's client.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(15);
};

// One claimed row.
struct DueWakeup {
  std::string handle;
  std::string ns;
  std::string schedule_id;
  std::int64_t revision = 0;
  std::int64_t fire_at_micros = 0;
  std::string payload;
  std::int32_t attempts = 0;  // claims of the row so far, this one included

  friend bool operator==(const DueWakeup&, const DueWakeup&) = default;
};

// The delay in seconds before the next attempt of a row whose `attempts`-th attempt failed:
// 5 s doubled for every earlier attempt, at most 300 s (1 or less: 5, 2: 10, ... 6: 160, 7 and
// more: 300).
std::uint64_t compute_retry_delay_seconds(std::int32_t attempts) noexcept;

// The job table of one dialect, as the backends and the delivery loop use it. Every operation
// is one statement on the table's own connections, with the outcome it would have in autocommit
// mode (SQLite's writer may commit concurrent ones in one transaction); database errors are
// thrown as kovra::Error unchanged and nothing is retried or logged. Safe to call from any
// number of tasks at once.
class SchedulerJobTable : public SchedulerBackend {
 public:
  virtual LocalDialect dialect() const noexcept = 0;

  // The table name, unquoted (it passed the dialect's name check).
  virtual const std::string& table() const noexcept = 0;

  // Inserts one pending row under a new UUID v7 handle and gives that handle with armed true
  // (whether or not a delivery loop runs anywhere). Equal requests give separate rows.
  boost::asio::awaitable<ScheduledWakeup> schedule(ScheduleWakeupRequest request) override = 0;

  // Sets canceled_at_micros to now and clears claim_until_micros on the row, unless it was
  // delivered. An unknown or delivered handle changes nothing and succeeds.
  boost::asio::awaitable<void> cancel(std::string_view handle) override = 0;

  // Claims up to `limit` claimable rows, earliest fire time first: claimed_at_micros = now,
  // claim_until_micros = now + the lease, attempts + 1; gives the claimed rows. A row that
  // cannot be read fails the whole claim (the rows stay claimed until their lease ends).
  virtual boost::asio::awaitable<std::vector<DueWakeup>> claim_due_wakeups(std::int64_t limit) = 0;

  // Records a successful delivery: delivered_at_micros = now, claim_until_micros NULL.
  virtual boost::asio::awaitable<void> mark_delivered(std::string_view handle) = 0;

  // Records a failed delivery of a row claimed `attempts` times, with the failure's text in
  // last_error. Below kMaxDeliveryAttempts the row waits compute_retry_delay_seconds(attempts)
  // before it can be claimed again (claim_until_micros); at the limit it is given up
  // (canceled_at_micros = now, claim_until_micros NULL). Gives whether it gave up.
  virtual boost::asio::awaitable<bool> mark_delivery_failed(std::string_view handle,
                                                            std::int32_t attempts,
                                                            std::string_view error) = 0;
};

}  // namespace kovra::control::scheduler
