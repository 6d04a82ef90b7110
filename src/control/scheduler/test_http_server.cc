#include "control/scheduler/test_http_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "util/text.h"

namespace kovra::control::scheduler::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = util::ascii_lower(name);
  for (const auto& [field, value] : headers) {
    if (util::ascii_lower(field) == wanted) return value;
  }
  return std::nullopt;
}

struct LoopbackHttpServer::Impl {
  explicit Impl(Handler handler)
      : handler(handler ? std::move(handler) : Handler([](const RecordedRequest&) {
          return Reply{200, "{}"};
        })),
        acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()) {}

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    while (true) {
      beast::http::request<beast::http::string_body> request;
      auto [read_error, read] = co_await beast::http::async_read(socket, buffer, request, kTuple);
      if (read_error) co_return;
      RecordedRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = request.body();
      const Reply reply = handler(recorded);
      {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(recorded));
      }
      arrived.notify_all();
      if (reply.hang) {
        // Hold the connection until the client closes it.
        char byte = 0;
        ++held;
        co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
        --held;
        co_return;
      }
      beast::http::response<beast::http::string_body> response;
      response.version(11);
      response.result(static_cast<unsigned>(reply.status));
      response.reason("Test");
      response.set(beast::http::field::content_type, "application/json");
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [write_error, written] = co_await beast::http::async_write(socket, response, kTuple);
      if (write_error || !request.keep_alive()) co_return;
    }
  }

  Handler handler;
  asio::io_context context;
  tcp::acceptor acceptor;
  const std::uint16_t port;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;  // guarded by mutex
  std::atomic<std::size_t> held{0};
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  impl_->context.stop();
  impl_->thread.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t LoopbackHttpServer::held_connections() const { return impl_->held.load(); }

bool LoopbackHttpServer::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace kovra::control::scheduler::testing
