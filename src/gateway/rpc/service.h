#pragma once

// The gRPC service "kovra.gateway.GatewayService" as the transport serves it: routing by path,
// the interceptor every call of the service passes first, the method table, the dispatch.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/rpc/call.h"
#include "gateway/rpc/method_table.h"
#include "gateway/transport/server_call.h"

namespace kovra::gateway::rpc {

// Checks a call of the service before routing: nullopt lets it through (it may attach
// extensions), a status is the call's answer.
using Interceptor =
    std::function<std::optional<CallStatus>(const Metadata& metadata, Extensions& extensions)>;

class GatewayServiceServer {
 public:
  // The only way to build the server: `table` serves, `interceptor` checks every call first.
  static GatewayServiceServer with_interceptor(std::shared_ptr<const MethodTable> table,
                                               Interceptor interceptor);

  // Serves one call that the transport (or the gRPC-web adapter) hands over. A path outside the
  // service, or naming no method, gets the unknown-method reply.
  boost::asio::awaitable<void> call(transport::ServerCall& call) const;

  // `call` as a handler for the transport; the handler shares this server's table.
  transport::CallHandler handler() const;

 private:
  GatewayServiceServer(std::shared_ptr<const MethodTable> table, Interceptor interceptor);

  std::shared_ptr<const MethodTable> table_;
  std::shared_ptr<const Interceptor> interceptor_;
};

}  // namespace kovra::gateway::rpc
