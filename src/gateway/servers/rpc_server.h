#pragma once

// The gateway's gRPC server: gRPC and gRPC-web on one port, the layers from the outside in —
// CORS, gRPC-web, the authentication interceptor, the method table, the handlers.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/filters/auth.h"
#include "gateway/filters/cors.h"
#include "gateway/gateway.h"
#include "gateway/grpc/dispatch.h"
#include "gateway/grpc/method_table.h"
#include "gateway/http/limits.h"
#include "gateway/http/listener.h"
#include "gateway/http/server_call.h"
#include "util/async.h"
#include "util/cancellation.h"

namespace kovra::gateway {

// A numeric socket address: "192.0.2.1:50051" or "[2001:db8::1]:50051". Host names are refused.
// Throws kovra::Error naming the text.
boost::asio::ip::tcp::endpoint parse_socket_address(std::string_view text);

// "0.0.0.0:50051", "[::1]:50051".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

// Every method of the service whose handler exists, each entry holding a share of `gateway`.
std::shared_ptr<grpc::MethodTable> gateway_method_table(std::shared_ptr<const Gateway> gateway);

// The whole call path of the port around `table`, checked with `config`, its calls dispatched
// under `settings`, behind the CORS layer of `cors`.
http::CallHandler rpc_call_handler(std::shared_ptr<const grpc::MethodTable> table,
                                   filters::AuthConfig config, grpc::DispatchSettings settings = {},
                                   filters::CorsPolicy cors = {});

// The interceptor's settings for `gateway`: its AuthConfig, or one of AuthMode::kNone when it
// has none.
filters::AuthConfig interceptor_config(const Gateway& gateway);

// Runs the gRPC server of `gateway` on `addr`, its connections bounded by `limits` and its calls
// by `settings`, until `shutdown` is cancelled, then stops accepting, lets the open calls finish
// and returns. The address must be numeric; it is printed ("gRPC Gateway listening on: ...") once
// the port is bound. While `gateway` authenticates no call, browsers of other origins than the
// port's own and `gateway.cors_allowed_origins` are refused, and so are requests naming another
// host than loopback when the address is a loopback one (filters/browser_access.h). Throws
// kovra::Error: the address error as it is, a bind or serving failure as
// "gRPC server failed: <cause>". `shared_slots`: see http::Listener::serve.
boost::asio::awaitable<void> start_rpc_server_with_shutdown(
    Gateway gateway, std::string addr, util::CancellationToken shutdown, http::Limits limits = {},
    grpc::DispatchSettings settings = {},
    std::shared_ptr<util::AsyncSemaphore> shared_slots = nullptr);

// The same on a port bound already: `listener`, bound to `addr` (the text whose host the
// browser checks compare with). Throws a serving failure as "gRPC server failed: <cause>".
boost::asio::awaitable<void> start_rpc_server_with_shutdown(
    Gateway gateway, http::Listener listener, std::string addr, util::CancellationToken shutdown,
    http::Limits limits = {}, grpc::DispatchSettings settings = {},
    std::shared_ptr<util::AsyncSemaphore> shared_slots = nullptr);

}  // namespace kovra::gateway
