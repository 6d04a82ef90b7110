#pragma once

// Serves one HTTP/1.1 connection: requests in order, each handed to the call handler as a
// ServerCall, with keep-alive between them.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/transport/server_call.h"
#include "util/cancellation.h"

namespace kovra::gateway::web {

// Serves `socket` until the peer closes it or `shutdown` is cancelled; `received` holds the
// bytes already read from the socket (the listener's look at the first bytes). After shutdown
// the request in progress is answered and the connection then closed; an idle connection is
// closed at once. Errors of the connection end it and are not thrown.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string received,
                                         transport::CallHandler handler,
                                         util::CancellationToken shutdown);

}  // namespace kovra::gateway::web
