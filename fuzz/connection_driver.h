#pragma once

// Drives one server connection of the gateway (serve_http1, serve_http2) with the bytes of a
// fuzz input: a loopback TCP connection is opened to a connection task, the input is written in
// the given pieces and the sending side shut down, and what the server answers is read until
// it closes. Short time-outs keep each run bounded when the input stops halfway.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "gateway/http/limits.h"
#include "gateway/http/server_call.h"
#include "util/cancellation.h"
#include "util/task.h"

namespace kovra::fuzz {

// A connection's coroutine for an accepted socket.
using ServeConnection = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket socket, util::CancellationToken shutdown)>;

// Limits whose time-outs end a stalled run within a second.
inline gateway::http::Limits short_limits() {
  gateway::http::Limits limits;
  limits.head_timeout = std::chrono::milliseconds(500);
  limits.idle_timeout = std::chrono::milliseconds(500);
  limits.body_timeout = std::chrono::milliseconds(500);
  return limits;
}

// Everything the server sent back for `pieces`. Run it on the fuzz runtime's loop.
inline boost::asio::awaitable<std::string> exchange(ServeConnection serve,
                                                    std::vector<std::string_view> pieces) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  const auto executor = co_await asio::this_coro::executor;
  // One listening socket for the whole process, on the runtime's one loop.
  static tcp::acceptor* acceptor =
      new tcp::acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  tcp::socket client(executor);
  co_await client.async_connect(acceptor->local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await acceptor->async_accept(asio::use_awaitable);
  const util::CancellationToken shutdown;
  util::Task server = util::spawn(executor, serve(std::move(accepted), shutdown));

  // The writer runs beside the reader, so that neither side waits on a full buffer.
  auto write_all = [](tcp::socket& socket,
                      std::vector<std::string_view> pieces) -> asio::awaitable<void> {
    for (std::string_view piece : pieces) {
      auto [error, written] = co_await asio::async_write(
          socket, asio::buffer(piece.data(), piece.size()), asio::as_tuple(asio::use_awaitable));
      if (error) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  };
  util::Task writer = util::spawn(executor, write_all(client, std::move(pieces)));

  std::string received;
  char buffer[16384];
  for (;;) {
    auto [error, n] =
        co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    received.append(buffer, n);
    if (error) break;
  }
  co_await writer.join();
  shutdown.cancel();
  const util::JoinResult joined = co_await server.join_with_grace(std::chrono::seconds(5));
  if (!joined.finished()) {
    std::fprintf(stderr, "connection_driver: the connection did not end\n");
    std::abort();
  }
  // A connection ends without throwing, whatever its peer sent.
  if (joined.outcome) std::rethrow_exception(joined.outcome);
  co_return received;
}

// A handler that answers every call: it reads the body to its end (or its failure) and sends a
// head, the body back in one piece and trailers.
inline boost::asio::awaitable<void> echo(gateway::http::ServerCall& call) {
  std::string body;
  std::string failure;
  try {
    for (;;) {
      gateway::http::BodyChunk chunk = co_await call.read();
      body += chunk.data;
      if (chunk.end) break;
    }
  } catch (const gateway::http::BodyError& error) {
    failure = error.what();
  }
  gateway::http::ResponseHead head{200, {{"content-type", "application/grpc"}}};
  co_await call.send_head(std::move(head), false);
  if (!body.empty()) co_await call.send_data(std::move(body));
  gateway::http::Fields trailers{{"grpc-status", failure.empty() ? "0" : "13"}};
  for (const auto& [name, value] : call.request_trailers()) trailers.add("x-" + name, value);
  co_await call.send_trailers(std::move(trailers));
}

}  // namespace kovra::fuzz
