// The node's process entry: logging, the configuration, the control plane, the worker's
// subscriptions and the gateway's gRPC and chat servers, started in that order; then the wait for a
// stop signal (or for a server or subscription to stop) and the orderly shutdown.

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "bin/node/configuration_warnings.h"
#include "bin/node/shutdown.h"
#include "bin/node/startup.h"
#include "bin/node/subscriptions.h"
#include "config/loader.h"
#include "config/secrets/resolve.h"
#include "connectors/mcp/client.h"
#include "control/assembly.h"
#include "control/scheduler/factory.h"
#include "gateway/gateway.h"
#include "gateway/servers/chat_server.h"
#include "gateway/servers/rpc_server.h"
#include "gateway/streaming/session_stream_hub.h"
#include "profiling/profiling.h"
#include "security/jwt.h"
#include "sessions/lock_holders.h"
#include "telemetry/log.h"
#include "telemetry/setup/telemetry.h"
#include "util/cancellation.h"
#include "util/error.h"
#include "util/json.h"
#include "util/runtime.h"
#include "util/uuid.h"
#include "worker/event_handler.h"
#include "worker/history_digests.h"
#include "worker/node_liveness.h"

namespace kovra {
namespace {

namespace asio = boost::asio;
using config::proto::KovraConfig;

constinit telemetry::LogTarget kLog{"kovra_node"};

asio::awaitable<std::string> resolve_secret(const config::Secret& secret) {
  co_return co_await config::secrets::resolve(secret);
}

std::shared_ptr<const worker::WorkerEventHandler> worker_handler(
    std::shared_ptr<const control::ControlPlane> control_plane,
    std::shared_ptr<const KovraConfig> config,
    std::shared_ptr<const worker::SchedulerRequestAuthenticator> scheduler_auth,
    std::optional<std::string> stdio_refusal, knowledge::KnowledgeLimits knowledge_limits,
    util::CancellationToken shutdown) {
  // Stdio MCP servers are started without the node's credentials and the variables its
  // configuration's secrets are read from, and not at all while `stdio_refusal` is set.
  worker::TurnToolKinds kinds = worker::TurnToolKinds::standard();
  kinds.mcp_client = connectors::mcp::make_mcp_tool_client(
      node::mcp_client_settings(*config, std::move(stdio_refusal)));
  kinds.knowledge_limits = knowledge_limits;
  return std::make_shared<const worker::WorkerEventHandler>(
      std::move(control_plane), std::move(config), std::move(scheduler_auth),
      worker::WorkerServices{
          .tool_kinds = std::move(kinds),
          .shutdown = std::move(shutdown),
          .store_retry = node::store_write_retry(),
          .turn_limits = node::turn_limits(),
          .runtime = node::runtime_settings(),
          .history_digests = std::make_shared<worker::HistoryDigests>(node::history_cache_limits()),
          .token_interval = worker::token_publish_interval()});
}

// The listener of a port, bound before its server starts: an address that cannot be used ends
// the start with the port, the address and the variable it comes from. `numeric`: the address
// must be a numeric one (the gRPC port's); else a host name is resolved (the chat port's).
asio::awaitable<gateway::http::Listener> bind_port(std::string_view port,
                                                   const std::string& address, const char* variable,
                                                   bool numeric) {
  std::optional<Error> failure;
  try {
    if (numeric) {
      co_return gateway::http::Listener::bind(co_await asio::this_coro::executor,
                                              gateway::parse_socket_address(address));
    }
    co_return co_await gateway::bind_chat_listener(address);
  } catch (const std::exception& error) {
    failure.emplace(
        fmt::format("{} {} ({}) cannot be bound: {}", port, address, variable, error.what()));
  }
  throw *failure;
}

// Which file the configuration came from, as an absolute path (the data directories in it are
// resolved against its folder), and the model providers it names; never their settings.
void log_loaded_configuration(const std::string& path, const KovraConfig& config) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  KOVRA_INFO(
      kLog, "Loaded configuration",
      telemetry::quoted("file", error ? path : absolute.lexically_normal().string()),
      telemetry::field("providers", fmt::format("[{}]", fmt::join(config.provider_order, ", "))));
}

// Everything from loading the configuration to the end of the orderly shutdown, which ends
// with the INFO event "Node stopped" once the store is closed.
asio::awaitable<void> run(util::Runtime& runtime, std::uint64_t open_files) {
  std::vector<std::string> unknown_keys;
  auto load = [&unknown_keys] {
    std::string path = config::find_config_path("");
    KovraConfig loaded = config::load_config_file("", path, &unknown_keys);
    return std::pair(std::move(path), std::move(loaded));
  };
  auto [config_path, loaded] = co_await util::run_blocking(runtime.blocking_pool(), load);
  log_loaded_configuration(config_path, loaded);
  node::warn_about_configuration(loaded, unknown_keys);
  const auto config = std::make_shared<const KovraConfig>(std::move(loaded));
  control::ControlPlaneServices services;
  control::ControlPlane plane =
      co_await control::build_control_plane(runtime, *config, std::move(services));
  KOVRA_INFO(
      kLog, "Scheduler backend in use",
      telemetry::field("backend", control::scheduler::scheduler_backend_name(plane.scheduler)));
  // A new id for every process: a restarted node is another holder than the one it replaces.
  plane.node_id = util::new_uuid_v7();
  const auto control_plane = std::make_shared<const control::ControlPlane>(std::move(plane));
  // Cancelled when the node stops: servers, consumers and the turns that are still running.
  const util::CancellationToken root;
  node::NodeTasks tasks;
  std::shared_ptr<gateway::streaming::SessionStreamHub> session_streams;
  // Made just before the servers start, and kept to the end: a stop signal during the shutdown
  // changes nothing.
  std::optional<node::StopSignalListener> stop_signals;
  std::optional<worker::NodeLiveness> liveness;
  util::Task renewals;
  std::exception_ptr outcome;
  try {
    gateway::filters::AuthConfig auth = node::select_auth_config();
    const bool credential_required = gateway::filters::authenticates(auth);
    auto [grpc_address, chat_address] = node::gateway_addresses();
    std::optional<std::string> stdio_refusal =
        node::stdio_server_refusal(auth, grpc_address, chat_address);
    if (std::optional<std::string> warning =
            node::unauthenticated_calls_warning(auth, grpc_address, chat_address)) {
      KOVRA_WARN(kLog, *warning, telemetry::field("grpc_address", grpc_address),
                 telemetry::field("chat_address", chat_address));
    }
    std::vector<std::string> cors_allowed_origins = node::cors_allowed_origins();
    // The knowledge bounds among them serve the gRPC operations and the agents' tools alike.
    const gateway::HandlerLimits handler_limits = node::handler_limits();
    const control::scheduler::SecretResolver resolve = resolve_secret;
    const auto scheduler_auth = std::make_shared<const worker::SchedulerRequestAuthenticator>(
        co_await node::scheduler_request_authenticator(*config, resolve));
    const std::shared_ptr<const worker::WorkerEventHandler> handler =
        worker_handler(control_plane, config, scheduler_auth, stdio_refusal,
                       handler_limits.knowledge, root.child());
    // Said before anything takes a session lock, so that every lock this node holds can be
    // freed with it.
    liveness.emplace(handler, sessions::node_liveness_interval());
    try {
      co_await liveness->announce();
    } catch (...) {
      liveness.reset();  // nothing to leave
      throw;
    }
    renewals = runtime.spawn(liveness->run(root.child()), "node-liveness");
    const std::size_t dispatch_concurrency = node::worker_session_concurrency(runtime.loop_count());
    tasks.consumers = co_await node::spawn_worker_subscriptions(
        control_plane->publisher, handler, root, dispatch_concurrency,
        node::worker_dispatch_fairness(dispatch_concurrency));

    // One hub for the node: every session part stream shares its shard subscriptions.
    gateway::streaming::SessionStreamHubOptions hub_options =
        gateway::streaming::SessionStreamHubOptions::from_env();
    hub_options.session_part_shards = control_plane->session_part_shards;
    for (std::size_t loop = 0; loop < runtime.loop_count(); ++loop) {
      hub_options.shard_executors.push_back(runtime.loop_executor(loop));
    }
    session_streams = std::make_shared<gateway::streaming::SessionStreamHub>(
        control_plane->publisher, runtime.executor(), std::move(hub_options));
    gateway::Gateway gateway(std::move(auth), control_plane->kv, control_plane->publisher,
                             session_streams, control_plane->scheduler, handler_limits);
    gateway.stdio_server_refusal = std::move(stdio_refusal);
    gateway.cors_allowed_origins = std::move(cors_allowed_origins);
    gateway.node_id = control_plane->node_id;
    gateway.configured_providers = config->provider_order;
    gateway.work_pool = &runtime.blocking_pool();
    const gateway::http::Limits port_limits =
        node::grpc_port_limits(open_files, credential_required);
    KOVRA_INFO(kLog, "gRPC port bounds",
               telemetry::field("max_connections", port_limits.max_connections),
               telemetry::field("open_files", open_files));
    stop_signals.emplace(co_await asio::this_coro::executor);
    // Both ports draw on one count of descriptors, so that together they leave the reserve.
    const std::shared_ptr<util::AsyncSemaphore> connection_slots =
        node::shared_connection_slots(open_files);
    gateway::ChatServerOptions chat_options =
        node::chat_port_options(open_files, credential_required);
    chat_options.shared_slots = connection_slots;
    gateway::http::Listener grpc_listener =
        co_await bind_port("gRPC port", grpc_address, node::kGrpcAddressVariable, true);
    gateway::http::Listener chat_listener =
        co_await bind_port("chat port", chat_address, node::kChatAddressVariable, false);
    tasks.rpc = runtime.spawn(
        gateway::start_rpc_server_with_shutdown(gateway.clone_internal(), std::move(grpc_listener),
                                                std::move(grpc_address), root.child(), port_limits,
                                                node::grpc_dispatch_settings(), connection_slots),
        "rpc");
    tasks.chat = runtime.spawn(gateway::start_http_ui_server_with_shutdown(
                                   std::move(gateway), std::move(chat_listener),
                                   std::move(chat_address), root.child(), std::move(chat_options)),
                               "chat");
    co_await node::wait_and_shutdown(tasks, root, stop_signals->wait());
  } catch (...) {
    outcome = std::current_exception();
  }
  // A start-up step that failed after the consumers started leaves them running; they stop here
  // as the shutdown stops them. After the shutdown everything has ended already. The servers
  // have ended, so no stream watches any more: the shard subscriptions go next, then, last, the
  // control plane they and the consumers used.
  co_await node::stop_started_tasks(tasks, root);
  if (session_streams) co_await session_streams->close();
  // No turn runs any more: the locks this node still holds are messages it will not handle.
  if (renewals.valid()) (void)co_await node::join_with_grace(renewals);
  if (liveness) co_await liveness->leave();
  co_await control::close_control_plane(*control_plane);
  KOVRA_INFO(kLog, "Node stopped");
  if (outcome) std::rethrow_exception(outcome);
}

asio::awaitable<void> async_main(util::Runtime& runtime, std::uint64_t open_files) {
  security::jwt::install_crypto_provider();
  const telemetry::TelemetryGuard telemetry_guard = telemetry::init_from_env("kovra-node");
  profiling::init_cpu_profiler_from_env();
  profiling::init_heap_profiler_from_env();
  KOVRA_INFO(kLog, "Starting Kovra node runtime...");
  co_await run(runtime, open_files);
}

}  // namespace
}  // namespace kovra

int main() {
  // Processes of the node's own user (a stdio MCP server among them) may not read its memory or
  // /proc/<pid>/environ, where the credentials lie, nor attach to it. This also turns core dumps
  // off.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before anything reads JSON, the configuration included.
  kovra::util::set_json_max_depth(kovra::node::json_max_depth());
  // Every connection of the gRPC port is a descriptor: take all the system allows.
  const std::uint64_t open_files = kovra::node::raise_open_file_limit();
  std::optional<kovra::util::Runtime> runtime;
  try {
    runtime.emplace(kovra::node::runtime_options());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    std::abort();
  }
  try {
    runtime->block_on(kovra::async_main(*runtime, open_files));
  } catch (const std::exception& error) {
    const std::string report = "Error: " + kovra::error_report(error) + "\n";
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}
