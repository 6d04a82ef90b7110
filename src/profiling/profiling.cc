#include "profiling/profiling.h"

#include "telemetry/log.h"
#include "util/env.h"

namespace kovra::profiling {
namespace {

constinit telemetry::LogTarget kLog{"kovra::profiling"};

void warn_if_enabled(const char* variable, std::string_view message) {
  const auto value = util::env::var(variable);
  if (value && env_enabled(*value)) KOVRA_WARN(kLog, message);
}

}  // namespace

bool env_enabled(std::string_view value) { return util::env::is_switch_on(value); }

void init_cpu_profiler_from_env() {
  warn_if_enabled("KOVRA_CPU_PROFILE_ENABLED",
                  "KOVRA_CPU_PROFILE_ENABLED is set, but Kovra was built without cpu-profile");
}

void init_heap_profiler_from_env() {
  warn_if_enabled("KOVRA_HEAP_PROFILE_ENABLED",
                  "KOVRA_HEAP_PROFILE_ENABLED is set, but Kovra was built without heap-profile");
}

}  // namespace kovra::profiling
