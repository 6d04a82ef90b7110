// One session turn as its caller sees it, with a model service that has its reply ready (no
// model latency): the worker path of worker_bench (send path over SQLite, the local broker in
// this process, the worker's subscriptions, the agent loop against an OpenAI-compatible service
// on 127.0.0.1, the sink) with the gateway in front of it, both doors watched from outside:
//
//   ChatPost        POST on the chat API over loopback HTTP/1.1 (subscribe, send, stream);
//                   first_text_us: from sending the request to the first text line;
//                   the iteration ends with the finish-message line
//   GrpcWatch       the same turn through the gRPC port with gRPC C++: StreamSessionParts,
//                   then SendMessage; first_text_us: from sending SendMessage to the first text
//                   part; the iteration ends with the final part
//
// p50 and p99 of both times are counters (end_us: the whole turn). The reply is 20 tokens,
// batched by the sink's default token batching. Each turn has a fresh session, made outside the
// timed part.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <boost/asio/ip/address.hpp>

#include "control/keys/resource_key.h"
#include "gateway/chat/chat_api.h"
#include "gateway/gateway.h"
#include "gateway/http/listener.h"
#include "gateway/servers/chat_server.h"
#include "gateway/servers/rpc_server.h"
#include "gateway/streaming/session_stream_hub.h"
#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "kovra/records/records.pb.h"
#include "testing/async.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/worker_node.h"
#include "net/client.h"
#include "util/runtime.h"
#include "util/task.h"

namespace {

using namespace kovra;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "bench";
constexpr auto kBound = 60s;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// p50 and p99 of `samples` as counters named `name`_p50 and `name`_p99.
void report(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  state.counters[name + "_p50"] = at(0.50);
  state.counters[name + "_p99"] = at(0.99);
}

// The worker of one node with the gateway's two ports in front of it, on 127.0.0.1.
class BenchNode {
 public:
  BenchNode()
      : model_([](const testing::HttpTestRequest&) {
          return testing::HttpTestReply::sse(testing::streamed_token_reply(20));
        }),
        node_(runtime_, dir_.path(), model_.url("/v1"), 1),
        hub_(std::make_shared<gateway::streaming::SessionStreamHub>(node_.broker(),
                                                                    runtime_.executor())),
        gateway_(std::make_shared<const gateway::Gateway>(std::nullopt, node_.store(),
                                                          node_.broker(), hub_)) {
    records::Agent agent;
    agent.set_name(kAgent);
    agent.set_ns(kNs);
    agent.mutable_effective_spec()->set_system_prompt("Answer briefly.");
    run(control::kv::set_msg(*node_.store(), control::keys::agent(kNs, kAgent), agent));

    const asio::ip::tcp::endpoint loopback{asio::ip::make_address("127.0.0.1"), 0};
    auto chat = std::make_shared<gateway::http::Listener>(
        gateway::http::Listener::bind(runtime_.executor(), loopback));
    auto grpc = std::make_shared<gateway::http::Listener>(
        gateway::http::Listener::bind(runtime_.executor(), loopback));
    chat_port_ = chat->local_endpoint().port();
    grpc_port_ = grpc->local_endpoint().port();
    servers_.push_back(
        runtime_.spawn(serve(chat, gateway::chat::http_ui_router(gateway_), stop_), "chat"));
    servers_.push_back(
        runtime_.spawn(serve(grpc,
                             gateway::rpc_call_handler(gateway::gateway_method_table(gateway_),
                                                       gateway::interceptor_config(*gateway_)),
                             stop_),
                       "rpc"));
  }

  ~BenchNode() {
    stop_.cancel();
    for (const util::Task& server : servers_) (void)run(server.join());
    run(hub_->close());
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    return testing::run_bounded(runtime_, std::move(body), kBound);
  }

  std::string new_session() {
    records::Session session;
    session.set_id(fmt::format("s{}", ++sessions_));
    session.set_agent(kAgent);
    session.set_ns(kNs);
    session.set_status("IDLE");
    run(control::kv::set_msg(*node_.store(), control::keys::session(kNs, kAgent, session.id()),
                             session));
    return session.id();
  }

  std::string chat_url(const std::string& session) const {
    return fmt::format("http://127.0.0.1:{}/v1/ui/ns/{}/agents/{}/sessions/{}", chat_port_, kNs,
                       kAgent, session);
  }
  std::string grpc_address() const { return fmt::format("127.0.0.1:{}", grpc_port_); }
  bool wait_for_turns(std::size_t count) const {
    return node_.dispatcher().wait_for("session_dispatch", count, kBound);
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<gateway::http::Listener> listener,
                                     gateway::http::CallHandler handler,
                                     util::CancellationToken stop) {
    co_await listener->serve(std::move(handler), std::move(stop));
  }

  testing::TempDir dir_;
  util::Runtime runtime_{{.threads = 2, .blocking_threads = 2}};
  testing::HttpTestServer model_;
  testing::WorkerNode node_;
  std::shared_ptr<gateway::streaming::SessionStreamHub> hub_;
  std::shared_ptr<const gateway::Gateway> gateway_;
  util::CancellationToken stop_;
  std::vector<util::Task> servers_;
  std::uint16_t chat_port_ = 0;
  std::uint16_t grpc_port_ = 0;
  int sessions_ = 0;
};

struct Timing {
  double first_text_us = 0;
  double end_us = 0;
};

asio::awaitable<Timing> post_turn(std::shared_ptr<net::Client> client, std::string url) {
  net::Request request{.method = "POST",
                              .url = std::move(url),
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"messages":[{"role":"user","content":"hello"}]})"};
  const Clock::time_point start = Clock::now();
  net::ResponseStream stream = co_await client->send_streaming(std::move(request));
  if (stream.status() != 200) throw std::runtime_error("the POST was refused");
  Timing timing;
  std::string body;
  while (std::optional<std::string> chunk = co_await stream.next_chunk()) {
    body += *chunk;
    if (timing.first_text_us == 0 &&
        (body.starts_with("0:") || body.find("\n0:") != std::string::npos)) {
      timing.first_text_us = micros_since(start);
    }
  }
  timing.end_us = micros_since(start);
  if (!body.ends_with("d:{\"finishReason\":\"stop\"}\n"))
    throw std::runtime_error("no finish line");
  co_return timing;
}

void ChatPost(benchmark::State& state) {
  BenchNode node;
  const auto client = net::Client::create();
  std::vector<double> first, end;
  std::size_t turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = node.new_session();
    state.ResumeTiming();
    const Timing timing = node.run(post_turn(client, node.chat_url(session)));
    first.push_back(timing.first_text_us);
    end.push_back(timing.end_us);
    // The lock is given back after the final part: the next turn starts on an idle worker.
    if (!node.wait_for_turns(++turns)) {
      state.SkipWithError("the turn did not end");
      break;
    }
  }
  report(state, "first_text_us", std::move(first));
  report(state, "end_us", std::move(end));
}
BENCHMARK(ChatPost)->Unit(benchmark::kMillisecond)->UseRealTime();

void GrpcWatch(benchmark::State& state) {
  BenchNode node;
  auto stub = gateway::GatewayService::NewStub(
      grpc::CreateChannel(node.grpc_address(), grpc::InsecureChannelCredentials()));
  std::vector<double> first, end;
  std::size_t turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = node.new_session();
    state.ResumeTiming();
    grpc::ClientContext watch;
    watch.set_deadline(std::chrono::system_clock::now() + kBound);
    gateway::StreamSessionPartsRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    request.set_session_id(session);
    auto reader = stub->StreamSessionParts(&watch, request);
    reader->WaitForInitialMetadata();

    grpc::ClientContext send_context;
    send_context.set_deadline(std::chrono::system_clock::now() + kBound);
    gateway::SendMessageRequest send;
    send.set_ns(kNs);
    send.set_agent(kAgent);
    send.set_session_id(session);
    send.set_message("hello");
    gateway::SendMessageResponse sent;
    const Clock::time_point start = Clock::now();
    if (!stub->SendMessage(&send_context, send, &sent).ok()) {
      state.SkipWithError("SendMessage failed");
      break;
    }
    double first_text = 0;
    events::SessionMessagePartEvent event;
    while (reader->Read(&event)) {
      if (first_text == 0 && event.kind() == 1 && event.part().part_type() == 1) {
        first_text = micros_since(start);
      }
      if (event.kind() == 2 || event.kind() == 3) break;
    }
    end.push_back(micros_since(start));
    first.push_back(first_text);
    watch.TryCancel();
    (void)reader->Finish();
    if (!node.wait_for_turns(++turns)) {
      state.SkipWithError("the turn did not end");
      break;
    }
  }
  report(state, "first_text_us", std::move(first));
  report(state, "end_us", std::move(end));
}
BENCHMARK(GrpcWatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
