#pragma once

// The queue between the threads that end spans and the exporter: a bounded ring that callers
// only append to, drained in batches by a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/otlp/exporter.h"
#include "telemetry/otlp/span_record.h"

namespace kovra::telemetry::otlp {

struct BatchOptions {
  std::size_t max_queue_size = 2048;               // spans waiting; beyond it new spans are dropped
  std::size_t max_export_batch_size = 512;         // a full batch is sent at once
  std::chrono::milliseconds schedule_delay{1000};  // a partial batch waits at most this long
  std::chrono::milliseconds export_timeout{10000};  // the deadline of one export
  // How long shutdown may take to send what is queued; an export still running then is
  // cancelled and what is left is lost.
  std::chrono::milliseconds shutdown_timeout{5000};
};

// Counts since the processor started. Every span handed to `on_end` ends in exactly one of
// exported, rejected, failed, dropped_queue_full and dropped_after_shutdown, or is still queued.
struct ExportStats {
  std::uint64_t exported = 0;                // accepted by the collector
  std::uint64_t rejected = 0;                // refused by the collector in an accepted batch
  std::uint64_t failed = 0;                  // in a failed export, or left at shutdown
  std::uint64_t dropped_queue_full = 0;      // not queued: the queue was full
  std::uint64_t dropped_after_shutdown = 0;  // not queued: the processor was shut down
};

class BatchSpanProcessor {
 public:
  // Starts the export thread. Options of 0 are raised to 1.
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options);
  // Shuts down unless that was done.
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues `span`, or drops and counts it when the queue is full or shut down. Never waits on
  // the export: it takes one short lock. Safe from any thread.
  void on_end(SpanRecord span) noexcept;

  // Sends what is queued, within the shutdown timeout, and stops the export thread. Returns the
  // error when spans were lost meanwhile ("timed out after 5000 ms; 12 spans not exported", or
  // "12 spans not exported: {the export's error}"), or "already shut down" on a second call.
  // Not from the export thread itself.
  std::optional<std::string> shutdown();

  ExportStats stats() const;

 private:
  void run();
  void send(std::vector<SpanRecord>& batch, std::chrono::system_clock::time_point deadline,
            bool shutting_down);

  using Steady = std::chrono::steady_clock;

  const BatchOptions options_;
  const std::unique_ptr<SpanExporter> exporter_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;      // the export thread waits here
  std::condition_variable finished_;  // shutdown waits here
  std::vector<SpanRecord> ring_;      // guarded by mutex_, as are the members below
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool stopping_ = false;
  bool done_ = false;
  Steady::time_point shutdown_deadline_{};
  std::optional<std::string> shutdown_error_;

  std::atomic<std::uint64_t> exported_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_queue_full_{0};
  std::atomic<std::uint64_t> dropped_after_shutdown_{0};

  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace kovra::telemetry::otlp
