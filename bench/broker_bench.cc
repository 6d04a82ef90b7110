// The local socket broker: publishes through LocalSocketMessagePublisher to a broker hosted in
// this process, and side by side a raw echo over a Unix socket, which is the floor under one
// publish exchange (request out, answer back).
//
//   Broker/publish/bytes:64/subscribers:1/same_loop:1
//       one task publishes a batch, awaiting each publish, and waits until every subscriber has
//       every message. same_loop: whether the task runs on the loop whose connection the warm-up
//       opened (1) or on another one (0), whose first publish opens that loop's own connection
//       (the publisher keeps one per loop). items_per_second: messages published per second,
//       end to end (until the last delivery). Counters: publishes_per_second (until the last
//       ack, the publisher's own rate), ack_p50_us/ack_p99_us (one publish call),
//       delivery_p50_us/delivery_p99_us (publish call started to payload yielded by a
//       subscriber's stream, queueing behind the batch included).
//   Broker/concurrent/tasks:16/bytes:64/subscribers:1
//       16 tasks of the process, spread over the loops, each awaiting each of its publishes on
//       its loop's connection (pipelined). Same counters.
//   Frames/decode_publish/bytes:64, Frames/decode_delivery/bytes:64, Frames/encode_publish/bytes:64
//       the frame path alone, no socket: decoding a publish body (what the broker does for each
//       request) or a delivery body (what a subscriber does for each message), and framing a
//       publish, with a payload of `bytes` bytes. bytes_per_second counts the body's bytes.
//   RawEcho/bytes:64
//       a length-prefixed message written to a Unix socket, echoed by a task on another loop,
//       read back, one round trip at a time. items_per_second: round trips per second;
//       rtt_p50_us, rtt_p99_us.
//
// Placement, fixed so that runs compare: the broker (and the echo server) on loop 0, the
// publishing task (and the echo client) on loop 1, subscribers on the loops after it. The
// runtime has one loop per core unless KOVRA_BENCH_RUNTIME_THREADS names another count (at least
// 4 are used). Log events are off.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

#include "control/pubsub/local_socket/frames.h"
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

constexpr std::size_t kBrokerLoop = 0;
constexpr std::size_t kPublisherLoop = 1;
constexpr std::size_t kFirstSubscriberLoop = 2;
// The loop of a publishing task that is not the connection's (nor the first subscriber's).
constexpr std::size_t kOtherLoop = 3;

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

std::size_t runtime_threads() {
  const char* value = std::getenv("KOVRA_BENCH_RUNTIME_THREADS");
  const std::size_t wanted = value ? static_cast<std::size_t>(std::strtoul(value, nullptr, 10))
                                   : std::thread::hardware_concurrency();
  return std::max<std::size_t>(wanted, 4);
}

// Runs `body` as a task on loop `loop` and blocks until it ends; rethrows what it threw.
template <typename T>
T run_on(kovra::util::Runtime& runtime, std::size_t loop, asio::awaitable<T> body) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto done = std::make_shared<Done>();
  auto wrapper = [](asio::awaitable<T> inner,
                    std::shared_ptr<Done> state) -> asio::awaitable<void> {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await std::move(inner));
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->error = error;
    state->finished = true;
    state->changed.notify_all();
  };
  // Its end is learnt through `done`, the wrapper's last step.
  kovra::util::spawn(runtime.loop_executor(loop % runtime.loop_count()),
                     wrapper(std::move(body), done), "bench")
      .detach();
  std::unique_lock lock(done->mutex);
  done->changed.wait(lock, [&] { return done->finished; });
  if (done->error) std::rethrow_exception(done->error);
  return std::move(*done->value);
}

// One runtime, one temporary folder and one hosting publisher for the whole program; the
// publisher's connection is made from the publisher loop.
struct Fixture {
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kvbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    publisher = run_on(runtime, kBrokerLoop,
                       LocalSocketMessagePublisher::create(runtime, dir / "broker.sock"));
    run_on(runtime, kPublisherLoop, warm_up(publisher));
  }
  ~Fixture() {
    run_on(runtime, kBrokerLoop, close(publisher));
    publisher.reset();
    runtime.shutdown();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static asio::awaitable<bool> warm_up(std::shared_ptr<LocalSocketMessagePublisher> publisher) {
    co_await publisher->publish("bench.warm-up", "x");
    co_return true;
  }
  static asio::awaitable<bool> close(std::shared_ptr<LocalSocketMessagePublisher> publisher) {
    co_await publisher->close();
    co_return true;
  }

  kovra::util::Runtime runtime{{.threads = runtime_threads()}};
  fs::path dir;
  std::shared_ptr<LocalSocketMessagePublisher> publisher;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// A subscriber task: subscribes on its own loop, then yields payloads and records each one's
// latency from the send time in its first 8 bytes.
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

asio::awaitable<MessageStreamPtr> subscribe(std::shared_ptr<LocalSocketMessagePublisher> publisher,
                                            std::string topic) {
  co_return co_await publisher->subscribe(topic);
}

// Subscribers of `topic`, each reading on a loop of its own after the publisher's.
std::vector<std::unique_ptr<Subscriber>> start_subscribers(Fixture& f, const std::string& topic,
                                                           int count) {
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (int i = 0; i < count; ++i) {
    const std::size_t loop =
        kFirstSubscriberLoop +
        static_cast<std::size_t>(i) % (f.runtime.loop_count() - kFirstSubscriberLoop);
    auto subscriber = std::make_unique<Subscriber>();
    MessageStreamPtr stream = run_on(f.runtime, loop, subscribe(f.publisher, topic));
    subscriber->task = kovra::util::spawn(f.runtime.loop_executor(loop),
                                          consume(std::move(stream), subscriber.get()), "consumer");
    subscribers.push_back(std::move(subscriber));
  }
  return subscribers;
}

std::vector<std::int64_t> stop_subscribers(Fixture& f,
                                           std::vector<std::unique_ptr<Subscriber>>& subscribers) {
  std::vector<std::int64_t> delivery_ns;
  for (auto& subscriber : subscribers) {
    subscriber->task.abort();
    f.runtime.block_on(subscriber->task.join());
    delivery_ns.insert(delivery_ns.end(), subscriber->latencies_ns.begin(),
                       subscriber->latencies_ns.end());
  }
  return delivery_ns;
}

// Waits (polling, bounded) until every subscriber has `expected` messages.
asio::awaitable<void> wait_for_deliveries(std::vector<std::unique_ptr<Subscriber>>& subscribers,
                                          std::int64_t expected) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    bool all = true;
    for (const auto& subscriber : subscribers) {
      all = all && subscriber->received.load(std::memory_order_acquire) >= expected;
    }
    if (all) co_return;
    if (Clock::now() > deadline) throw std::runtime_error("deliveries did not arrive");
    timer.expires_after(std::chrono::microseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Publishes `count` messages of `bytes` on `topic`, awaiting each; their ack times go to
// `ack_ns`.
asio::awaitable<bool> publish_each(std::shared_ptr<LocalSocketMessagePublisher> publisher,
                                   std::string topic, std::size_t bytes, int count,
                                   std::vector<std::int64_t>* ack_ns) {
  std::string payload(std::max<std::size_t>(bytes, sizeof(std::int64_t)), 'p');
  for (int i = 0; i < count; ++i) {
    const std::int64_t sent = now_ns();
    std::memcpy(payload.data(), &sent, sizeof sent);
    co_await publisher->publish(topic, payload);
    ack_ns->push_back(now_ns() - sent);
  }
  co_return true;
}

struct BatchResult {
  std::int64_t acked_ns = 0;  // from the batch's start to its last ack
  std::int64_t done_ns = 0;   // from the batch's start to its last delivery
};

asio::awaitable<BatchResult> publish_batch(std::shared_ptr<LocalSocketMessagePublisher> publisher,
                                           std::string topic, std::size_t bytes, int count,
                                           std::vector<std::unique_ptr<Subscriber>>* subscribers,
                                           std::int64_t expected,
                                           std::vector<std::int64_t>* ack_ns) {
  const std::int64_t start = now_ns();
  co_await publish_each(publisher, topic, bytes, count, ack_ns);
  BatchResult result;
  result.acked_ns = now_ns() - start;
  co_await wait_for_deliveries(*subscribers, expected);
  result.done_ns = now_ns() - start;
  co_return result;
}

void report(benchmark::State& state, double published, std::size_t bytes, double acked_seconds,
            std::vector<std::int64_t>& ack_ns, std::vector<std::int64_t>& delivery_ns) {
  state.SetItemsProcessed(static_cast<std::int64_t>(published));
  state.SetBytesProcessed(static_cast<std::int64_t>(published * static_cast<double>(bytes)));
  state.counters["publishes_per_second"] = published / acked_seconds;
  state.counters["ack_p50_us"] = percentile_us(ack_ns, 0.50);
  state.counters["ack_p99_us"] = percentile_us(ack_ns, 0.99);
  state.counters["delivery_p50_us"] = percentile_us(delivery_ns, 0.50);
  state.counters["delivery_p99_us"] = percentile_us(delivery_ns, 0.99);
}

std::string next_topic() {
  static int run = 0;
  return "bench." + std::to_string(++run);
}

void BM_BrokerPublish(benchmark::State& state) {
  Fixture& f = fixture();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto subscriber_count = static_cast<int>(state.range(1));
  const std::size_t loop = state.range(2) != 0 ? kPublisherLoop : kOtherLoop;
  const std::string topic = next_topic();
  auto subscribers = start_subscribers(f, topic, subscriber_count);

  const int batch = batch_for(bytes);
  std::vector<std::int64_t> ack_ns;
  std::int64_t expected = 0;
  double acked_seconds = 0;
  for (auto _ : state) {
    expected += batch;
    const BatchResult result =
        run_on(f.runtime, loop,
               publish_batch(f.publisher, topic, bytes, batch, &subscribers, expected, &ack_ns));
    state.SetIterationTime(static_cast<double>(result.done_ns) / 1e9);
    acked_seconds += static_cast<double>(result.acked_ns) / 1e9;
  }
  std::vector<std::int64_t> delivery_ns = stop_subscribers(f, subscribers);
  report(state, static_cast<double>(state.iterations()) * batch, bytes, acked_seconds, ack_ns,
         delivery_ns);
}

// Many tasks at once: each awaits its own publishes; together they share the connection.
asio::awaitable<BatchResult> publish_concurrently(
    kovra::util::Runtime* runtime, std::shared_ptr<LocalSocketMessagePublisher> publisher,
    std::string topic, std::size_t bytes, int tasks, int per_task,
    std::vector<std::unique_ptr<Subscriber>>* subscribers, std::int64_t expected,
    std::vector<std::vector<std::int64_t>>* ack_ns) {
  const std::int64_t start = now_ns();
  {
    kovra::util::TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < tasks; ++i) {
      // Spread over every loop, as a node's handlers are.
      group.spawn(
          runtime->loop_executor(static_cast<std::size_t>(i) % runtime->loop_count()),
          [](std::shared_ptr<LocalSocketMessagePublisher> p, std::string t, std::size_t b, int n,
             std::vector<std::int64_t>* samples) -> asio::awaitable<void> {
            co_await publish_each(std::move(p), std::move(t), b, n, samples);
          }(publisher, topic, bytes, per_task, &(*ack_ns)[static_cast<std::size_t>(i)]),
          "publisher");
    }
    co_await group.join();
  }
  BatchResult result;
  result.acked_ns = now_ns() - start;
  co_await wait_for_deliveries(*subscribers, expected);
  result.done_ns = now_ns() - start;
  co_return result;
}

void BM_BrokerConcurrent(benchmark::State& state) {
  Fixture& f = fixture();
  const auto tasks = static_cast<int>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  const auto subscriber_count = static_cast<int>(state.range(2));
  const std::string topic = next_topic();
  auto subscribers = start_subscribers(f, topic, subscriber_count);

  const int per_task = 2000;
  std::vector<std::vector<std::int64_t>> ack_ns(static_cast<std::size_t>(tasks));
  std::int64_t expected = 0;
  double acked_seconds = 0;
  for (auto _ : state) {
    expected += static_cast<std::int64_t>(tasks) * per_task;
    const BatchResult result =
        run_on(f.runtime, kPublisherLoop,
               publish_concurrently(&f.runtime, f.publisher, topic, bytes, tasks, per_task,
                                    &subscribers, expected, &ack_ns));
    state.SetIterationTime(static_cast<double>(result.done_ns) / 1e9);
    acked_seconds += static_cast<double>(result.acked_ns) / 1e9;
  }
  std::vector<std::int64_t> delivery_ns = stop_subscribers(f, subscribers);
  std::vector<std::int64_t> all_acks;
  for (const auto& samples : ack_ns)
    all_acks.insert(all_acks.end(), samples.begin(), samples.end());
  report(state, static_cast<double>(state.iterations()) * tasks * per_task, bytes, acked_seconds,
         all_acks, delivery_ns);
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

asio::awaitable<std::int64_t> echo_batch(stream_protocol::socket* socket, std::size_t bytes,
                                         int count, std::vector<std::int64_t>* rtt_ns) {
  std::string payload(bytes, 'p');
  std::string reply(bytes, '\0');
  const auto length = static_cast<std::uint32_t>(bytes);
  const std::int64_t start = now_ns();
  for (int i = 0; i < count; ++i) {
    const std::int64_t sent = now_ns();
    const std::array<asio::const_buffer, 2> out = {asio::buffer(&length, sizeof length),
                                                   asio::buffer(payload)};
    co_await asio::async_write(*socket, out, asio::use_awaitable);
    std::uint32_t echoed = 0;
    co_await asio::async_read(*socket, asio::buffer(&echoed, sizeof echoed), asio::use_awaitable);
    co_await asio::async_read(*socket, asio::buffer(reply), asio::use_awaitable);
    rtt_ns->push_back(now_ns() - sent);
  }
  co_return now_ns() - start;
}

void BM_RawEcho(benchmark::State& state) {
  Fixture& f = fixture();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  static int run = 0;
  const fs::path path = f.dir / ("echo-" + std::to_string(++run) + ".sock");
  // Each end's socket lives on the loop of the task that uses it.
  stream_protocol::acceptor acceptor(f.runtime.loop_executor(kBrokerLoop),
                                     stream_protocol::endpoint(path.string()));
  stream_protocol::socket client(f.runtime.loop_executor(kPublisherLoop));
  client.connect(stream_protocol::endpoint(path.string()));
  kovra::util::Task server =
      kovra::util::spawn(f.runtime.loop_executor(kBrokerLoop), echo(acceptor.accept()), "echo");

  const int batch = batch_for(bytes);
  std::vector<std::int64_t> rtt_ns;
  for (auto _ : state) {
    const std::int64_t elapsed =
        run_on(f.runtime, kPublisherLoop, echo_batch(&client, bytes, batch, &rtt_ns));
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

namespace frames = kovra::control::pubsub::local_socket;

std::string bench_payload(std::size_t bytes) {
  std::string payload(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) payload[i] = static_cast<char>(i * 131 + 7);
  return payload;
}

void BM_FrameDecodePublish(benchmark::State& state) {
  const std::string body = frames::encode_body(frames::ClientFrame{frames::ClientFrame::Publish{
      12345, "kovra.session.parts.7",
      frames::encode_payload(bench_payload(static_cast<std::size_t>(state.range(0))))}});
  for (auto _ : state) benchmark::DoNotOptimize(frames::decode_client_frame(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_FrameDecodeDelivery(benchmark::State& state) {
  const std::string body = frames::encode_body(frames::ServerFrame{frames::ServerFrame::Delivery{
      "kovra.session.parts.7",
      frames::encode_payload(bench_payload(static_cast<std::size_t>(state.range(0))))}});
  for (auto _ : state) benchmark::DoNotOptimize(frames::decode_server_frame(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_FrameEncodePublish(benchmark::State& state) {
  const std::string payload = bench_payload(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    frames::EncodedPublish("kovra.session.parts.7", payload).append_to(out, 12345);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

BENCHMARK(BM_FrameDecodePublish)
    ->Name("Frames/decode_publish")
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(4096)
    ->Arg(262144);
BENCHMARK(BM_FrameDecodeDelivery)
    ->Name("Frames/decode_delivery")
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(4096)
    ->Arg(262144);
BENCHMARK(BM_FrameEncodePublish)
    ->Name("Frames/encode_publish")
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(4096)
    ->Arg(262144);

void publish_arguments(benchmark::internal::Benchmark* bench) {
  for (const std::int64_t bytes : {64, 4096, 262144}) {
    for (const std::int64_t subscribers : {0, 1, 8, 64}) bench->Args({bytes, subscribers, 1});
  }
  bench->Args({64, 1, 0});
}

BENCHMARK(BM_RawEcho)
    ->Name("RawEcho")
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(4096)
    ->Arg(262144)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokerPublish)
    ->Name("Broker/publish")
    ->ArgNames({"bytes", "subscribers", "same_loop"})
    ->Apply(publish_arguments)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokerConcurrent)
    ->Name("Broker/concurrent")
    ->ArgNames({"tasks", "bytes", "subscribers"})
    ->Args({16, 64, 1})
    ->Args({16, 64, 0})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
