#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::telemetry {

// The name of the environment variable that holds the log filter's directives
// (see LevelFilter).
inline constexpr const char* kLogFilterVariable = "KOVRA_LOG";

// Telemetry settings, read once from the environment.
struct TelemetryConfig {
  bool enabled = false;                      // KOVRA_OTEL_ENABLED
  std::optional<std::string> otlp_endpoint;  // OTEL_EXPORTER_OTLP_ENDPOINT, as read
  std::string service_name;                  // OTEL_SERVICE_NAME, else the caller's default
  double sample_ratio = 1.0;                 // KOVRA_OTEL_SAMPLE_RATIO, within [0, 1]

  // Never fails: a setting that cannot be used takes its default.
  static TelemetryConfig from_env(std::string_view default_service_name);
};

// Keeps trace export running for as long as it lives; releasing it flushes and stops the export.
// Without export it holds nothing.
class TelemetryGuard {
 public:
  TelemetryGuard() = default;
  TelemetryGuard(TelemetryGuard&&) noexcept = default;
  TelemetryGuard& operator=(TelemetryGuard&&) noexcept = default;
  TelemetryGuard(const TelemetryGuard&) = delete;
  TelemetryGuard& operator=(const TelemetryGuard&) = delete;
  ~TelemetryGuard() = default;
};

// Installs the process-wide logging pipeline: the level filter from the environment (KOVRA_LOG,
// "info" when unset or when any directive cannot be parsed) and the line writer on standard
// output, with colours unless NO_COLOR is set to a non-empty value. A second call keeps the
// first pipeline and still returns a guard.
TelemetryGuard init(TelemetryConfig config);

// init(TelemetryConfig::from_env(default_service_name)).
TelemetryGuard init_from_env(std::string_view default_service_name);

}  // namespace kovra::telemetry
