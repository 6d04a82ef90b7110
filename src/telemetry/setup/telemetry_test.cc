/*
 * Pins how environment variables become telemetry settings and log pipeline options, and where
 * protobuf's own log messages end up. The two table tests set the variables through a ScopedEnv
 * made for each row, call the function under test and compare its result with the row's expected
 * values. The last test captures both the node's log and standard error around one protobuf
 * warning.
 */
#include "telemetry/setup/telemetry.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "telemetry/pipeline.h"
#include "telemetry/protobuf_log.h"
#include "testing/captured_log.h"
#include "testing/scoped_env.h"

namespace kovra::telemetry {
namespace {

// Values are matched as written, without trimming: "1 " does not switch telemetry on and " svc "
// keeps its spaces. An endpoint or service of spaces alone counts as unset.
TEST(TelemetryConfig, ReadsTheEnvironment) {
  struct Case {
    std::optional<std::string> enabled, endpoint, service, ratio;
    bool want_enabled;
    std::optional<std::string> want_endpoint;
    std::string want_service;
    double want_ratio;
  };
  const std::nullopt_t unset = std::nullopt;
  // A ratio is kept only when the whole string is a number within [0, 1]: "5e-1" gives 0.5, while
  // "0.5 ", "2" and "NaN" fall back to 1.0. "0" has to stay 0.0 and not be taken for a missing
  // value.
  const Case cases[] = {
      {unset, unset, unset, unset, false, unset, "kovra-node", 1.0},
      {"true", unset, unset, unset, true, unset, "kovra-node", 1.0},
      {"True", unset, unset, unset, false, unset, "kovra-node", 1.0},
      {"1 ", unset, unset, unset, false, unset, "kovra-node", 1.0},
      {"ON", " http://c:4317 ", unset, unset, true, " http://c:4317 ", "kovra-node", 1.0},
      {unset, "   ", unset, unset, false, unset, "kovra-node", 1.0},
      {unset, unset, "   ", unset, false, unset, "kovra-node", 1.0},
      {unset, unset, " svc ", unset, false, unset, " svc ", 1.0},
      {unset, unset, unset, "0.25", false, unset, "kovra-node", 0.25},
      {unset, unset, unset, "0", false, unset, "kovra-node", 0.0},
      {unset, unset, unset, "+0.5", false, unset, "kovra-node", 0.5},
      {unset, unset, unset, "5e-1", false, unset, "kovra-node", 0.5},
      {unset, unset, unset, "-0.5", false, unset, "kovra-node", 1.0},
      {unset, unset, unset, "2", false, unset, "kovra-node", 1.0},
      {unset, unset, unset, "0.5 ", false, unset, "kovra-node", 1.0},
      {unset, unset, unset, " 0.5", false, unset, "kovra-node", 1.0},
      {unset, unset, unset, "NaN", false, unset, "kovra-node", 1.0},
      {unset, unset, unset, "inf", false, unset, "kovra-node", 1.0},
      {unset, unset, unset, "0x0.4", false, unset, "kovra-node", 1.0},
      {unset, unset, unset, "", false, unset, "kovra-node", 1.0},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set("KOVRA_OTEL_ENABLED", c.enabled)
        .set("OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint)
        .set("OTEL_SERVICE_NAME", c.service)
        .set("KOVRA_OTEL_SAMPLE_RATIO", c.ratio);
    const auto config = TelemetryConfig::from_env("kovra-node");
    // Names the row in a failure, with "-" for an unset variable: the row that sets only the ratio
    // 0.25 prints "-|-|-|0.25".
    const std::string label = c.enabled.value_or("-") + "|" + c.endpoint.value_or("-") + "|" +
                              c.service.value_or("-") + "|" + c.ratio.value_or("-");
    EXPECT_EQ(config.enabled, c.want_enabled) << label;
    EXPECT_EQ(config.otlp_endpoint, c.want_endpoint) << label;
    EXPECT_EQ(config.service_name, c.want_service) << label;
    // Exact comparison works because 0, 0.25, 0.5 and 1 have exact binary forms.
    EXPECT_EQ(config.sample_ratio, c.want_ratio) << label;
  }
}

TEST(PipelineOptions, FilterAndColoursFromTheEnvironment) {
  struct Case {
    std::optional<std::string> filter, no_color;
    // The threshold is asked for a nested target, so the "kovra::control=trace" row also shows
    // that a directive reaches the targets below the one it names.
    std::optional<Level> kv_threshold;  // of "kovra::control::kv"
    bool colors;
    bool terminal = true;  // whether standard output is a terminal
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, Level::info, true},
      {"debug", "", Level::debug, true},  // NO_COLOR empty: colours stay on
      {"kovra::control=trace", "1", Level::trace, false},
      {"debug,kovra=shout", std::nullopt, Level::info, true},  // one bad directive: "info"
      {"\xFF", std::nullopt, Level::info, true},
      // A pipe or a file: no colours, whatever NO_COLOR says.
      {std::nullopt, std::nullopt, Level::info, false, false},
      {std::nullopt, "", Level::info, false, false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set(kLogFilterVariable, c.filter).set("NO_COLOR", c.no_color);
    // The terminal flag is passed in, so the outcome does not depend on where the test's own
    // output goes.
    const auto options = pipeline_options_from_env(c.terminal);
    EXPECT_EQ(options.filter.threshold("kovra::control::kv"), c.kv_threshold)
        << c.filter.value_or("-");
    EXPECT_EQ(options.colors, c.colors) << c.no_color.value_or("-");
  }
}

TEST(ProtobufLog, GoesToTheNodeLogNotStandardError) {
  testing::CapturedLog log;
  install_protobuf_log_handler();
  ::testing::internal::CaptureStderr();
  GOOGLE_LOG(WARNING) << "library complaint";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto lines = log.lines();
  // Fatal, since lines[0] below must exist.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("  WARN protobuf: library complaint file="), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace kovra::telemetry
