#pragma once

// The TCP listener of the gRPC port: HTTP/2 for connections that open with the client preface
// ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), HTTP/1.1 for every other one, TCP no-delay on all.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/http/limits.h"
#include "gateway/http/server_call.h"
#include "util/async.h"
#include "util/cancellation.h"

namespace kovra::gateway::http {

class Listener {
 public:
  // Binds and listens on `endpoint` (port 0 picks a free port). Throws kovra::Error with the
  // platform's text when the address cannot be bound.
  static Listener bind(const boost::asio::any_io_executor& executor,
                       const boost::asio::ip::tcp::endpoint& endpoint);

  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  // The bound address (with the port chosen for port 0). Throws kovra::Error once serve() has
  // closed the listening socket.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves connections, each on a task of its own, until `shutdown` is cancelled;
  // then stops accepting (the listening socket is closed, so new connections are refused), lets
  // every connection finish (see serve_http2, serve_http1) and returns once all have closed. A
  // failed accept or connection never ends it. Call it once, on a task (util::spawn), and keep
  // the Listener alive until it returns.
  //
  // When the listening socket's executor is a runtime loop, connections go to the runtime's
  // loops in turn (the socket of each is opened on its loop): a connection, its streams and its
  // calls' handlers all run on the loop that got it. Round-robin rather than a SO_REUSEPORT
  // acceptor per loop: the kernel's hash of a few long-lived connections can leave one loop
  // with several and another with none.
  //
  // `limits` bound every connection (see serve_http2, serve_http1). At max_connections open
  // connections it stops accepting until one closes; while a new connection waits to be
  // accepted, the connection idle longest (no HTTP/2 stream, no HTTP/1.1 request in progress)
  // is closed to make room, so that idle connections cannot keep callers out. A connection must
  // tell its protocol (the HTTP/2 preface or an HTTP/1.1 request) within head_timeout. Failed
  // accepts (out of descriptors, say) are retried after a pause and logged once per burst, with a
  // count. The request bytes all its connections hold together are bounded by max_port_buffer.
  // With reserved_authenticated_connections, unauthenticated connections (none of whose calls
  // has passed the credential check yet) hold at most the other places: see Limits.
  //
  // `shared_slots`, when given, are connections this port shares with the node's other ports
  // (the descriptors left for them all): each connection also holds one of them. With none free,
  // the listener holds the connection it has just accepted, unserved, closes this port's
  // connection idle longest to make room, and accepts no other until one of any port closes.
  boost::asio::awaitable<void> serve(CallHandler handler, util::CancellationToken shutdown,
                                     Limits limits = {},
                                     std::shared_ptr<util::AsyncSemaphore> shared_slots = nullptr);

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor);

  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace kovra::gateway::http
