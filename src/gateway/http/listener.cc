#include "gateway/http/listener.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/http/http1_connection.h"
#include "gateway/http/http2_connection.h"
#include "telemetry/log.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/task.h"

namespace kovra::gateway::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using telemetry::field;

constinit telemetry::LogTarget kLog{"kovra::gateway::http"};

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// After a failed accept (out of descriptors, say), so that the loop does not spin on it.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Reads until the first bytes tell the protocol apart, then serves the connection with it.
asio::awaitable<void> serve_connection(tcp::socket socket, CallHandler handler,
                                       util::CancellationToken shutdown) {
  try {
    std::string received;
    std::array<char, 2048> buffer;
    const auto use_tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto read = socket.async_read_some(asio::buffer(buffer), use_tuple);
      auto stop = shutdown.cancelled();
      auto outcome = co_await (std::move(read) || std::move(stop));
      if (outcome.index() == 1) co_return;  // shut down before the peer said anything
      const auto [error, length] = std::get<0>(outcome);
      if (error) co_return;  // gone before it said anything
      received.append(buffer.data(), length);
      const std::size_t compared = std::min(received.size(), kClientPreface.size());
      if (std::string_view(received).substr(0, compared) != kClientPreface.substr(0, compared)) {
        co_await serve_http1(std::move(socket), std::move(received), std::move(handler),
                             std::move(shutdown));
        co_return;
      }
      if (received.size() >= kClientPreface.size()) {
        co_await serve_http2(std::move(socket), std::move(received), std::move(handler),
                             std::move(shutdown));
        co_return;
      }
    }
  } catch (const std::exception& e) {
    KOVRA_DEBUG(kLog, "Connection failed", field("error", e));
  }
}

// Aborts the connection tasks when serve() is unwound before it has joined them.
class AbortOnUnwind {
 public:
  explicit AbortOnUnwind(const std::vector<util::Task>& tasks) : tasks_(tasks) {}
  ~AbortOnUnwind() {
    if (!armed_) return;
    for (const util::Task& task : tasks_) task.abort();
  }
  AbortOnUnwind(const AbortOnUnwind&) = delete;
  AbortOnUnwind& operator=(const AbortOnUnwind&) = delete;

  void disarm() noexcept { armed_ = false; }

 private:
  const std::vector<util::Task>& tasks_;
  bool armed_ = true;
};

}  // namespace

Listener::Listener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

Listener Listener::bind(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw Error(error.message());
  return Listener(std::move(acceptor));
}

tcp::endpoint Listener::local_endpoint() const {
  error_code error;
  tcp::endpoint endpoint = acceptor_.local_endpoint(error);
  if (error) throw Error(error.message());
  return endpoint;
}

namespace {

// Where accepted connections go: the loops of the runtime that runs the acceptor, in turn, or
// the acceptor's own executor when that is no runtime loop.
class LoopRotation {
 public:
  explicit LoopRotation(const asio::any_io_executor& acceptor_executor)
      : fallback_(acceptor_executor) {
    const asio::any_io_executor base = util::underlying_executor(acceptor_executor);
    if (const auto* loop = base.target<asio::io_context::executor_type>()) {
      runtime_ = util::runtime_of(*loop);
    }
  }

  asio::any_io_executor next() {
    if (runtime_ == nullptr) return fallback_;
    const std::size_t index = next_++ % runtime_->loop_count();
    return runtime_->loop_executor(index);
  }

 private:
  asio::any_io_executor fallback_;
  util::Runtime* runtime_ = nullptr;
  std::size_t next_ = 0;
};

}  // namespace

asio::awaitable<void> Listener::serve(CallHandler handler, util::CancellationToken shutdown) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  LoopRotation loops(acceptor_.get_executor());
  // Not a child of `shutdown`: the connections hear of the shutdown only once the listening
  // socket is closed, so that no connection is accepted after they were told.
  const util::CancellationToken connections;
  const auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::vector<util::Task> tasks;
  std::size_t prune_at = 64;
  AbortOnUnwind abort_on_unwind(tasks);

  while (!shutdown.is_cancelled()) {
    // The socket is opened on the loop that will serve it, so its I/O completes there.
    const asio::any_io_executor loop = loops.next();
    auto accept = acceptor_.async_accept(loop, use_tuple);
    auto stop = shutdown.cancelled();
    auto outcome = co_await (std::move(accept) || std::move(stop));
    if (outcome.index() == 1) break;
    auto [error, socket] = std::move(std::get<0>(outcome));
    if (error) {
      KOVRA_WARN(kLog, "Failed to accept a connection", field("error", error.message()));
      asio::steady_timer pause(executor, kAcceptRetryPause);
      auto wait = pause.async_wait(use_tuple);
      auto stop_waiting = shutdown.cancelled();
      co_await (std::move(wait) || std::move(stop_waiting));
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tasks.size() >= prune_at) {
      std::erase_if(tasks, [](const util::Task& task) { return task.done(); });
      prune_at = std::max<std::size_t>(64, 2 * tasks.size());
    }
    tasks.push_back(
        util::spawn(loop, serve_connection(std::move(socket), handler, connections), "connection"));
  }

  error_code ignored;
  acceptor_.close(ignored);
  connections.cancel();
  for (const util::Task& task : tasks) co_await task.join();
  abort_on_unwind.disarm();
}

}  // namespace kovra::gateway::http
