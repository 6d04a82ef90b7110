#include "control/scheduler/local_postgres.h"

#include <limits>
#include <utility>

#include "control/kv/postgres/database.h"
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
using kv::postgres::PgDatabase;
using kv::postgres::PgParam;
using kv::postgres::PgResult;

constinit telemetry::LogTarget kLog{"kovra::control::scheduler::local_postgres"};

// The table's connections over all loops (at least one per loop); the rest are
// kv::PoolOptions' defaults (minimum 0, acquire timeout 30 s, idle timeout 10 min, lifetime
// 30 min, test before acquire) and PgDatabaseOptions' statement time-out.
constexpr std::uint32_t kMaxConnections = 10;

// The attempts column is an INTEGER: a value outside 32 bits cannot come from the table we made.
std::int32_t attempts_of(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw Error("error occurred while decoding column \"attempts\": {} is out of range", value);
  }
  return static_cast<std::int32_t>(value);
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
  State(std::string table, PgDatabase database, LocalSchedulerOptions options)
      : table(std::move(table)),
        database(std::move(database)),
        options(std::move(options)),
        statements(job_table_statements(LocalDialect::kPostgres, this->table)) {}

  // One UPDATE with a handle and a time (and an error text) as its parameters $1, $2 ($3).
  asio::awaitable<void> update(const std::string& sql, std::string handle, std::int64_t time,
                               std::optional<std::string> error = std::nullopt) const {
    if (error) {
      const PgParam params[] = {PgParam::text(handle), PgParam::int64(time), PgParam::text(*error)};
      co_await database.run(sql, params);
    } else {
      const PgParam params[] = {PgParam::text(handle), PgParam::int64(time)};
      co_await database.run(sql, params);
    }
  }

  const std::string table;
  const PgDatabase database;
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
  PgDatabase database = co_await PgDatabase::open(runtime, std::move(database_url),
                                                  {.max_connections = kMaxConnections});

  std::string table =
      settings.table ? std::move(*settings.table) : std::string(kDefaultLocalSchedulerTable);
  local_postgres::validate_identifier(table);
  auto state = std::make_shared<State>(std::move(table), std::move(database), std::move(options));
  auto create_table = [&statements = state->statements](kv::postgres::PgConnection& connection) {
    connection.execute(statements.create_table);
    connection.execute(statements.create_index);
  };
  std::exception_ptr failure;
  try {
    co_await state->database.run_blocking(std::move(create_table));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    state->database.close();
    std::rethrow_exception(failure);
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
  const PgParam params[] = {PgParam::text(handle),
                            PgParam::text(request.ns),
                            PgParam::text(request.schedule_id),
                            PgParam::int64(request.revision),
                            PgParam::int64(request.fire_at_us),
                            PgParam::bytes(request.payload),
                            PgParam::int64(state_->options.clock())};
  co_await state_->database.run(state_->statements.insert, params);
  co_return ScheduledWakeup{std::move(handle), true};
}

asio::awaitable<void> LocalPostgresSchedulerBackend::cancel(std::string_view handle) {
  co_await state_->update(state_->statements.cancel, std::string(handle), state_->options.clock());
}

asio::awaitable<std::vector<DueWakeup>> LocalPostgresSchedulerBackend::claim_due_wakeups(
    std::int64_t limit) {
  const PgParam params[] = {PgParam::int64(limit), PgParam::int64(state_->options.clock()),
                            PgParam::int64(state_->options.lease_seconds),
                            PgParam::int64(kMaxDeliveryAttempts)};
  const PgResult result = co_await state_->database.run(state_->statements.claim, params);
  std::vector<DueWakeup> claimed;
  if (result.rows() == 0) co_return claimed;
  const int handle = result.column("handle");
  const int ns = result.column("namespace");
  const int schedule_id = result.column("schedule_id");
  const int revision = result.column("revision");
  const int fire_at_micros = result.column("fire_at_micros");
  const int payload = result.column("payload");
  const int attempts = result.column("attempts");
  for (int row = 0; row < result.rows(); ++row) {
    DueWakeup wakeup;
    wakeup.handle = std::string(result.text(row, handle));
    wakeup.ns = std::string(result.text(row, ns));
    wakeup.schedule_id = std::string(result.text(row, schedule_id));
    wakeup.revision = result.integer(row, revision);
    wakeup.fire_at_micros = result.integer(row, fire_at_micros);
    wakeup.payload = std::string(result.bytes(row, payload));
    wakeup.attempts = attempts_of(result.integer(row, attempts));
    claimed.push_back(std::move(wakeup));
  }
  co_return claimed;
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
