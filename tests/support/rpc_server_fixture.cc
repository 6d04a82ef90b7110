/*
 * Binds a listener to a free loopback port and serves the given method table on it in a background
 * task. Cancelling shutdown_ asks that task to end, and wait joins it.
 */
#include "support/rpc_server_fixture.h"

#include <exception>

#include <boost/asio/ip/address.hpp>

#include "gateway/http/listener.h"
#include "gateway/servers/rpc_server.h"
#include "testing/async.h"

namespace kovra::testing {

namespace asio = boost::asio;

RpcServerFixture::RpcServerFixture(util::Runtime& runtime,
                                   std::shared_ptr<const gateway::grpc::MethodTable> table,
                                   gateway::filters::AuthConfig config)
    : runtime_(runtime) {
  auto listener = std::make_shared<gateway::http::Listener>(
      gateway::http::Listener::bind(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
  port_ = listener->local_endpoint().port();
  gateway::http::CallHandler handler =
      gateway::rpc_call_handler(std::move(table), std::move(config));
  // Takes everything as parameters, which the coroutine keeps in its own frame; captures would be
  // gone once the constructor returned.
  auto serve = [](std::shared_ptr<gateway::http::Listener> listener,
                  gateway::http::CallHandler handler,
                  util::CancellationToken shutdown) -> asio::awaitable<void> {
    co_await listener->serve(std::move(handler), std::move(shutdown));
  };
  task_ = runtime.spawn(serve(std::move(listener), std::move(handler), shutdown_), "rpc server");
}

RpcServerFixture::~RpcServerFixture() {
  // A test that has called wait itself has already joined the task.
  if (waited_) return;
  shut_down();
  wait();
}

// Does not ask for the shutdown, so call shut_down first unless the server is expected to end by
// itself.
std::string RpcServerFixture::wait() {
  waited_ = true;
  const std::exception_ptr failure = run_bounded(runtime_, task_.join());
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
}

}  // namespace kovra::testing
