// What a span costs its caller (open it, record one field, close it) with trace export off,
// on, and on at sample ratio 0, side by side. With export on, the close hook copies the span
// into the export queue and returns; the export itself runs on its own thread, to a collector
// on 127.0.0.1 or to a closed port (every export fails and the queue overflows). The counters
// show where the spans went: exported, dropped at the full queue, lost in failed exports.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "telemetry/log.h"
#include "telemetry/otlp/fake_collector.h"
#include "telemetry/otlp/grpc_exporter.h"
#include "telemetry/otlp/tracer_provider.h"
#include "telemetry/pipeline.h"
#include "testing/closed_port.h"

namespace {

using namespace kovra::telemetry;

constinit LogTarget kLog{"kovra::bench"};

int dev_null() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

enum class Export { off, collector, closed_port, ratio_zero };

otlp::testing::FakeCollector& collector() {
  static auto* instance = [] {
    auto* collector = new otlp::testing::FakeCollector();
    collector->keep_requests(false);
    return collector;
  }();
  return *instance;
}

kovra::testing::ClosedPort& closed_port() {
  static auto* instance = new kovra::testing::ClosedPort();
  return *instance;
}

// The provider of the running benchmark; set up and shut down by its first thread.
std::shared_ptr<otlp::TracerProvider> g_provider;

void set_up(Export mode) {
  PipelineOptions options{LevelFilter(), false, dev_null(), {}};
  if (mode != Export::off) {
    const std::string endpoint =
        mode == Export::closed_port ? closed_port().endpoint() : collector().endpoint();
    g_provider = std::make_shared<otlp::TracerProvider>(
        otlp::OtlpGrpcExporter::create(endpoint, "kovra-bench"));
    options.on_span_close = [provider = g_provider](const ClosedSpan& span) {
      provider->on_span_close(span);
    };
    options.sample_ratio = mode == Export::ratio_zero ? 0.0 : 1.0;
  }
  replace_pipeline_for_testing(std::move(options));
}

void tear_down(benchmark::State& state) {
  replace_pipeline_for_testing({LevelFilter(), false, dev_null(), {}});
  if (!g_provider) return;
  g_provider->shutdown();
  const otlp::ExportStats stats = g_provider->stats();
  state.counters["exported"] = static_cast<double>(stats.exported);
  state.counters["dropped"] = static_cast<double>(stats.dropped_queue_full);
  state.counters["failed"] = static_cast<double>(stats.failed);
  g_provider.reset();
}

// One root span per iteration, as a request handler opens it: a name, one field given when the
// span opens and one recorded later.
void BM_Span(benchmark::State& state, Export mode) {
  if (state.thread_index() == 0) set_up(mode);
  std::uint64_t i = 0;
  for (auto _ : state) {
    Span span(kLog, Level::info, "WorkerEventHandler.handle_session_message",
              {field("session_id", "0193d1c2-7e4f-7a10-8b1e-5f8a6c1d2e3f"), declared("attempt")});
    span.record("attempt", ++i);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) tear_down(state);
}

BENCHMARK_CAPTURE(BM_Span, export_off, Export::off);
BENCHMARK_CAPTURE(BM_Span, export_on_collector, Export::collector);
BENCHMARK_CAPTURE(BM_Span, export_on_closed_port, Export::closed_port);
BENCHMARK_CAPTURE(BM_Span, export_on_ratio_0, Export::ratio_zero);
BENCHMARK_CAPTURE(BM_Span, export_off, Export::off)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Span, export_on_collector, Export::collector)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Span, export_on_closed_port, Export::closed_port)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Span, export_on_ratio_0, Export::ratio_zero)->Threads(4)->UseRealTime();

}  // namespace
