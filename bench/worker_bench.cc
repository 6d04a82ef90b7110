// What a session turn costs through the whole worker path, with a model service that has its
// reply ready (no model latency): the send path over a SQLite store, the node's local broker in
// this process, the worker's subscriptions as start-up opens them, the runtime's build, the
// agent loop streaming from an OpenAI-compatible service on 127.0.0.1, the sink's part events
// and reply writes, and the release of the session lock.
//
//   WorkerTurns/concurrency:C   C sessions sent one message each, the dispatch subscription
//                               handling up to C at once (KOVRA_WORKER_SESSION_CONCURRENCY);
//                               items_per_second is turns per second. A batch waits for its
//                               slowest turn, so fewer than C are under way for part of it
//   WorkerTurnsSteady/concurrency:C
//                               the same load kept up: a new send as soon as a turn has ended,
//                               so that C turns stay under way until the last of the
//                               iteration's kSteadyTurns are sent; items_per_second as above
//   WorkerFirstPart             one turn at a time: from send_message to the first part event of
//                               the session on its part topic, with the default token batching;
//                               the reply is 20 tokens. p50_us and p99_us as the bench's thread
//                               sees it (its hops to the loops and back included);
//                               loop_p50_us and loop_p99_us from when send_message began on its
//                               loop to when the part reached a second subscriber that reads on a
//                               loop, as a client's stream on the node meets it
//   WorkerTurnHistory/messages:N
//                               one turn at a time in a session that holds N earlier messages
//                               (a user's 120 characters and an assistant's 400 in turn, far
//                               more than the context budget keeps from 10,000 on, the store
//                               checkpointed once they are written), and two more for each turn
//                               before;
//                               cpu_ms_per_turn is the process's CPU time per turn, the model
//                               service's included; node_cpu_ms_per_turn leaves out what the
//                               model service's thread used (it keeps every request it read,
//                               the whole history each time). A run is 30 turns, short enough
//                               for the machine's load to tell: compare sizes over many
//                               repetitions run in random order
//                               (--benchmark_repetitions=21
//                               --benchmark_enable_random_interleaving=true)
//   WorkerTurnSteps             WorkerFirstPart with the node's spans on (INFO, and the store's
//                               DEBUG spans; the lines go to /dev/null): prints to stderr, per
//                               step of the turn, the p50 of when it began and ended, in
//                               microseconds from the send, and the first part's p50 as the
//                               counter p50_us. Register it last: the pipeline it installs stays.
//
// Each turn but those of WorkerTurnHistory uses a fresh session (made outside the timed part), so
// the history does not grow.

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/kv/sqlite/database.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "sessions/send_path.h"
#include "telemetry/filter.h"
#include "telemetry/log.h"
#include "telemetry/pipeline.h"
#include "testing/async.h"
#include "testing/forwarding_store.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/worker_node.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/time.h"
#include "worker/event_handler.h"

namespace {

using namespace kovra;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "bench";
constexpr auto kBound = 60s;

using SteadyTime = std::chrono::steady_clock::time_point;

// The clock of the spans' times: nanoseconds since the Unix epoch.
std::int64_t unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The moments of the turn under way: what the bench marks itself and the spans that close, each
// with when it began and ended (the same moment for a mark). Called from any thread.
class TurnMarks {
 public:
  struct Step {
    std::string name;
    std::int64_t begin = 0;
    std::int64_t end = 0;
  };

  void mark(std::string name) {
    const std::int64_t now = unix_nanos();
    add({std::move(name), now, now});
  }

  void span_closed(const telemetry::ClosedSpan& span) {
    std::string name(span.name);
    // A store span names its operation only; the kind of record tells the calls apart.
    for (const telemetry::Field& field : span.fields) {
      if (field.name == "kovra.resource.kind" && field.recorded) name += " " + field.value;
    }
    add({std::move(name), span.start_unix_nanos, span.end_unix_nanos});
  }

  // What was marked since the last call.
  std::vector<Step> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  void add(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }

  std::mutex mutex_;
  std::vector<Step> steps_;
};

// Marks the send path's store writes that the worker waits for.
class MarkingStore final : public testing::ForwardingStore {
 public:
  MarkingStore(control::kv::KeyValueStorePtr inner, TurnMarks& marks)
      : ForwardingStore(std::move(inner)), marks_(marks) {}

  Awaitable<void> set(control::keys::ResourceKey key, std::string value) override {
    co_await inner_->set(std::move(key), std::move(value));
    marks_.mark("send: message stored");
  }
  Awaitable<bool> compare_and_swap(control::keys::ResourceKey key,
                                   std::optional<std::string> expected,
                                   std::string new_value) override {
    const bool swapped = co_await inner_->compare_and_swap(std::move(key), std::move(expected),
                                                           std::move(new_value));
    marks_.mark("send: session lock taken");
    co_return swapped;
  }

 private:
  TurnMarks& marks_;
};

// Marks the send path's publish of the dispatch event.
class MarkingPublisher final : public control::pubsub::MessagePublisher {
 public:
  MarkingPublisher(control::pubsub::MessagePublisherPtr inner, TurnMarks& marks)
      : inner_(std::move(inner)), marks_(marks) {}

  asio::awaitable<void> publish(std::string_view topic, std::string_view payload) override {
    co_await inner_->publish(topic, payload);
    marks_.mark("send: dispatch event published");
  }
  asio::awaitable<control::pubsub::MessageStreamPtr> subscribe(std::string_view topic) override {
    return inner_->subscribe(topic);
  }
  asio::awaitable<control::pubsub::MessageStreamPtr> subscribe_shared(
      std::string_view topic, std::string_view subscription) override {
    return inner_->subscribe_shared(topic, subscription);
  }
  asio::awaitable<void> close() override { return inner_->close(); }

 private:
  const control::pubsub::MessagePublisherPtr inner_;
  TurnMarks& marks_;
};

// The next part event of `session_id` on `stream`, skipping those of other sessions.
asio::awaitable<events::SessionMessagePartEvent> next_part_of(
    control::pubsub::MessageStream& stream, std::string session_id) {
  for (int i = 0; i < 100'000; ++i) {
    std::optional<std::string> payload = co_await stream.next();
    if (!payload) break;
    auto event = codec::decode<events::SessionMessagePartEvent>(*payload);
    if (event.session_id() == session_id) co_return event;
  }
  throw std::runtime_error("the part stream ended");
}

// One node's worker over its own store and broker, with `concurrency` dispatches at once.
class BenchNode {
 public:
  // With `marks`, the sends and the model service mark their steps there.
  explicit BenchNode(std::size_t concurrency, TurnMarks* marks = nullptr)
      // The reply is made once: the service has it ready, so that its one thread spends as
      // little as it can on each request.
      : model_([marks, reply = testing::HttpTestReply::sse(testing::streamed_token_reply(20))](
                   const testing::HttpTestRequest&) {
          if (marks != nullptr) marks->mark("model service: request read");
          return reply;
        }),
        node_(runtime_, dir_.path(), model_.url("/v1"), concurrency),
        store_(node_.store()),
        broker_(node_.broker()),
        send_store_(marks ? std::make_shared<MarkingStore>(store_, *marks) : store_),
        send_broker_(marks ? std::make_shared<MarkingPublisher>(broker_, *marks) : broker_) {
    records::Agent agent;
    agent.set_name(kAgent);
    agent.set_ns(kNs);
    agent.mutable_effective_spec()->set_system_prompt("Answer briefly.");
    run(control::kv::set_msg(*store_, control::keys::agent(kNs, kAgent), agent));
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body), kBound);
  }

  // A new idle session.
  std::string new_session() {
    records::Session session;
    session.set_id(fmt::format("s{}", ++sessions_));
    session.set_agent(kAgent);
    session.set_ns(kNs);
    session.set_status("IDLE");
    run(control::kv::set_msg(*store_, control::keys::session(kNs, kAgent, session.id()), session));
    return session.id();
  }

  // Sends one message to each session, all at once, from the loops in turn starting with
  // `first_loop` (modulo their count); returns when every send has returned. With `began`, the
  // first send stores there when it began, on its loop.
  void send_all(const std::vector<std::string>& sessions, SteadyTime* began = nullptr,
                std::size_t first_loop = 0) {
    auto send = [](control::kv::KeyValueStorePtr store, control::pubsub::MessagePublisherPtr broker,
                   std::string id, SteadyTime* began) -> asio::awaitable<void> {
      if (began != nullptr) *began = std::chrono::steady_clock::now();
      co_await sessions::send_message(store, broker, kNs, kAgent, id, "hello", {},
                                      util::now_micros(),
                                      sessions::kDefaultProcessingTimeoutSeconds);
    };
    std::vector<util::Task> sends;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      sends.push_back(util::spawn(
          runtime_.loop_executor((first_loop + i) % runtime_.loop_count()),
          send(send_store_, send_broker_, sessions[i], i == 0 ? began : nullptr), "send"));
    }
    for (const util::Task& task : sends) {
      if (const std::exception_ptr failure = run(task.join())) std::rethrow_exception(failure);
    }
  }

  // Stores `count` earlier messages in `session_id`, a user's question and an assistant's answer
  // in turn, each id sorting before those of the turns to come.
  void store_history(const std::string& session_id, int count) {
    run([](control::kv::KeyValueStorePtr store, std::string session_id,
           int count) -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        records::SessionMessage message;
        message.set_id(fmt::format("0000-{:08}", i));
        message.set_role(i % 2 == 0 ? 1 : 2);
        records::SessionMessagePart* part = message.add_parts();
        part->set_id("000000");
        part->set_part_type(1);
        part->set_content(std::string(i % 2 == 0 ? 120 : 400, i % 2 == 0 ? 'q' : 'a'));
        co_await control::kv::set_msg(
            *store, control::keys::session_message(kNs, kAgent, session_id, message.id()), message);
      }
    }(store_, session_id, count));
  }

  // Moves what the store's log holds into the database file and empties the log (a checkpoint
  // through a connection of its own), so that the turns measured next do not pay for the
  // checkpoint of the writes made before them, nor read pages through a log they left long.
  void settle_store() {
    control::kv::sqlite::Database database((dir_.path() / "kv.db").string(),
                                           control::kv::sqlite::Database::Mode::kReadWrite);
    database.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // The CPU time of the model service's thread, in milliseconds.
  double model_cpu_ms() const {
    return std::chrono::duration<double, std::milli>(model_.thread_cpu_time()).count();
  }

  bool wait_for_turns(std::size_t count) const {
    return node_.dispatcher().wait_for(worker::kSessionDispatch, count, kBound);
  }

  std::size_t turns_ended() const {
    return node_.dispatcher().count_ended(worker::kSessionDispatch);
  }

  control::pubsub::MessageStreamPtr watch(const std::string& session_id) {
    return run(broker_->subscribe(control::topics::session_part_topic_for_session(
        session_id, control::topics::kDefaultSessionPartShards)));
  }

  // Reads the part events of `session_id` on a loop until the first one that is no text piece;
  // stores when the first of them arrived there.
  util::Task read_parts(control::pubsub::MessageStreamPtr stream, std::string session_id,
                        SteadyTime* first) {
    auto read = [](control::pubsub::MessageStreamPtr stream, std::string session_id,
                   SteadyTime* first) -> asio::awaitable<void> {
      events::SessionMessagePartEvent event = co_await next_part_of(*stream, session_id);
      *first = std::chrono::steady_clock::now();
      while (event.kind() == 1) event = co_await next_part_of(*stream, session_id);
    };
    return util::spawn(runtime_.loop_executor(0),
                       read(std::move(stream), std::move(session_id), first), "read parts");
  }

  // The next part event of `session_id` on `stream`.
  events::SessionMessagePartEvent next_part(control::pubsub::MessageStream& stream,
                                            const std::string& session_id) {
    return run(next_part_of(stream, session_id));
  }

 private:
  testing::TempDir dir_;
  // As many loops as the node has by default (one per core), so that concurrent turns can spread.
  util::Runtime runtime_{util::RuntimeOptions{}};
  testing::HttpTestServer model_;
  testing::WorkerNode node_;
  const control::kv::KeyValueStorePtr store_;
  const control::pubsub::MessagePublisherPtr broker_;
  // What the sends go through: the node's own, or their marking wrappers.
  const control::kv::KeyValueStorePtr send_store_;
  const control::pubsub::MessagePublisherPtr send_broker_;
  int sessions_ = 0;
};

void WorkerTurns(benchmark::State& state) {
  const auto concurrency = static_cast<std::size_t>(state.range(0));
  BenchNode node(concurrency);
  std::size_t turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < concurrency; ++i) sessions.push_back(node.new_session());
    state.ResumeTiming();
    node.send_all(sessions);
    turns += concurrency;
    if (!node.wait_for_turns(turns)) {
      state.SkipWithError("turns did not end");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(turns));
}
BENCHMARK(WorkerTurns)
    ->ArgName("concurrency")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Turns of one WorkerTurnsSteady iteration, their sessions made beforehand outside the timed
// part: only its last turns run with fewer than C under way.
constexpr std::size_t kSteadyTurns = 256;

void WorkerTurnsSteady(benchmark::State& state) {
  const auto concurrency = static_cast<std::size_t>(state.range(0));
  BenchNode node(concurrency);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < kSteadyTurns; ++i) sessions.push_back(node.new_session());
    state.ResumeTiming();
    const std::size_t ended = node.turns_ended();  // before this iteration
    std::size_t sent = 0;
    std::size_t done = 0;  // of this iteration's turns
    while (done < kSteadyTurns) {
      // Brings the turns under way back up to C (fewer once the sessions run out), in one
      // batch of sends.
      const std::size_t room = std::min(concurrency - (sent - done), kSteadyTurns - sent);
      if (room > 0) {
        node.send_all({sessions.begin() + static_cast<std::ptrdiff_t>(sent),
                       sessions.begin() + static_cast<std::ptrdiff_t>(sent + room)},
                      nullptr, sent);
        sent += room;
      }
      if (!node.wait_for_turns(ended + done + 1)) {
        state.SkipWithError("turns did not end");
        return;
      }
      done = node.turns_ended() - ended;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(node.turns_ended()));
}
BENCHMARK(WorkerTurnsSteady)
    ->ArgName("concurrency")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)  // the node's default
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The process's CPU time (every thread's, the model service's included) in milliseconds.
double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Turns before the timed ones, so that the worker holds what it keeps of the session from one
// turn to the next, as it does in a conversation that goes on.
constexpr std::size_t kSettlingTurns = 3;

void WorkerTurnHistory(benchmark::State& state) {
  BenchNode node(1);
  const std::string session = node.new_session();
  node.store_history(session, static_cast<int>(state.range(0)));
  // Every size starts from a checkpointed store: the checkpoint of 10,000 writes made at once
  // would otherwise fall into the measured turns, or the first of them.
  node.settle_store();
  std::size_t turns = 0;
  for (; turns < kSettlingTurns; ++turns) {
    node.send_all({session});
    if (!node.wait_for_turns(turns + 1)) {
      state.SkipWithError("the turn did not end");
      return;
    }
  }
  double cpu_ms = 0;
  double model_ms = 0;
  for (auto _ : state) {
    const double began = process_cpu_ms();
    const double model_began = node.model_cpu_ms();
    node.send_all({session});
    if (!node.wait_for_turns(++turns)) {
      state.SkipWithError("the turn did not end");
      break;
    }
    cpu_ms += process_cpu_ms() - began;
    model_ms += node.model_cpu_ms() - model_began;
  }
  const auto timed = static_cast<double>(std::max<std::size_t>(turns - kSettlingTurns, 1));
  state.counters["cpu_ms_per_turn"] = cpu_ms / timed;
  state.counters["node_cpu_ms_per_turn"] = (cpu_ms - model_ms) / timed;
}
BENCHMARK(WorkerTurnHistory)
    ->ArgName("messages")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

// The value at quantile `q` of `values`, which it sorts.
double quantile(std::vector<double>& values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

void WorkerFirstPart(benchmark::State& state) {
  BenchNode node(1);
  std::vector<double> waits_us;
  std::vector<double> loop_waits_us;
  std::size_t turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = node.new_session();
    auto parts = node.watch(session);
    SteadyTime began;
    SteadyTime first_on_loop;
    const util::Task reader = node.read_parts(node.watch(session), session, &first_on_loop);
    state.ResumeTiming();
    const auto sent = std::chrono::steady_clock::now();
    node.send_all({session}, &began);
    events::SessionMessagePartEvent event = node.next_part(*parts, session);
    waits_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    while (event.kind() == 1) event = node.next_part(*parts, session);
    if (const std::exception_ptr failure = node.run(reader.join())) {
      std::rethrow_exception(failure);
    }
    loop_waits_us.push_back(
        std::chrono::duration<double, std::micro>(first_on_loop - began).count());
    if (!node.wait_for_turns(++turns)) {
      state.SkipWithError("the turn did not end");
      break;
    }
  }
  if (waits_us.empty()) return;
  state.counters["p50_us"] = quantile(waits_us, 0.50);
  state.counters["p99_us"] = quantile(waits_us, 0.99);
  state.counters["loop_p50_us"] = quantile(loop_waits_us, 0.50);
  state.counters["loop_p99_us"] = quantile(loop_waits_us, 0.99);
}
BENCHMARK(WorkerFirstPart)->Unit(benchmark::kMillisecond)->UseRealTime();

void WorkerTurnSteps(benchmark::State& state) {
  static TurnMarks marks;
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  telemetry::replace_pipeline_for_testing(
      {.filter = *telemetry::LevelFilter::parse("info,kovra::control::kv::sqlite=debug"),
       .colors = false,
       .fd = null_fd,
       .on_span_close = [](const telemetry::ClosedSpan& span) { marks.span_closed(span); }});

  BenchNode node(1, &marks);
  // Per step (its name, numbered when a turn has it more than once): when it began and ended
  // in each turn, in microseconds from the send.
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> steps;
  std::vector<double> first_part_us;
  std::size_t turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = node.new_session();
    auto parts = node.watch(session);
    marks.take();
    state.ResumeTiming();
    const std::int64_t sent = unix_nanos();
    node.send_all({session});
    marks.mark("send: send_message returned");
    events::SessionMessagePartEvent event = node.next_part(*parts, session);
    marks.mark("caller: first part received");
    first_part_us.push_back(static_cast<double>(unix_nanos() - sent) / 1e3);
    while (event.kind() == 1) event = node.next_part(*parts, session);
    if (!node.wait_for_turns(++turns)) {
      state.SkipWithError("the turn did not end");
      break;
    }
    std::vector<TurnMarks::Step> taken = marks.take();
    std::stable_sort(taken.begin(), taken.end(),
                     [](const auto& a, const auto& b) { return a.begin < b.begin; });
    std::map<std::string, int> seen;
    for (const TurnMarks::Step& step : taken) {
      const int n = ++seen[step.name];
      const std::string name = n == 1 ? step.name : fmt::format("{} #{}", step.name, n);
      auto& [begins, ends] = steps[name];
      begins.push_back(static_cast<double>(step.begin - sent) / 1e3);
      ends.push_back(static_cast<double>(step.end - sent) / 1e3);
    }
  }
  if (first_part_us.empty()) return;
  state.counters["p50_us"] = quantile(first_part_us, 0.50);
  state.counters["p99_us"] = quantile(first_part_us, 0.99);
  if (state.iterations() < 100) return;  // the runs that size the final one

  // Steps in the order of their p50 begin; those in fewer than half of the turns are left out.
  std::vector<std::pair<double, std::string>> rows;
  for (auto& [name, times] : steps) {
    if (times.first.size() * 2 < turns) continue;
    rows.emplace_back(quantile(times.first, 0.5), name);
  }
  std::sort(rows.begin(), rows.end());
  std::fprintf(stderr, "%-60s %10s %10s %6s\n", "step (p50, us from the send)", "begin", "end",
               "turns");
  for (const auto& [begin, name] : rows) {
    auto& [begins, ends] = steps[name];
    std::fprintf(stderr, "%-60s %10.1f %10.1f %6zu\n", name.c_str(), begin, quantile(ends, 0.5),
                 begins.size());
  }
}
BENCHMARK(WorkerTurnSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

}  // namespace
