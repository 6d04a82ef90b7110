// What a session turn costs through the whole worker path, with a model service that has its
// reply ready (no model latency): the send path over a SQLite store, the node's local broker in
// this process, the worker's subscriptions as start-up opens them, the runtime's build, the
// agent loop streaming from an OpenAI-compatible service on 127.0.0.1, the sink's part events
// and reply writes, and the release of the session lock.
//
//   WorkerTurns/concurrency:C   C sessions sent one message each, the dispatch subscription
//                               handling up to C at once (KOVRA_WORKER_SESSION_CONCURRENCY);
//                               items_per_second is turns per second
//   WorkerFirstPart             one turn at a time: from send_message to the first part event of
//                               the session on its part topic (p50_us, p99_us), with the default
//                               token batching; the reply is 20 tokens
//
// Each turn uses a fresh session (made outside the timed part), so the history does not grow.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "codec/codec.h"
#include "control/keys/resource_key.h"
#include "control/pubsub/topics.h"
#include "kovra/events/events.pb.h"
#include "kovra/records/records.pb.h"
#include "sessions/send_path.h"
#include "testing/async.h"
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

// One node's worker over its own store and broker, with `concurrency` dispatches at once.
class BenchNode {
 public:
  explicit BenchNode(std::size_t concurrency)
      : model_([](const testing::HttpTestRequest&) {
          return testing::HttpTestReply::sse(testing::streamed_token_reply(20));
        }),
        node_(runtime_, dir_.path(), model_.url("/v1"), concurrency),
        store_(node_.store()),
        broker_(node_.broker()) {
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

  // Sends one message to each session, all at once; returns when every send has returned.
  void send_all(const std::vector<std::string>& sessions) {
    auto send = [](control::kv::KeyValueStorePtr store, control::pubsub::MessagePublisherPtr broker,
                   std::string id) -> asio::awaitable<void> {
      co_await sessions::send_message(store, broker, kNs, kAgent, id, "hello", {},
                                        util::now_micros());
    };
    std::vector<util::Task> sends;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      sends.push_back(util::spawn(runtime_.loop_executor(i % runtime_.loop_count()),
                                  send(store_, broker_, sessions[i]), "send"));
    }
    for (const util::Task& task : sends) {
      if (const std::exception_ptr failure = run(task.join())) std::rethrow_exception(failure);
    }
  }

  bool wait_for_turns(std::size_t count) const {
    return node_.dispatcher().wait_for(worker::kSessionDispatch, count, kBound);
  }

  control::pubsub::MessageStreamPtr watch(const std::string& session_id) {
    return run(broker_->subscribe(control::topics::session_part_topic_for_session(session_id)));
  }

  // The next part event of `session_id` on `stream`.
  events::SessionMessagePartEvent next_part(control::pubsub::MessageStream& stream,
                                            const std::string& session_id) {
    for (int i = 0; i < 100'000; ++i) {
      std::optional<std::string> payload = run(stream.next());
      if (!payload) break;
      auto event = codec::decode<events::SessionMessagePartEvent>(*payload);
      if (event.session_id() == session_id) return event;
    }
    throw std::runtime_error("the part stream ended");
  }

 private:
  testing::TempDir dir_;
  util::Runtime runtime_{{.threads = 2, .blocking_threads = 2}};
  testing::HttpTestServer model_;
  testing::WorkerNode node_;
  const control::kv::KeyValueStorePtr store_;
  const control::pubsub::MessagePublisherPtr broker_;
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

void WorkerFirstPart(benchmark::State& state) {
  BenchNode node(1);
  std::vector<double> waits_us;
  std::size_t turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = node.new_session();
    auto parts = node.watch(session);
    state.ResumeTiming();
    const auto sent = std::chrono::steady_clock::now();
    node.send_all({session});
    events::SessionMessagePartEvent event = node.next_part(*parts, session);
    waits_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    while (event.kind() == 1) event = node.next_part(*parts, session);
    if (!node.wait_for_turns(++turns)) {
      state.SkipWithError("the turn did not end");
      break;
    }
  }
  if (waits_us.empty()) return;
  std::sort(waits_us.begin(), waits_us.end());
  auto at = [&](double q) {
    return waits_us[std::min(waits_us.size() - 1, static_cast<std::size_t>(q * waits_us.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(WorkerFirstPart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
