#pragma once

// The one loopback HTTP/1.1 server of the tests (test executables only): it stands in for model
// services, cloud APIs, wake-up receivers and any other HTTP peer. It listens on 127.0.0.1 on a
// free port, records every request and answers either through a handler (one reply per
// request, written with the framing, piece boundaries and stalls the reply asks for) or through
// a script that drives each connection byte by byte. It runs on a thread of its own; every
// connection is a task owned by the server, and destroying the server ends them all.
//
//   HttpTestServer server(HttpTestServer::in_turn({HttpTestReply::json(500, "busy"),
//                                                  HttpTestReply::sse("data: x\n\n")}));
//   client->send({.url = server.url("/v1/chat/completions")});
//   server.requests()[0].body;  // what the client sent

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancellation.h"

namespace boost::asio::ssl {
class context;
}

namespace kovra::testing {

// One request as the server read it.
struct HttpTestRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string raw;             // the head and body exactly as they arrived
  std::size_t connection = 0;  // the connection's index, 0-based in accept order
  std::size_t index = 0;       // the request's index, 0-based in arrival order over the server

  // The first header named `name` (ASCII case ignored), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // the target before any "?"
  std::string query() const;  // the target after the first "?", or empty
};

// One reply of a handler.
struct HttpTestReply {
  enum class Framing {
    kLength,   // Content-Length
    kChunked,  // Transfer-Encoding: chunked; every piece of the body is a chunk of its own
    kClose,    // neither: the body ends when the server closes the connection
  };

  int status = 200;
  std::string body{};
  // Sent in this order, after the status line and before the framing header.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string reason{};  // empty: the standard reason phrase of `status`
  Framing framing = Framing::kLength;
  // Byte offsets into `body` (ascending, at most its size) at which one write ends and the next
  // begins, so that a client meets the body in pieces split at arbitrary places.
  std::vector<std::size_t> splits{};
  // After the head and this many body bytes, send nothing more and hold the connection until
  // the client closes it, the server goes away or `resume` is cancelled (then the rest follows).
  std::optional<std::size_t> stall_after{};
  // Never answer: hold the connection as a stall before the head does.
  bool hang = false;
  std::optional<util::CancellationToken> resume{};
  // Close the connection after this reply (also sent as "Connection: close").
  bool close = false;

  static HttpTestReply json(int status, std::string body);
  // A 200 event stream ("text/event-stream"), chunked.
  static HttpTestReply sse(std::string body, std::vector<std::size_t> splits = {});
  // A request that is never answered.
  static HttpTestReply hanging();
};

// One accepted connection, as a script drives it. Lives on the server's thread.
class HttpTestConnection {
 public:
  struct Impl;
  explicit HttpTestConnection(std::unique_ptr<Impl> impl);
  ~HttpTestConnection();
  HttpTestConnection(const HttpTestConnection&) = delete;
  HttpTestConnection& operator=(const HttpTestConnection&) = delete;

  std::size_t index() const noexcept;  // 0-based in accept order

  // The next request (recorded by the server), or nullopt at the end of the connection, on a
  // read error or when the request exceeds the server's bounds.
  boost::asio::awaitable<std::optional<HttpTestRequest>> read_request();

  // Writes `data` as it is; whether it was written.
  boost::asio::awaitable<bool> write(std::string data);

  // Writes `reply` for a request that asked to keep the connection open (`keep_alive`) or not;
  // whether the connection can carry another request.
  boost::asio::awaitable<bool> write_reply(HttpTestReply reply, bool keep_alive = true);

  // Reads until the client closes the connection or it fails; true for a clean end of stream.
  // Bytes the client sends meanwhile are kept for read_request.
  boost::asio::awaitable<bool> wait_for_close();

  void close();

 private:
  friend class HttpTestServer;
  std::unique_ptr<Impl> impl_;
};

class HttpTestServer {
 public:
  // Called on the server's thread, one request at a time per connection; the request is
  // recorded once the handler has returned.
  using Handler = std::function<HttpTestReply(const HttpTestRequest&)>;
  // Runs once per accepted connection, on the server's thread.
  using Script = std::function<boost::asio::awaitable<void>(HttpTestConnection&)>;

  // Without a handler every request gets HttpTestReply::json(200, "{}").
  explicit HttpTestServer(Handler handler = {});
  // `tls`, when given, must outlive the server: every connection starts with a TLS handshake.
  explicit HttpTestServer(Script script, boost::asio::ssl::context* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // A handler that answers the n-th request (over the server) with the n-th reply, and every
  // request past the last with the last one.
  static Handler in_turn(std::vector<HttpTestReply> replies);

  std::uint16_t port() const noexcept;
  // "http://127.0.0.1:<port>" ("https" with TLS), with another host if given.
  std::string base_url(std::string_view host = "127.0.0.1") const;
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;

  std::vector<HttpTestRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far.
  std::size_t accepted() const;
  // Connections held open now by a hanging or stalled reply.
  std::size_t held_connections() const;
  // The CPU time the server's own thread has used so far, so that a benchmark can tell its
  // share from that of the code it serves.
  std::chrono::nanoseconds thread_cpu_time() const;

  // Whether at least `count` requests were recorded within `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra::testing
