/*
 * Runs a loopback HTTP/1.1 server on its own thread, where one coroutine accepts sockets and
 * spawns a serving coroutine for each. A connection collects bytes in a buffer and cuts complete
 * requests off its front; it either passes them to the handler and writes the reply in pieces, or
 * leaves reading and writing to a script. Test threads see the results through a mutex-guarded
 * list of requests and a few atomics. Shutdown depends on order: the acceptor closes, the tasks
 * are aborted and joined, and only then does the io_context stop and the thread join.
 */
#include "testing/http_server.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "testing/async.h"
#include "util/task.h"
#include "util/text.h"

namespace kovra::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
// Makes an awaited operation yield its error code in a tuple instead of throwing, so a client that
// disconnects is an ordinary result to check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bounds of what a client under test may send: a request beyond them ends its connection.
constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Searches the lowercased list for `token` as a substring, so `token` itself must be given in
// lower case.
bool contains_token(std::string_view list, std::string_view token) {
  return util::ascii_lower(list).find(token) != std::string::npos;
}

// Whether the client asked for the connection to stay open after this request.
bool wants_keep_alive(const HttpTestRequest& request) {
  const std::optional<std::string> connection = request.header("Connection");
  if (request.version == "HTTP/1.0") {
    return connection && contains_token(*connection, "keep-alive");
  }
  return !(connection && contains_token(*connection, "close"));
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name) {
  const std::string wanted = util::ascii_lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return util::ascii_lower(header.first) == wanted; });
}

// Counts a connection as held while it lives.
class HeldConnection {
 public:
  explicit HeldConnection(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  // Also runs when a stalled coroutine is aborted, so the count drops however the stall ends.
  ~HeldConnection() { --count_; }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

}  // namespace

std::optional<std::string> HttpTestRequest::header(std::string_view name) const {
  const std::string wanted = util::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (util::ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::string HttpTestRequest::path() const { return target.substr(0, target.find('?')); }

std::string HttpTestRequest::query() const {
  const auto at = target.find('?');
  return at == std::string::npos ? std::string() : target.substr(at + 1);
}

HttpTestReply HttpTestReply::json(int status, std::string body) {
  return {
      .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

HttpTestReply HttpTestReply::sse(std::string body, std::vector<std::size_t> splits) {
  return {.status = 200,
          .body = std::move(body),
          .headers = {{"Content-Type", "text/event-stream"}},
          .framing = Framing::kChunked,
          .splits = std::move(splits)};
}

HttpTestReply HttpTestReply::hanging() { return {.hang = true}; }

// --- The server's state ----------------------------------------------------------------------

struct HttpTestServer::Impl {
  // Binding to port 0 lets the system pick a free port, which `port` then reads back from the
  // bound acceptor. Members initialise in declaration order, so `context`, `acceptor` and `port`
  // must stay declared in that sequence.
  Impl(Handler h, Script s, ssl::context* t)
      : acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()),
        handler(std::move(h)),
        script(std::move(s)),
        tls(t) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket, std::size_t index);

  void record(HttpTestRequest request) {
    {
      std::lock_guard lock(mutex);
      recorded.push_back(std::move(request));
    }
    arrived.notify_all();
  }

  asio::io_context context;
  tcp::acceptor acceptor;
  const std::uint16_t port;
  Handler handler;
  Script script;
  ssl::context* tls;
  util::TaskGroup tasks{context.get_executor(), [](const std::string& label, std::exception_ptr e) {
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& error) {
                            std::fprintf(stderr, "test HTTP server: %s failed: %s\n", label.c_str(),
                                         error.what());
                          }
                        }};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<HttpTestRequest> recorded;  // guarded by mutex
  std::atomic<std::size_t> next_request{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> held{0};
};

// --- One connection --------------------------------------------------------------------------

struct HttpTestConnection::Impl {
  // Exactly one of `tls` and `plain` is filled here, and the I/O methods pick their stream by
  // testing `tls`.
  Impl(HttpTestServer::Impl& s, tcp::socket socket, std::size_t i) : server(s), index(i) {
    if (server.tls) {
      tls.emplace(std::move(socket), *server.tls);
    } else {
      plain.emplace(std::move(socket));
    }
  }

  asio::awaitable<bool> handshake() {
    if (!tls) co_return true;
    auto [error] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
    co_return !error;
  }

  // Appends up to 4096 bytes to `buffer`. End of stream counts as a failure too; `last_error`
  // keeps the cause so that wait_for_close can tell a close from another error.
  asio::awaitable<bool> read_more() {
    char data[4096];
    auto [error, read] = tls ? co_await tls->async_read_some(asio::buffer(data), kTuple)
                             : co_await plain->async_read_some(asio::buffer(data), kTuple);
    last_error = error;
    if (error) co_return false;
    buffer.append(data, read);
    co_return true;
  }

  asio::awaitable<bool> write(std::string data) {
    auto [error, written] = tls ? co_await asio::async_write(*tls, asio::buffer(data), kTuple)
                                : co_await asio::async_write(*plain, asio::buffer(data), kTuple);
    co_return !error;
  }

  asio::awaitable<bool> wait_for_close() {
    // Caps what a client can pile up while no request is being taken: above 65,536 + 67,108,864
    // buffered bytes the wait gives up and returns false.
    while (buffer.size() <= kMaxHeadBytes + kMaxBodyBytes) {
      if (!co_await read_more()) {
        // stream_truncated means that a TLS peer closed without close_notify; it counts as a
        // close, like a plain eof.
        co_return last_error == asio::error::eof || last_error == ssl::error::stream_truncated;
      }
    }
    co_return false;
  }

  // Holds the connection until the client closes it (false) or `resume` is cancelled (true).
  asio::awaitable<bool> stall(std::optional<util::CancellationToken> resume) {
    using namespace asio::experimental::awaitable_operators;
    HeldConnection held(server.held);
    if (!resume) {
      co_await wait_for_close();
      co_return false;
    }
    // The || operator runs both waits and cancels the loser; index 1 means that `resume` finished
    // first. Reading is what notices the client's disconnect, and bytes read meanwhile stay in
    // `buffer` for the next request.
    const auto outcome = co_await (wait_for_close() || resume->cancelled());
    co_return outcome.index() == 1;
  }

  // Looks in `buffer` first, so a request that arrived together with the previous one needs no
  // read. A malformed request line, field or length yields nullopt just as a disconnect does, and
  // serve then drops the connection without a reply.
  asio::awaitable<std::optional<HttpTestRequest>> read_request() {
    std::size_t head_end = 0;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes || !co_await read_more()) co_return std::nullopt;
    }
    head_end += 4;
    HttpTestRequest request;
    // `head`, `line` and `field` are views into `buffer`; what is needed from them is copied out
    // before read_more below can reallocate it.
    const std::string_view head = std::string_view(buffer).substr(0, head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    // For "POST /v1/x?q=1 HTTP/1.1" the spaces are at 4 and 14, so the target is the 9 characters
    // from 5. A line with fewer than two spaces is refused.
    if (first_space == std::string_view::npos || last_space == first_space) co_return std::nullopt;
    request.method = std::string(line.substr(0, first_space));
    request.target = std::string(line.substr(first_space + 1, last_space - first_space - 1));
    request.version = std::string(line.substr(last_space + 1));
    std::size_t at = line_end + 2;
    std::size_t length = 0;
    // The blank line starts at `head_end` - 2, and each pass moves `at` beyond its field's CRLF,
    // so a request without headers skips the loop.
    while (at < head_end - 2) {
      const std::size_t end = head.find("\r\n", at);
      const std::string_view field = head.substr(at, end - at);
      at = end + 2;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) co_return std::nullopt;
      std::string name(field.substr(0, colon));
      std::string value(trim_blanks(field.substr(colon + 1)));
      const std::string lower = util::ascii_lower(name);
      if (lower == "transfer-encoding") co_return std::nullopt;  // clients here send lengths
      if (lower == "content-length") {
        // The number must fill the whole value: "12a" stops at the "a" and is refused, as are "-1"
        // and an empty value.
        const auto [end_of_number, error] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc() || end_of_number != value.data() + value.size() ||
            length > kMaxBodyBytes) {
          co_return std::nullopt;
        }
      }
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    while (buffer.size() < head_end + length) {
      if (!co_await read_more()) co_return std::nullopt;
    }
    request.body = buffer.substr(head_end, length);
    request.raw = buffer.substr(0, head_end + length);
    // Only this request is removed; pipelined bytes after it open the next one.
    buffer.erase(0, head_end + length);
    request.connection = index;
    // Numbered before the handler runs, since in_turn picks its reply by this index.
    request.index = server.next_request++;
    co_return request;
  }

  asio::awaitable<bool> write_reply(HttpTestReply reply, bool keep_alive) {
    if (reply.hang && !co_await stall(reply.resume)) co_return false;
    // With kClose framing only the close tells the client where the body ends, so it closes
    // whatever the client asked for.
    const bool closing =
        reply.close || !keep_alive || reply.framing == HttpTestReply::Framing::kClose;
    const std::string reason = reply.reason.empty()
                                   ? std::string(boost::beast::http::obsolete_reason(
                                         static_cast<boost::beast::http::status>(reply.status)))
                                   : reply.reason;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    const bool chunked = reply.framing == HttpTestReply::Framing::kChunked;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (reply.framing == HttpTestReply::Framing::kLength &&
               !has_header(reply.headers, "Content-Length")) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (closing) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await write(std::move(head))) co_return false;

    std::vector<std::size_t> ends = reply.splits;
    // The body's size is always among the ends, and a stall point adds one more, clamped to that
    // size. For "abcdef" with `stall_after` 3 and no splits the ends are 3 and 6, giving "abc",
    // the stall, then "def".
    if (reply.stall_after) ends.push_back(std::min(*reply.stall_after, reply.body.size()));
    ends.push_back(reply.body.size());
    std::sort(ends.begin(), ends.end());
    std::size_t from = 0;
    for (const std::size_t end : ends) {
      // Passes over 0 and repeated offsets, which matters for chunks: an empty one would tell the
      // client that the body is over.
      if (end > from && end <= reply.body.size()) {
        const std::string_view piece = std::string_view(reply.body).substr(from, end - from);
        char size[32];
        // A chunk starts with its size in hexadecimal: 26 bytes give "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!co_await write(chunked ? size + std::string(piece) + "\r\n" : std::string(piece))) {
          co_return false;
        }
        from = end;
      }
      // Tested even when this end wrote nothing, so a `stall_after` of 0 holds the connection
      // right after the head.
      if (reply.stall_after && from == std::min(*reply.stall_after, reply.body.size())) {
        const std::size_t stalled_at = from;
        if (!co_await stall(reply.resume)) co_return false;
        // Cleared so that a second end at the same offset does not stall again.
        reply.stall_after.reset();
        from = stalled_at;
      }
    }
    if (chunked && !co_await write("0\r\n\r\n")) co_return false;
    if (closing) {
      close();
      co_return false;
    }
    co_return true;
  }

  // For TLS the socket underneath is closed directly, without sending close_notify. Errors are
  // dropped, so closing an already closed connection goes unnoticed.
  void close() {
    boost::system::error_code ignored;
    if (tls) {
      tls->lowest_layer().close(ignored);
    } else {
      plain->close(ignored);
    }
  }

  HttpTestServer::Impl& server;
  const std::size_t index;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  std::string buffer;  // bytes read and not yet taken by a request
  boost::system::error_code last_error;
};

HttpTestConnection::HttpTestConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpTestConnection::~HttpTestConnection() = default;

std::size_t HttpTestConnection::index() const noexcept { return impl_->index; }

asio::awaitable<std::optional<HttpTestRequest>> HttpTestConnection::read_request() {
  std::optional<HttpTestRequest> request = co_await impl_->read_request();
  // A script's request is recorded before the script sees it, whereas serve records after the
  // handler has returned.
  if (request) impl_->server.record(*request);
  co_return request;
}

asio::awaitable<bool> HttpTestConnection::write(std::string data) {
  return impl_->write(std::move(data));
}

asio::awaitable<bool> HttpTestConnection::write_reply(HttpTestReply reply, bool keep_alive) {
  return impl_->write_reply(std::move(reply), keep_alive);
}

asio::awaitable<bool> HttpTestConnection::wait_for_close() { return impl_->wait_for_close(); }

void HttpTestConnection::close() { impl_->close(); }

// --- Accepting and serving -------------------------------------------------------------------

asio::awaitable<void> HttpTestServer::Impl::accept_loop() {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    // The destructor closes the acceptor, which fails the pending accept and so ends this loop.
    if (error) co_return;
    boost::system::error_code ignored;
    // Without no_delay the system could hold back small writes and join them, hiding the chosen
    // splits from the client.
    socket.set_option(tcp::no_delay(true), ignored);
    const std::size_t index = accepted++;
    tasks.spawn(serve(std::move(socket), index), "connection " + std::to_string(index));
  }
}

asio::awaitable<void> HttpTestServer::Impl::serve(tcp::socket socket, std::size_t index) {
  // Lives in this coroutine's frame, so leaving by any path destroys it and closes the socket.
  HttpTestConnection connection(
      std::make_unique<HttpTestConnection::Impl>(*this, std::move(socket), index));
  if (!co_await connection.impl_->handshake()) co_return;
  if (script) {
    co_await script(connection);
    co_return;
  }
  while (std::optional<HttpTestRequest> request = co_await connection.impl_->read_request()) {
    // Runs synchronously on the one server thread: a handler that blocks holds up every
    // connection.
    HttpTestReply reply = handler(*request);
    const bool keep_alive = wants_keep_alive(*request);
    // Recorded before the reply goes out, so a client that has its answer already finds its
    // request in requests(). `keep_alive` is worked out first because the request is moved from
    // here.
    record(std::move(*request));
    if (!co_await connection.impl_->write_reply(std::move(reply), keep_alive)) co_return;
  }
}

// A null handler is replaced here, so serve can call it unchecked; the empty script is what sends
// serve down the handler path.
HttpTestServer::HttpTestServer(Handler handler)
    : impl_(std::make_shared<Impl>(
          handler ? std::move(handler)
                  : Handler([](const HttpTestRequest&) { return HttpTestReply::json(200, "{}"); }),
          Script{}, nullptr)) {
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  impl_->tasks.spawn(impl_->accept_loop(), "accept loop");
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

HttpTestServer::HttpTestServer(Script script, ssl::context* tls)
    : impl_(std::make_shared<Impl>(Handler{}, std::move(script), tls)) {
  impl_->tasks.spawn(impl_->accept_loop(), "accept loop");
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

// Blocks until the server's thread has finished, so it must not run on that thread, for instance
// from inside a handler.
HttpTestServer::~HttpTestServer() {
  // Every connection task ends (aborted where it still waits) before the loop stops, so that no
  // coroutine frame outlives the state it refers to.
  auto stop = [](Impl* impl, std::shared_ptr<Latch> done) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->tasks.abort_all();
    co_await impl->tasks.join();
    done->open();
  };
  auto done = std::make_shared<Latch>();
  const util::Task stopping =
      util::spawn(impl_->context.get_executor(), stop(impl_.get(), done), "test HTTP server stop");
  wait_or_die(*done, std::chrono::seconds(20), "the test HTTP server's connections");
  impl_->context.stop();
  impl_->thread.join();
}

HttpTestServer::Handler HttpTestServer::in_turn(std::vector<HttpTestReply> replies) {
  auto shared = std::make_shared<const std::vector<HttpTestReply>>(std::move(replies));
  return [shared](const HttpTestRequest& request) {
    // The empty list must be caught first, as size() - 1 would wrap around below. With two
    // replies, index 2 gives min(2, 1) = 1, the last one.
    if (shared->empty()) return HttpTestReply::json(200, "{}");
    return (*shared)[std::min(request.index, shared->size() - 1)];
  };
}

std::uint16_t HttpTestServer::port() const noexcept { return impl_->port; }

std::string HttpTestServer::base_url(std::string_view host) const {
  return std::string(impl_->tls ? "https" : "http") + "://" + std::string(host) + ":" +
         std::to_string(impl_->port);
}

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  return base_url(host) + std::string(path);
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
  // The result is a copy made under the lock, because the server's thread may append and
  // reallocate at any moment.
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

std::size_t HttpTestServer::accepted() const { return impl_->accepted.load(); }

std::size_t HttpTestServer::held_connections() const { return impl_->held.load(); }

std::chrono::nanoseconds HttpTestServer::thread_cpu_time() const {
  clockid_t clock{};
  timespec now{};
  // This clock belongs to the server's thread but can be read from another one; if either call
  // fails the result is zero.
  if (::pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &now) != 0) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting and again at the limit, so earlier requests count. The
  // mutex is released during the wait, which lets record() append.
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

}  // namespace kovra::testing
