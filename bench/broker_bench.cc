// The local socket broker: publishes through LocalSocketMessagePublisher to a broker hosted in
// this process, with 0, 1, 8 and 64 subscribers of their own (broadcast), for payloads of 64 B,
// 4 KiB and 256 KiB; side by side, a raw echo over a Unix socket of the same sizes, which is the
// floor under one publish exchange (request out, answer back).
//
//   Broker/publish/bytes:64/subscribers:1
//       one iteration publishes a batch back to back from one task and waits until every
//       subscriber has every message. items_per_second: messages published per second, end to
//       end (until the last delivery). Counters: publishes_per_second (until the last ack, i.e.
//       the publisher's own rate), ack_p50_us/ack_p99_us (one publish call), delivery_p50_us /
//       delivery_p99_us (publish call started to payload yielded by a subscriber's stream,
//       queueing behind the batch included).
//   RawEcho/bytes:64
//       a length-prefixed message written to a Unix socket, echoed by a task on the same
//       runtime, read back. items_per_second: round trips per second; rtt_p50_us, rtt_p99_us.
//
// Runtime: one io_context on all hardware threads, as the node runs it, unless
// KOVRA_BENCH_RUNTIME_THREADS names another count. Log events are off.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "control/pubsub/local_socket/publisher.h"
#include "util/runtime.h"
#include "util/task.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::control::pubsub::MessageStreamPtr;
using kovra::control::pubsub::local_socket::LocalSocketMessagePublisher;
using stream_protocol = asio::local::stream_protocol;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int batch_for(std::size_t bytes) { return bytes <= 64 ? 2000 : bytes <= 4096 ? 1000 : 20; }

double percentile_us(std::vector<std::int64_t>& samples_ns, double fraction) {
  if (samples_ns.empty()) return 0;
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(samples_ns.size() - 1));
  std::nth_element(samples_ns.begin(), samples_ns.begin() + static_cast<std::ptrdiff_t>(index),
                   samples_ns.end());
  return static_cast<double>(samples_ns[index]) / 1000.0;
}

// One runtime, one temporary folder and one hosting publisher for the whole program.
std::size_t runtime_threads() {
  const char* value = std::getenv("KOVRA_BENCH_RUNTIME_THREADS");
  return value ? static_cast<std::size_t>(std::strtoul(value, nullptr, 10)) : 0;
}

struct Fixture {
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kvbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    publisher = runtime.block_on(LocalSocketMessagePublisher::create(runtime, dir / "broker.sock"));
  }
  ~Fixture() {
    publisher.reset();
    runtime.shutdown();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  kovra::util::Runtime runtime{{.threads = runtime_threads()}};
  fs::path dir;
  std::shared_ptr<LocalSocketMessagePublisher> publisher;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// A subscriber task: yields payloads, records each one's latency from the send time in its
// first 8 bytes.
struct Subscriber {
  std::atomic<std::int64_t> received{0};
  std::mutex mutex;
  std::vector<std::int64_t> latencies_ns;  // guarded by mutex
  kovra::util::Task task;
};

asio::awaitable<void> consume(MessageStreamPtr stream, Subscriber* subscriber) {
  while (auto payload = co_await stream->next()) {
    std::int64_t sent = 0;
    std::memcpy(&sent, payload->data(), sizeof sent);
    const std::int64_t latency = now_ns() - sent;
    {
      std::lock_guard lock(subscriber->mutex);
      subscriber->latencies_ns.push_back(latency);
    }
    subscriber->received.fetch_add(1, std::memory_order_release);
  }
}

struct BatchResult {
  std::int64_t acked_ns = 0;  // from the batch's start to its last ack
  std::int64_t done_ns = 0;   // from the batch's start to its last delivery
};

asio::awaitable<BatchResult> publish_batch(LocalSocketMessagePublisher& publisher,
                                           std::string topic, std::size_t bytes, int count,
                                           std::vector<std::unique_ptr<Subscriber>>& subscribers,
                                           std::int64_t expected,
                                           std::vector<std::int64_t>& ack_ns) {
  std::string payload(bytes, 'p');
  const std::int64_t start = now_ns();
  for (int i = 0; i < count; ++i) {
    const std::int64_t sent = now_ns();
    std::memcpy(payload.data(), &sent, sizeof sent);
    co_await publisher.publish(topic, payload);
    ack_ns.push_back(now_ns() - sent);
  }
  BatchResult result;
  result.acked_ns = now_ns() - start;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    bool all = true;
    for (const auto& subscriber : subscribers) {
      all = all && subscriber->received.load(std::memory_order_acquire) >= expected;
    }
    if (all) break;
    if (Clock::now() > deadline) throw std::runtime_error("deliveries did not arrive");
    timer.expires_after(std::chrono::microseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  result.done_ns = now_ns() - start;
  co_return result;
}

void BM_BrokerPublish(benchmark::State& state) {
  Fixture& f = fixture();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto subscriber_count = static_cast<int>(state.range(1));
  static int run = 0;
  const std::string topic = "bench." + std::to_string(++run);

  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (int i = 0; i < subscriber_count; ++i) {
    auto subscriber = std::make_unique<Subscriber>();
    MessageStreamPtr stream = f.runtime.block_on(f.publisher->subscribe(topic));
    subscriber->task = f.runtime.spawn(consume(std::move(stream), subscriber.get()), "consumer");
    subscribers.push_back(std::move(subscriber));
  }

  const int batch = batch_for(bytes);
  std::vector<std::int64_t> ack_ns;
  std::int64_t expected = 0;
  double acked_seconds = 0;
  for (auto _ : state) {
    expected += batch;
    const BatchResult result = f.runtime.block_on(
        publish_batch(*f.publisher, topic, bytes, batch, subscribers, expected, ack_ns));
    state.SetIterationTime(static_cast<double>(result.done_ns) / 1e9);
    acked_seconds += static_cast<double>(result.acked_ns) / 1e9;
  }

  std::vector<std::int64_t> delivery_ns;
  for (auto& subscriber : subscribers) {
    subscriber->task.abort();
    f.runtime.block_on(subscriber->task.join());
    delivery_ns.insert(delivery_ns.end(), subscriber->latencies_ns.begin(),
                       subscriber->latencies_ns.end());
  }
  const auto published = static_cast<double>(state.iterations()) * batch;
  state.SetItemsProcessed(static_cast<std::int64_t>(published));
  state.SetBytesProcessed(static_cast<std::int64_t>(published * static_cast<double>(bytes)));
  state.counters["publishes_per_second"] = published / acked_seconds;
  state.counters["ack_p50_us"] = percentile_us(ack_ns, 0.50);
  state.counters["ack_p99_us"] = percentile_us(ack_ns, 0.99);
  state.counters["delivery_p50_us"] = percentile_us(delivery_ns, 0.50);
  state.counters["delivery_p99_us"] = percentile_us(delivery_ns, 0.99);
}

// Echoes length-prefixed messages until the peer closes.
asio::awaitable<void> echo(stream_protocol::socket socket) {
  std::string body;
  for (;;) {
    std::uint32_t length = 0;
    boost::system::error_code error;
    co_await asio::async_read(socket, asio::buffer(&length, sizeof length),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    body.resize(length);
    co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
    const std::array<asio::const_buffer, 2> out = {asio::buffer(&length, sizeof length),
                                                   asio::buffer(body)};
    co_await asio::async_write(socket, out, asio::use_awaitable);
  }
}

asio::awaitable<std::int64_t> echo_batch(stream_protocol::socket& socket, std::size_t bytes,
                                         int count, std::vector<std::int64_t>& rtt_ns) {
  std::string payload(bytes, 'p');
  std::string reply(bytes, '\0');
  const auto length = static_cast<std::uint32_t>(bytes);
  const std::int64_t start = now_ns();
  for (int i = 0; i < count; ++i) {
    const std::int64_t sent = now_ns();
    const std::array<asio::const_buffer, 2> out = {asio::buffer(&length, sizeof length),
                                                   asio::buffer(payload)};
    co_await asio::async_write(socket, out, asio::use_awaitable);
    std::uint32_t echoed = 0;
    co_await asio::async_read(socket, asio::buffer(&echoed, sizeof echoed), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
    rtt_ns.push_back(now_ns() - sent);
  }
  co_return now_ns() - start;
}

void BM_RawEcho(benchmark::State& state) {
  Fixture& f = fixture();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  static int run = 0;
  const fs::path path = f.dir / ("echo-" + std::to_string(++run) + ".sock");
  stream_protocol::acceptor acceptor(f.runtime.executor(),
                                     stream_protocol::endpoint(path.string()));
  stream_protocol::socket client(f.runtime.executor());
  client.connect(stream_protocol::endpoint(path.string()));
  kovra::util::Task server = f.runtime.spawn(echo(acceptor.accept()), "echo");

  const int batch = batch_for(bytes);
  std::vector<std::int64_t> rtt_ns;
  for (auto _ : state) {
    const std::int64_t elapsed = f.runtime.block_on(echo_batch(client, bytes, batch, rtt_ns));
    state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
  }
  client.close();
  f.runtime.block_on(server.join());

  const auto round_trips = static_cast<double>(state.iterations()) * batch;
  state.SetItemsProcessed(static_cast<std::int64_t>(round_trips));
  state.SetBytesProcessed(static_cast<std::int64_t>(round_trips * static_cast<double>(bytes)));
  state.counters["rtt_p50_us"] = percentile_us(rtt_ns, 0.50);
  state.counters["rtt_p99_us"] = percentile_us(rtt_ns, 0.99);
}

void publish_arguments(benchmark::internal::Benchmark* bench) {
  for (const std::int64_t bytes : {64, 4096, 262144}) {
    for (const std::int64_t subscribers : {0, 1, 8, 64}) bench->Args({bytes, subscribers});
  }
}

BENCHMARK(BM_BrokerPublish)
    ->Name("Broker/publish")
    ->ArgNames({"bytes", "subscribers"})
    ->Apply(publish_arguments)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEcho)
    ->Name("RawEcho")
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(4096)
    ->Arg(262144)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
