// The session stream hub over the node's local socket broker: how fast one session's parts fan
// out to its watchers, and what one watcher that stops reading costs.
//
//   SessionStreamHub/fanout/watchers:100
//       100 streams watch one session; one task publishes a batch of 1000 part events on the
//       session's shard topic, awaiting each publish, and every watcher reads the whole batch on
//       a task of its own (spread over the loops after the publisher's). items_per_second:
//       deliveries (events x watchers) per second, until the last watcher has the last event.
//       Counters: events_per_second (published events per second, end to end), p50_us and
//       p99_us (publish call started to the event taken from a watcher's stream).
//   SessionStreamHub/stalled/bound:1024
//       one stream never reads while another reads every event; 20000 events of about 600 bytes
//       are published. rss_growth_MiB: the process's resident memory after the batch minus
//       before it; queued_in_stalled: the events the stalled stream held at the end. bound is
//       the stream queue bound (1024, the default, and 1073741824, in effect none).
//
// Placement: the broker on loop 0, the publishing task on loop 1, the hub's shard tasks on
// loop 1, watchers on the loops after it. Log events are off.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <boost/asio/awaitable.hpp>

#include "codec/codec.h"
#include "control/pubsub/local_socket/publisher.h"
#include "control/pubsub/topics.h"
#include "gateway/streaming/session_stream_hub.h"
#include "testing/async.h"
#include "util/runtime.h"
#include "util/task.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::control::pubsub::local_socket::LocalSocketMessagePublisher;
using namespace kovra::gateway::streaming;

constexpr std::size_t kBrokerLoop = 0;
constexpr std::size_t kPublisherLoop = 1;
constexpr std::size_t kFirstWatcherLoop = 2;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double percentile_us(std::vector<std::int64_t>& samples_ns, double fraction) {
  if (samples_ns.empty()) return 0;
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(samples_ns.size() - 1));
  std::nth_element(samples_ns.begin(), samples_ns.begin() + static_cast<std::ptrdiff_t>(index),
                   samples_ns.end());
  return static_cast<double>(samples_ns[index]) / 1000.0;
}

double resident_mib() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

template <typename T>
T run_on(kovra::util::Runtime& runtime, std::size_t loop, asio::awaitable<T> body) {
  return kovra::testing::run_bounded(
      asio::any_io_executor(runtime.loop_executor(loop % runtime.loop_count())), std::move(body),
      std::chrono::minutes(5));
}

// A runtime, a broker hosted in it and a hub over it, for one benchmark case.
struct Fixture {
  explicit Fixture(SessionStreamHubOptions options) {
    std::string pattern = (fs::temp_directory_path() / "kvhub-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    broker = run_on(runtime, kBrokerLoop,
                    LocalSocketMessagePublisher::create(runtime, dir / "broker.sock"));
    hub = std::make_unique<SessionStreamHub>(
        broker, asio::any_io_executor(runtime.loop_executor(kPublisherLoop)), options);
  }
  ~Fixture() {
    run_on(runtime, kPublisherLoop, hub->close());
    hub.reset();
    run_on(runtime, kBrokerLoop, broker->close());
    broker.reset();
    runtime.shutdown();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  kovra::util::Runtime runtime{{.threads = std::max(4u, std::thread::hardware_concurrency())}};
  fs::path dir;
  std::shared_ptr<LocalSocketMessagePublisher> broker;
  std::unique_ptr<SessionStreamHub> hub;
};

const SessionStreamTarget kTarget("default", "helper", "bench-session");

asio::awaitable<void> publish_batch(std::shared_ptr<LocalSocketMessagePublisher> broker, int count,
                                    std::size_t content_bytes) {
  const std::string topic = kovra::control::topics::session_part_topic_for_session(
      kTarget.session_id, kovra::control::topics::kDefaultSessionPartShards);
  kovra::events::SessionMessagePartEvent event;
  event.set_session_id(kTarget.session_id);
  event.set_agent(kTarget.agent);
  event.set_ns(kTarget.ns);
  event.set_kind(1);
  event.mutable_part()->set_part_type(1);
  event.mutable_part()->set_content(std::string(content_bytes, 'x'));
  for (int i = 0; i < count; ++i) {
    event.set_timestamp(now_ns());
    co_await broker->publish(topic, kovra::codec::encode_to_vec(event));
  }
}

// Reads `count` events from `receiver`, recording each one's latency from its publish.
asio::awaitable<void> read_batch(SessionStreamReceiver* receiver, int count,
                                 std::vector<std::int64_t>* latencies) {
  for (int i = 0; i < count; ++i) {
    auto item = co_await receiver->next();
    if (!item) throw std::runtime_error("stream ended early");
    latencies->push_back(now_ns() - std::get<SessionStreamEvent>(*item)->timestamp());
  }
}

void BM_Fanout(benchmark::State& state) {
  const auto watchers = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 1000;
  Fixture f({});
  std::vector<SessionStreamReceiver> receivers;
  for (std::size_t i = 0; i < watchers; ++i) {
    receivers.push_back(run_on(f.runtime, kPublisherLoop, f.hub->subscribe_many({kTarget})));
  }
  std::vector<std::vector<std::int64_t>> latencies(watchers);
  std::vector<std::int64_t> all;
  double seconds = 0;
  for (auto _ : state) {
    for (auto& samples : latencies) samples.clear();
    kovra::util::TaskGroup readers(f.runtime.loop_executor(kFirstWatcherLoop));
    for (std::size_t i = 0; i < watchers; ++i) {
      const std::size_t loop = kFirstWatcherLoop + i % (f.runtime.loop_count() - kFirstWatcherLoop);
      readers.spawn(f.runtime.loop_executor(loop),
                    read_batch(&receivers[i], kBatch, &latencies[i]));
    }
    const auto start = Clock::now();
    run_on(f.runtime, kPublisherLoop, publish_batch(f.broker, kBatch, 64));
    run_on(f.runtime, kPublisherLoop, readers.join());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    for (auto& samples : latencies) all.insert(all.end(), samples.begin(), samples.end());
  }
  const double events = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<std::int64_t>(events * static_cast<double>(watchers)));
  state.counters["events_per_second"] = events / seconds;
  state.counters["p50_us"] = percentile_us(all, 0.50);
  state.counters["p99_us"] = percentile_us(all, 0.99);
}
BENCHMARK(BM_Fanout)
    ->Name("SessionStreamHub/fanout")
    ->ArgName("watchers")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Stalled(benchmark::State& state) {
  constexpr int kEvents = 20000;
  for (auto _ : state) {
    Fixture f({.stream_queue_max = static_cast<std::size_t>(state.range(0))});
    SessionStreamReceiver stalled =
        run_on(f.runtime, kPublisherLoop, f.hub->subscribe_many({kTarget}));
    SessionStreamReceiver reader =
        run_on(f.runtime, kPublisherLoop, f.hub->subscribe_many({kTarget}));
    std::vector<std::int64_t> latencies;
    latencies.reserve(kEvents);
    const double before = resident_mib();
    kovra::util::TaskGroup readers(f.runtime.loop_executor(kFirstWatcherLoop));
    readers.spawn(read_batch(&reader, kEvents, &latencies));
    run_on(f.runtime, kPublisherLoop, publish_batch(f.broker, kEvents, 512));
    run_on(f.runtime, kPublisherLoop, readers.join());
    state.counters["rss_growth_MiB"] = resident_mib() - before;
    std::size_t queued = 0;
    while (auto item = run_on(f.runtime, kPublisherLoop, stalled.next())) {
      if (std::holds_alternative<SessionStreamEvent>(*item)) ++queued;
      if (std::holds_alternative<kovra::gateway::grpc::CallStatus>(*item)) break;
      if (queued == static_cast<std::size_t>(kEvents)) break;
    }
    state.counters["queued_in_stalled"] = static_cast<double>(queued);
  }
}
BENCHMARK(BM_Stalled)
    ->Name("SessionStreamHub/stalled")
    ->ArgName("bound")
    ->Arg(1024)
    ->Arg(1 << 30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
