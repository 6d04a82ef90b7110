#pragma once

// The node's one outgoing HTTP/1.1 client, for http and https URLs (model providers, MCP over
// HTTP, the auth broker, schedule wake-ups, cloud REST APIs).
//
//   auto client = http::Client::create();  // once; share it
//   http::Request request{.method = "POST", .url = base_url + "/v1/chat/completions",
//                         .headers = {{"Content-Type", "application/json"},
//                                     {"Authorization", "Bearer " + key}},
//                         .body = payload};
//   http::Response whole = co_await client->send(request);          // status, headers, body
//
//   http::ResponseStream stream = co_await client->send_streaming(request);
//   if (stream.status() != 200) throw Error("...: {}", co_await stream.read_all());
//   while (std::optional<std::string> chunk = co_await stream.next_chunk()) feed(*chunk);
//
// TLS verifies the server's certificate chain (the system trust store unless a CA bundle is
// given) and its host name or IP address; TLS 1.2 is the minimum. Redirects are not followed:
// a 3xx comes back as it is. Bodies are not decompressed (no Accept-Encoding is sent).
// Connections are kept alive and reused per (scheme, host, port) from a small idle pool.
//
// Errors: kovra::Error for a malformed URL or header, a connection, TLS, protocol or read
// failure and a body over the size bound; TimeoutError when a time-out ran out. When the
// calling task is aborted (util::Task::abort), the pending operation ends with
// boost::system::system_error(operation_aborted), unchanged, and the connection is closed.
// Error texts and log lines show the URL without its query; bodies and header values are never
// logged.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/error.h"

namespace kovra::net {

// A time-out value that disables the time-out it is given to.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

// A time-out ran out (connecting, waiting for the response, or between body reads).
class TimeoutError : public Error {
 public:
  using Error::Error;
};

struct Header {
  std::string name{};
  std::string value{};
};
using Headers = std::vector<Header>;

// The value of the first field named `name` (compared without regard to ASCII case), or nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct ClientOptions {
  // Trust anchors replacing the system store: a PEM file, or PEM text (one or more
  // certificates). When both are empty, the system's default verify paths are used.
  std::string ca_file{};
  std::string ca_pem{};

  // Name resolution, TCP connect and TLS handshake.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // From the start of the request until the response head has arrived (connect included).
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // From the start of the request until the whole body has been read; off by default.
  std::chrono::milliseconds total_timeout = kNoTimeout;
  // The longest wait for the next bytes of the body.
  std::chrono::milliseconds read_idle_timeout = std::chrono::seconds(120);
  // The largest body that Client::send and ResponseStream::read_all accept.
  std::size_t max_body_bytes = std::size_t{64} << 20;

  // Idle keep-alive connections kept per (scheme, host, port); 0 turns reuse off.
  std::size_t max_idle_per_host = 8;
  // An idle connection older than this is closed instead of reused.
  std::chrono::milliseconds idle_connection_timeout = std::chrono::seconds(15);
};

// One request. Fields left unset take the client's defaults.
struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent in this order, values as given (less leading and trailing blanks, which HTTP ignores).
  // Host is added first unless given; Content-Length is set by the client (a given
  // Content-Length or Transfer-Encoding is refused). A name that is not an HTTP token, or a CR,
  // LF or NUL in a value, is refused before anything is sent.
  Headers headers{};
  std::string body{};

  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> request_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout{};
  std::optional<std::chrono::milliseconds> read_idle_timeout{};
  std::optional<std::size_t> max_body_bytes{};
};

struct Response {
  int status = 0;
  std::string reason{};
  Headers headers{};  // in the order received
  std::string body{};

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// A response whose head has arrived and whose body is read as it comes (chunked,
// content-length or close-delimited). Belongs to one consumer at a time. Destroying it before
// the end of the body closes the connection; a body read to its end gives a keep-alive
// connection back to the client's pool. A moved-from stream may only be destroyed or assigned.
class ResponseStream {
 public:
  struct Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl) noexcept;
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status() const noexcept;
  const std::string& reason() const noexcept;
  const Headers& headers() const noexcept;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers(), name);
  }

  // The next piece of the body as soon as some has arrived (never empty), or nullopt at its
  // end (and at every later call). Throws TimeoutError when nothing arrives within the read
  // idle time-out (or the total time-out runs out), kovra::Error when the connection fails or
  // the body is malformed; after an error the stream is finished.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();

  // The same piece as next_chunk, as a view into the stream's own buffer rather than a copy:
  // valid until the next call on this stream, or its destruction. When nothing of the body is
  // buffered, the connection is read no sooner than `hold` from now: what arrives meanwhile
  // comes in that one read. The time-outs count from the read; a cancelled hold ends the
  // stream as a cancelled read does.
  boost::asio::awaitable<std::optional<std::string_view>> next_piece(
      std::chrono::milliseconds hold = {});

  // The rest of the body, bounded by the request's body size limit (kovra::Error beyond it).
  boost::asio::awaitable<std::string> read_all();

 private:
  std::unique_ptr<Impl> impl_;
};

// The client: the TLS configuration, the defaults and the idle-connection pool. Safe to use from
// any number of coroutines at once. Requests run on the calling coroutine's executor; idle
// connections are closed when the client goes away or when the io_context they belong to shuts
// down, whichever comes first.
class Client {
 public:
  // Throws kovra::Error when the CA bundle cannot be loaded or TLS cannot be set up.
  static std::shared_ptr<Client> create(ClientOptions options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends `request` and reads the whole response.
  boost::asio::awaitable<Response> send(Request request);

  // Sends `request` and returns once the response head has arrived.
  boost::asio::awaitable<ResponseStream> send_streaming(Request request);

  // Idle connections held for reuse (for diagnostics and tests).
  std::size_t idle_connections() const;
  // Closes every idle connection.
  void clear_idle_connections();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) noexcept;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra::net
