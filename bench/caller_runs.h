#pragma once

// The time span of concurrent callers, for benchmarks that time the callers themselves
// (manual time) rather than the thread that starts and joins them.

#include <algorithm>
#include <chrono>
#include <vector>

namespace kovra::bench {

// When one caller ran its operations.
struct Run {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
  long ops = 0;  // operations run, for benchmarks that count them
};

// From the first caller's start to the last one's end, in seconds.
inline double seconds_of(const std::vector<Run>& runs) {
  std::chrono::steady_clock::time_point start = runs.front().start;
  std::chrono::steady_clock::time_point end = runs.front().end;
  for (const Run& run : runs) {
    start = std::min(start, run.start);
    end = std::max(end, run.end);
  }
  return std::chrono::duration<double>(end - start).count();
}

// The operations of all callers.
inline long ops_of(const std::vector<Run>& runs) {
  long ops = 0;
  for (const Run& run : runs) ops += run.ops;
  return ops;
}

}  // namespace kovra::bench
