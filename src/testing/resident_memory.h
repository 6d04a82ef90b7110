#pragma once

// The resident memory of a process as /proc tells it (VmRSS), for tests that bound what the code
// under test holds, measured from outside the allocator.

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

namespace kovra::testing {

// The resident memory of process `pid` (this one when none is given) in KiB; 0 when /proc does
// not tell it.
inline std::size_t resident_kib(std::optional<pid_t> pid = std::nullopt) {
  std::ifstream status("/proc/" + (pid ? std::to_string(*pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace kovra::testing
