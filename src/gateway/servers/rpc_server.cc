/*
 * Takes an address text to a serving gRPC port. Of the two overloads of
 * start_rpc_server_with_shutdown, the first parses and binds, then gives its listener to the
 * second, which builds the method table, the interceptor and the CORS policy from one shared
 * Gateway and serves until shutdown. A malformed address leaves with its own message, while bind
 * and serving failures get the "gRPC server failed: " prefix.
 */
#include "gateway/servers/rpc_server.h"

#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "gateway/filters/cors.h"
#include "gateway/grpc/grpc_web.h"
#include "gateway/grpc/service.h"
#include "gateway/handlers/methods.h"
#include "gateway/http/listener.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/socket_address.h"

namespace kovra::gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint parse_socket_address(std::string_view text) {
  const auto invalid = [&] { return Error("invalid socket address syntax: \"{}\"", text); };
  const std::optional<util::HostPort> parts = util::split_host_port(text);
  if (!parts) throw invalid();
  const std::string_view host = parts->host;
  const std::string_view port_text = parts->port;
  // IPv6 needs brackets.
  if (!parts->bracketed && host.find(':') != std::string_view::npos) throw invalid();
  std::uint16_t port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port must be digits to the end: "65536" overflows std::uint16_t and sets an error, a sign
  // as in "-1" or "+80" is no digit to from_chars, and "80x" parses as 80 but stops before the
  // end.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size()) {
    throw invalid();
  }
  boost::system::error_code parse_error;
  const asio::ip::address address = asio::ip::make_address(std::string(host), parse_error);
  if (parse_error || parts->bracketed != address.is_v6()) throw invalid();
  return {address, port};
}

std::string format_socket_address(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  // The brackets keep the address's colons apart from the port's, so the result can be parsed
  // again.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::shared_ptr<grpc::MethodTable> gateway_method_table(std::shared_ptr<const Gateway> gateway) {
  auto table = std::make_shared<grpc::MethodTable>();
  handlers::add_namespace_methods(*table, gateway);
  handlers::add_session_methods(*table, gateway);
  handlers::add_channel_methods(*table, gateway);
  handlers::add_agent_methods(*table, gateway);
  handlers::add_agent_template_methods(*table, gateway);
  handlers::add_knowledge_methods(*table, gateway);
  handlers::add_channel_message_methods(*table, gateway);
  handlers::add_mcp_server_methods(*table, gateway);
  handlers::add_mcp_binding_methods(*table, gateway);
  // The earlier calls copy the pointer and this one moves it, so it has to stay last: a call added
  // below would pass a null gateway.
  handlers::add_schedule_methods(*table, std::move(gateway));
  return table;
}

http::CallHandler rpc_call_handler(std::shared_ptr<const grpc::MethodTable> table,
                                   filters::AuthConfig config, grpc::DispatchSettings settings,
                                   filters::CorsPolicy cors) {
  // Held by a shared pointer, so copies of the check below use one interceptor.
  auto interceptor = std::make_shared<const filters::KovraAuthInterceptor>(std::move(config));
  grpc::Interceptor check = [interceptor](const grpc::Metadata& metadata,
                                          grpc::Extensions& extensions) {
    return interceptor->call(metadata, extensions);
  };
  // CORS is outermost, so a preflight, which carries no token, is answered before the interceptor
  // could refuse it.
  return filters::cors_layer(
      grpc::grpc_web_layer(grpc::service_handler(std::move(table), std::move(check), settings)),
      std::move(cors));
}

filters::AuthConfig interceptor_config(const Gateway& gateway) {
  return gateway.auth.value_or(filters::AuthConfig{});
}

asio::awaitable<void> start_rpc_server_with_shutdown(
    Gateway gateway, std::string addr, util::CancellationToken shutdown, http::Limits limits,
    grpc::DispatchSettings settings, std::shared_ptr<util::AsyncSemaphore> shared_slots) {
  const tcp::endpoint endpoint = parse_socket_address(addr);
  // Declared outside the try so that the try covers the bind alone: the other overload prefixes
  // serving failures itself, and catching them here would add the prefix twice.
  std::optional<http::Listener> listener;
  try {
    listener.emplace(http::Listener::bind(co_await asio::this_coro::executor, endpoint));
  } catch (const std::exception& error) {
    throw Error("gRPC server failed: {}", error.what());
  }
  co_await start_rpc_server_with_shutdown(std::move(gateway), std::move(*listener), std::move(addr),
                                          std::move(shutdown), limits, settings,
                                          std::move(shared_slots));
}

asio::awaitable<void> start_rpc_server_with_shutdown(
    Gateway gateway, http::Listener listener, std::string addr, util::CancellationToken shutdown,
    http::Limits limits, grpc::DispatchSettings settings,
    std::shared_ptr<util::AsyncSemaphore> shared_slots) {
  // Read from the socket, not from `addr`: for port 0 this gives the port the kernel picked.
  const tcp::endpoint endpoint = listener.local_endpoint();
  telemetry::print_notice("gRPC Gateway listening on: " + format_socket_address(endpoint));

  auto shared = std::make_shared<const Gateway>(gateway.clone_internal());
  // Access is judged by the address really bound and by the host as written in `addr`. That text
  // has to split into host and port, which the overload above has ensured by parsing it.
  filters::CorsPolicy cors{
      .access = filters::browser_access(shared->auth, shared->cors_allowed_origins,
                                        endpoint.address(), util::split_host_port(addr)->host),
      .refusal = filters::CorsRefusal::grpc};
  http::CallHandler handler = rpc_call_handler(
      gateway_method_table(shared), interceptor_config(*shared), settings, std::move(cors));
  try {
    co_await listener.serve(std::move(handler), std::move(shutdown), limits,
                            std::move(shared_slots));
  } catch (const std::exception& error) {
    throw Error("gRPC server failed: {}", error.what());
  }
}

}  // namespace kovra::gateway
