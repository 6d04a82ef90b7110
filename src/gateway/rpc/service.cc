/*
 * Routes a call of the service to its method. Both entry points, call and handler, start the same
 * coroutine, which checks the path prefix, runs the interceptor, looks the method up and
 * dispatches it, stopping at the first check that answers the call. The table and interceptor are
 * shared and const, so concurrent calls use them without copying.
 */
#include "gateway/rpc/service.h"

#include <string_view>
#include <utility>

#include "util/error.h"

namespace kovra::gateway::rpc {

namespace asio = boost::asio;

namespace {

// One call of the service. A coroutine of its own, with everything it uses taken by value, so
// that it owns what it needs for as long as it runs whoever created it.
asio::awaitable<void> serve_call(std::shared_ptr<const MethodTable> table,
                                 std::shared_ptr<const Interceptor> interceptor,
                                 DispatchSettings settings, transport::ServerCall& call) {
  // A view into the request's own path, so the request must stay in place until the lookup below.
  // A target such as "/a/b?x=1" is cut to "/a/b".
  std::string_view path = call.request().path;
  if (const std::size_t query = path.find('?'); query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  if (!path.starts_with(kServicePrefix)) {
    co_await send_unknown_method(call);
    co_return;
  }

  Extensions extensions;
  // Tests the std::function behind the pointer, not the pointer: calling an empty one would throw
  // std::bad_function_call.
  if (*interceptor) {
    if (std::optional<CallStatus> refusal = (*interceptor)(call.request().headers, extensions)) {
      co_await send_status(call, *refusal);
      co_return;
    }
  }

  const Method* method = table->find(path);
  if (method == nullptr) {
    co_await send_unknown_method(call);
    co_return;
  }
  // The extensions filled by the interceptor move on to the method here.
  co_await dispatch(*method, call, std::move(extensions), settings);
}

}  // namespace

GatewayServiceServer::GatewayServiceServer(std::shared_ptr<const MethodTable> table,
                                           Interceptor interceptor)
    : table_(std::move(table)),
      interceptor_(std::make_shared<const Interceptor>(std::move(interceptor))) {}

GatewayServiceServer GatewayServiceServer::with_interceptor(
    std::shared_ptr<const MethodTable> table, Interceptor interceptor) {
  if (!table) throw Error("the gateway service needs a method table");
  return GatewayServiceServer(std::move(table), std::move(interceptor));
}

asio::awaitable<void> GatewayServiceServer::call(transport::ServerCall& call) const {
  return serve_call(table_, interceptor_, settings_, call);
}

transport::CallHandler GatewayServiceServer::handler() const {
  // Captures the shared pointers rather than this, so the handler keeps working after the server
  // object is gone.
  return [table = table_, interceptor = interceptor_,
          settings = settings_](transport::ServerCall& call) {
    return serve_call(table, interceptor, settings, call);
  };
}

}  // namespace kovra::gateway::rpc
