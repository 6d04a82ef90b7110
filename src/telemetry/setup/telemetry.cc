#include "telemetry/setup/telemetry.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "telemetry/otlp/grpc_exporter.h"
#include "telemetry/otlp/tracer_provider.h"
#include "telemetry/pipeline.h"
#include "util/env.h"

namespace kovra::telemetry {
namespace {

// The sample ratio as written (decimal, with an optional sign, fraction and exponent, or the
// words for infinity and not-a-number), or 1.0 when it is not a finite number within [0, 1].
double parse_sample_ratio(const std::optional<std::string>& value) {
  if (!value) return 1.0;
  std::string_view text = *value;
  // from_chars takes no leading "+"; a second sign after it stays unparsable.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  double ratio = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ratio);
  if (error != std::errc{} || end != text.data() + text.size()) return 1.0;
  if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0) return 1.0;
  return ratio;
}

}  // namespace

TelemetryConfig TelemetryConfig::from_env(std::string_view default_service_name) {
  TelemetryConfig config;
  config.enabled = util::env::exact_switch("KOVRA_OTEL_ENABLED");
  config.otlp_endpoint = util::env::non_blank("OTEL_EXPORTER_OTLP_ENDPOINT");
  config.service_name =
      util::env::non_blank("OTEL_SERVICE_NAME").value_or(std::string(default_service_name));
  config.sample_ratio = parse_sample_ratio(util::env::var("KOVRA_OTEL_SAMPLE_RATIO"));
  return config;
}

PipelineOptions pipeline_options_from_env() {
  return pipeline_options_from_env(::isatty(STDOUT_FILENO) == 1);
}

PipelineOptions pipeline_options_from_env(bool stdout_is_terminal) {
  PipelineOptions options;
  if (const auto directives = util::env::var(kLogFilterVariable)) {
    options.filter = LevelFilter::parse(*directives).value_or(LevelFilter());
  }
  // A pipe or a file would keep the escape codes as text.
  const auto no_color = util::env::var("NO_COLOR");
  options.colors = stdout_is_terminal && (!no_color || no_color->empty());
  return options;
}

TelemetryGuard::TelemetryGuard(std::shared_ptr<otlp::TracerProvider> provider) noexcept
    : provider_(std::move(provider)) {}

TelemetryGuard& TelemetryGuard::operator=(TelemetryGuard&& other) noexcept {
  if (this != &other) {
    release();
    provider_ = std::move(other.provider_);
  }
  return *this;
}

TelemetryGuard::~TelemetryGuard() { release(); }

void TelemetryGuard::release() noexcept {
  if (!provider_) return;
  std::optional<std::string> error;
  try {
    error = provider_->shutdown();
  } catch (const std::exception& e) {
    error = e.what();
  }
  provider_.reset();
  if (error) {
    const std::string line =
        fmt::format("failed to shut down OpenTelemetry tracer provider: {}\n", *error);
    std::fputs(line.c_str(), stderr);
  }
}

TelemetrySetup build_telemetry(TelemetryConfig config) {
  TelemetrySetup setup{pipeline_options_from_env(), TelemetryGuard()};
  if (!config.enabled || !config.otlp_endpoint) return setup;

  auto exporter =
      otlp::OtlpGrpcExporter::create(*config.otlp_endpoint, std::move(config.service_name));
  auto provider = std::make_shared<otlp::TracerProvider>(std::move(exporter));
  setup.pipeline.sample_ratio = config.sample_ratio;
  // The hook keeps the provider alive as long as the pipeline (for the process); after the
  // guard shut it down, spans that end are only counted.
  setup.pipeline.on_span_close = [provider](const ClosedSpan& span) {
    provider->on_span_close(span);
  };
  setup.guard = TelemetryGuard(std::move(provider));
  return setup;
}

TelemetryGuard init(TelemetryConfig config) {
  TelemetrySetup setup = build_telemetry(std::move(config));
  install_pipeline(std::move(setup.pipeline));
  return std::move(setup.guard);
}

TelemetryGuard init_from_env(std::string_view default_service_name) {
  return init(TelemetryConfig::from_env(default_service_name));
}

}  // namespace kovra::telemetry
