#pragma once

#include <unistd.h>

#include <functional>

#include "telemetry/filter.h"

namespace kovra::telemetry {

struct ClosedSpan;

// Where events go: the process-wide filter and line writer.
struct PipelineOptions {
  LevelFilter filter;
  bool colors = true;
  int fd = STDOUT_FILENO;  // tests write to a file or pipe instead
  // Called with every span that passed the filter when it ends, on the thread that ends it;
  // the span and its fields are only valid during the call. Unset: spans end silently.
  std::function<void(const ClosedSpan&)> on_span_close;
  // The share of root spans marked sampled (ClosedSpan::sampled), by their trace ids (see
  // TraceIdRatioSampler); every span inside a root follows the root's decision.
  double sample_ratio = 1.0;
};

// The filter and colours that the environment asks for: the directives of KOVRA_LOG ("info"
// when unset or when any directive cannot be parsed), and colours only while standard output is
// a terminal and NO_COLOR is not set to a non-empty value.
PipelineOptions pipeline_options_from_env();

// The same, with `stdout_is_terminal` in place of asking whether standard output is a terminal.
PipelineOptions pipeline_options_from_env(bool stdout_is_terminal);

// Installs the process-wide pipeline. Returns false, and drops `options`, when one is already
// installed: the first one stays for the life of the process.
bool install_pipeline(PipelineOptions options);

// Replaces the installed pipeline, for tests that need their own output. The previous pipeline
// stays alive (threads may still be writing through it).
void replace_pipeline_for_testing(PipelineOptions options);

}  // namespace kovra::telemetry
