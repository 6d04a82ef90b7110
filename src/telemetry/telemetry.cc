#include "telemetry/telemetry.h"

#include <charconv>
#include <cmath>
#include <system_error>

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
  PipelineOptions options;
  if (const auto directives = util::env::var(kLogFilterVariable)) {
    options.filter = LevelFilter::parse(*directives).value_or(LevelFilter());
  }
  const auto no_color = util::env::var("NO_COLOR");
  options.colors = !no_color || no_color->empty();
  return options;
}

TelemetryGuard init(TelemetryConfig config) {
  (void)config;  // trace export is not built yet; the settings are read and kept for it
  install_pipeline(pipeline_options_from_env());
  return TelemetryGuard();
}

TelemetryGuard init_from_env(std::string_view default_service_name) {
  return init(TelemetryConfig::from_env(default_service_name));
}

}  // namespace kovra::telemetry
