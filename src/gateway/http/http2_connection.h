#pragma once

// Serves one HTTP/2 connection through libnghttp2's server session: every stream becomes a
// ServerCall run on a task of its own.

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

// Serves `socket`, whose first bytes `received` were already read (the client preface, or part
// of it), until the peer closes it or `shutdown` is cancelled. On shutdown it sends GOAWAY,
// lets the open streams finish and then closes. A reset stream or a lost connection aborts its
// calls. Errors of the connection end it and are not thrown. Returns once every call task of
// the connection has ended.
//
// Run it on a task of its own on a runtime loop (util::spawn on a loop's executor); it throws
// kovra::Error on any other executor. The loop owns the connection: its streams and its calls'
// tasks (children of the connection's task) all run on that loop's thread, so they share the
// connection's state without a lock.
//
// Flow control: a stream's window is handed back only as its call reads the body, and
// send_data waits while more than 64 KiB of the response are queued. The connection window is
// acknowledged as data arrives, so one stalled stream never blocks the others; what the
// connection holds across its streams (unread, and read but kept by the call) is bounded by
// max_connection_buffer instead: the DATA that would pass it resets its stream
// (ENHANCE_YOUR_CALM).
//
// `limits`: the server's SETTINGS frame announces max_concurrent_streams and
// max_header_list_size. A stream beyond max_concurrent_streams (counting calls that still run
// after their stream closed) is refused with RST_STREAM REFUSED_STREAM; a request head past
// max_header_list_size is answered 431 without a call, request trailers past it reset the
// stream (ENHANCE_YOUR_CALM); either way no more of the block is decoded and the connection
// ends (GOAWAY ENHANCE_YOUR_CALM). A client SETTINGS frame that does not follow the preface within
// head_timeout, or a header block that does not end within it, ends the connection (GOAWAY
// ENHANCE_YOUR_CALM); a connection without streams for idle_timeout is closed with GOAWAY
// NO_ERROR; a call that waits body_timeout for request body bytes has its stream
// reset (CANCEL) and is aborted. A peer that resets more than half of its streams within a
// second of opening them, once it has opened 500, has its connection closed (GOAWAY
// ENHANCE_YOUR_CALM), as Envoy does against rapid reset.
//
// A response head or trailer block that nghttp2 will not send (larger than the 64 KiB it sends
// at most) resets its stream (INTERNAL_ERROR) and is logged as a warning, once per connection.
//
// `port_budget`, when given, is the budget of the whole port (Limits::max_port_buffer) that this
// connection's request bytes also count against.
//
// `idle`, when given, holds the connection while it has no stream, so that the listener can
// close it (GOAWAY NO_ERROR, as at the idle time-out) to make room at the connection bound.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         CallHandler handler, util::CancellationToken shutdown,
                                         Limits limits = {},
                                         std::shared_ptr<BufferBudget> port_budget = nullptr,
                                         std::shared_ptr<IdleConnections> idle = nullptr);

}  // namespace kovra::gateway::http
