#include "control/scheduler/local_job_table.h"

#include <limits>

#include "util/env.h"

namespace kovra::control::scheduler {

std::string_view dialect_name(LocalDialect dialect) noexcept {
  return dialect == LocalDialect::kSqlite ? "local_sqlite" : "local_postgres";
}

LocalSchedulerSettings LocalSchedulerSettings::from_env() {
  LocalSchedulerSettings settings;
  settings.table = util::env::var(kLocalSchedulerTableVariable);
  settings.target_url = util::env::var(kLocalSchedulerTargetUrlVariable);
  settings.scheduler_token = util::env::var(kLocalSchedulerTokenVariable);
  settings.runner = util::env::one_or_true(kLocalSchedulerRunnerVariable);
  return settings;
}

std::uint64_t compute_retry_delay_seconds(std::int32_t attempts) noexcept {
  std::int32_t n = attempts == std::numeric_limits<std::int32_t>::min() ? attempts : attempts - 1;
  if (n < 0) n = 0;
  if (n > 10) n = 10;
  const std::uint64_t delay = std::uint64_t{5} << n;
  return delay > 300 ? 300 : delay;
}

}  // namespace kovra::control::scheduler
