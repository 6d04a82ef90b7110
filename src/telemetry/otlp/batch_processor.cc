/*
 * Collects ended spans in a fixed ring and hands them to the exporter in batches from one
 * background thread. Callers append under a short lock; the thread wakes on a full batch, on the
 * timer or on shutdown, moves spans out and releases the lock while it exports. The mutex guards
 * the ring and the shutdown state, while the counters are atomics. Shutdown sets a flag and a
 * deadline, waits for the thread to drain the ring, and cancels exports that run past the
 * deadline.
 */
#include "telemetry/otlp/batch_processor.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "telemetry/log.h"

namespace kovra::telemetry::otlp {
namespace {

constinit LogTarget kLog{"kovra::telemetry::otlp"};

// The queue size is raised first because it is the upper bound of the clamp: a queue of 0 with
// batches of 512 becomes 1 and 1. A batch size above the queue size could never be reached, so the
// full-batch wake-up would not happen.
BatchOptions sane(BatchOptions options) {
  options.max_queue_size = std::max<std::size_t>(options.max_queue_size, 1);
  options.max_export_batch_size =
      std::clamp<std::size_t>(options.max_export_batch_size, 1, options.max_queue_size);
  options.schedule_delay = std::max(options.schedule_delay, std::chrono::milliseconds(1));
  options.export_timeout = std::max(options.export_timeout, std::chrono::milliseconds(1));
  return options;
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : options_(sane(options)), exporter_(std::move(exporter)), ring_(options_.max_queue_size) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kovra-otlp");
    run();
  });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  // After an earlier shutdown the thread is already joined and there is nothing left to do.
  if (thread_.joinable()) shutdown();
}

void BatchSpanProcessor::on_end(SpanRecord span) noexcept {
  bool batch_ready = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      dropped_after_shutdown_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (size_ == ring_.size()) {
      dropped_queue_full_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The free slot follows the newest span and wraps around: in a ring of 8 with head_ 6 and 3
    // spans queued, it is (6 + 3) % 8 = 1.
    ring_[(head_ + size_) % ring_.size()] = std::move(span);
    ++size_;
    // Only the span that completes a batch wakes the thread; the others wait for the timer.
    batch_ready = size_ == options_.max_export_batch_size;
  }
  if (batch_ready) wake_.notify_one();
}

void BatchSpanProcessor::run() {
  const std::size_t batch_size = options_.max_export_batch_size;
  std::vector<SpanRecord> batch;
  batch.reserve(batch_size);
  // Warnings go out when trouble starts, not for every batch: once when exports start failing
  // (again once one succeeded), once when the queue starts dropping spans.
  bool failing = false;
  bool dropping = false;
  std::uint64_t dropped_seen = 0;
  // What shutdown could not deliver, and the last reason.
  std::uint64_t lost_in_shutdown = 0;
  std::string shutdown_failure;

  std::unique_lock lock(mutex_);
  auto next_export = Steady::now() + options_.schedule_delay;
  for (;;) {
    // Returns at once if the condition already holds, so a batch completed during an export is
    // picked up although its notification found nobody waiting.
    wake_.wait_until(lock, next_export, [&] { return stopping_ || size_ >= batch_size; });
    const bool stopping = stopping_;
    if (stopping && Steady::now() >= shutdown_deadline_) {
      failed_.fetch_add(size_, std::memory_order_relaxed);
      lost_in_shutdown += size_;
      for (; size_ > 0; --size_, head_ = (head_ + 1) % ring_.size()) ring_[head_] = {};
      break;
    }
    const std::size_t take = std::min(size_, batch_size);
    for (std::size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(ring_[head_]));
      head_ = (head_ + 1) % ring_.size();
    }
    size_ -= take;
    // Nothing was queued when the timer ran out, or the ring is drained during shutdown, which
    // ends the loop.
    if (batch.empty()) {
      if (stopping) break;
      next_export = Steady::now() + options_.schedule_delay;
      continue;
    }
    auto deadline = std::chrono::system_clock::now() + options_.export_timeout;
    if (stopping) {
      // With 1200 ms left of the shutdown and an export timeout of 10000 ms, the export gets 1200
      // ms.
      const auto left = std::max(shutdown_deadline_ - Steady::now(), Steady::duration::zero());
      deadline =
          std::min(deadline, std::chrono::system_clock::now() +
                                 std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
    lock.unlock();

    const ExportResult result = exporter_->export_batch(batch, deadline);
    std::uint64_t lost = 0;
    if (result.ok) {
      // Capped at the batch size so that the unsigned subtraction below cannot wrap around.
      lost = std::min<std::uint64_t>(result.rejected, batch.size());
      exported_.fetch_add(batch.size() - lost, std::memory_order_relaxed);
      rejected_.fetch_add(lost, std::memory_order_relaxed);
      if (lost > 0) {
        KOVRA_WARN(kLog, "Collector rejected spans", field("rejected", lost),
                   field("error", result.error));
      }
      failing = false;
    } else {
      lost = batch.size();
      failed_.fetch_add(lost, std::memory_order_relaxed);
      if (!failing) {
        KOVRA_WARN(kLog, "Failed to export spans", field("spans", lost),
                   field("error", result.error));
      }
      failing = true;
    }

    const std::uint64_t dropped = dropped_queue_full_.load(std::memory_order_relaxed);
    // The counter only grows, so each pass compares it with the last one. Readings of 5, 9, 9 and
    // 12 warn at 5 and at 12.
    if (dropped > dropped_seen && !dropping) {
      KOVRA_WARN(kLog, "Span export queue is full; dropping spans", field("dropped", dropped),
                 field("max_queue_size", options_.max_queue_size));
    }
    dropping = dropped > dropped_seen;
    dropped_seen = dropped;
    batch.clear();

    lock.lock();
    // A batch lost once shutdown began (also one that was on its way before) counts against it.
    if (stopping_ && lost > 0) {
      lost_in_shutdown += lost;
      shutdown_failure = result.error;
    }
    if (size_ < batch_size) next_export = Steady::now() + options_.schedule_delay;
  }
  if (lost_in_shutdown > 0) {
    shutdown_error_ =
        Steady::now() >= shutdown_deadline_
            ? fmt::format("timed out after {} ms; {} spans not exported",
                          options_.shutdown_timeout.count(), lost_in_shutdown)
            : fmt::format("{} spans not exported: {}", lost_in_shutdown, shutdown_failure);
  }
  // Set after the error text and under the lock, since shutdown reads that text once it sees
  // done_.
  done_ = true;
  finished_.notify_all();
}

std::optional<std::string> BatchSpanProcessor::shutdown() {
  std::unique_lock lock(mutex_);
  if (stopping_) return "already shut down";
  stopping_ = true;
  shutdown_deadline_ = Steady::now() + options_.shutdown_timeout;
  wake_.notify_one();
  if (!finished_.wait_until(lock, shutdown_deadline_, [&] { return done_; })) {
    // An export that outlives the deadline is cancelled; repeated, since one may begin just
    // after a cancel.
    while (!done_) {
      // The export thread needs the mutex to finish, so it is not held across the cancel.
      lock.unlock();
      exporter_->cancel();
      lock.lock();
      finished_.wait_for(lock, std::chrono::milliseconds(20), [&] { return done_; });
    }
  }
  std::optional<std::string> error = shutdown_error_;
  lock.unlock();
  thread_.join();
  return error;
}

ExportStats BatchSpanProcessor::stats() const {
  // Each counter is read on its own, so the sum may be briefly off while spans are moving.
  return {exported_.load(std::memory_order_relaxed), rejected_.load(std::memory_order_relaxed),
          failed_.load(std::memory_order_relaxed),
          dropped_queue_full_.load(std::memory_order_relaxed),
          dropped_after_shutdown_.load(std::memory_order_relaxed)};
}

}  // namespace kovra::telemetry::otlp
