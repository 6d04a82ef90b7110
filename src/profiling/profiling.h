#pragma once

#include <string_view>

// The profiler switches. The node is built without profilers, so a switch that is on only warns.
namespace kovra::profiling {

// Whether a switch value is on: after trimming white space and lower-casing ASCII letters, one
// of "1", "yes", "true", "on".
bool env_enabled(std::string_view value);

// Warns once when KOVRA_CPU_PROFILE_ENABLED is on. Never fails.
void init_cpu_profiler_from_env();

// Warns once when KOVRA_HEAP_PROFILE_ENABLED is on. Never fails.
void init_heap_profiler_from_env();

}  // namespace kovra::profiling
