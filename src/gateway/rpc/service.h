#pragma once

// The gRPC service "kovra.gateway.GatewayService" as the transport serves it: routing by path,
// the interceptor every call of the service passes first, the method table, the dispatch.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/rpc/call.h"
#include "gateway/rpc/dispatch.h"
#include "gateway/rpc/method_table.h"
#include "gateway/transport/server_call.h"

namespace kovra::gateway::rpc {

// Checks a call of the service before routing: nullopt lets it through (it may attach
// extensions), a status is the call's answer. It sees the request headers only (no path, no
// body) and runs on the call's task, so it must not block.
using Interceptor =
    std::function<std::optional<CallStatus>(const Metadata& metadata, Extensions& extensions)>;

class GatewayServiceServer {
 public:
  // The only way to build the server: `table` serves, `interceptor` checks every call first
  // (an empty interceptor lets every call through). Both message-size bounds stay unset.
  static GatewayServiceServer with_interceptor(std::shared_ptr<const MethodTable> table,
                                               Interceptor interceptor);

  // Serves one call that the transport (or the gRPC-web adapter) hands over, in this order: the
  // path (the request target up to any '?') must begin with kServicePrefix, else the
  // unknown-method reply; the interceptor's refusal is answered as a trailers-only status, also
  // on a path that names no method; a path that names no method gets the unknown-method reply;
  // else the method's dispatch runs with the extensions the interceptor attached.
  //
  // The returned computation holds its own references on the table and the interceptor, so it
  // may outlive this server object; `call` must outlive it.
  boost::asio::awaitable<void> call(transport::ServerCall& call) const;

  // `call` as a handler for the transport; the handler shares this server's table.
  transport::CallHandler handler() const;

  const DispatchSettings& settings() const noexcept { return settings_; }

 private:
  GatewayServiceServer(std::shared_ptr<const MethodTable> table, Interceptor interceptor);

  std::shared_ptr<const MethodTable> table_;
  std::shared_ptr<const Interceptor> interceptor_;
  DispatchSettings settings_;
};

}  // namespace kovra::gateway::rpc
