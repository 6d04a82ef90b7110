#include "net/client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <sys/socket.h>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "net/connection.h"
#include "net/tls.h"
#include "net/url.h"
#include "telemetry/log.h"
#include "util/task.h"
#include "util/text.h"

namespace kovra::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using detail::Connection;
using detail::ConnectionPool;

constinit telemetry::LogTarget kLog{"kovra::net"};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// The most one read of the socket asks for, as Beast's own reads.
constexpr std::size_t kMaxRead = 64 * 1024;

// Holds end on a grid of this step, so that the holds of the many replies a loop reads end
// together: one wake-up for all of them rather than one for each.
constexpr Clock::duration kHoldStep = std::chrono::milliseconds(25);

// `at` rounded up to the grid of kHoldStep.
Clock::time_point hold_end(Clock::time_point at) {
  const Clock::duration since = at.time_since_epoch();
  return Clock::time_point(((since + kHoldStep - Clock::duration(1)) / kHoldStep) * kHoldStep);
}

// start + timeout, or time_point::max() for kNoTimeout and for what would overflow.
Clock::time_point deadline_after(Clock::time_point start, std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return start;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  return timeout >= room ? Clock::time_point::max() : start + timeout;
}

void set_expiry(beast::tcp_stream& stream, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    stream.expires_never();
  } else {
    stream.expires_at(deadline);
  }
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

constexpr std::size_t kMaxHeaderFieldBytes = 65000;

// Refuses what would let a caller's text change the request's framing: a method or header name
// that is not a token, a CR, LF or NUL in a value, and the length fields that the client sets.
void check_request(const Request& request) {
  if (!is_token(request.method)) {
    throw Error("invalid HTTP method {:?}", std::string_view(request.method));
  }
  for (const Header& header : request.headers) {
    if (!is_token(header.name)) {
      throw Error("invalid HTTP header name {:?}", std::string_view(header.name));
    }
    // The message head keeps each field's offsets in 16 bits.
    if (header.name.size() > kMaxHeaderFieldBytes || header.value.size() > kMaxHeaderFieldBytes) {
      throw Error("HTTP header {} is longer than {} bytes", header.name.substr(0, 64),
                  kMaxHeaderFieldBytes);
    }
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw Error("invalid value for HTTP header {}: CR, LF and NUL are not allowed", header.name);
    }
    if (util::equals_ignoring_case(header.name, "content-length") ||
        util::equals_ignoring_case(header.name, "transfer-encoding")) {
      throw Error("HTTP header {} is set by the client and cannot be given", header.name);
    }
  }
}

bool method_expects_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool asks_to_close(const Headers& headers) {
  for (const Header& header : headers) {
    if (util::equals_ignoring_case(header.name, "connection") &&
        util::ascii_lower(header.value).find("close") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The awaiting task was aborted: the error goes up unchanged, as Task::abort expects.
[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_timeout(const error_code& error) { return error == beast::error::timeout; }

// A response that is not HTTP/1.x as it should be (status line, fields, chunk framing).
bool is_protocol_error(const error_code& error) {
  return error.category() == bhttp::make_error_code(bhttp::error::bad_status).category();
}

// Failures of a reused connection that mean the server closed it before reading the request.
bool means_closed_before_answer(const error_code& error) {
  return error == bhttp::error::end_of_stream || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::broken_pipe ||
         error == asio::ssl::error::stream_truncated;
}

// The two steps of an exchange on a connection.
enum class Exchange { kSend, kReceive };

// Whether a request whose send or answer failed with `error` goes once more on a new connection:
// only on a `reused` connection that the server closed before `answered` (no byte of an answer
// came back), which the server cannot have read.
bool resend_after(const error_code& error, bool reused, bool answered) {
  return error != asio::error::operation_aborted && reused && !answered &&
         means_closed_before_answer(error);
}

// What a failed `step` throws: the caller's abort, a TimeoutError, or a kovra::Error that names
// the URL as shown (`origin` for a connection closed without an answer).
[[noreturn]] void throw_exchange_error(Exchange step, const error_code& error,
                                       std::string_view shown_url, std::string_view origin) {
  if (error == asio::error::operation_aborted) throw_aborted();
  if (step == Exchange::kSend) {
    if (is_timeout(error)) throw TimeoutError("timed out sending the request to {}", shown_url);
    throw Error("cannot send the request to {}: {}", shown_url, error.message());
  }
  if (is_timeout(error)) {
    throw TimeoutError("timed out waiting for the response from {}", shown_url);
  }
  if (error == bhttp::error::end_of_stream) {
    throw Error("{} closed the connection without a response", origin);
  }
  if (is_protocol_error(error)) {
    throw Error("invalid response from {}: {}", shown_url, error.message());
  }
  throw Error("cannot read the response from {}: {}", shown_url, error.message());
}

// --- Name resolution with a deadline and cancellation ----------------------------------------
//
// The resolver's blocking lookup cannot be interrupted, so the lookup races a timer and the
// caller's cancellation; whichever comes first completes the caller, and a late lookup result
// is dropped.

using Endpoints = std::vector<tcp::endpoint>;

template <typename Handler>
struct ResolveRace {
  explicit ResolveRace(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), resolver(strand), timer(strand) {}

  // On `strand`.
  void finish(error_code error, Endpoints endpoints) {
    if (done) return;
    done = true;
    timer.cancel();
    resolver.cancel();
    auto target = asio::get_associated_executor(*handler, strand);
    asio::post(target, [handler = std::move(*handler), slot = slot, error,
                        endpoints = std::move(endpoints)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(error, std::move(endpoints));
    });
    handler.reset();
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::optional<Handler> handler;
  asio::cancellation_slot slot;
  bool done = false;
};

asio::awaitable<Endpoints> resolve(const asio::any_io_executor& executor, const Url& url,
                                   Clock::time_point deadline) {
  if (url.host_is_ip()) {
    co_return Endpoints{tcp::endpoint(asio::ip::make_address(url.host), url.port)};
  }
  auto initiation = [&executor, &url, deadline](auto handler) {
    auto race = std::make_shared<ResolveRace<decltype(handler)>>(executor);
    race->slot = asio::get_associated_cancellation_slot(handler);
    race->handler.emplace(std::move(handler));
    if (race->slot.is_connected()) {
      race->slot.assign([race](asio::cancellation_type) {
        asio::post(race->strand, [race] { race->finish(asio::error::operation_aborted, {}); });
      });
    }
    asio::dispatch(
        race->strand, [race, host = url.host, port = std::to_string(url.port), deadline] {
          if (deadline != Clock::time_point::max()) {
            race->timer.expires_at(deadline);
            race->timer.async_wait([race](error_code error) {
              if (!error) race->finish(beast::error::timeout, {});
            });
          }
          race->resolver.async_resolve(
              host, port, [race](error_code error, const tcp::resolver::results_type& results) {
                Endpoints endpoints;
                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                race->finish(error, std::move(endpoints));
              });
        });
  };
  auto [error, endpoints] =
      co_await asio::async_initiate<decltype(use_tuple), void(error_code, Endpoints)>(initiation,
                                                                                      use_tuple);
  if (error == asio::error::operation_aborted) throw_aborted();
  if (is_timeout(error)) throw TimeoutError("timed out resolving {}", url.host);
  if (error) throw Error("cannot resolve {}: {}", url.host, error.message());
  co_return std::move(endpoints);
}

// --- One exchange --------------------------------------------------------------------------

using Parser = bhttp::response_parser<bhttp::buffer_body>;
using OutgoingRequest = bhttp::request<bhttp::string_body>;

struct Deadlines {
  Clock::time_point connect;  // resolution, TCP connect, TLS handshake
  Clock::time_point head;     // until the response head is in
  Clock::time_point total;    // until the body is read
  std::chrono::milliseconds read_idle;
};

std::string origin_of(const Url& url) { return url.scheme + "://" + url.authority(); }

asio::awaitable<std::unique_ptr<Connection>> open_connection(
    const Url& url, const Deadlines& deadlines, asio::ssl::context& tls_context,
    const asio::any_io_executor& executor, std::shared_ptr<detail::ContextLife> life) {
  const Endpoints endpoints = co_await resolve(executor, url, deadlines.connect);

  auto connection = std::make_unique<Connection>();
  connection->life = std::move(life);
  // Beast reads as much as the buffer has room for, and no less than 512 bytes: without room a
  // streamed body that arrives a few kilobytes at a time takes a read for every 512 bytes.
  connection->buffer.reserve(kReadChunk);
  if (url.is_https()) {
    connection->tls.emplace(executor, tls_context);
    detail::prepare_tls_session(connection->tls->native_handle(), url);
  } else {
    connection->plain.emplace(executor);
  }
  beast::tcp_stream& tcp = connection->tcp();
  set_expiry(tcp, deadlines.connect);
  // One endpoint at a time rather than Asio's connect over a range, which reports a socket that
  // could not be opened (the descriptors exhausted) as operation_aborted, the way an abort ends.
  error_code connect_error = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    error_code ignored;
    tcp.socket().close(ignored);
    tcp.socket().open(endpoint.protocol(), connect_error);
    if (connect_error) continue;
    std::tie(connect_error) = co_await tcp.async_connect(endpoint, use_tuple);
    if (!connect_error || connect_error == asio::error::operation_aborted ||
        is_timeout(connect_error)) {
      break;
    }
  }
  if (connect_error == asio::error::operation_aborted) throw_aborted();
  if (is_timeout(connect_error)) throw TimeoutError("timed out connecting to {}", origin_of(url));
  if (connect_error) {
    throw Error("cannot connect to {}: {}", origin_of(url), connect_error.message());
  }
  error_code ignored;
  tcp.socket().set_option(tcp::no_delay(true), ignored);

  if (connection->tls) {
    auto [tls_error] =
        co_await connection->tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_error == asio::error::operation_aborted) throw_aborted();
    if (is_timeout(tls_error)) {
      throw TimeoutError("timed out in the TLS handshake with {}", origin_of(url));
    }
    if (tls_error) {
      throw Error("TLS handshake with {} failed: {}", origin_of(url),
                  detail::tls_failure_reason(connection->tls->native_handle(), tls_error));
    }
  }
  co_return connection;
}

asio::awaitable<error_code> write_request(Connection& connection, OutgoingRequest& request) {
  if (connection.tls) {
    auto [error, written] = co_await bhttp::async_write(*connection.tls, request, use_tuple);
    co_return error;
  }
  auto [error, written] = co_await bhttp::async_write(*connection.plain, request, use_tuple);
  co_return error;
}

asio::awaitable<error_code> read_header(Connection& connection, Parser& parser) {
  if (connection.tls) {
    auto [error, read] =
        co_await bhttp::async_read_header(*connection.tls, connection.buffer, parser, use_tuple);
    co_return error;
  }
  auto [error, read] =
      co_await bhttp::async_read_header(*connection.plain, connection.buffer, parser, use_tuple);
  co_return error;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (util::equals_ignoring_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// --- Client --------------------------------------------------------------------------------

struct Client::Impl {
  Impl(ClientOptions client_options, asio::ssl::context context)
      : options(std::move(client_options)),
        tls_context(std::move(context)),
        pool(std::make_shared<ConnectionPool>(options.max_idle_per_host,
                                              options.idle_connection_timeout)) {}

  // `keep_alive` is this object, held by the coroutine while it runs.
  asio::awaitable<std::unique_ptr<ResponseStream::Impl>> start(std::shared_ptr<Impl> keep_alive,
                                                               Request request);

  const ClientOptions options;
  asio::ssl::context tls_context;  // configured once; only read afterwards
  const std::shared_ptr<ConnectionPool> pool;
};

namespace {

// The time limit of a body's reads, kept by one timer for the whole body rather than by one that
// every read arms and cancels (a streamed reply is read once per token). The timer is set for
// the pending read's limit when it is idle; when it fires and reads have gone on since, it moves
// to the limit of the read pending then. A read past its limit is cancelled and reported as
// timed out.
struct ReadWatch {
  explicit ReadWatch(beast::tcp_stream& watched) : timer(watched.get_executor()), stream(watched) {}

  asio::steady_timer timer;
  beast::tcp_stream& stream;
  Clock::time_point read_limit = Clock::time_point::max();  // of the pending read; max: none
  bool armed = false;
  bool expired = false;  // the pending read was cancelled for being late
};

void arm(const std::shared_ptr<ReadWatch>& watch, Clock::time_point at) {
  watch->armed = true;
  watch->timer.expires_at(at);
  watch->timer.async_wait([weak = std::weak_ptr<ReadWatch>(watch)](error_code error) {
    const std::shared_ptr<ReadWatch> watch = weak.lock();
    if (!watch) return;
    watch->armed = false;
    if (error || watch->read_limit == Clock::time_point::max()) return;
    if (Clock::now() < watch->read_limit) {
      arm(watch, watch->read_limit);
      return;
    }
    // Closed, as the stream's own timer would: the pending read ends at once.
    watch->expired = true;
    watch->stream.close();
  });
}

}  // namespace

struct ResponseStream::Impl {
  // Leaves `chunk` as it is: a value-initialised Impl would clear its 16 KiB for nothing.
  Impl() {}

  std::shared_ptr<ConnectionPool> pool;
  std::string origin;
  std::string shown_url;  // Url::redacted()
  std::unique_ptr<Connection> connection;
  std::shared_ptr<ReadWatch> watch;  // of connection's reads; null until the first
  std::unique_ptr<Parser> parser;
  bool reusable = false;  // the request allows keeping the connection
  bool finished = false;
  bool failed = false;  // the body could not be read to its end

  int status = 0;
  std::string reason;
  Headers headers;

  Clock::time_point total_deadline;
  std::chrono::milliseconds read_idle{};
  std::size_t max_body_bytes = 0;
  std::array<char, kReadChunk> chunk;      // the piece of the body that next_piece gave last
  std::optional<asio::steady_timer> held;  // next_piece's hold before a read; made at the first
  bool low_watermark_raised = false;       // see hold_reads

  // Bytes that TLS has decrypted and not yet handed over.
  bool tls_pending() const {
    return connection->tls && SSL_pending(connection->tls->native_handle()) > 0;
  }

  // Bytes received from the connection that the parser has not taken yet.
  bool has_unread() const { return connection->buffer.size() > 0 || tls_pending(); }

  // The body has ended: the connection goes back to the pool when it can carry another request.
  void end_of_body() {
    finished = true;
    if (!connection) return;
    const bool nothing_unread = !has_unread();
    watch.reset();
    if (reusable && parser->keep_alive() && nothing_unread) {
      set_low_watermark_raised(false);
      connection->tcp().expires_never();
      pool->put(origin, std::move(connection));
    }
    connection.reset();
  }

  void fail() {
    finished = true;
    failed = true;
    watch.reset();
    connection.reset();
  }

  TimeoutError body_timeout() const {
    return TimeoutError("timed out reading the response body from {}", shown_url);
  }

  // Waits `hold` before a read of the connection. Meanwhile the socket does not report that it
  // can be read until a read's worth has come (the low watermark), so that the pieces a
  // streamed reply sends one at a time, left in the socket, do not wake the loop each. The mark
  // stays raised from hold to hold while each held read finds bytes; it is lowered before any
  // read that waits on the socket and before the connection goes back to the pool.
  asio::awaitable<error_code> hold_reads(std::chrono::milliseconds hold) {
    set_low_watermark_raised(true);
    if (!held) held.emplace(connection->tcp().socket().get_executor());
    held->expires_at(hold_end(Clock::now() + hold));
    auto [error] = co_await held->async_wait(use_tuple);
    co_return error;
  }

  void set_low_watermark_raised(bool raised) {
    if (raised == low_watermark_raised) return;
    error_code ignored;
    connection->tcp().socket().set_option(
        tcp::socket::receive_low_watermark(raised ? static_cast<int>(kReadChunk) : 1), ignored);
    low_watermark_raised = raised;
  }

  // After a hold, what a plain socket holds is taken without waiting: one receive, with no
  // read operation of the loop's and the low watermark left raised for the next hold. Returns
  // nullopt when nothing waits (the read must wait on the socket), or the receive's outcome.
  std::optional<std::tuple<error_code, std::size_t>> receive_held(asio::mutable_buffer room) {
    if (!connection->plain) return std::nullopt;
    for (;;) {
      const ssize_t got = ::recv(connection->tcp().socket().native_handle(), room.data(),
                                 room.size(), MSG_DONTWAIT);
      if (got > 0) return std::tuple{error_code{}, static_cast<std::size_t>(got)};
      if (got == 0) return std::tuple{error_code(asio::error::eof), std::size_t{0}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::tuple{error_code(errno, boost::system::system_category()), std::size_t{0}};
    }
  }

  // What Beast's read_some does: the parser takes what the buffer holds, and the connection
  // is read only while the parser needs more, once `hold` has passed when the read would wait
  // for the network. Done here on the stream itself: Beast's wraps every read in composed
  // operations of its own (copying executors and handlers each time), and a streamed body (a
  // model's reply) is read once per token. The body's time limit is the ReadWatch's, which
  // closes the socket; a cancelled hold fails as a cancelled read.
  template <typename Stream>
  asio::awaitable<error_code> read_some(Stream& stream, std::chrono::milliseconds hold) {
    beast::flat_buffer& buffer = connection->buffer;
    error_code error = bhttp::error::need_more;
    if (buffer.size() > 0) {
      error = {};
      buffer.consume(parser->put(buffer.data(), error));
    }
    while (error == bhttp::error::need_more) {
      // Held only while nothing waits: not when TLS has decrypted bytes in hand, nor when the
      // socket has received some (a reply that comes in a burst is read as it comes).
      const bool decrypted = tls_pending();
      error_code ignored;
      const std::size_t room = beast::read_size(buffer, kMaxRead);
      if (room == 0) co_return bhttp::error::buffer_overflow;
      std::optional<std::tuple<error_code, std::size_t>> received;
      if (hold.count() > 0 && !decrypted && connection->tcp().socket().available(ignored) == 0) {
        if (error_code held_error = co_await hold_reads(std::exchange(hold, {}))) {
          co_return held_error;
        }
        received = receive_held(buffer.prepare(room));
      }
      if (!received) {
        set_low_watermark_raised(false);
        received = co_await stream.async_read_some(buffer.prepare(room), use_tuple);
      }
      const auto [read_error, read] = *received;
      buffer.commit(read);
      if (read_error == asio::error::eof) {
        // A body that runs to the end of the connection ends here; any other is cut short.
        if (!parser->got_some()) co_return bhttp::error::end_of_stream;
        error = {};
        parser->put_eof(error);
        co_return error;
      }
      if (read_error) co_return read_error;
      error = {};
      buffer.consume(parser->put(buffer.data(), error));
    }
    co_return error;
  }

  asio::awaitable<std::optional<std::string_view>> next_piece(std::chrono::milliseconds hold) {
    // The end of the body is never reported after a failure: the caller would take a cut body
    // for a whole one.
    if (failed) {
      throw Error("the response body from {} was cut short by an earlier error", shown_url);
    }
    while (!finished) {
      if (parser->is_done()) {
        end_of_body();
        break;
      }
      auto& body = parser->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      if (!watch) {
        // The head's limit, set on the stream, ends here: the watch keeps the body's.
        connection->tcp().expires_never();
        watch = std::make_shared<ReadWatch>(connection->tcp());
      }
      // Limits grow from read to read, so an armed timer never fires after this one's; but for
      // a hold's: the idle limit counts from the read, after a hold (on its grid) that may come
      // first, and a read that needed no hold then leaves the timer at most a hold late.
      const Clock::time_point now = Clock::now();
      const Clock::time_point read_from = hold.count() > 0 ? now + hold + kHoldStep : now;
      watch->read_limit = std::min(deadline_after(read_from, read_idle), total_deadline);
      watch->expired = false;
      if (watch->read_limit <= now) {
        fail();
        throw body_timeout();
      }
      if (!watch->armed && watch->read_limit != Clock::time_point::max()) {
        arm(watch, watch->read_limit);
      }
      error_code error =
          connection->plain
              ? co_await read_some(connection->plain->socket(), std::exchange(hold, {}))
              : co_await read_some(*connection->tls, std::exchange(hold, {}));
      watch->read_limit = Clock::time_point::max();
      if (error == bhttp::error::need_buffer) error = {};
      const std::size_t got = chunk.size() - body.size;
      if (error) {
        const bool late = watch->expired || is_timeout(error);
        fail();
        if (late) throw body_timeout();
        if (error == asio::error::operation_aborted) throw_aborted();
        throw Error("cannot read the response body from {}: {}", shown_url, error.message());
      }
      if (got > 0) {
        if (parser->is_done()) end_of_body();
        co_return std::string_view(chunk.data(), got);
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::string> read_all() {
    if (const auto length = parser->content_length(); length && *length > max_body_bytes) {
      fail();
      throw Error("the response body from {} is larger than {} bytes", shown_url, max_body_bytes);
    }
    std::string body;
    while (std::optional<std::string_view> piece = co_await next_piece({})) {
      if (piece->size() > max_body_bytes - body.size()) {
        fail();
        throw Error("the response body from {} is larger than {} bytes", shown_url, max_body_bytes);
      }
      body += *piece;
    }
    co_return body;
  }
};

asio::awaitable<std::unique_ptr<ResponseStream::Impl>> Client::Impl::start(
    std::shared_ptr<Impl> /*keep_alive*/, Request request) {
  const Clock::time_point start = Clock::now();
  const Url url = Url::parse(request.url);
  check_request(request);

  Deadlines deadlines;
  deadlines.total = deadline_after(start, request.total_timeout.value_or(options.total_timeout));
  deadlines.head =
      std::min(deadline_after(start, request.request_timeout.value_or(options.request_timeout)),
               deadlines.total);
  deadlines.connect =
      std::min(deadline_after(start, request.connect_timeout.value_or(options.connect_timeout)),
               deadlines.head);
  deadlines.read_idle = request.read_idle_timeout.value_or(options.read_idle_timeout);

  OutgoingRequest outgoing;
  outgoing.method_string(request.method);
  outgoing.target(url.target);
  outgoing.version(11);
  if (!find_header(request.headers, "host")) outgoing.set(bhttp::field::host, url.authority());
  for (const Header& header : request.headers) outgoing.insert(header.name, header.value);
  if (!request.body.empty() || method_expects_body(request.method)) {
    outgoing.content_length(request.body.size());
  }
  outgoing.body() = std::move(request.body);

  const std::string origin = origin_of(url);
  const std::string shown_url = url.redacted();
  const asio::any_io_executor executor =
      util::underlying_executor(co_await asio::this_coro::executor);
  std::shared_ptr<detail::ContextLife> life = pool->attach(executor);

  // A reused connection may have been closed by the server just as the request went out;
  // then, and only when no byte of an answer came back, the request goes once more on a new
  // connection (the server cannot have read it).
  for (bool retried = false;; retried = true) {
    std::unique_ptr<Connection> connection = retried ? nullptr : pool->take(origin, *life);
    const bool reused = connection != nullptr;
    if (!connection) {
      connection = co_await open_connection(url, deadlines, tls_context, executor, life);
    }

    set_expiry(connection->tcp(), deadlines.head);
    const error_code write_error = co_await write_request(*connection, outgoing);
    if (write_error) {
      if (resend_after(write_error, reused, /*answered=*/false)) continue;
      throw_exchange_error(Exchange::kSend, write_error, shown_url, origin);
    }

    // Interim answers (100 Continue, 103 Early Hints) come before the one that counts.
    std::unique_ptr<Parser> parser;
    error_code head_error;
    bool answered = false;  // some bytes of an answer came back
    while (true) {
      parser = std::make_unique<Parser>();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (request.method == "HEAD") parser->skip(true);
      head_error = co_await read_header(*connection, *parser);
      answered = answered || parser->got_some() || connection->buffer.size() > 0;
      if (head_error) break;
      const unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    if (head_error) {
      if (resend_after(head_error, reused, answered)) continue;
      throw_exchange_error(Exchange::kReceive, head_error, shown_url, origin);
    }

    auto stream = std::make_unique<ResponseStream::Impl>();
    const auto& head = parser->get();
    stream->status = static_cast<int>(head.result_int());
    stream->reason = std::string(head.reason());
    for (const auto& field : head) {
      stream->headers.push_back(
          Header{std::string(field.name_string()), std::string(field.value())});
    }
    KOVRA_DEBUG(kLog, "HTTP request", telemetry::field("method", request.method),
                telemetry::field("host", url.authority()),
                telemetry::field("status", stream->status));
    stream->pool = pool;
    stream->origin = origin;
    stream->shown_url = shown_url;
    stream->connection = std::move(connection);
    stream->parser = std::move(parser);
    stream->reusable = !asks_to_close(request.headers);
    stream->total_deadline = deadlines.total;
    stream->read_idle = deadlines.read_idle;
    stream->max_body_bytes = request.max_body_bytes.value_or(options.max_body_bytes);
    if (stream->parser->is_done()) stream->end_of_body();
    co_return stream;
  }
}

std::shared_ptr<Client> Client::create(ClientOptions options) {
  asio::ssl::context context = detail::make_tls_context(options);
  return std::shared_ptr<Client>(
      new Client(std::make_shared<Impl>(std::move(options), std::move(context))));
}

Client::Client(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Client::~Client() = default;

asio::awaitable<Response> Client::send(Request request) {
  std::unique_ptr<ResponseStream::Impl> stream = co_await impl_->start(impl_, std::move(request));
  Response response;
  response.body = co_await stream->read_all();
  response.status = stream->status;
  response.reason = std::move(stream->reason);
  response.headers = std::move(stream->headers);
  co_return response;
}

asio::awaitable<ResponseStream> Client::send_streaming(Request request) {
  std::unique_ptr<ResponseStream::Impl> stream = co_await impl_->start(impl_, std::move(request));
  co_return ResponseStream(std::move(stream));
}

std::size_t Client::idle_connections() const { return impl_->pool->idle_count(); }

void Client::clear_idle_connections() { impl_->pool->clear(); }

// --- ResponseStream ------------------------------------------------------------------------

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const noexcept { return impl_->status; }
const std::string& ResponseStream::reason() const noexcept { return impl_->reason; }
const Headers& ResponseStream::headers() const noexcept { return impl_->headers; }

namespace {

asio::awaitable<std::optional<std::string>> copy_of_next_piece(ResponseStream::Impl& stream) {
  const std::optional<std::string_view> piece = co_await stream.next_piece({});
  if (!piece) co_return std::nullopt;
  co_return std::string(*piece);
}

}  // namespace

asio::awaitable<std::optional<std::string>> ResponseStream::next_chunk() {
  return copy_of_next_piece(*impl_);
}

asio::awaitable<std::optional<std::string_view>> ResponseStream::next_piece(
    std::chrono::milliseconds hold) {
  return impl_->next_piece(hold);
}

asio::awaitable<std::string> ResponseStream::read_all() { return impl_->read_all(); }

}  // namespace kovra::net
