#pragma once

// Trace export while it runs: the sampled spans of the logging pipeline, queued for the exporter.

#include <memory>
#include <optional>
#include <string>

#include "telemetry/otlp/batch_processor.h"
#include "telemetry/otlp/exporter.h"

namespace kovra::telemetry {
struct ClosedSpan;
}  // namespace kovra::telemetry

namespace kovra::telemetry::otlp {

class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanExporter> exporter, BatchOptions options = {});
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // The pipeline's close hook: queues a copy of `span` when its trace is sampled, and ignores it
  // otherwise. Never waits on the export.
  void on_span_close(const ClosedSpan& span) noexcept;

  // Exports what is queued and stops; the error when that failed (see
  // BatchSpanProcessor::shutdown).
  std::optional<std::string> shutdown() { return processor_.shutdown(); }

  ExportStats stats() const { return processor_.stats(); }

 private:
  BatchSpanProcessor processor_;
};

}  // namespace kovra::telemetry::otlp
