#pragma once

// Where batches of finished spans go.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "telemetry/otlp/span_record.h"

namespace kovra::telemetry::otlp {

// How one export went.
struct ExportResult {
  bool ok = true;              // false: the whole batch is lost
  std::uint64_t rejected = 0;  // spans of an accepted batch that the collector refused
  std::string error;           // why, when !ok or rejected > 0

  static ExportResult failure(std::string error) { return {false, 0, std::move(error)}; }
};

// Sends batches of spans somewhere. export_batch is called from one thread at a time (the batch
// processor's); cancel may be called from any thread.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;

  // Sends `batch`, giving up at `deadline`. Never throws: failures are in the result.
  virtual ExportResult export_batch(std::span<const SpanRecord> batch,
                                    std::chrono::system_clock::time_point deadline) = 0;

  // Makes an export_batch in progress return soon (as failed). A later export_batch runs as
  // usual.
  virtual void cancel() noexcept = 0;
};

}  // namespace kovra::telemetry::otlp
