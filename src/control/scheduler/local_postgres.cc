#include "control/scheduler/local_postgres.h"

#include <libpq-fe.h>

#include <limits>
#include <utility>

#include "control/kv/pool.h"
#include "control/kv/postgres/connection.h"
#include "control/scheduler/delivery_loop.h"
#include "control/scheduler/job_table_statements.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/text.h"
#include "util/uuid.h"

namespace kovra::control::scheduler {
namespace {

namespace asio = boost::asio;
using kv::postgres::PgConnection;
using kv::postgres::PgParam;
using kv::postgres::PgResult;
using Pool = kv::ConnectionPool<PgConnection>;

constinit telemetry::LogTarget kLog{"kovra::control::scheduler::local_postgres"};

// The pool's fixed size; the rest are kv::PoolOptions' defaults (minimum 0, acquire timeout
// 30 s, idle timeout 10 min, lifetime 30 min, test before acquire).
constexpr std::uint32_t kMaxConnections = 10;

// Type oids of the integer columns (pg_type.h).
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kInt8Oid = 20;

// The integer in (row, column) of a binary-format result: smallint, integer or bigint.
std::int64_t integer(const PgResult& result, int row, std::string_view name,
                     std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                     std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
  const int column = result.column(name);
  const PGresult* raw = result.raw();
  if (PQgetisnull(raw, row, column)) {
    throw Error("error occurred while decoding column \"{}\": unexpected null", name);
  }
  const Oid type = PQftype(raw, column);
  const int length = PQgetlength(raw, row, column);
  const int expected = type == kInt2Oid ? 2 : type == kInt4Oid ? 4 : type == kInt8Oid ? 8 : -1;
  if (expected < 0 || length != expected || PQfformat(raw, column) != 1) {
    throw Error(
        "error occurred while decoding column \"{}\": mismatched types; PostgreSQL type {} is "
        "not compatible with an integer",
        name, type);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(raw, row, column));
  std::uint64_t bits = 0;
  for (int i = 0; i < length; ++i) bits = (bits << 8) | bytes[i];
  std::int64_t value = 0;
  if (length == 8) {
    value = static_cast<std::int64_t>(bits);
  } else if (length == 4) {
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
  } else {
    value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
  }
  if (value < min || value > max) {
    throw Error("error occurred while decoding column \"{}\": {} is out of range", name, value);
  }
  return value;
}

bool is_blank_text(std::string_view text) {
  return util::is_valid_utf8(text) && util::is_blank(text);
}

}  // namespace

namespace local_postgres {

void validate_identifier(std::string_view name) {
  bool valid = !name.empty();
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') valid = false;
  }
  if (!valid) throw Error("invalid identifier: {}", name);
}

}  // namespace local_postgres

struct LocalPostgresSchedulerBackend::State {
  State(std::string table, Pool pool, LocalSchedulerOptions options)
      : table(std::move(table)),
        pool(std::move(pool)),
        options(std::move(options)),
        statements(job_table_statements(LocalDialect::kPostgres, this->table)) {}

  // Runs `work(connection)` on the blocking pool with a pooled connection. A connection that a
  // failure left unusable is closed instead of going back to the pool.
  template <typename Work>
  auto run(Work work) const -> asio::awaitable<std::invoke_result_t<Work&, PgConnection&>> {
    Pool::Lease lease = co_await pool.acquire();
    auto job = [&lease, work = std::move(work)]() mutable {
      try {
        return work(*lease);
      } catch (...) {
        if (!lease->is_usable()) lease.discard();
        throw;
      }
    };
    co_return co_await util::run_blocking(pool.blocking_pool(), std::move(job));
  }

  // One UPDATE with a handle and a time (and an error text) as its parameters $1, $2 ($3).
  asio::awaitable<void> update(const std::string& sql, std::string handle, std::int64_t time,
                               std::optional<std::string> error = std::nullopt) const {
    auto work = [&sql, handle = std::move(handle), time,
                 error = std::move(error)](PgConnection& connection) {
      if (error) {
        const PgParam params[] = {PgParam::text(handle), PgParam::int64(time),
                                  PgParam::text(*error)};
        connection.execute_prepared(sql, params);
      } else {
        const PgParam params[] = {PgParam::text(handle), PgParam::int64(time)};
        connection.execute_prepared(sql, params);
      }
    };
    co_await run(std::move(work));
  }

  const std::string table;
  const Pool pool;
  const LocalSchedulerOptions options;
  const JobTableStatements statements;
};

LocalPostgresSchedulerBackend::LocalPostgresSchedulerBackend(
    std::shared_ptr<State> state, std::unique_ptr<DeliveryRunner> runner) noexcept
    : state_(std::move(state)), runner_(std::move(runner)) {}

LocalPostgresSchedulerBackend::~LocalPostgresSchedulerBackend() = default;

asio::awaitable<std::shared_ptr<LocalPostgresSchedulerBackend>>
LocalPostgresSchedulerBackend::create(util::Runtime& runtime, std::string database_url,
                                      LocalSchedulerSettings settings,
                                      LocalSchedulerOptions options) {
  kv::PoolOptions pool_options;
  pool_options.max_connections = kMaxConnections;
  Pool::Opener opener = [database_url] { return std::make_unique<PgConnection>(database_url); };
  Pool pool = co_await Pool::open(runtime, pool_options, std::move(opener));

  std::string table =
      settings.table ? std::move(*settings.table) : std::string(kDefaultLocalSchedulerTable);
  local_postgres::validate_identifier(table);
  auto state = std::make_shared<State>(std::move(table), std::move(pool), std::move(options));
  auto create_table = [&statements = state->statements](PgConnection& connection) {
    connection.execute(statements.create_table);
    connection.execute(statements.create_index);
  };
  try {
    co_await state->run(std::move(create_table));
  } catch (...) {
    state->pool.close();
    throw;
  }
  std::unique_ptr<DeliveryRunner> runner;
  if (settings.runner) {
    if (!settings.target_url || is_blank_text(*settings.target_url)) {
      KOVRA_WARN(kLog,
                 "local_postgres scheduler runner enabled without target URL; wakeups will not "
                 "fire");
    } else {
      std::optional<std::string> token = std::move(settings.scheduler_token);
      if (token && is_blank_text(*token)) token.reset();
      runner = std::make_unique<DeliveryRunner>(
          runtime.executor(), std::make_shared<LocalPostgresSchedulerBackend>(state),
          std::move(*settings.target_url), std::move(token), state->options);
    }
  }
  co_return std::make_shared<LocalPostgresSchedulerBackend>(state, std::move(runner));
}

const std::string& LocalPostgresSchedulerBackend::table() const noexcept { return state_->table; }

asio::awaitable<ScheduledWakeup> LocalPostgresSchedulerBackend::schedule(
    ScheduleWakeupRequest request) {
  std::string handle = util::new_uuid_v7();
  auto work = [state = state_.get(), &handle, &request](PgConnection& connection) {
    const PgParam params[] = {PgParam::text(handle),
                              PgParam::text(request.ns),
                              PgParam::text(request.schedule_id),
                              PgParam::int64(request.revision),
                              PgParam::int64(request.fire_at_us),
                              PgParam::bytes(request.payload),
                              PgParam::int64(state->options.clock())};
    connection.execute_prepared(state->statements.insert, params);
  };
  co_await state_->run(std::move(work));
  co_return ScheduledWakeup{std::move(handle), true};
}

asio::awaitable<void> LocalPostgresSchedulerBackend::cancel(std::string_view handle) {
  co_await state_->update(state_->statements.cancel, std::string(handle), state_->options.clock());
}

asio::awaitable<std::vector<DueWakeup>> LocalPostgresSchedulerBackend::claim_due_wakeups(
    std::int64_t limit) {
  auto work = [state = state_.get(), limit](PgConnection& connection) {
    const PgParam params[] = {PgParam::int64(limit), PgParam::int64(state->options.clock()),
                              PgParam::int64(state->options.lease_seconds),
                              PgParam::int64(kMaxDeliveryAttempts)};
    const PgResult result = connection.execute_prepared(state->statements.claim, params);
    std::vector<DueWakeup> claimed;
    if (result.rows() == 0) return claimed;
    const int handle = result.column("handle");
    const int ns = result.column("namespace");
    const int schedule_id = result.column("schedule_id");
    const int payload = result.column("payload");
    for (int row = 0; row < result.rows(); ++row) {
      DueWakeup wakeup;
      wakeup.handle = std::string(result.text(row, handle));
      wakeup.ns = std::string(result.text(row, ns));
      wakeup.schedule_id = std::string(result.text(row, schedule_id));
      wakeup.revision = integer(result, row, "revision");
      wakeup.fire_at_micros = integer(result, row, "fire_at_micros");
      wakeup.payload = std::string(result.bytes(row, payload));
      wakeup.attempts = static_cast<std::int32_t>(
          integer(result, row, "attempts", std::numeric_limits<std::int32_t>::min(),
                  std::numeric_limits<std::int32_t>::max()));
      claimed.push_back(std::move(wakeup));
    }
    return claimed;
  };
  co_return co_await state_->run(std::move(work));
}

asio::awaitable<void> LocalPostgresSchedulerBackend::mark_delivered(std::string_view handle) {
  co_await state_->update(state_->statements.mark_delivered, std::string(handle),
                          state_->options.clock());
}

asio::awaitable<bool> LocalPostgresSchedulerBackend::mark_delivery_failed(std::string_view handle,
                                                                          std::int32_t attempts,
                                                                          std::string_view error) {
  const std::int64_t now = state_->options.clock();
  if (attempts >= kMaxDeliveryAttempts) {
    co_await state_->update(state_->statements.give_up, std::string(handle), now,
                            std::string(error));
    co_return true;
  }
  const auto delay = static_cast<std::int64_t>(compute_retry_delay_seconds(attempts));
  co_await state_->update(state_->statements.retry_later, std::string(handle),
                          now + delay * 1'000'000, std::string(error));
  co_return false;
}

asio::awaitable<void> LocalPostgresSchedulerBackend::close() {
  if (runner_) co_await runner_->stop();
}

}  // namespace kovra::control::scheduler
