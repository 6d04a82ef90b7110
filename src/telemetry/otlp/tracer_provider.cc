#include "telemetry/otlp/tracer_provider.h"

#include <utility>

#include "telemetry/log.h"
#include "telemetry/otlp/span_record.h"

namespace kovra::telemetry::otlp {

TracerProvider::TracerProvider(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : processor_(std::move(exporter), options) {}

void TracerProvider::on_span_close(const ClosedSpan& span) noexcept {
  if (!span.sampled) return;
  try {
    processor_.on_end(to_span_record(span));
  } catch (...) {
    // Out of memory copying the span: it is lost, the caller is not.
  }
}

}  // namespace kovra::telemetry::otlp
