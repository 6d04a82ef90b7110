// The node's process entry.
//
// Start-up so far: the token library's cryptography, logging, the profiler switches and the
// runtime. Loading the configuration, the control plane, the worker and the gateway join `run`
// as they are built.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "profiling/profiling.h"
#include "security/jwt.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"
#include "util/error.h"
#include "util/runtime.h"

namespace kovra {
namespace {

namespace asio = boost::asio;

constinit telemetry::LogTarget kLog{"kovra_node"};

// Everything from loading the configuration to the end of the orderly shutdown.
asio::awaitable<void> run() { co_return; }

asio::awaitable<void> async_main() {
  security::jwt::install_crypto_provider();
  const telemetry::TelemetryGuard telemetry_guard = telemetry::init_from_env("kovra-node");
  profiling::init_cpu_profiler_from_env();
  profiling::init_heap_profiler_from_env();
  KOVRA_INFO(kLog, "Starting Kovra node runtime...");
  co_await run();
}

}  // namespace
}  // namespace kovra

int main() {
  std::optional<kovra::util::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    std::abort();
  }
  try {
    runtime->block_on(kovra::async_main());
  } catch (const std::exception& error) {
    const std::string report = "Error: " + kovra::error_report(error) + "\n";
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}
