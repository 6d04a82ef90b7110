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

}  // namespace kovra::bench
