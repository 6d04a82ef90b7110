// Many streamed turns at once against the real kovra_node binary, run by hand (not by CTest):
// N sessions, each watched over the gRPC port (StreamSessionParts) and then sent one message
// (SendMessage) at the same moment; a fake OpenAI-compatible model service on 127.0.0.1 streams
// every reply as T tokens paced at R tokens per second. For each binary given it prints, side by
// side:
//   cpu_ms/turn    the node's CPU (utime + stime of /proc/<pid>/stat) from the first SendMessage
//                  until every watcher has seen its final part, divided by N
//   cores          that CPU over the same wall time
//   asked p50/p99  from the first SendMessage to the model service's reading a request head
//   first p50/p99  from sending SendMessage to the first text part on the watcher
//   part p50/p99   from the node's event timestamp to the part's arrival at the watcher
//
//   build/bench/stream_load [--streams N] [--tokens T] [--rate R] [--rounds K]
//                           [--model-threads M] BINARY...
//   (defaults: 1000 streams, 200 tokens, 50 tokens/s, 1 round, 4 model threads; BINARY defaults
//   to the kovra_node of this build)
//
// On stderr it also says how long the driver took to issue the sends and when their answers
// came. The model service and the gRPC client share the machine with the node: when asked_p99
// runs far past the sends' answers, look at whether their threads are saturated (top -H) before
// blaming the node.
//
// The binaries run one after the other, in each round, on fresh data; the node gets the
// session concurrency and per-namespace concurrency N so that every turn runs at once.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kovra/gateway/gateway_service.grpc.pb.h"
#include "support/fake_model_agent.h"
#include "support/node_process.h"
#include "testing/child_process.h"
#include "testing/h2_client.h"
#include "testing/temp_dir.h"
#include "util/time.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kovra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gateway::GatewayService;

constexpr const char* kNs = "default";
constexpr const char* kAgent = "loader";
// Streams per gRPC connection, below the node's default bound of concurrent streams.
constexpr int kStreamsPerChannel = 40;
constexpr auto kStartLimit = 60s;

struct Options {
  int streams = 1000;
  int tokens = 200;
  int rate = 50;
  int rounds = 1;
  int model_threads = 4;
  std::vector<std::string> binaries;
};

// --- The paced model service --------------------------------------------------------------

std::string chunked(const std::string& data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::string token_event(int index) {
  return chunked(fmt::format(
      "data: {{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{{"
      "\"index\":0,\"delta\":{{\"content\":\"tok{} \"}},\"finish_reason\":null}}]}}\n\n",
      index));
}

// When things happened, noted from any thread.
class Arrivals {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(times_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// Answers every request on a connection with a chat-completions event stream of `tokens`
// tokens, one every `interval`, then a usage chunk and [DONE]; keeps the connection alive.
asio::awaitable<void> serve_model(asio::ip::tcp::socket socket, int tokens,
                                  Clock::duration interval, Arrivals& arrivals) {
  asio::streambuf buffer;
  asio::steady_timer timer(socket.get_executor());
  try {
    while (true) {
      const std::size_t head_end =
          co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
      arrivals.note();
      std::string head(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + static_cast<long>(head_end));
      buffer.consume(head_end);
      std::size_t length = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (const auto at = lower.find("content-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 15));
      }
      if (buffer.size() < length) {
        co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                  asio::use_awaitable);
      }
      buffer.consume(length);
      co_await asio::async_write(
          socket,
          asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n")),
          asio::use_awaitable);
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < tokens; ++i) {
        timer.expires_at(start + interval * i);
        co_await timer.async_wait(asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(token_event(i)), asio::use_awaitable);
      }
      const std::string tail =
          chunked(fmt::format("data: {{\"choices\":[{{\"index\":0,\"delta\":{{}},"
                              "\"finish_reason\":\"stop\"}}],\"usage\":{{\"prompt_tokens\":10,"
                              "\"completion_tokens\":{},\"total_tokens\":{}}}}}\n\n",
                              tokens, tokens + 10)) +
          chunked("data: [DONE]\n\n") + "0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(tail), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The node closed the connection.
  }
}

// The model service: one event loop per thread, each serving the connections the acceptor
// hands it in turn, so that thousands of paced streams do not share one scheduler's lock.
class ModelService {
 public:
  ModelService(int tokens, int rate, int threads)
      : contexts_(static_cast<std::size_t>(threads)),
        acceptor_(contexts_.front(), {asio::ip::make_address("127.0.0.1"), 0}),
        tokens_(tokens),
        interval_(std::chrono::microseconds(1'000'000 / rate)) {
    asio::co_spawn(contexts_.front(), accept(), asio::detached);
    for (asio::io_context& context : contexts_) {
      works_.emplace_back(asio::make_work_guard(context));
      threads_.emplace_back([&context] { context.run(); });
    }
  }
  ~ModelService() {
    for (asio::io_context& context : contexts_) context.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  // When each request came, since the last call.
  std::vector<Clock::time_point> take_arrivals() { return arrivals_.take(); }
  std::string base_url() const {
    return fmt::format("http://127.0.0.1:{}/v1", acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> accept() {
    for (std::size_t next = 0;; next = (next + 1) % contexts_.size()) {
      asio::io_context& context = contexts_[next];
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(context, asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(context, serve_model(std::move(socket), tokens_, interval_, arrivals_),
                     asio::detached);
    }
  }

  std::deque<asio::io_context> contexts_;
  asio::ip::tcp::acceptor acceptor_;
  int tokens_;
  Clock::duration interval_;
  Arrivals arrivals_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works_;
  std::vector<std::thread> threads_;
};

// --- The node ------------------------------------------------------------------------------

double cpu_seconds(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; rest >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A count that threads bring down and one thread waits on.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) done_.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_;
};

// One session's watcher: ready once the stream stands, finished at the reply's end.
class Watcher final : public grpc::ClientReadReactor<events::SessionMessagePartEvent> {
 public:
  Watcher(GatewayService::Stub& stub, const std::string& session, Latch& ready, Latch& finished)
      : ready_(ready), finished_(finished) {
    context_.set_deadline(std::chrono::system_clock::now() + 600s);
    request_.set_ns(kNs);
    request_.set_agent(kAgent);
    request_.set_session_id(session);
    stub.async()->StreamSessionParts(&context_, &request_, this);
    StartRead(&event_);
    StartCall();
  }

  void OnReadInitialMetadataDone(bool) override { ready_.count_down(); }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    const Clock::time_point now = Clock::now();
    if (event_.kind() == 1)
      delivery_us.push_back(static_cast<double>(util::now_micros() - event_.timestamp()));
    if (!first_part && event_.kind() == 1 && event_.part().part_type() == 1) first_part = now;
    if (event_.kind() == 2 || event_.kind() == 3) {
      failed = event_.kind() == 3;
      end = now;
      finished_.count_down();
      context_.TryCancel();
      return;
    }
    StartRead(&event_);
  }

  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    closed_.notify_all();
  }

  void wait_closed() {
    std::unique_lock lock(mutex_);
    closed_.wait_for(lock, 60s, [this] { return done_; });
  }

  Clock::time_point sent{};
  std::optional<Clock::time_point> first_part;
  std::optional<Clock::time_point> end;
  std::vector<double> delivery_us;
  bool failed = false;

 private:
  Latch& ready_;
  Latch& finished_;
  grpc::ClientContext context_;
  gateway::StreamSessionPartsRequest request_;
  events::SessionMessagePartEvent event_;
  std::mutex mutex_;
  std::condition_variable closed_;
  bool done_ = false;
};

struct Result {
  std::string binary;
  int turns = 0;
  int failed = 0;
  double cpu_ms_per_turn = 0;
  double cores = 0;
  double wall_s = 0;
  double first_p50 = 0, first_p99 = 0;  // ms
  double asked_p50 = 0, asked_p99 = 0;  // ms
  double part_p50 = 0, part_p99 = 0;    // ms
};

double quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
}

Result run_one(const std::string& binary, const Options& options, ModelService& model) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "data");
  const fs::path config = dir.path() / "kovra.yaml";
  std::ofstream(config) << testing::fake_model_node_config(model.base_url());
  const std::uint16_t port = testing::free_port();
  const std::string address = fmt::format("127.0.0.1:{}", port);
  const std::string concurrency = std::to_string(options.streams);
  testing::ChildProcess node(testing::node_binary_options(
      binary,
      {{"KOVRA_CONFIG_PATH", config.string()},
       {"GRPC_ADDR", address},
       {"GATEWAY_UI_ADDR", fmt::format("127.0.0.1:{}", testing::free_port())},
       {"KOVRA_WORKER_SESSION_CONCURRENCY", concurrency},
       {"KOVRA_WORKER_NAMESPACE_CONCURRENCY", concurrency},
       {"KOVRA_LOG", "warn,kovra_node=info"},
       {"OPENAI_BASE_URL", std::nullopt},
       {"NOVITA_BASE_URL", std::nullopt}},
      dir.path()));
  if (!node.wait_for_stdout("gRPC Gateway listening on:", kStartLimit) ||
      !testing::connects_within(port, kStartLimit)) {
    throw std::runtime_error("the node did not start: " + node.stdout_text() + node.stderr_text());
  }
  if (!node.wait_for_stdout("session_dispatch", kStartLimit)) {
    throw std::runtime_error("the node's worker did not start: " + node.stdout_text());
  }

  std::vector<std::unique_ptr<GatewayService::Stub>> stubs;
  for (int i = 0; i * kStreamsPerChannel < options.streams; ++i) {
    grpc::ChannelArguments arguments;
    arguments.SetInt("kovra.bench.channel", i);  // one connection per channel
    stubs.push_back(GatewayService::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments)));
  }
  {
    grpc::ClientContext context;
    gateway::AgentResponse agent;
    if (!stubs[0]
             ->CreateAgent(&context, testing::fake_model_agent_request(kNs, kAgent, "Answer."),
                           &agent)
             .ok()) {
      throw std::runtime_error("CreateAgent failed");
    }
  }
  std::vector<std::string> sessions;
  for (int i = 0; i < options.streams; ++i) {
    grpc::ClientContext context;
    gateway::CreateSessionRequest request;
    request.set_ns(kNs);
    request.set_agent(kAgent);
    gateway::SessionResponse session;
    if (!stubs[i / kStreamsPerChannel]->CreateSession(&context, request, &session).ok()) {
      throw std::runtime_error("CreateSession failed");
    }
    sessions.push_back(session.session_id());
  }

  Latch ready(options.streams), finished(options.streams);
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < options.streams; ++i) {
    watchers.push_back(
        std::make_unique<Watcher>(*stubs[i / kStreamsPerChannel], sessions[i], ready, finished));
  }
  if (!ready.wait(120s)) throw std::runtime_error("the watchers did not stand");

  struct Send {
    grpc::ClientContext context;
    gateway::SendMessageRequest request;
    gateway::SendMessageResponse response;
  };
  std::vector<std::unique_ptr<Send>> sends;
  std::atomic<int> refused = 0;
  Arrivals answered;
  // For a profiler to attach to the node for the streaming phase only.
  std::fprintf(stderr, "stream_load: node %d streams now\n", static_cast<int>(node.pid()));
  const double cpu_before = cpu_seconds(node.pid());
  (void)model.take_arrivals();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < options.streams; ++i) {
    auto send = std::make_unique<Send>();
    send->context.set_deadline(std::chrono::system_clock::now() + 300s);
    send->request.set_ns(kNs);
    send->request.set_agent(kAgent);
    send->request.set_session_id(sessions[i]);
    send->request.set_message("Tell me something.");
    watchers[i]->sent = Clock::now();
    stubs[i / kStreamsPerChannel]->async()->SendMessage(&send->context, &send->request,
                                                        &send->response,
                                                        [&refused, &answered](grpc::Status status) {
                                                          answered.note();
                                                          if (!status.ok()) ++refused;
                                                        });
    sends.push_back(std::move(send));
  }
  const Clock::time_point sent_all = Clock::now();
  const bool all = finished.wait(600s);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(node.pid()) - cpu_before;

  Result result{.binary = binary};
  std::vector<double> first, delivery;
  for (const auto& watcher : watchers) {
    if (!watcher->end) continue;
    ++result.turns;
    if (watcher->failed) ++result.failed;
    if (watcher->first_part) {
      first.push_back(
          std::chrono::duration<double, std::milli>(*watcher->first_part - watcher->sent).count());
    }
    for (double us : watcher->delivery_us) delivery.push_back(us / 1000.0);
  }
  result.failed += refused;
  result.wall_s = wall;
  result.cpu_ms_per_turn = result.turns ? cpu * 1000.0 / result.turns : 0;
  result.cores = cpu / wall;
  std::vector<double> asked;
  for (const Clock::time_point at : model.take_arrivals()) {
    asked.push_back(std::chrono::duration<double, std::milli>(at - start).count());
  }
  std::vector<double> answers;
  for (const Clock::time_point at : answered.take()) {
    answers.push_back(std::chrono::duration<double, std::milli>(at - start).count());
  }
  std::fprintf(stderr, "sends issued in %.1f ms; SendMessage answered p50 %.1f p99 %.1f ms\n",
               std::chrono::duration<double, std::milli>(sent_all - start).count(),
               quantile(answers, 0.5), quantile(answers, 0.99));
  result.asked_p50 = quantile(asked, 0.50);
  result.asked_p99 = quantile(asked, 0.99);
  result.first_p50 = quantile(first, 0.50);
  result.first_p99 = quantile(first, 0.99);
  result.part_p50 = quantile(delivery, 0.50);
  result.part_p99 = quantile(delivery, 0.99);
  if (!all)
    std::fprintf(stderr, "%s: only %d of %d turns ended\n", binary.c_str(), result.turns,
                 options.streams);
  for (const auto& watcher : watchers) watcher->wait_closed();
  node.send_signal(SIGINT);
  (void)node.wait(60s);
  return result;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return std::stoi(argv[++i]);
    };
    if (arg == "--streams") {
      options.streams = value();
    } else if (arg == "--tokens") {
      options.tokens = value();
    } else if (arg == "--rate") {
      options.rate = value();
    } else if (arg == "--rounds") {
      options.rounds = value();
    } else if (arg == "--model-threads") {
      options.model_threads = value();
    } else {
      options.binaries.push_back(arg);
    }
  }
  if (options.binaries.empty()) options.binaries.push_back(KOVRA_NODE_BINARY);
  if (options.streams <= 0 || options.tokens <= 0 || options.rate <= 0 || options.rounds <= 0 ||
      options.model_threads <= 0) {
    throw std::runtime_error("counts must be positive");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
    ModelService model(options.tokens, options.rate, options.model_threads);
    std::printf("%d streams, %d tokens at %d tokens/s\n", options.streams, options.tokens,
                options.rate);
    std::printf("%-40s %5s %6s %8s %13s %6s %10s %10s %10s %10s %10s %10s\n", "binary", "round",
                "turns", "failed", "cpu_ms/turn", "cores", "asked_p50", "asked_p99", "first_p50",
                "first_p99", "part_p50", "part_p99");
    for (int round = 1; round <= options.rounds; ++round) {
      for (const std::string& binary : options.binaries) {
        const Result r = run_one(binary, options, model);
        std::printf(
            "%-40s %5d %6d %8d %13.2f %6.2f %8.1fms %8.1fms %8.1fms %8.1fms %8.1fms %8.1fms\n",
            r.binary.c_str(), round, r.turns, r.failed, r.cpu_ms_per_turn, r.cores, r.asked_p50,
            r.asked_p99, r.first_p50, r.first_p99, r.part_p50, r.part_p99);
        std::fflush(stdout);
      }
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stream_load: %s\n", error.what());
    return 1;
  }
}
