#include "telemetry/otlp/batch_processor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/captured_log.h"

namespace kovra::telemetry::otlp {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr milliseconds kWait{10000};  // bound of every wait on the export thread

// An exporter that records the batches it gets and answers from a script. While blocked, an
// export waits until it is unblocked, cancelled, or its deadline passes.
class ScriptedExporter final : public SpanExporter {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> batches;  // span names
    std::deque<ExportResult> script;                // answers; empty: success
    bool blocked = false;
    bool in_export = false;
    bool cancel_requested = false;

    bool wait_for_batches(std::size_t count) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, kWait, [&] { return batches.size() >= count; });
    }
    void unblock() {
      std::lock_guard lock(mutex);
      blocked = false;
      changed.notify_all();
    }
  };

  explicit ScriptedExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  ExportResult export_batch(std::span<const SpanRecord> batch,
                            std::chrono::system_clock::time_point deadline) override {
    std::unique_lock lock(state_->mutex);
    auto& names = state_->batches.emplace_back();
    for (const auto& span : batch) names.push_back(span.name);
    state_->in_export = true;
    state_->changed.notify_all();
    while (state_->blocked && !state_->cancel_requested) {
      if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    state_->in_export = false;
    if (std::exchange(state_->cancel_requested, false)) return ExportResult::failure("cancelled");
    if (state_->blocked) return ExportResult::failure("deadline exceeded");
    if (state_->script.empty()) return {};
    ExportResult result = state_->script.front();
    state_->script.pop_front();
    return result;
  }

  void cancel() noexcept override {
    std::lock_guard lock(state_->mutex);
    if (state_->in_export) state_->cancel_requested = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

SpanRecord span_named(std::string name) {
  SpanRecord span;
  span.name = std::move(name);
  return span;
}

class BatchSpanProcessorTest : public ::testing::Test {
 protected:
  std::unique_ptr<BatchSpanProcessor> start(BatchOptions options) {
    return std::make_unique<BatchSpanProcessor>(std::make_unique<ScriptedExporter>(exporter_),
                                                options);
  }

  std::shared_ptr<ScriptedExporter::State> exporter_ = std::make_shared<ScriptedExporter::State>();
};

// A full batch goes at once, without waiting for the timer; shutdown sends the rest in batches.
TEST_F(BatchSpanProcessorTest, SendsFullBatchesAtOnceAndTheRestAtShutdown) {
  auto processor = start(
      {.max_queue_size = 16, .max_export_batch_size = 4, .schedule_delay = std::chrono::hours(1)});
  for (const char* name : {"a", "b", "c", "d"}) processor->on_end(span_named(name));
  ASSERT_TRUE(exporter_->wait_for_batches(1));
  for (const char* name : {"e", "f", "g", "h", "i", "j"}) processor->on_end(span_named(name));

  EXPECT_EQ(processor->shutdown(), std::nullopt);
  EXPECT_THAT(exporter_->batches,
              ElementsAre(ElementsAre("a", "b", "c", "d"), ElementsAre("e", "f", "g", "h"),
                          ElementsAre("i", "j")));
  const ExportStats stats = processor->stats();
  EXPECT_EQ(stats.exported, 10u);
  EXPECT_EQ(stats.failed + stats.rejected + stats.dropped_queue_full, 0u);
}

TEST_F(BatchSpanProcessorTest, SendsAPartialBatchAfterTheDelay) {
  auto processor = start({.max_export_batch_size = 512, .schedule_delay = milliseconds(5)});
  processor->on_end(span_named("lonely"));
  ASSERT_TRUE(exporter_->wait_for_batches(1));
  EXPECT_THAT(exporter_->batches, ElementsAre(ElementsAre("lonely")));
}

// While the export thread is stuck in an export, callers still return at once: the queue takes
// what fits and the rest is dropped and counted.
TEST_F(BatchSpanProcessorTest, AFullQueueDropsAndCountsWhileTheExportIsStuck) {
  exporter_->blocked = true;
  auto processor = start(
      {.max_queue_size = 8, .max_export_batch_size = 1, .schedule_delay = std::chrono::hours(1)});
  processor->on_end(span_named("first"));
  ASSERT_TRUE(exporter_->wait_for_batches(1));  // the thread holds "first" and waits

  for (int i = 0; i < 8 + 5; ++i) processor->on_end(span_named("queued"));
  EXPECT_EQ(processor->stats().dropped_queue_full, 5u);

  exporter_->unblock();
  EXPECT_EQ(processor->shutdown(), std::nullopt);
  const ExportStats stats = processor->stats();
  EXPECT_EQ(stats.exported, 9u);
  EXPECT_EQ(stats.dropped_queue_full, 5u);
  EXPECT_EQ(exporter_->batches.size(), 9u);
}

// An export that outlives the shutdown timeout is cancelled; the spans still queued are lost,
// and shutdown says so. Later spans are counted as dropped.
TEST_F(BatchSpanProcessorTest, ShutdownGivesUpAtItsTimeout) {
  exporter_->blocked = true;
  auto processor = start({.max_queue_size = 8,
                          .max_export_batch_size = 1,
                          .schedule_delay = std::chrono::hours(1),
                          .export_timeout = std::chrono::hours(1),
                          .shutdown_timeout = milliseconds(50)});
  processor->on_end(span_named("stuck"));
  ASSERT_TRUE(exporter_->wait_for_batches(1));
  for (int i = 0; i < 3; ++i) processor->on_end(span_named("queued"));

  EXPECT_EQ(processor->shutdown(), "timed out after 50 ms; 4 spans not exported");
  EXPECT_EQ(processor->stats().failed, 4u);
  EXPECT_EQ(processor->stats().exported, 0u);

  EXPECT_EQ(processor->shutdown(), "already shut down");
  processor->on_end(span_named("late"));
  EXPECT_EQ(processor->stats().dropped_after_shutdown, 1u);
}

// Failed batches are lost and counted, never retried; the warning comes once when exports start
// failing, and again only after one succeeded in between.
TEST_F(BatchSpanProcessorTest, FailedExportsAreCountedAndWarnedOncePerOutage) {
  kovra::testing::CapturedLog log("warn");
  exporter_->script = {ExportResult::failure("UNAVAILABLE: down"),
                       ExportResult::failure("UNAVAILABLE: down"),
                       {},
                       ExportResult::failure("UNAVAILABLE: down")};
  auto processor = start({.max_export_batch_size = 1, .schedule_delay = std::chrono::hours(1)});
  for (int i = 0; i < 5; ++i) processor->on_end(span_named("s"));
  ASSERT_TRUE(exporter_->wait_for_batches(5));
  processor->shutdown();

  const ExportStats stats = processor->stats();
  EXPECT_EQ(stats.failed, 3u);
  EXPECT_EQ(stats.exported, 2u);
  EXPECT_EQ(exporter_->batches.size(), 5u);
  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.find("Failed to export spans") == std::string::npos) continue;
    ++warnings;
    EXPECT_THAT(line, HasSubstr("spans=1 error=UNAVAILABLE: down"));
  }
  EXPECT_EQ(warnings, 2);
}

TEST_F(BatchSpanProcessorTest, SpansTheCollectorRejectsAreCountedApart) {
  kovra::testing::CapturedLog log("warn");
  exporter_->script = {ExportResult{true, 2, "bad span"}};
  auto processor = start({.max_export_batch_size = 3, .schedule_delay = std::chrono::hours(1)});
  for (int i = 0; i < 3; ++i) processor->on_end(span_named("s"));
  ASSERT_TRUE(exporter_->wait_for_batches(1));
  processor->shutdown();
  EXPECT_EQ(processor->stats().exported, 1u);
  EXPECT_EQ(processor->stats().rejected, 2u);
  EXPECT_THAT(log.text(), HasSubstr("Collector rejected spans rejected=2 error=bad span"));
}

}  // namespace
}  // namespace kovra::telemetry::otlp
