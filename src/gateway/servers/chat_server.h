#pragma once

// The gateway's HTTP chat server: the chat route (chat/chat_api.h) over HTTP/1.1 on its own
// port, beside the gRPC port, with the connection bounds of the HTTP layer.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/chat/chat_api.h"
#include "gateway/gateway.h"
#include "gateway/http/limits.h"
#include "gateway/http/listener.h"
#include "util/cancellation.h"

namespace kovra::gateway {

struct ChatServerOptions {
  http::Limits limits;
  chat::ChatOptions chat;
  // Connections shared with the node's other ports; see http::Listener::serve.
  std::shared_ptr<util::AsyncSemaphore> shared_slots;
};

// A listener on `addr`, "host:port" or "[v6 address]:port", where the host may be a name: it is
// resolved, and each address tried in turn; the first that binds is used. Throws kovra::Error
// with the platform's text: the resolution error, the error of the last address tried, or an
// invalid-input error when the name resolves to no address.
boost::asio::awaitable<http::Listener> bind_chat_listener(std::string addr);

// Runs the chat server of `gateway` on `addr` until `shutdown` is cancelled, then stops
// accepting, lets the open requests finish and returns. Logs INFO "Gateway UI HTTP listening on
// {addr}" (the text as given) once the port is bound. While `gateway` authenticates no call, the
// chat route sits behind the confined CORS layer (filters/cors.h, errors as {"error": text}):
// browsers of other origins than the port's own and `gateway.cors_allowed_origins` are refused,
// and on a loopback address so are requests naming another host than loopback. Otherwise it has
// no CORS handling. Throws kovra::Error: a resolution or bind failure as it is, a serving
// failure as "Gateway UI HTTP server failed: {cause}".
boost::asio::awaitable<void> start_http_ui_server_with_shutdown(Gateway gateway, std::string addr,
                                                                util::CancellationToken shutdown,
                                                                ChatServerOptions options = {});

// The same on a port bound already: `listener`, bound to `addr` (the text the log line shows and
// whose host the browser checks compare with).
boost::asio::awaitable<void> start_http_ui_server_with_shutdown(Gateway gateway,
                                                                http::Listener listener,
                                                                std::string addr,
                                                                util::CancellationToken shutdown,
                                                                ChatServerOptions options = {});

}  // namespace kovra::gateway
