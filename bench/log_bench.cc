// The logger's costs: an event the filter rejects, and whole lines written from many threads.
//
// Lines go to /dev/null, so the figures are the formatting and the write lock, not a terminal.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "telemetry/log.h"
#include "telemetry/pipeline.h"

namespace {

using namespace kovra::telemetry;

constinit LogTarget kLog{"kovra::bench"};

int dev_null() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Every benchmark runs under the node's default filter, writing to /dev/null.
const bool kPipelineInstalled = [] {
  replace_pipeline_for_testing({LevelFilter(), false, dev_null(), {}});
  return true;
}();

// A debug event under the default "info" filter: only the level test runs.
void BM_DisabledEvent(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    KOVRA_DEBUG(kLog, "not written", field("value", ++value), field("name", "session"));
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_DisabledEvent);
BENCHMARK(BM_DisabledEvent)->Threads(8);

// A whole line with two fields inside one span, per thread; items are lines.
void BM_WrittenLine(benchmark::State& state) {
  Span span(kLog, "Bench.run", {field("thread", state.thread_index())});
  int value = 0;
  for (auto _ : state) {
    KOVRA_INFO(kLog, "Queued message for session dispatch", field("attempt", ++value),
               field("session_id", "0193d1c2-7e4f-7a10-8b1e-5f8a6c1d2e3f"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrittenLine);
BENCHMARK(BM_WrittenLine)->Threads(8)->UseRealTime();

}  // namespace
