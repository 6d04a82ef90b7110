// Unary gRPC calls over loopback, driven by h2load (Debian's nghttp2-client) in bounded runs,
// side by side in one run:
//
//   Gateway/kovra_get_namespace   the node's gRPC port (the whole call path: CORS, gRPC-web
//                                 check, interceptor, dispatch) on GetNamespace, reading the
//                                 namespace from the SQLite store
//   Gateway/grpc_cpp_fixed        a stock gRPC C++ 1.51 async server (grpc_cpp_server)
//                                 answering GetNamespace with the same message from memory
//   Gateway/kovra_fixed           the node's port on a bench-only method that answers that
//                                 message from memory: the port's own cost, without the store
//   Gateway/h2o_static            Debian's h2o 2.2 (the h2o package) serving the response frame of
//                                 that message as a static file: the floor of a tuned HTTP/2
//                                 server answering from memory. Its file handler answers GET
//                                 only, so h2load fetches the file without a request body or
//                                 gRPC headers; without h2o on the PATH the case is skipped
//   Gateway/kovra_get_namespace_jwt
//                                 GetNamespace on a second port of the node whose gateway takes
//                                 HS256 tokens: every call carries an unscoped bearer token, so
//                                 the difference to kovra_get_namespace is what verifying the
//                                 token and checking its scope cost
//
// Each case runs h2load once, for kSeconds after a warm-up of kWarmUpSeconds: 1, 16 or 64 clients
// with one connection and one stream at a time each (clients:N/streams:1), 16 clients with 10
// concurrent streams each (clients:16/streams:10), or one connection with 64 concurrent streams
// (clients:1/streams:64). The servers take turns case by case, and the
// whole set runs kRounds times (round:N), so that what the machine does meanwhile weighs on all of
// them alike; compare medians over the rounds. Counters: requests per second and the p50 / p99
// request latency in microseconds, from h2load's per-request log. The node's runtime, the gRPC
// C++ server and h2o use the same number of threads (the machine's cores); h2load runs up to
// kClientThreads threads of its own.
//
// To profile the node under one case, record the bench process while that case runs, e.g.
//   gateway_bench --benchmark_filter='kovra_get_namespace/clients:16/streams:1/round:1' &
//   sleep 1.5; perf record -g -p $! -- sleep 3

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address.hpp>

#include "codec/codec.h"
#include "control/kv/identifiers.h"
#include "control/kv/sqlite/sqlite_store.h"
#include "gateway/filters/auth.h"
#include "gateway/gateway.h"
#include "gateway/http/listener.h"
#include "gateway/servers/rpc_server.h"
#include "kovra/gateway/resources.pb.h"
#include "security/jwt.h"
#include "testing/h2_client.h"
#include "util/cancellation.h"
#include "util/runtime.h"
#include "util/task.h"
#include "util/time.h"

namespace {

namespace asio = boost::asio;
using namespace kovra;

constexpr int kSeconds = 3;
// Every case runs this many times, one round after another; compare the medians.
constexpr int kRounds = 3;
constexpr int kWarmUpSeconds = 1;
constexpr int kClientThreads = 4;
constexpr std::string_view kJwtSecret = "gateway-bench-secret";

// The HS256 mode of the JWT port.
gateway::filters::AuthConfig jwt_config() {
  gateway::filters::AuthConfig config;
  config.mode = gateway::filters::AuthMode::kJwt;
  config.jwt_secret = std::string(kJwtSecret);
  return config;
}

// The "authorization" value of every call on the JWT port: a token without scope claims, valid
// for a day.
std::string jwt_authorization() {
  const std::int64_t exp = kovra::util::now_micros() / 1'000'000 + 86400;
  return "Bearer " +
         security::jwt::sign_hs256(
             R"({"sub":"bench","aud":"kovra","exp":)" + std::to_string(exp) + "}", kJwtSecret);
}

gateway::NamespaceResponse fixed_response() {
  gateway::NamespaceResponse response;
  response.set_name("bench");
  (*response.mutable_labels())["team"] = "perf";
  return response;
}

// One uncompressed gRPC frame of `message` (shorter than 256 bytes).
std::string grpc_frame(const google::protobuf::Message& message) {
  const std::string bytes = codec::encode_to_vec(message);
  std::string frame(5, '\0');
  frame[4] = static_cast<char>(bytes.size());
  return frame + bytes;
}

// The body h2load sends: one gRPC frame of GetNamespaceRequest{name: "bench"}.
std::string request_frame_file() {
  gateway::GetNamespaceRequest request;
  request.set_name("bench");
  const auto path = std::filesystem::temp_directory_path() / "kovra-bench-getns.bin";
  std::ofstream(path, std::ios::binary) << grpc_frame(request);
  return path.string();
}

// The node's port, in this process, with `auth` as its gateway's scheme (none: no credentials).
class NodeServer {
 public:
  explicit NodeServer(std::optional<gateway::filters::AuthConfig> auth = std::nullopt)
      : runtime_(util::RuntimeOptions{}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("kovra-gateway-bench-" + std::to_string(::getpid()) + (auth ? "-auth" : ""));
    std::filesystem::create_directories(dir_);
    auto store = runtime_.block_on(control::kv::sqlite::SqliteKvStore::create(
        runtime_, control::kv::sqlite_url_for_path(dir_ / "kv.sqlite"), "kovra_kv_store"));
    auto state = std::make_shared<const gateway::Gateway>(auth, store);
    std::shared_ptr<gateway::grpc::MethodTable> table = gateway::gateway_method_table(state);
    // The namespace GetNamespace reads, made by the node's own CreateNamespace.
    gateway::grpc::ErasedRequest create;
    if (auth) create.metadata.add("authorization", jwt_authorization());
    auto message = std::make_unique<gateway::CreateNamespaceRequest>();
    message->set_name("bench");
    (*message->mutable_labels())["team"] = "perf";
    create.message = std::move(message);
    const gateway::grpc::Method* create_method =
        table->find("/kovra.gateway.GatewayService/CreateNamespace");
    if (!runtime_.block_on(create_method->invoke(std::move(create))).ok()) {
      throw std::runtime_error("cannot create the benchmark's namespace");
    }
    auto fixed = [response =
                      fixed_response()](gateway::grpc::CallRequest<gateway::GetNamespaceRequest>)
        -> asio::awaitable<
            gateway::grpc::Result<gateway::grpc::CallResponse<gateway::NamespaceResponse>>> {
      gateway::grpc::CallResponse<gateway::NamespaceResponse> answer;
      answer.message = response;
      co_return std::move(answer);
    };
    table->add(
        gateway::grpc::unary_method<gateway::GetNamespaceRequest, gateway::NamespaceResponse>(
            "BenchFixed", std::move(fixed)));

    auto listener = std::make_shared<gateway::http::Listener>(gateway::http::Listener::bind(
        runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    port_ = listener->local_endpoint().port();
    auto handler = gateway::rpc_call_handler(std::move(table), gateway::interceptor_config(*state));
    auto serve = [](std::shared_ptr<gateway::http::Listener> listener,
                    gateway::http::CallHandler handler,
                    util::CancellationToken shutdown) -> asio::awaitable<void> {
      co_await listener->serve(std::move(handler), std::move(shutdown));
    };
    task_ =
        runtime_.spawn(serve(std::move(listener), std::move(handler), shutdown_), "bench server");
  }

  ~NodeServer() {
    shutdown_.cancel();
    runtime_.block_on(task_.join_with_grace(std::chrono::seconds(5)));
    std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }

 private:
  util::Runtime runtime_;
  std::filesystem::path dir_;
  util::CancellationToken shutdown_;
  util::Task task_;
  int port_ = 0;
};

// The stock gRPC C++ server as a child process; it stops when its standard input closes.
class GrpcCppServer {
 public:
  GrpcCppServer() {
    // Close-on-exec, so that the child holds no write end of its own standard input: it must see
    // that input close when this object goes.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = KOVRA_GRPC_CPP_SERVER;
    const std::string threads = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(threads.c_str()),
                    nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* reader = ::fdopen(out[0], "r");
    if (reader == nullptr || std::fscanf(reader, "%d", &port_) != 1) {
      throw std::runtime_error("the gRPC C++ server reported no port");
    }
    std::fclose(reader);
  }

  ~GrpcCppServer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// h2o as a child process serving the response frame of fixed_response() at the path of
// GetNamespace. port() is 0 when no h2o is on the PATH.
class H2oServer {
 public:
  H2oServer() {
    if (std::system("command -v h2o >/dev/null 2>&1") != 0) return;
    dir_ =
        std::filesystem::temp_directory_path() / ("kovra-bench-h2o-" + std::to_string(::getpid()));
    const auto folder = dir_ / "root" / "kovra.gateway.GatewayService";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "GetNamespace", std::ios::binary) << grpc_frame(fixed_response());
    const int port = testing::free_port();
    // Started as root, h2o serves as "nobody", who must be able to read the folder.
    std::filesystem::permissions(
        dir_, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
    const auto config = dir_ / "h2o.conf";
    std::ofstream(config) << "listen:\n  host: 127.0.0.1\n  port: " << port
                          << "\nnum-threads: " << std::max(1u, std::thread::hardware_concurrency())
                          << "\nerror-log: " << (dir_ / "error.log").string()
                          << "\nhosts:\n  default:\n    paths:\n      /:\n        file.dir: "
                          << (dir_ / "root").string() << "\n";
    const std::string program = "h2o";
    const std::string config_path = config.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>(config_path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "h2o.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start h2o");
    if (!testing::connects_within(port, std::chrono::seconds(5))) {
      throw std::runtime_error("h2o did not start, see " + log);
    }
    port_ = port;
  }

  ~H2oServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct H2loadRun {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double seconds = 0;
  int failed = 0;
};

// `authorization`: the value of that header on every request (empty: none). `grpc`: POST the
// request frame with gRPC's headers, else GET.
H2loadRun run_h2load(int port, const std::string& method, int clients, int streams,
                     const std::string& authorization, bool grpc) {
  static const std::string body = request_frame_file();
  const auto log = std::filesystem::temp_directory_path() / "kovra-bench-h2load.log";
  std::filesystem::remove(log);
  const std::string command =
      "timeout 300 h2load -D " + std::to_string(kSeconds) +
      " --warm-up-time=" + std::to_string(kWarmUpSeconds) + " -c " + std::to_string(clients) +
      " -t " + std::to_string(std::min(clients, kClientThreads)) + " -m " +
      std::to_string(streams) + " " +
      (grpc ? "-H 'content-type: application/grpc' -H 'te: trailers' -d " + body + " "
            : std::string()) +
      (authorization.empty() ? std::string() : "-H 'authorization: " + authorization + "' ") +
      "--log-file=" + log.string() + " http://127.0.0.1:" + std::to_string(port) +
      "/kovra.gateway.GatewayService/" + method + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run h2load");
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (::pclose(pipe) != 0) throw std::runtime_error("h2load failed:\n" + output);

  H2loadRun run;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("finished in ")) {
      // h2load gives the time in s, ms or us, whichever reads best.
      char unit[4] = {};
      std::sscanf(line.c_str(), "finished in %lf%3[mus], %lf req/s", &run.seconds, unit,
                  &run.requests_per_second);
      if (std::string_view(unit) == "ms") run.seconds /= 1e3;
      if (std::string_view(unit) == "us") run.seconds /= 1e6;
    }
    if (line.starts_with("requests: ")) {
      int total = 0, started = 0, done = 0, succeeded = 0;
      std::sscanf(line.c_str(), "requests: %d total, %d started, %d done, %d succeeded, %d failed",
                  &total, &started, &done, &succeeded, &run.failed);
    }
  }
  std::vector<double> latencies;
  std::ifstream in(log);
  for (long long start = 0, status = 0, duration = 0; in >> start >> status >> duration;) {
    latencies.push_back(static_cast<double>(duration));
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    run.p50_us = latencies[latencies.size() / 2];
    run.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return run;
}

void report(benchmark::State& state, int (*port)(), const std::string& method,
            const std::string& authorization, bool grpc) {
  const int clients = static_cast<int>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  if (port() == 0) {
    state.SkipWithError("h2o is not installed (Debian's h2o package)");
    return;
  }
  for (auto _ : state) {
    const H2loadRun run = run_h2load(port(), method, clients, streams, authorization, grpc);
    if (run.failed != 0) state.SkipWithError("some requests failed");
    state.SetIterationTime(run.seconds);
    state.counters["req_per_s"] = run.requests_per_second;
    state.counters["p50_us"] = run.p50_us;
    state.counters["p99_us"] = run.p99_us;
  }
}

NodeServer& node() {
  static NodeServer server;
  return server;
}

NodeServer& jwt_node() {
  static NodeServer server(jwt_config());
  return server;
}

GrpcCppServer& grpc_cpp() {
  static GrpcCppServer server;
  return server;
}

H2oServer& h2o() {
  static H2oServer server;
  return server;
}

int node_port() { return node().port(); }
int h2o_port() { return h2o().port(); }
int jwt_node_port() { return jwt_node().port(); }
int grpc_cpp_port() { return grpc_cpp().port(); }

// Registers every server for one load shape before the next shape, round after round.
const bool registered = [] {
  const struct {
    const char* name;
    int (*port)();
    const char* method;
    bool jwt;
    bool grpc;
  } servers[] = {
      {"Gateway/kovra_get_namespace", &node_port, "GetNamespace", false, true},
      {"Gateway/grpc_cpp_fixed", &grpc_cpp_port, "GetNamespace", false, true},
      {"Gateway/kovra_fixed", &node_port, "BenchFixed", false, true},
      {"Gateway/h2o_static", &h2o_port, "GetNamespace", false, false},
      {"Gateway/kovra_get_namespace_jwt", &jwt_node_port, "GetNamespace", true, true},
  };
  static const std::string authorization = jwt_authorization();
  const std::pair<int, int> shapes[] = {{1, 1}, {16, 1}, {64, 1}, {16, 10}, {1, 64}};
  for (int round = 1; round <= kRounds; ++round) {
    for (const auto& [clients, streams] : shapes) {
      for (const auto& server : servers) {
        benchmark::RegisterBenchmark(
            server.name,
            [port = server.port, method = std::string(server.method), jwt = server.jwt,
             grpc = server.grpc](benchmark::State& state) {
              report(state, port, method, jwt ? authorization : "", grpc);
            })
            ->ArgNames({"clients", "streams", "round"})
            ->Args({clients, streams, round})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace
