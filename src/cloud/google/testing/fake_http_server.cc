/*
 * Runs an HTTP server on a loopback port, with one thread driving all its coroutines. accept_loop
 * starts a serve coroutine for each connection, and serve reads a request, records it, asks the
 * handler and writes the answer until the connection ends. Since only that thread runs the
 * context, handler calls never overlap. The recorded requests are shared with the caller's threads
 * and are read and written under the mutex.
 */
#include "cloud/google/testing/fake_http_server.h"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/text.h"

namespace kovra::cloud::google::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  const std::string wanted = util::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (util::ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Without a "?", find gives npos and substr takes the whole target; "/a?b=1" gives the path "/a"
// and the query "b=1".
std::string ReceivedRequest::path() const { return target.substr(0, target.find('?')); }

std::string ReceivedRequest::query() const {
  const auto at = target.find('?');
  return at == std::string::npos ? std::string() : target.substr(at + 1);
}

struct FakeHttpServer::Impl {
  // Port 0 lets the system pick a free port. The acceptor binds and listens here, so port() is
  // valid once construction ends.
  explicit Impl(Handler h)
      : acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler(std::move(h)) {}

  asio::awaitable<void> accept_loop() {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    // Kept across requests, because a read may take in bytes of the next request on the same
    // connection.
    beast::flat_buffer buffer;
    while (true) {
      bhttp::request<bhttp::string_body> request;
      auto [read_error, read] = co_await bhttp::async_read(socket, buffer, request, kTuple);
      if (read_error) co_return;
      ReceivedRequest received{
          std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      {
        // Recorded before the answer goes out, so a client that has its response finds the request
        // counted. The lock ends before the handler runs, so a handler may call requests().
        std::lock_guard lock(mutex);
        recorded.push_back(received);
      }
      const FakeResponse answer = handler(received);
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status),
                                                   request.version()};
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      response.body() = answer.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [write_error, written] = co_await bhttp::async_write(socket, response, kTuple);
      if (write_error || !request.keep_alive()) co_return;
    }
  }

  asio::io_context context;
  tcp::acceptor acceptor;
  Handler handler;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<ReceivedRequest> recorded;
};

FakeHttpServer::FakeHttpServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The pending accept would keep run() going, so join() would wait forever without this stop.
  impl_->context.stop();
  impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const noexcept {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<ReceivedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

}  // namespace kovra::cloud::google::testing
