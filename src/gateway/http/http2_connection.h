#pragma once

// Serves one HTTP/2 connection through libnghttp2's server session: every stream becomes a
// ServerCall run on a task of its own.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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
// Flow control: each stream acknowledges up to 64 KiB of request body ahead of the handler's
// reads, and send_data waits while more than 64 KiB of the response are queued. The connection
// window is acknowledged as data arrives, so one stalled stream never blocks the others. The
// server's SETTINGS frame carries no values: every setting keeps its protocol default.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         CallHandler handler, util::CancellationToken shutdown);

}  // namespace kovra::gateway::http
