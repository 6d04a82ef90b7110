/*
 * Binds the chat port and serves the chat route on it until shutdown. The overload that takes only
 * an address binds a listener and passes it to the other one, which builds the router, wraps it in
 * the CORS layer when browser access is confined, and runs the listener. Bind errors surface
 * before that serving step, so they don't carry its error prefix.
 */
#include "gateway/servers/chat_server.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "gateway/filters/cors.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/socket_address.h"

namespace kovra::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constinit telemetry::LogTarget kLog{"kovra::gateway"};

// The host and port texts of "host:port" or "[v6]:port".
std::pair<std::string, std::string> split_host_port(std::string_view addr) {
  // The parsed parts are copied into strings of their own, so the result doesn't depend on the
  // address text staying alive.
  const std::optional<util::HostPort> parts = util::split_host_port(addr);
  if (!parts) throw Error("invalid socket address: \"{}\"", addr);
  return {std::string(parts->host), std::string(parts->port)};
}

}  // namespace

asio::awaitable<http::Listener> bind_chat_listener(std::string addr) {
  const auto [host, port] = split_host_port(addr);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::resolver::results_type resolved;
  std::optional<Error> failure;
  try {
    // numeric_service makes the resolver take the port as a number, without looking up service
    // names: "localhost:8080" is accepted, "localhost:http" is not.
    resolved = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                               asio::use_awaitable);
  } catch (const boost::system::system_error& error) {
    failure.emplace(error.code().message());
  }
  if (failure) throw *failure;
  // Guarantees at least one pass through the loop below, which either returns or sets failure; the
  // final throw relies on that.
  if (resolved.empty()) throw Error("invalid input: \"{}\" resolves to no address", addr);
  for (auto entry = resolved.begin(); entry != resolved.end(); ++entry) {
    try {
      co_return http::Listener::bind(executor, entry->endpoint());
    } catch (const Error& error) {
      // Overwritten on each failed address: if two addresses both fail to bind, the caller sees
      // the second error.
      failure = error;
    }
  }
  throw *failure;
}

asio::awaitable<void> start_http_ui_server_with_shutdown(Gateway gateway, std::string addr,
                                                         util::CancellationToken shutdown,
                                                         ChatServerOptions options) {
  // Passes a copy of addr, because the text is still needed for the log line and the browser
  // checks.
  http::Listener listener = co_await bind_chat_listener(addr);
  co_await start_http_ui_server_with_shutdown(std::move(gateway), std::move(listener),
                                              std::move(addr), std::move(shutdown),
                                              std::move(options));
}

asio::awaitable<void> start_http_ui_server_with_shutdown(Gateway gateway, http::Listener listener,
                                                         std::string addr,
                                                         util::CancellationToken shutdown,
                                                         ChatServerOptions options) {
  KOVRA_INFO(kLog, "Gateway UI HTTP listening on " + addr);
  auto shared = std::make_shared<const Gateway>(gateway.clone_internal());
  http::CallHandler router = chat::http_ui_router(shared, std::move(options.chat));
  // Takes both the address really bound and the host as written: for "localhost:8080" that is a
  // loopback address and the text "localhost". The listener is asked before it starts serving, and
  // a malformed addr throws here without the serving prefix.
  filters::BrowserAccess access =
      filters::browser_access(shared->auth, shared->cors_allowed_origins,
                              listener.local_endpoint().address(), split_host_port(addr).first);
  // confined is read before access is moved into the layer. When it is unset, the router is served
  // bare.
  if (access.confined) {
    router = filters::cors_layer(
        std::move(router), {.access = std::move(access), .refusal = filters::CorsRefusal::json});
  }
  try {
    co_await listener.serve(std::move(router), std::move(shutdown), options.limits,
                            std::move(options.shared_slots));
  } catch (const Error& error) {
    // Rethrows with the prefix while keeping the cause's text. Exceptions of types other than
    // Error pass through unchanged.
    throw Error("Gateway UI HTTP server failed: {}", error.what());
  }
}

}  // namespace kovra::gateway
