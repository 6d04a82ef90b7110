#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/pipeline.h"

namespace kovra::telemetry {

namespace otlp {
class TracerProvider;
}  // namespace otlp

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
  explicit TelemetryGuard(std::shared_ptr<otlp::TracerProvider> provider) noexcept;
  TelemetryGuard(TelemetryGuard&& other) noexcept = default;
  // Releases the provider held so far (see the destructor), then takes `other`'s.
  TelemetryGuard& operator=(TelemetryGuard&& other) noexcept;
  TelemetryGuard(const TelemetryGuard&) = delete;
  TelemetryGuard& operator=(const TelemetryGuard&) = delete;
  // Shuts the provider down: the queued spans are exported within its shutdown timeout. On
  // failure writes "failed to shut down OpenTelemetry tracer provider: {error}" and a line end
  // to standard error.
  ~TelemetryGuard();

  // Whether trace export was set up.
  bool exporting() const noexcept { return provider_ != nullptr; }

 private:
  void release() noexcept;

  std::shared_ptr<otlp::TracerProvider> provider_;
};

// What `init` installs, and the guard it returns.
struct TelemetrySetup {
  PipelineOptions pipeline;
  TelemetryGuard guard;
};

// The pipeline of the environment (see pipeline_options_from_env), and, when `config` switches
// export on and names an endpoint, trace export: an OTLP gRPC exporter to the endpoint (passed
// as read), the sample ratio for root spans, the resource's "service.name", and the pipeline's
// close hook feeding the export queue. Throws kovra::Error when the exporter cannot be built (the
// endpoint is not a valid http or https URI); nothing has started then. Installs nothing.
TelemetrySetup build_telemetry(TelemetryConfig config);

// Installs the process-wide logging pipeline of build_telemetry(config) and returns its guard;
// throws its error before installing anything. A second call keeps the first pipeline (silently)
// and still returns the new guard.
TelemetryGuard init(TelemetryConfig config);

// init(TelemetryConfig::from_env(default_service_name)).
TelemetryGuard init_from_env(std::string_view default_service_name);

}  // namespace kovra::telemetry
