#pragma once

// Serves one HTTP/1.1 connection: requests in order, each handed to the call handler as a
// ServerCall, with keep-alive between them.
//
// - The request head: method, target as the path, Host as the authority, every field in arrival
//   order with a lower-case name. The body streams to read() as it arrives (content-length or
//   chunked; chunk extensions ignored; the trailer fields of a chunked body become the request
//   trailers); the connection reads only a little ahead of the handler. A request that says
//   "Expect: 100-continue" gets its "100 Continue" when the handler first reads.
// - The response: a head that ends the response goes out with "content-length: 0"; otherwise
//   the body is chunked, one chunk per send_data, and send_trailers writes the trailer fields
//   after the last chunk. The connection writes its own framing fields ("content-length",
//   "transfer-encoding", "connection") and drops a handler's; a field that cannot be written as
//   it stands (a name that is not a token, a value with CR, LF or NUL) is dropped with a warning.
// - A handler that returns or throws without answering gets a 500 with an empty body sent for
//   it; one that stops in the middle of its response has the connection closed under it. A peer
//   that goes away aborts the task of the call in progress.
// - A malformed request (or a transfer coding other than a final "chunked") is answered 400 and
//   the connection closed; a head past Limits::max_header_list_size (counted field by field as
//   HTTP/2 counts, or the head as sent) is answered 431 and the connection closed. A malformed
//   chunked body, or trailers past the same bound, fail read() with a malformed BodyError and the
//   connection closes after the response.
// - Time-outs (Limits): waiting for the next request's first byte is idle time; the head must
//   then arrive within head_timeout (the first request's counted from the start); a call that
//   waits body_timeout for body bytes that do not come is aborted and the connection closed.
//   Each of them closes the connection without an answer.
// - The next request is read once the response before it has ended; requests a client
//   pipelines wait in the read buffer.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/http/buffer_budget.h"
#include "gateway/http/idle_connections.h"
#include "gateway/http/limits.h"
#include "gateway/http/server_call.h"
#include "util/cancellation.h"

namespace kovra::gateway::http {

// Serves `socket` until the peer closes it or `shutdown` is cancelled; `received` holds the
// bytes already read from the socket (the listener's look at the first bytes). After shutdown
// the request in progress is answered and the connection then closed; an idle connection is
// closed at once. Errors of the connection end it and are not thrown. When this coroutine is
// aborted, the connection goes down at once (socket closed, the call in progress aborted) and
// this ends with the abort after the connection's own task has ended.
//
// `port_budget`, when given, is the budget of the whole port (Limits::max_port_buffer) that this
// connection's request bytes also count against.
//
// `idle`, when given, holds the connection while it waits for its next request, so that the
// listener can close it to make room at the connection bound.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string received,
                                         CallHandler handler, util::CancellationToken shutdown,
                                         Limits limits = {},
                                         std::shared_ptr<BufferBudget> port_budget = nullptr,
                                         std::shared_ptr<IdleConnections> idle = nullptr);

}  // namespace kovra::gateway::http
